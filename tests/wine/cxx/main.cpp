// Runs the tests and ends with the suite's one summary line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "usb/deadline.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The runtime's thread-local storage makes two semaphores the first time
  // any thread-local is touched and keeps them for the process: made here,
  // before any test counts the handles, they are not taken for a leak.
  usb::TimeLeft();
  const char* name = "wine-cxx";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--suite=", 8) == 0) name = argv[i] + 8;
  int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
  std::printf("%s: %d passed, %d failed\n", name, tests.successful_test_count(),
              tests.failed_test_count());
  std::fflush(stdout);
  return status;
}
