// The main of every test binary that runs on the stand-in.
#include <gtest/gtest.h>

#include "tests/support/census_check.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  support::InstallCensusCheck();
  return RUN_ALL_TESTS();
}
