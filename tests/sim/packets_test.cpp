// An OUT transfer reaches the board as the bus carries it: packets of the
// endpoint's packet size, each acted on as if it had come alone; and the
// fault that cuts a transfer after some packets.
#include <gtest/gtest.h>

#include <memory>

#include "tests/sim/sim_calls.h"

namespace {

using namespace simtest;
using sim::FaultOutcome;
using sim::RequestFault;

// `count` configuration frames: a start frame, then data frames whose bytes
// differ from frame to frame and within each.
Bytes ConfigurationFrames(std::size_t count) {
  // Byte 0 stays zero, which makes the first 64 bytes the start frame.
  Bytes bytes(64 * count, 0);
  // Every later multiple of 64 gets 0x01, the mark of a data frame. Without i / 64 the frames
  // would repeat: 64 * 7 is 192 modulo 256, and four such steps come back to 0, so frame 5 would
  // equal frame 1 and a mix-up could go unnoticed.
  for (std::size_t i = 1; i < bytes.size(); ++i)
    bytes[i] = i % 64 == 0 ? 0x01 : static_cast<std::uint8_t>(i * 7 + i / 64);
  return bytes;
}

// The last part may be shorter. Empty input gives no part at all, unlike an empty transfer, which
// reaches the board as one empty packet.
std::vector<Bytes> Split(const Bytes& bytes, std::size_t size) {
  std::vector<Bytes> parts;
  for (std::size_t at = 0; at < bytes.size(); at += size)
    parts.emplace_back(bytes.begin() + at, bytes.begin() + std::min(at + size, bytes.size()));
  return parts;
}

// Sends the same data in either form: direct passes it in a buffer beside the record, buffered
// puts it behind the record in one block. An OUT transfer has to be complete when the driver
// returns.
std::unique_ptr<Call> OutTransfer(sim::EmulatedDriver& driver, winapi::FileId file,
                                  const Bytes& data, bool direct) {
  auto call = direct ? std::make_unique<Call>(kDirectTransfer, DirectRecord(0x01), data, true)
                     : std::make_unique<Call>(kBufferedTransfer, BufferedBulk(0x01, data));
  call->On(driver, file);
  EXPECT_TRUE(call->done());
  return call;
}

// The header a buffered answer counts in front of the data.
DWORD Header(bool direct) {
  // For 4096 bytes a buffered request thus reports 4134.
  return direct ? 0 : 38;
}

// The tests leave this file open, since the destructor closes it without asking.
class Packets : public ::testing::Test {
 protected:
  sim::EmulatedDriver driver;
  winapi::FileId file = OpenFirst(driver);
  ~Packets() override {
    EXPECT_EQ(driver.Close(file), 0u);
    EXPECT_EQ(driver.PendingRequests(), 0u);
  }

  std::unique_ptr<Call> Out(const Bytes& data, bool direct) {
    return OutTransfer(driver, file, data, direct);
  }
};

TEST_F(Packets, OneLargeTransferGivesWhatItsFramesGiveOneByOne) {
  const Bytes stream = ConfigurationFrames(64);
  // A second driver receives the same frames in 64 separate requests and serves as the reference
  // for both forms.
  sim::EmulatedDriver alone;
  winapi::FileId aloneFile = OpenFirst(alone);
  for (const Bytes& frame : Split(stream, 64)) {
    Call call(kDirectTransfer, DirectRecord(0x01), frame, true);
    call.On(alone, aloneFile);
    ASSERT_EQ(call.error(), 0u);
  }
  // The start frame adds nothing to the image; each of the 63 data frames adds its 63 bytes behind
  // the mark.
  EXPECT_EQ(alone.Image(0).size(), 63u * 63);
  EXPECT_EQ(alone.Close(aloneFile), 0u);

  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "buffered");
    // Otherwise the second round would find the first one's frames in front of its own.
    driver.ClearLogs();
    auto call = Out(stream, direct);
    EXPECT_EQ(call->error(), 0u);
    EXPECT_EQ(call->bytes(), Header(direct) + stream.size());
    EXPECT_EQ(call->transferStatus(), 0u);
    EXPECT_EQ(driver.Frames(0), alone.Frames(0));
    EXPECT_EQ(driver.Image(0), alone.Image(0));
  }
}

