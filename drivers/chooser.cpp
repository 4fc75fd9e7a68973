// Which driver serves the stand-in when none was installed: the emulated
// board, or real boards through libusb when TRAMEUR_DRIVER is "usb". The
// variable is read once, when the library loads.
#include <cstdlib>
#include <cstring>

#include "sim/emulated_driver.h"
#include "usbhost/libusb_driver.h"
#include "winapi/standin/control.h"

namespace {

bool ChoseUsb() {
  static const bool usb = [] {
    const char* choice = std::getenv("TRAMEUR_DRIVER");
    return choice != nullptr && std::strcmp(choice, "usb") == 0;
  }();
  return usb;
}

// Read at load, so that a later change of the environment changes nothing.
const bool kChosenAtLoad = ChoseUsb();

}  // namespace

bool sim::EmulatorInUse() {
  return !ChoseUsb();
}

winapi::Driver* winapi::DefaultDriver() {
  if (ChoseUsb()) return &usbhost::UsbHost();
  return &sim::Emulator();
}
