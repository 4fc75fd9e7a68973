/*
 * Caches one environment lookup in a function-local static and picks the default driver from it.
 */
#include "drivers/chooser.h"

#include <cstdlib>
#include <cstring>

#include "sim/emulated_driver.h"
#include "usbhost/libusb_driver.h"
#include "winapi/standin/control.h"

bool drivers::EmulatorChosen() {
  static const bool chosen = [] {
    const char* choice = std::getenv("TRAMEUR_DRIVER");
    // Case matters: "USB", like an unset variable, gives true.
    return choice == nullptr || std::strcmp(choice, "usb") != 0;
  }();
  return chosen;
}

namespace {
// Without this, the variable would be read only at the first call.
const bool kChosenAtLoad = drivers::EmulatorChosen();
}  // namespace

winapi::Driver* winapi::DefaultDriver() {
  if (drivers::EmulatorChosen()) return &sim::Emulator();
  return &usbhost::UsbHost();
}
