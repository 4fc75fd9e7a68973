// A bulk OUT transfer of many frames through the fixture board driver
// reaches the hosted board as packets, each acted on alone.
#include "tests/wine/cxx/fixture.h"
#include "usb/usb_device.h"

namespace wine {
namespace {

using Packets = BoardTest;

TEST_F(Packets, ATransferOfManyFramesActsAsTheFramesOneByOne) {
  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
  ASSERT_TRUE(device.Open(0));
  ASSERT_NE(device.bulkOutEndpoint, nullptr);
  ASSERT_NE(device.bulkInEndpoint, nullptr);

  // 64 configuration frames (a start frame, then data) and a read of the
  // FPGA version as the short last packet: one 4,100-byte transfer.
  std::vector<sim::Bytes> frames(64, sim::Bytes(64));
  sim::Bytes image;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    frames[i][0] = 0x01;
    for (std::size_t j = 1; j < 64; ++j) frames[i][j] = static_cast<std::uint8_t>(i * 13 + j);
    image.insert(image.end(), frames[i].begin() + 1, frames[i].end());
  }
  frames.push_back({0xFE, 0x00, 0x60, 0x00});

  for (usb::TransferMode mode : {usb::Buffered, usb::Direct}) {
    SCOPED_TRACE(mode);
    board.ClearLogs();
    device.bulkOutEndpoint->transferMode = mode;
    sim::Bytes transfer;
    for (const auto& frame : frames) transfer.insert(transfer.end(), frame.begin(), frame.end());
    auto length = static_cast<std::int32_t>(transfer.size());
    ASSERT_TRUE(device.bulkOutEndpoint->Transfer(transfer.data(), length));
    EXPECT_EQ(length, static_cast<std::int32_t>(transfer.size()));
    EXPECT_EQ(board.Frames(0), frames);
    EXPECT_EQ(board.Image(0), image);
    std::uint8_t answer = 0;
    length = 1;
    ASSERT_TRUE(device.bulkInEndpoint->Transfer(&answer, length));
    EXPECT_EQ(answer, 0x21);
  }
  device.Close();
}

}  // namespace
}  // namespace wine
