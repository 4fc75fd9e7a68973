/*
 * Turns a fault outcome into the text that ends a sweep's test name.
 */
#include "tests/support/fault_names.h"

namespace support {

const char* OutcomeName(sim::FaultOutcome outcome) {
  switch (outcome) {
    case sim::FaultOutcome::Fail:
      return "Fail";
    case sim::FaultOutcome::Status:
      return "Status";
    case sim::FaultOutcome::ZeroBytes:
      return "ZeroBytes";
    case sim::FaultOutcome::Late:
      return "Late";
    case sim::FaultOutcome::PendUntilAbort:
      return "Pend";
    case sim::FaultOutcome::Never:
      return "Never";
    case sim::FaultOutcome::AfterPackets:
      return "AfterPackets";
  }
  // Reached only by a value outside the cases above; gtest accepts no such character in a test
  // name.
  return "?";
}

}  // namespace support
