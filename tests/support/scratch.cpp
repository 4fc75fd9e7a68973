/*
 * Makes and removes a temporary folder, and counts directory entries so that a test can compare
 * what is open before and after.
 */
#include "tests/support/scratch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace support {

ScratchFolder::ScratchFolder(const std::string& tag) {
  std::string pattern = "/tmp/trameur-" + tag + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp needs a terminated, writable buffer, as it replaces the X's in place.
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    std::perror(pattern.c_str());
    std::abort();
  }
  path_ = name.data();
}

ScratchFolder::~ScratchFolder() {
  // Taking an error code keeps remove_all from throwing for a failed removal in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::Write(const std::string& name, const Bytes& bytes) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return file.string();
}

std::size_t Entries(const char* directory) {
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(directory);
       it != std::filesystem::directory_iterator(); ++it)
    ++count;
  return count;
}

std::size_t SettledEntries(const char* directory) {
  std::size_t last = Entries(directory);
  // Gives up after 200 looks, about a second, and returns the latest count even if it still
  // changes.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t now = Entries(directory);
    if (now == last) break;
    last = now;
  }
  return last;
}

std::size_t OpenDescriptors() {
  // Includes the descriptor that the listing itself opens, so compare two counts.
  return Entries("/proc/self/fd");
}

}  // namespace support
