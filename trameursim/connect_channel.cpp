// Trameursim built for Windows: the emulator lives in the fixture board
// driver under Wine, reached over its control channel.
#include <exception>

#include "sim/channel/remote_control.h"
#include "trameursim/connect.h"

namespace trameursim {

sim::Control* ConnectEmulator(void*, std::string* why) {
  static channel::RemoteControl* control = nullptr;  // one per process, never destroyed
  if (control != nullptr) return control;
  try {
    control = new channel::RemoteControl;
  } catch (const std::exception& error) {
    *why = std::string("the emulated board is not in use: ") + error.what();
  }
  return control;
}

}  // namespace trameursim
