/*
 * Opens files through the winapi layer and reads them with stdio, keeping the errno of the first
 * read that failed.
 */
#include "board/byte_source.h"

#include <cerrno>

#include "winapi/file_open.h"

namespace board {

std::size_t FileSource::Read(std::uint8_t* into, std::size_t length) {
  errno = 0;
  std::size_t read = std::fread(into, 1, length, file_.get());
  // A short read at end of file leaves ferror clear, so error_ stays 0; a failure that sets no
  // errno still counts, as EIO.
  if (std::ferror(file_.get()) && error_ == 0) error_ = errno != 0 ? errno : EIO;
  return read;
}

const char* FileNameEncoding() {
  return winapi::FileNameEncoding();
}

OpenedFile OpenFile(const std::string& path) {
  OpenedFile opened;
  if (path.find('\0') != std::string::npos) {
    opened.error = EINVAL;
    return opened;
  }
  winapi::OpenedForReading file = winapi::OpenForReading(path);
  opened.error = file.error;
  opened.directory = file.directory;
  if (file.file != nullptr) {
    opened.source =
        std::make_unique<FileSource>(File(file.file), file.regular ? file.size : UnknownSize);
  }
  return opened;
}

}  // namespace board
