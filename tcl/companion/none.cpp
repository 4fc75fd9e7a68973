// A library with no emulator inside.
#include "tcl/companion.h"

void* CompanionData() {
  return nullptr;
}
