// A bulk OUT transfer of many frames through the libusb driver reaches the
// board played at the USB level as packets, each acted on alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/descriptors.h"
#include "tests/support/scripted_driver.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usb/usb_device.h"
#include "usbhost/libusb_driver.h"

namespace {

using sim::Bytes;

TEST(UsbPackets, ATransferOfManyFramesActsAsTheFramesOneByOne) {
  usbtest::UsbBoardFixture fixture;
  usbhost::Options options;
  options.ids = {{sim::kDefaultVendorId, sim::kDefaultProductId}};
  usbhost::LibusbDriver driver{options};
  support::DriverScope scope{&driver};
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.bulkOutEndpoint, nullptr);
  ASSERT_NE(device.bulkInEndpoint, nullptr);

  // 64 configuration frames (a start frame, then data) and a register read
  // as the short last packet: one 4,100-byte transfer.
  std::vector<Bytes> frames(64, Bytes(64));
  Bytes image;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    frames[i][0] = 0x01;
    for (std::size_t j = 1; j < 64; ++j) frames[i][j] = static_cast<std::uint8_t>(i * 13 + j);
    image.insert(image.end(), frames[i].begin() + 1, frames[i].end());
  }
  frames.push_back({0xFE, 0x00, 0x12, 0x34});

  for (usb::TransferMode mode : {usb::Buffered, usb::Direct}) {
    SCOPED_TRACE(mode);
    device.bulkOutEndpoint->transferMode = mode;
    const auto value = static_cast<std::uint8_t>(0x70 + mode);
    fixture.SetRegister(0x1234, value);
    Bytes transfer;
    for (const Bytes& frame : frames) transfer.insert(transfer.end(), frame.begin(), frame.end());
    const std::size_t before = fixture.Frames().size();
    auto length = static_cast<std::int32_t>(transfer.size());
    ASSERT_TRUE(device.bulkOutEndpoint->Transfer(transfer.data(), length));
    EXPECT_EQ(length, static_cast<std::int32_t>(transfer.size()));
    const std::vector<Bytes> got = fixture.Frames();
    ASSERT_EQ(got.size(), before + frames.size());
    EXPECT_EQ(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
              frames);
    EXPECT_EQ(fixture.Image(), image);
    std::uint8_t answer = 0;
    length = 1;
    ASSERT_TRUE(device.bulkInEndpoint->Transfer(&answer, length));
    EXPECT_EQ(answer, value);
  }
  device.Close();
}

// Unplugged in the middle of a transfer: the packets before reach the board,
// the transfer fails, and nothing stays open.
TEST(UsbPackets, ABoardRemovedMidTransferKeepsThePacketsBefore) {
  usbtest::UsbBoardFixture fixture;
  usbhost::Options options;
  options.ids = {{sim::kDefaultVendorId, sim::kDefaultProductId}};
  usbhost::LibusbDriver driver{options};
  support::DriverScope scope{&driver};
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.bulkOutEndpoint, nullptr);
  Bytes transfer(64 * 64, 0);
  for (std::size_t i = 64; i < transfer.size(); i += 64) transfer[i] = 0x01;
  fixture.RemoveAfter(10);
  auto length = static_cast<std::int32_t>(transfer.size());
  EXPECT_FALSE(device.bulkOutEndpoint->Transfer(transfer.data(), length));
  EXPECT_EQ(fixture.Frames().size(), 10u);
  EXPECT_EQ(fixture.Image().size(), 9u * 63);
  length = 64;
  EXPECT_FALSE(device.bulkOutEndpoint->Transfer(transfer.data(), length));
  EXPECT_EQ(fixture.Frames().size(), 10u);
  device.Close();
  EXPECT_EQ(driver.OpenFiles(), 0u);
  EXPECT_EQ(driver.PendingTransfers(), 0u);
}

}  // namespace
