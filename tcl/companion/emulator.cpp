// A library whose stand-in may be served by the emulator: Trameursim steers it
// through the emulator's control, each call made while this library holds
// every board in use, so that it falls between two exchanges as a frame does.
#include "board/board_lock.h"
#include "drivers/chooser.h"
#include "sim/control.h"
#include "tcl/companion.h"

namespace {

void HoldBoard(const std::function<void()>& call) {
  board::EveryBoardLock lock;
  if (!lock.owns()) throw sim::Busy(board::BusyMessage());
  call();
}

}  // namespace

// Null when another driver serves the stand-in.
void* CompanionData() {
  if (!drivers::EmulatorChosen()) return nullptr;
  return sim::LocalControl(HoldBoard);
}
