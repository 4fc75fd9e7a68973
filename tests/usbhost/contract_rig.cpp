// The driver contract, served by the libusb driver on the board played at
// the USB level.
#include "tests/contract/rig.h"
#include "tests/usbhost/board_rig.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usbhost/libusb_driver.h"

namespace {

using usbtest::BoardIds;

// Joins board and driver behind the contract's interface. The fixture is declared first, so the
// board is there before the driver is built and until after it is destroyed.
class UsbRig : public contract::Rig {
 public:
  winapi::Driver& driver() override { return driver_; }
  std::string Path() override { return fixture_.Path(); }
  std::vector<std::vector<std::uint8_t>> Frames() override { return fixture_.Frames(); }
  // Zero further packets are let through, so the board is gone at once.
  void RemoveBoard() override { fixture_.RemoveAfter(0); }
  std::size_t PendingRequests() override { return driver_.PendingTransfers(); }

 private:
  usbtest::UsbBoardFixture fixture_;
  usbhost::LibusbDriver driver_{BoardIds()};
};

std::unique_ptr<contract::Rig> MakeUsb() {
  return std::make_unique<UsbRig>();
}

}  // namespace

namespace contract {
// The suite gets a pointer to the maker, so registering it builds neither board nor driver.
INSTANTIATE_TEST_SUITE_P(Usb, DriverContract, ::testing::Values(RigMaker{"libusb", &MakeUsb}));
}  // namespace contract
