// The process-wide emulated driver.
#include <cstdlib>
#include <cstring>

#include "sim/emulated_driver.h"

namespace sim {

namespace {

EmulatedDriver& Instance() {
  // Never destroyed: handles may still be closed during exit.
  static EmulatedDriver* instance = [] {
    const char* board = std::getenv("TRAMEUR_BOARD");
    const bool none = board != nullptr && std::strcmp(board, "none") == 0;
    return new EmulatedDriver(!none);
  }();
  return *instance;
}

}  // namespace

EmulatedDriver& Emulator() {
  return Instance();
}

// TRAMEUR_DRIVER=usb gives the stand-in real boards; the variable is read
// once, when the library loads, so that a later change of it changes nothing.
bool EmulatorInUse() {
  static const bool inUse = [] {
    const char* choice = std::getenv("TRAMEUR_DRIVER");
    return choice == nullptr || std::strcmp(choice, "usb") != 0;
  }();
  return inUse;
}

namespace {
const bool kChosenAtLoad = EmulatorInUse();
}  // namespace

}  // namespace sim
