// How the Trameursim package reaches the emulator it steers.
#pragma once

#include <string>

#include "sim/control.h"

namespace trameursim {

// The emulator's control, from the client data that the Trameur package
// provided; null with the reason in `why` when there is none to steer.
sim::Control* ConnectEmulator(void* trameurData, std::string* why);

}  // namespace trameursim
