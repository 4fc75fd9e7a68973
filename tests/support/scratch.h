// A scratch folder for the files a test writes, and counts of what the
// process holds open, to check that nothing is left once a test is done.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/test_bytes.h"

namespace support {

// /tmp/trameur-<tag>-XXXXXX, removed with everything in it with the object.
// A folder that cannot be made ends the process: no test can go on without it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& tag);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to the file `name` in the folder; its path.
  std::string Write(const std::string& name, const Bytes& bytes) const;

 private:
  std::filesystem::path path_;
};

// The entries of a folder such as /proc/self/fd or /proc/self/task.
std::size_t Entries(const char* directory);
// The same once two looks 5 ms apart agree, for descriptors that another
// thread closes a little later (umockdev's end of a closed device node).
std::size_t SettledEntries(const char* directory);
// The process's open file descriptors.
std::size_t OpenDescriptors();

}  // namespace support
