// Discovery through the platform's SetupAPI, of the boards that the fixture
// board driver publishes.
#include "tests/wine/cxx/fixture.h"
#include "usb/usb_device.h"

namespace wine {
namespace {

using Discovery = BoardTest;

TEST_F(Discovery, CountsTheAttachedBoards) {
  // The same device object serves all three counts, so each must look at the boards present at
  // that moment. The first expects the one board that the fixture's reset leaves.
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  EXPECT_EQ(device.CountDevices(), 1);
  board.Attach(sim::BoardConfig());
  EXPECT_EQ(device.CountDevices(), 2);
  board.DetachAll();
  EXPECT_EQ(device.CountDevices(), 0);
}

TEST_F(Discovery, OpensEachBoardByItsNumber) {
  sim::BoardConfig second;
  // A version of its own tells the second board, number 1, from the first.
  second.answers.driverVersion = 0x01020304;
  board.Attach(second);
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  ASSERT_TRUE(device.OpenInterfaceHandle(1));
  EXPECT_EQ(board.OpenFiles(), 1u);
  device.ReadDriverVersion();
  EXPECT_EQ(device.driverVersion, 0x01020304u);
  device.ReleaseHandle();
  EXPECT_EQ(board.OpenFiles(), 0u);
}

TEST_F(Discovery, TheClassGuidSelectsTheBoards) {
  GUID other = usb::DefaultInterfaceClassGuid;
  // Flipping one bit is enough to make a class that differs from the default.
  other.Data1 ^= 1;
  usb::UsbDevice device(nullptr, other, 0);
  EXPECT_EQ(device.CountDevices(), 0);
  sim::BoardConfig config;
  config.classGuid = other;
  board.Attach(config);
  EXPECT_EQ(device.CountDevices(), 1);
  usb::UsbDevice defaultClass(nullptr, usb::DefaultInterfaceClassGuid, 0);
  // Two boards are attached by now, yet each class counts only its own.
  EXPECT_EQ(defaultClass.CountDevices(), 1);
}

}  // namespace
}  // namespace wine
