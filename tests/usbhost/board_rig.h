// What the libusb driver's tests share of their setup: the options that have
// the driver serve the default board, and a board with the driver that
// serves it.
#pragma once

#include <utility>

#include "sim/board.h"
#include "sim/descriptors.h"
#include "tests/support/scripted_driver.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usbhost/libusb_driver.h"

namespace usbtest {

// The driver's options for boards of the default vendor and product.
inline usbhost::Options BoardIds() {
  usbhost::Options options;
  options.ids = {{sim::kDefaultVendorId, sim::kDefaultProductId}};
  return options;
}

// A board and the driver that serves it, made in that order, the driver
// the one the Win32 calls reach while it lives.
struct BoardRig {
  explicit BoardRig(sim::BoardConfig config = sim::BoardConfig()) : fixture(std::move(config)) {}
  UsbBoardFixture fixture;
  usbhost::LibusbDriver driver{BoardIds()};
  support::DriverScope scope{&driver};
};

}  // namespace usbtest
