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

}  // namespace sim
