// Which driver serves the stand-in (winapi/standin/) when none was installed.
// The choice sits here, beside the drivers it chooses from: chooser.cpp
// defines the stand-in's hook, winapi::DefaultDriver() (winapi/standin/
// control.h), so that a program gets the choice by linking trameur_drivers
// and the stand-in depends on no driver.
//
// winapi::DefaultDriver() is the emulated driver (sim::Emulator()), or real
// boards through libusb (usbhost::UsbHost()) when TRAMEUR_DRIVER is "usb";
// never null, and the driver lives as long as the process.
#pragma once

namespace drivers {

// Whether the emulator serves: TRAMEUR_DRIVER, read once when the library
// loads, so that a later change of it changes nothing, is not "usb".
bool EmulatorChosen();

}  // namespace drivers
