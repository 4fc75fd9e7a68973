// Where a configuration stream's bytes come from. A file is one source; any
// other that hands out its bytes in order (a channel, bytes in memory) gives
// the same frames through the same reader (frame_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

namespace board {

// The size of a source that cannot tell it beforehand (a character device, a pipe).
constexpr std::uint64_t UnknownSize = std::numeric_limits<std::uint64_t>::max();

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads `length` bytes into `into`, fewer only at the end of the source or
  // when the read fails (then error() is set). Returns how many it read.
  virtual std::size_t Read(std::uint8_t* into, std::size_t length) = 0;
  // The errno of a failed read, 0 while none failed.
  virtual int error() const = 0;
  // The bytes the source said it held when it was opened, or UnknownSize.
  virtual std::uint64_t size() const = 0;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class FileSource : public ByteSource {
 public:
  FileSource(File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::size_t Read(std::uint8_t* into, std::size_t length) override;
  int error() const override { return error_; }
  std::uint64_t size() const override { return size_; }

 private:
  File file_;
  std::uint64_t size_;
  int error_ = 0;
};

// A file opened for a stream. A regular file has its size; any other that
// opens (a character device, a FIFO) has UnknownSize. A directory may open
// for reading where the system allows it; its first read fails.
struct OpenedFile {
  std::unique_ptr<FileSource> source;  // null when it could not be opened
  int error = 0;                       // errno of the failed open
  bool directory = false;
};

// The encoding OpenFile takes names in, by Tcl's name for it (UTF-8 on
// Windows, whose wide-character calls open any name); null for the system
// encoding.
const char* FileNameEncoding();

// Opens `path`, a name in FileNameEncoding(). A name with a NUL in it would
// open the file named by the part before the NUL: it fails with EINVAL.
OpenedFile OpenFile(const std::string& path);

}  // namespace board
