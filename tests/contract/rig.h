// What the driver contract suite needs of a driver under test: the driver
// with one board, made fresh for each test, and a few looks at the board.
// Each driver's test binary makes its own rig and instantiates the suite:
//   INSTANTIATE_TEST_SUITE_P(Name, DriverContract, ::testing::Values(RigMaker{"name", &Make}));
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "winapi/driver.h"

namespace contract {

class Rig {
 public:
  virtual ~Rig() = default;
  virtual winapi::Driver& driver() = 0;
  // The board's interface path, as the driver publishes it.
  virtual std::string Path() = 0;
  // The frames that reached the board, oldest first.
  virtual std::vector<std::vector<std::uint8_t>> Frames() = 0;
  // Unplugs the board.
  virtual void RemoveBoard() = 0;
  // Requests the driver holds, not yet completed.
  virtual std::size_t PendingRequests() = 0;
};

struct RigMaker {
  const char* name;  // the driver's, for the tests' names
  std::unique_ptr<Rig> (*make)();
};
inline void PrintTo(const RigMaker& maker, std::ostream* out) {
  *out << maker.name;
}

class DriverContract : public ::testing::TestWithParam<RigMaker> {};

}  // namespace contract
