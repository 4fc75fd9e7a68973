// Which driver serves the stand-in when none was installed: the emulated
// board, or real boards through libusb when TRAMEUR_DRIVER chose them (see
// sim::EmulatorInUse).
#include "sim/emulated_driver.h"
#include "usbhost/libusb_driver.h"
#include "winapi/standin/control.h"

winapi::Driver* winapi::DefaultDriver() {
  if (sim::EmulatorInUse()) return &sim::Emulator();
  return &usbhost::UsbHost();
}
