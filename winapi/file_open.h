// Opening a file for reading by a name the caller got as text. On Windows the
// name is UTF-8 and is opened through the wide-character calls, so that any
// name the file system holds opens, past MAX_PATH too; elsewhere it is the
// name in the system's own encoding, as the C library takes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace winapi {

// The encoding OpenForReading takes names in, by Tcl's name for it; null for
// the system encoding.
const char* FileNameEncoding();

struct OpenedForReading {
  std::FILE* file = nullptr;  // owned by the caller; null when it did not open
  int error = 0;              // errno of the failed open
  bool directory = false;
  bool regular = false;  // a regular file, whose size is `size`
  std::uint64_t size = 0;
};

// Opens `name` in binary mode. The name holds no NUL (the caller refuses one).
OpenedForReading OpenForReading(const std::string& name);

}  // namespace winapi
