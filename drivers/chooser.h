// Which driver serves the stand-in (winapi/standin/) when none was installed.
// The choice sits here, beside the drivers it chooses from, and not in the
// stand-in, which only asks for it.
#pragma once

#include "winapi/driver.h"

namespace drivers {

// The emulated driver (sim::Emulator()), or real boards through libusb
// (usbhost::UsbHost()) when TRAMEUR_DRIVER is "usb" (see sim::EmulatorInUse).
// Never null; the driver lives as long as the process.
winapi::Driver* DefaultDriver();

}  // namespace drivers
