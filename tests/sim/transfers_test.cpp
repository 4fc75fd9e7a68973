// Transfers on the board's pipes: the register frames and their answers,
// pending reads, isochronous packets and the configuration image (aborts and
// closes are held by the driver contract suite, tests/contract/).
#include <gtest/gtest.h>

#include "tests/sim/sim_calls.h"

namespace {

using namespace simtest;

// Each test gets its own driver and open file. The destructor also checks that no request is
// pending once the file is closed.
class Transfers : public ::testing::Test {
 protected:
  sim::EmulatedDriver driver;
  winapi::FileId file = OpenFirst(driver);
  ~Transfers() override {
    EXPECT_EQ(driver.Close(file), 0u);
    EXPECT_EQ(driver.PendingRequests(), 0u);
  }

  // Sends one frame in the direct shape. The asserts leave only this helper, not the test that
  // called it. The count is the frame alone, whereas a buffered transfer also counts its 38-byte
  // record.
  void Send(const Bytes& frame) {
    Call call(kDirectTransfer, DirectRecord(0x01), frame, true);
    call.On(driver, file);
    ASSERT_TRUE(call.done());
    ASSERT_EQ(call.error(), 0u);
    ASSERT_EQ(call.bytes(), frame.size());
  }
  // Expects an answer to be queued already. It uses EXPECT because the ASSERT macros need a
  // function that returns void.
  std::uint8_t ReadByte() {
    Call call(kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
    call.On(driver, file);
    EXPECT_TRUE(call.done());
    EXPECT_EQ(call.bytes(), 1u);
    return call.data()[0];
  }
};

TEST_F(Transfers, BufferedAndDirectShapesCarryTheRegisterExchange) {
  Call out(kBufferedTransfer, BufferedBulk(0x01, {0xFE, 0x00, 0x60, 0x00}));
  out.On(driver, file);
  ASSERT_TRUE(out.done());
  EXPECT_EQ(out.error(), 0u);
  EXPECT_EQ(out.bytes(), 42u);
  EXPECT_EQ(out.transferStatus(), 0u);

  Call in(kBufferedTransfer, BufferedBulk(0x81, {0x00}));
  in.On(driver, file);
  ASSERT_TRUE(in.done());
  // The record's 38 bytes and one byte of answer.
  EXPECT_EQ(in.bytes(), 39u);
  EXPECT_EQ(in.block()[38], 0x21);  // FPGA version

  Send({0xFE, 0x00, 0x60, 0x01});
  EXPECT_EQ(ReadByte(), 0x90);  // pin count
  // The log keeps both frames in the order sent, whether they came buffered or direct.
  EXPECT_EQ(driver.Frames(0),
            (std::vector<Bytes>{{0xFE, 0x00, 0x60, 0x00}, {0xFE, 0x00, 0x60, 0x01}}));
}

TEST_F(Transfers, RegisterFramesWriteReadAndAskTheVersion) {
  // The order matters, since the cases share one board: the first writes 0xAB to 0x0123 and the
  // second reads it back. The third swaps the address bytes and finds 0x2301 untouched. The last
  // pair does the same at 0xFFFF, the highest address.
  struct Case {
    Bytes frame;
    bool answers;
    std::uint8_t answer;
  } cases[] = {
      {{0xFD, 0xAB, 0x01, 0x23}, false, 0},   {{0xFE, 0x00, 0x01, 0x23}, true, 0xAB},
      {{0xFE, 0x00, 0x23, 0x01}, true, 0x00},  // the address is high byte first
      {{0xFF, 0x00, 0x00, 0x00}, true, 0x12}, {{0xFD, 0x07, 0xFF, 0xFF}, false, 0},
      {{0xFE, 0x00, 0xFF, 0xFF}, true, 0x07},
  };
  for (const Case& c : cases) {
    Send(c.frame);
    // A 0xFD write queues no answer, so a read after it would stay pending.
    if (c.answers) {
      EXPECT_EQ(ReadByte(), c.answer);
    }
  }
  EXPECT_EQ(driver.Register(0, 0x0123), 0xAB);
  driver.SetRegister(0, 0x4000, 0x5A);
  driver.SetBoardVersion(0, 0x33);
  // Two answers are left queued to show that one read can take both.
  Send({0xFE, 0x00, 0x40, 0x00});
  Send({0xFF, 0x00, 0x00, 0x00});
  Call both(kDirectTransfer, DirectRecord(0x81), Bytes(4, 0), true);
  both.On(driver, file);
  EXPECT_EQ(both.bytes(), 2u);  // at most what was asked, here all that is queued
  // The last two bytes keep their initial zeros, as nothing was written past the count.
  EXPECT_EQ(both.data(), (Bytes{0x5A, 0x33, 0, 0}));
}

TEST_F(Transfers, AReadWithNothingQueuedWaitsForTheFrameThatAnswersIt) {
  // Two readers wait on the same endpoint in different shapes, so the order in which they are
  // served can be checked across both.
  Call direct(kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
  Call buffered(kBufferedTransfer, BufferedBulk(0x81, {0}));
  direct.On(driver, file);
  buffered.On(driver, file);
  EXPECT_FALSE(direct.done());
  EXPECT_FALSE(buffered.done());
  EXPECT_EQ(driver.PendingRequests(), 2u);

  Send({0xFF, 0x00, 0x00, 0x00});
  ASSERT_TRUE(direct.done());
  EXPECT_EQ(direct.bytes(), 1u);
  EXPECT_EQ(direct.data()[0], 0x12);
  EXPECT_FALSE(buffered.done());  // one byte, one reader, oldest first

  // Bytes queued by the test itself also complete a waiting read, without a frame from the host.
  driver.QueueIn(0, 0x81, {0x77});
  ASSERT_TRUE(buffered.done());
  EXPECT_EQ(buffered.bytes(), 39u);
  EXPECT_EQ(buffered.block()[38], 0x77);
}

TEST(Isochronous, PacketRecordsDescribeEachPacket) {
  sim::InterfaceFields interface;
  // Each endpoint lists its address, transfer type, packet size and interval; in USB numbering
  // type 1 is isochronous and type 3 interrupt.
  interface.endpoints = {{0x02, 1, 64, 1}, {0x82, 1, 64, 1}, {0x03, 3, 8, 4}};
  sim::BoardConfig config;
  config.configurations = {sim::MakeConfiguration({interface})};
  sim::EmulatedDriver driver(false);
  driver.Attach(config);
  winapi::FileId file = OpenFirst(driver);

  // Buffered OUT of 100 bytes: 2 packets, records at 38, data at 54.
  Fields f;
  f.endpointAddress = 0x02;
  f.packetInfoOffset = 38;
  // Two records of 8 bytes, so the data starts at 38 + 16 = 54 and the block ends at 54 + 100 =
  // 154.
  f.packetInfoLength = 16;
  f.bufferOffset = 54;
  f.bufferLength = 100;
  Call out(kBufferedTransfer, Block(f, 154));
  out.On(driver, file);
  ASSERT_TRUE(out.done());
  EXPECT_EQ(out.error(), 0u);
  EXPECT_EQ(out.bytes(), 154u);
  // Each record holds an offset and then a length, low byte first: 64 bytes at 0, and the
  // remaining 36 at 64.
  EXPECT_EQ(Bytes(out.block().begin() + 38, out.block().begin() + 54),
            (Bytes{0, 0, 0, 0, 64, 0, 0, 0, 64, 0, 0, 0, 36, 0, 0, 0}));

  // Direct IN: what is queued comes at once, without waiting.
  driver.QueueIn(0, 0x82, Bytes(70, 0x5C));
  Call in(kDirectTransfer, DirectRecord(0x82, 2), Bytes(128, 0), true);
  in.On(driver, file);
  ASSERT_TRUE(in.done());
  EXPECT_EQ(in.bytes(), 70u);
  // Seventy queued bytes split as 64 and 6, although the buffer had room for two full packets.
  EXPECT_EQ(Bytes(in.block().begin() + 38, in.block().end()),
            (Bytes{0, 0, 0, 0, 64, 0, 0, 0, 64, 0, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(Bytes(in.data().begin(), in.data().begin() + 70), Bytes(70, 0x5C));

  // With nothing queued an isochronous read completes at once with 0 bytes, where a bulk read
  // would wait.
  Call empty(kDirectTransfer, DirectRecord(0x82, 1), Bytes(64, 0), true);
  empty.On(driver, file);
  ASSERT_TRUE(empty.done());
  EXPECT_EQ(empty.bytes(), 0u);

  // Sixty-five bytes need two packets of 64, but the record describes only one.
  Call tooFewPackets(kDirectTransfer, DirectRecord(0x82, 1), Bytes(65, 0), true);
  tooFewPackets.On(driver, file);
  EXPECT_EQ(tooFewPackets.error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The size would fit in one packet, yet an isochronous transfer without packet records is
  // refused.
  Call noPackets(kDirectTransfer, DirectRecord(0x82), Bytes(64, 0), true);
  noPackets.On(driver, file);
  EXPECT_EQ(noPackets.error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Interrupt OUT is taken, but only bulk OUT feeds the board logic.
  Call interrupt(kDirectTransfer, DirectRecord(0x03), {0xFD, 1, 0, 0}, true);
  interrupt.On(driver, file);
  EXPECT_EQ(interrupt.bytes(), 4u);
  // Also covers the isochronous OUT above: neither transfer reached the frame log.
  EXPECT_TRUE(driver.Frames(0).empty());
  EXPECT_EQ(driver.Close(file), 0u);
}

TEST_F(Transfers, ConfigurationFramesBuildTheImage) {
  // A 64-byte frame that starts with 0 begins a new image; one that starts with 1 appends its
  // other 63 bytes.
  Bytes start(64, 0);
  Bytes first(64, 0x11);
  first[0] = 0x01;
  Bytes second(64, 0);
  second[0] = 0x01;
  second[1] = 0x22;
  Send(start);
  Send(first);
  Send(second);
  Bytes image(63, 0x11);
  image.push_back(0x22);
  // Two data frames give 2 * 63 = 126 bytes: 63 of 0x11, then 0x22 and 62 zeros.
  image.resize(126, 0);
  EXPECT_EQ(driver.Image(0), image);

  Send({0x01, 0x02, 0x03});  // neither register nor configuration frame: kept, not acted on
  Send(start);
  // The second start frame drops the finished image, while the frame log keeps growing.
  EXPECT_TRUE(driver.Image(0).empty());
  auto frames = driver.Frames(0);
  // Start, first, second, the short frame and the second start.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1], first);
  EXPECT_EQ(frames[3], (Bytes{0x01, 0x02, 0x03}));
  driver.ClearLogs();
  EXPECT_TRUE(driver.Frames(0).empty());
  EXPECT_TRUE(driver.Requests().empty());
}

TEST(Endpoints, ComeFromTheCurrentAlternateSetting) {
  sim::InterfaceFields zero, one;
  // Setting 0 has a bulk IN at 0x81 and setting 1 has an interrupt endpoint at the same address,
  // so a lookup in the wrong setting shows in the type.
  zero.endpoints = {{0x81, 2, 64, 0}};
  one.bAlternateSetting = 1;
  one.endpoints = {{0x81, 3, 8, 1}, {0x02, 2, 512, 0}};
  sim::BoardConfig config;
  // Set before the board is built, since the endpoints follow the setting the board reports.
  config.answers.alternateSetting = 1;
  config.configurations = {sim::MakeConfiguration({zero, one})};
  sim::Board board(1, config);
  ASSERT_EQ(board.endpoints().size(), 2u);
  EXPECT_EQ(board.FindEndpoint(0x81)->type, 3);
  EXPECT_EQ(board.FindEndpoint(0x02)->wMaxPacketSize, 512);
  // Endpoint 0x81 is interrupt in this setting and 0x02 is OUT, so none qualifies and the result
  // is 0.
  EXPECT_EQ(board.answerEndpoint(), 0);  // no bulk IN left

  sim::Bytes cut = sim::MakeConfiguration({one});
  // The 9-byte configuration and interface descriptors put the first endpoint at 18 and the second
  // at 18 + 7 = 25, where this byte is its length.
  cut[18 + 7] = 1;  // a descriptor of length 1 ends the walk
  EXPECT_EQ(sim::ParseEndpoints(cut).size(), 1u);
  cut.resize(cut.size() - 3);  // the last endpoint runs past the end
  // Restores the proper length so that only the cut is tested: the second endpoint would end at 25
  // + 7 = 32, but 29 bytes remain.
  cut[18 + 7] = 7;
  EXPECT_EQ(sim::ParseEndpoints(cut).size(), 1u);
}

}  // namespace