TEST_F(Packets, EachPacketIsActedOnAsIfItHadComeAlone) {
  const Bytes configuration = ConfigurationFrames(2);
  const Bytes start(configuration.begin(), configuration.begin() + 64);
  const Bytes data(configuration.begin() + 64, configuration.end());
  // Puts 0x5A into register 0x1234: the value comes first, then the address with its high byte in
  // front.
  const Bytes write = {0xFD, 0x5A, 0x12, 0x34};
  // Reads the same register, which queues one byte for bulk IN.
  const Bytes read = {0xFE, 0x00, 0x12, 0x34};
  // The leading 0x01 marks the frame and is not part of the image.
  const Bytes imageOfData(data.begin() + 1, data.end());
  struct Case {
    const char* what;
    Bytes transfer;
    std::vector<Bytes> packets;
    Bytes image;
    std::uint8_t registerValue;
    // Shows whether a read was acted on. The first case is 68 bytes, packets of 64 and 4, so the
    // write is seen as a frame of its own. Two register frames together are one packet of 8, and
    // neither takes effect: the register stays 0 and nothing is queued.
    std::size_t answers;  // bytes queued for bulk IN
  } cases[] = {
      {"a configuration frame, then a register frame",
       Concat(start, write),
       {start, write},
       {},
       0x5A,
       0},
      {"a register read behind a data frame",
       Concat(configuration, read),
       {start, data, read},
       imageOfData,
       0,
       1},
      {"a short last packet that is no frame",
       Concat(configuration, {0x01, 0x02, 0x03}),
       {start, data, {0x01, 0x02, 0x03}},
       imageOfData,
       0,
       0},
      {"a transfer ending on a full packet", configuration, {start, data}, imageOfData, 0, 0},
      {"two register frames: one 8-byte packet, no frame",
       Concat(write, read),
       {Concat(write, read)},
       {},
       0,
       0},
      {"a zero-length transfer: one empty packet, ignored", {}, {Bytes{}}, {}, 0, 0},
  };
  for (bool direct : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (direct ? ", direct" : ", buffered"));
      // A new board for each case, so no register value, image or queued answer carries over.
      sim::EmulatedDriver fresh;
      winapi::FileId freshFile = OpenFirst(fresh);
      auto call = OutTransfer(fresh, freshFile, c.transfer, direct);
      EXPECT_EQ(call->error(), 0u);
      EXPECT_EQ(call->bytes(), Header(direct) + c.transfer.size());
      EXPECT_EQ(fresh.Frames(0), c.packets);
      EXPECT_EQ(fresh.Image(0), c.image);
      EXPECT_EQ(fresh.Register(0, 0x1234), c.registerValue);
      EXPECT_EQ(fresh.WithBoard(0, [](sim::Board& b) { return b.QueuedIn(0x81); }), c.answers);
      EXPECT_EQ(fresh.Close(freshFile), 0u);
    }
  }
}

// The split follows the endpoint's packet size, not the frame sizes.
TEST(PacketSize, ComesFromTheEndpoint) {
  sim::InterfaceFields fields;
  // Each endpoint is address, type (2 is bulk), packet size and interval.
  fields.endpoints = {{0x01, 2, 32, 0}, {0x81, 2, 32, 0}, {0x02, 2, 0, 0}};
  sim::BoardConfig config;
  config.configurations = {sim::MakeConfiguration({fields})};
  sim::Board board(1, config);
  const Bytes frame = ConfigurationFrames(1);
  const Bytes read = {0xFF, 0, 0, 0};

  // The board is driven directly, without a driver. A 64-byte frame arrives here as two packets of
  // 32.
  sim::Received got = board.ReceiveOut(0x01, frame.data(), frame.size());
  EXPECT_EQ(got.packets, 2u);
  EXPECT_EQ(got.bytes, 64u);
  EXPECT_TRUE(got.whole);
  EXPECT_EQ(std::vector<Bytes>(board.frames().begin(), board.frames().end()), Split(frame, 32));
  board.ClearFrames();
  board.ReceiveOut(0x01, read.data(), read.size());
  EXPECT_EQ(board.QueuedIn(0x81), 1u);  // a 4-byte packet is still a register frame

  // A packet size of 0 describes no real pipe: the transfer comes whole.
  board.ClearFrames();
  got = board.ReceiveOut(0x02, frame.data(), frame.size());
  EXPECT_EQ(got.packets, 1u);
  ASSERT_EQ(board.frames().size(), 1u);
  EXPECT_EQ(board.frames()[0], frame);
}

