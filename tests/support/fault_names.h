// Names of the emulated driver's fault outcomes, for the parameterised
// sweeps' test names.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "sim/emulated_driver.h"

namespace support {

const char* OutcomeName(sim::FaultOutcome outcome);

// COMMAND_MODE_OUTCOME, for a sweep whose parameter is (command, mode,
// outcome): the command's and the mode's Name() are found beside their types.
template <typename Param>
std::string SweepName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param)) + "_" +
         OutcomeName(std::get<2>(info.param));
}

}  // namespace support
