// Discovery through the platform's SetupAPI, with the fixture's boards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/wine/support/channel_client.h"
#include "usb/usb_device.h"

namespace {

class Discovery : public ::testing::Test {
 protected:
  Discovery() { board.Reset(); }
  ~Discovery() override { board.Reset(); }

  channel::Client board;
};

TEST_F(Discovery, CountsTheAttachedBoards) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  EXPECT_EQ(device.CountDevices(), 1);
  board.Attach();
  EXPECT_EQ(device.CountDevices(), 2);
  board.Detach(0);
  EXPECT_EQ(device.CountDevices(), 0);
}

TEST_F(Discovery, OpensEachBoardByItsNumber) {
  board.Attach(0x01020304);
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  ASSERT_TRUE(device.OpenInterfaceHandle(1));
  EXPECT_EQ(board.OpenFiles(), 1u);
  device.ReadDriverVersion();
  EXPECT_EQ(device.driverVersion, 0x01020304u);
  device.ReleaseHandle();
  EXPECT_EQ(board.OpenFiles(), 0u);
}

TEST_F(Discovery, AnotherClassFindsNone) {
  GUID other = usb::DefaultInterfaceClassGuid;
  other.Data1 ^= 1;
  usb::UsbDevice device(nullptr, other, 0);
  EXPECT_EQ(device.CountDevices(), 0);
}

}  // namespace
