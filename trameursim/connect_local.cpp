// The emulator lives in the Trameur library itself, behind its stand-in.
#include "trameursim/connect.h"

namespace trameursim {

sim::Control* ConnectEmulator(void* trameurData, std::string* why) {
  auto* control = static_cast<sim::Control*>(trameurData);
  if (control == nullptr)
    *why =
        "the emulated board is not in use: Trameursim steers only the emulator, and another "
        "driver serves this Trameur library (see TRAMEUR_DRIVER)";
  return control;
}

}  // namespace trameursim
