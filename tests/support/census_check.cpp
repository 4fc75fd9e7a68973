#include "tests/support/census_check.h"

#include "winapi/standin/control.h"

namespace support {

namespace {

void Count(std::string& text, std::size_t before, std::size_t after, const char* one,
           const char* many) {
  if (after <= before) return;
  const std::size_t grown = after - before;
  if (!text.empty()) text += ", ";
  text += std::to_string(grown) + " " + (grown == 1 ? one : many);
}

}  // namespace

std::string CensusGrowth(const winapi::Census& before, const winapi::Census& after) {
  std::string text;
  Count(text, before.handles, after.handles, "handle", "handles");
  Count(text, before.events, after.events, "event", "events");
  Count(text, before.registrations, after.registrations, "notification registration",
        "notification registrations");
  Count(text, before.infoSets, after.infoSets, "device information set", "device information sets");
  Count(text, before.pending, after.pending, "pending request", "pending requests");
  return text;
}

void CensusCheck::OnTestIterationStart(const ::testing::UnitTest&, int) {
  charged_ = false;
}

void CensusCheck::OnTestStart(const ::testing::TestInfo&) {
  atStart_ = winapi::CurrentCensus();
}

void CensusCheck::OnTestEnd(const ::testing::TestInfo& test) {
  const std::string leaked = CensusGrowth(atStart_, winapi::CurrentCensus());
  if (leaked.empty()) return;
  charged_ = true;
  // Still inside the test: the failure is the test's own, and fails the run.
  ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                << " left in the stand-in: " << leaked;
}

void CensusCheck::OnTestIterationEnd(const ::testing::UnitTest&, int) {
  const std::string left = CensusGrowth(winapi::Census{}, winapi::CurrentCensus());
  if (left.empty() || charged_) return;
  // Outside any test: an ad hoc failure, which fails the run as well.
  ADD_FAILURE() << "left in the stand-in after the tests, outside any test: " << left;
}

void InstallCensusCheck() {
  // The ends of tests and runs reach the listeners last appended first: the
  // check's failure is in before the result printer reports the test.
  ::testing::UnitTest::GetInstance()->listeners().Append(new CensusCheck);
}

}  // namespace support
