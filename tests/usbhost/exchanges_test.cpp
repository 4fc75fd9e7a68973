// The six commands' exchanges through the libusb driver, against the board
// played at the USB level.
#include "board/exchanges.h"

#include <gtest/gtest.h>

#include <memory>

#include "board/frames.h"
#include "tests/support/scripted_driver.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usbhost/libusb_driver.h"

namespace {

usbhost::Options BoardIds() {
  usbhost::Options options;
  options.ids = {{sim::kDefaultVendorId, sim::kDefaultProductId}};
  return options;
}

class UsbExchanges : public ::testing::Test {
 protected:
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver{BoardIds()};
  support::DriverScope scope{&driver};
};

TEST_F(UsbExchanges, WritesAndReadsARegister) {
  board::RegisterFrame write = board::WriteFrame(0x123, 0xAB);
  EXPECT_EQ(board::EnvoyerTrame(write.data(), 4), 1);
  board::RegisterFrame read = board::ReadFrame(0x123);
  EXPECT_EQ(board::EnvoyerEtLire(read), 0xAB);
  EXPECT_EQ(fixture.Register(0x123), 0xAB);
}

}  // namespace
