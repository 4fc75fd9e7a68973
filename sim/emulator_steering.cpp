/*
 * Reads one board's summary from the emulated driver, and passes each call fault on to the driver
 * or throws it back as refused.
 */
#include "sim/emulator_steering.h"

namespace sim {

BoardSummary EmulatorSteering::Summary(unsigned boardId) {
  // The lambda runs with the driver's non-recursive mutex held: the fields belong to one moment,
  // and calling driver_ in here would deadlock.
  return driver_.WithBoard(boardId, [](Board& b) {
    BoardSummary summary;
    // Asked for board 0, this gives the first attached board's real id.
    summary.id = b.id();
    summary.path = b.path();
    summary.classGuid = b.config().classGuid;
    summary.alternateSetting = b.config().answers.alternateSetting;
    summary.resets = b.resets();
    summary.answerEndpoint = b.answerEndpoint();
    return summary;
  });
}

void EmulatorSteering::FailCalls(CallFault kind, DWORD error, unsigned times) {
  switch (kind) {
    case CallFault::ClassDevs:
      driver_.FailClassDevs(error, times);
      return;
    case CallFault::Open:
      driver_.FailOpen(error, times);
      return;
    case CallFault::Close:
      driver_.FailClose(error, times);
      return;
    // StandinSteering plays this kind and CreateEvent itself and never passes them down here.
    case CallFault::Unregister:
      throw Refused("UnregisterDeviceNotification is the platform's own, not the emulator's",
                    {"UNSUPPORTED", "unregister"});
    case CallFault::CreateEvent:
      throw Refused("CreateEventA is the platform's own, not the emulator's",
                    {"UNSUPPORTED", "createevent"});
  }
  throw std::invalid_argument("no such call");
}

}  // namespace sim
