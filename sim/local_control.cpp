// The Control of the emulator that serves this process's stand-in: the
// emulator's steering, plus what belongs to the stand-in rather than to the
// driver (its census, the faults of its own calls).
#include "sim/emulator_steering.h"
#include "sim/relay.h"
#include "winapi/standin/control.h"

namespace sim {

namespace {

class StandinSteering : public EmulatorSteering {
 public:
  using EmulatorSteering::EmulatorSteering;

  void Reset() {
    EmulatorSteering::Reset();
    winapi::ClearFaults();
  }
  void ClearFaults() {
    EmulatorSteering::ClearFaults();
    winapi::ClearFaults();
  }
  winapi::Census Census() { return winapi::CurrentCensus(); }
  void FailCalls(CallFault kind, DWORD error, unsigned times) {
    if (kind == CallFault::Unregister)
      winapi::FailUnregisterNotification(error, times);
    else if (kind == CallFault::CreateEvent)
      winapi::FailCreateEvent(error, times);
    else
      EmulatorSteering::FailCalls(kind, error, times);
  }
};

}  // namespace

Control* LocalControl(Around around) {
  // Never destroyed, as the emulator.
  static Control* control = new Relay<StandinSteering>(StandinSteering(Emulator()), around);
  return control;
}

}  // namespace sim