TEST_F(Packets, AFaultCutsATransferAfterSomePackets) {
  const Bytes stream = ConfigurationFrames(64);
  // A transfer fails only if a packet is left after those let through. 4096 bytes are 64 packets,
  // so 63 fails and 64 does not. 68 bytes are two packets: letting one through fails after 64
  // bytes. An empty transfer is one packet, so 0 fails and 1 passes.
  struct Case {
    unsigned packets;
    std::size_t length;
    bool fails;
  } cases[] = {
      {0, 4096, true},   {1, 4096, true}, {10, 4096, true}, {63, 4096, true},
      {64, 4096, false},  // no packet left to fail
      {2, 68, false},    {1, 68, true},   {0, 0, true},     {1, 0, false},
  };
  for (bool direct : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.packets << " of " << c.length << " bytes"
                                      << (direct ? ", direct" : ", buffered"));
      driver.ClearFaults();
      driver.ClearLogs();
      RequestFault fault;
      fault.code = direct ? kDirectTransfer : kBufferedTransfer;
      fault.outcome = FaultOutcome::AfterPackets;
      fault.packets = c.packets;
      fault.error = ERROR_SEM_TIMEOUT;
      fault.requestStatus = 0x11;
      fault.transferStatus = 0x22;
      driver.AddRequestFault(fault);
      const Bytes transfer(stream.begin(), stream.begin() + c.length);
      const std::vector<Bytes> all =
          c.length == 0 ? std::vector<Bytes>{Bytes{}} : Split(transfer, 64);
      const std::size_t arrived = c.fails ? c.packets : all.size();
      // Packets let through before a failure are full ones, as only the last can be short.
      const std::size_t done = c.fails ? 64u * c.packets : c.length;

      auto call = Out(transfer, direct);
      EXPECT_EQ(call->error(), c.fails ? ERROR_SEM_TIMEOUT : 0u);
      EXPECT_EQ(call->bytes(), Header(direct) + done);
      EXPECT_EQ(call->requestStatus(), c.fails ? 0x11u : 0u);
      EXPECT_EQ(call->transferStatus(), c.fails ? 0x22u : 0u);
      EXPECT_EQ(driver.Frames(0), std::vector<Bytes>(all.begin(), all.begin() + arrived));
      const auto log = driver.Requests();
      ASSERT_FALSE(log.empty());
      // The log must tell the same as the caller's result, cut or not.
      EXPECT_EQ(log.back().error, call->error());
      EXPECT_EQ(log.back().bytes, call->bytes());

      // Spent: the next transfer goes whole.
      auto next = Out(transfer, direct);
      EXPECT_EQ(next->error(), 0u);
      EXPECT_EQ(next->bytes(), Header(direct) + c.length);
    }
  }
}

TEST_F(Packets, TheCutLeavesTheImageOfThePacketsThatArrived) {
  RequestFault fault;
  fault.outcome = FaultOutcome::AfterPackets;
  fault.packets = 3;
  fault.ordinal = 2;  // the second request: the first is the read below
  driver.AddRequestFault(fault);
  Call in(kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
  in.On(driver, file);  // served as usual: it waits, and the register read answers it
  EXPECT_FALSE(in.done());
  const Bytes stream = Concat(ConfigurationFrames(8), {0xFE, 0x00, 0x60, 0x00});
  // Three of the nine packets arrive: the start frame and two data frames. The image is therefore
  // 2 * 63 = 126 bytes, and the register read at the end is lost.
  auto call = Out(stream, true);
  EXPECT_EQ(call->error(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(call->bytes(), 3u * 64);
  EXPECT_EQ(driver.Image(0), Concat(Bytes(stream.begin() + 65, stream.begin() + 128),
                                    Bytes(stream.begin() + 129, stream.begin() + 192)));
  EXPECT_FALSE(in.done());  // the read frame never arrived
  // Sent alone, the same read gets through and completes the IN that has been waiting since before
  // the cut.
  Out({0xFE, 0x00, 0x60, 0x00}, true);
  ASSERT_TRUE(in.done());
  EXPECT_EQ(in.data()[0], 0x21);
}

}  // namespace
