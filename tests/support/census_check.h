// The census check that runs after every test of a binary on the stand-in:
// a test that leaves a handle, event, registration, device information set
// or pending request behind fails, by name, whatever fixture it uses.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "winapi/census.h"

namespace support {

// What `after` holds beyond `before`, e.g. "1 handle, 2 pending requests",
// or "" when nothing grew.
std::string CensusGrowth(const winapi::Census& before, const winapi::Census& after);

// Fails the test that ends with more in the census than it started with, and
// fails the run when something is left after the last test that no test was
// charged with (a suite's set-up, an environment). A suite that holds an
// object across its tests on purpose must give it back in its tear-down.
class CensusCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const ::testing::UnitTest&, int) override;
  void OnTestStart(const ::testing::TestInfo&) override;
  void OnTestEnd(const ::testing::TestInfo& test) override;
  void OnTestIterationEnd(const ::testing::UnitTest&, int) override;

 private:
  winapi::Census atStart_;
  bool charged_ = false;
};

// Adds the check to the test program's listeners, so that a leaking test is
// reported, and counted, as failed.
void InstallCensusCheck();

}  // namespace support
