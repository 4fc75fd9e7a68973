#include "board/byte_source.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace board {

std::size_t FileSource::Read(std::uint8_t* into, std::size_t length) {
  errno = 0;
  std::size_t read = std::fread(into, 1, length, file_.get());
  if (std::ferror(file_.get()) && error_ == 0) error_ = errno != 0 ? errno : EIO;
  return read;
}

OpenedFile OpenFile(const std::string& path) {
  OpenedFile opened;
  if (path.find('\0') != std::string::npos) {
    opened.error = EINVAL;
    return opened;
  }
  errno = 0;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    opened.error = errno != 0 ? errno : ENOENT;
    return opened;
  }
  std::error_code failure;
  std::filesystem::file_status status = std::filesystem::status(path, failure);
  opened.directory = !failure && std::filesystem::is_directory(status);
  std::uint64_t size = UnknownSize;
  if (!failure && std::filesystem::is_regular_file(status)) {
    std::uintmax_t bytes = std::filesystem::file_size(path, failure);
    if (!failure) size = bytes;
  }
  opened.source = std::make_unique<FileSource>(std::move(file), size);
  return opened;
}

}  // namespace board
