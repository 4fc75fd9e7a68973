// Outside Windows a file name is the system's bytes: the C library opens it,
// and the file system tells its kind and size.
#include "winapi/file_open.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace winapi {

const char* FileNameEncoding() {
  return nullptr;
}

OpenedForReading OpenForReading(const std::string& name) {
  OpenedForReading opened;
  errno = 0;
  opened.file = std::fopen(name.c_str(), "rb");
  if (opened.file == nullptr) {
    opened.error = errno != 0 ? errno : ENOENT;
    return opened;
  }
  std::error_code failure;
  std::filesystem::file_status status = std::filesystem::status(name, failure);
  opened.directory = !failure && std::filesystem::is_directory(status);
  if (!failure && std::filesystem::is_regular_file(status)) {
    std::uintmax_t bytes = std::filesystem::file_size(name, failure);
    opened.regular = !failure;
    if (!failure) opened.size = bytes;
  }
  return opened;
}

}  // namespace winapi
