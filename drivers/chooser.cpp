/*
 * Picks the default driver, asking for the emulator first on each call.
 */
#include "drivers/chooser.h"

#include "sim/emulated_driver.h"
#include "usbhost/libusb_driver.h"

winapi::Driver* drivers::DefaultDriver() {
  if (sim::EmulatorInUse()) return &sim::Emulator();
  return &usbhost::UsbHost();
}
