/*
 * Drives the register and configuration-file exchanges against an emulated USB board and checks
 * both what the caller gets back and what went over the wire. The fixture installs the emulated
 * driver through a scope object, so the board calls reach it without being handed it. Expectations
 * are then read from the driver's own records: bulk transfers asked for, frames received, register
 * values and the stored image. The failure cases reshape or detach the board, or inject a fault,
 * before the exchange runs, then check what was still sent. One case uses a scripted driver
 * instead, because it counts device enumerations.
 */
#include "board/exchanges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "board/frames.h"
#include "board/release_error.h"
#include "board/session.h"
#include "board/stream.h"
#include "sim/emulated_driver.h"
#include "tests/support/pass_through.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"
#include "usb/driver_request.h"

namespace {

using sim::Bytes;
using support::OpenDescriptors;
using support::Pattern;
using support::StreamOf;

constexpr std::size_t kEndpointOffset = 13;  // endpointAddress in the request record

struct Transfer {
  std::uint8_t endpoint;
  DWORD length;
  bool operator==(const Transfer& o) const { return endpoint == o.endpoint && length == o.length; }
};

// The bulk transfers the driver was asked for, oldest first.
std::vector<Transfer> Transfers(const sim::EmulatedDriver& driver) {
  std::vector<Transfer> transfers;
  for (const sim::LoggedRequest& r : driver.Requests()) {
    if (r.code != usb::DirectTransfer && r.code != usb::BufferedTransfer) continue;
    // A record of 13 bytes or fewer has no byte at the endpoint offset, so it is skipped before
    // the index below.
    if (r.input.size() <= kEndpointOffset) continue;
    // The data buffer is the request's output in both directions, so a 4-byte frame sent on 0x01
    // gives {0x01, 4} and a one-byte read gives {0x81, 1}.
    transfers.push_back({r.input[kEndpointOffset], r.outputSize});
  }
  return transfers;
}

// A board whose one interface has only the given bulk endpoints.
sim::BoardConfig BoardWithEndpoints(std::vector<std::uint8_t> addresses) {
  sim::InterfaceFields interface;
  // Attribute 2 is bulk in a USB endpoint descriptor, and bit 7 of the address is the direction:
  // 0x01 is OUT, 0x81 is IN.
  for (std::uint8_t address : addresses) interface.endpoints.push_back({address, 2, 64, 0});
  sim::BoardConfig config;
  config.configurations = {sim::MakeConfiguration({interface})};
  return config;
}

class Exchanges : public ::testing::Test {
 protected:
  // Detaching first makes the new board number 0, the index the tests use. Set registers after
  // this call, so that they land on the new board.
  void UseOnly(const sim::BoardConfig& config) {
    driver.DetachAll();
    driver.Attach(config);
  }

  support::ScratchFolder scratch{"board"};
  sim::EmulatedDriver driver{true};
  // Declared after the driver, so it is destroyed first and never outlives the driver it points
  // to.
  support::DriverScope scope{&driver};
};

TEST_F(Exchanges, ARegisterReadSendsTheFrameThenReadsOneByte) {
  driver.SetRegister(0, 0x0123, 0xAB);
  board::RegisterFrame frame = board::ReadFrame(0x0123);

  EXPECT_EQ(board::EnvoyerEtLire(frame), 0xAB);

  // The address goes high byte first: 0x0123 becomes 0x01, 0x23 in the last two bytes.
  EXPECT_EQ(driver.Frames(0), (std::vector<Bytes>{{0xFE, 0x00, 0x01, 0x23}}));
  EXPECT_EQ(Transfers(driver), (std::vector<Transfer>{{0x01, 4}, {0x81, 1}}));
}

TEST_F(Exchanges, AWriteSetsTheRegisterAndNeverReadsBulkIn) {
  board::RegisterFrame frame = board::WriteFrame(0x4242, 0x5A);

  // A result of 1 does not prove that the frame went out: a board without bulk OUT gives 1 too,
  // and a missing board gives 0. The file stream uses the opposite sense, with 0 for success.
  EXPECT_EQ(board::EnvoyerTrame(frame.data(), 4), 1);

  EXPECT_EQ(driver.Register(0, 0x4242), 0x5A);
  EXPECT_EQ(Transfers(driver), (std::vector<Transfer>{{0x01, 4}}));
}

TEST_F(Exchanges, ConfigurationFilesBecomeAStartFrameAndDataFramesOf63Bytes) {
  // Each size needs size / 63 + 1 data frames: 0 gives one, 63 gives two with the second empty, 64
  // gives two, and 130 gives three carrying 63, 63 and 4 bytes.
  for (std::size_t size : {0u, 63u, 64u, 130u}) {
    SCOPED_TRACE(size);
    driver.ClearLogs();
    Bytes content = Pattern(size);
    std::string path = scratch.Write("image.bin", content);

    EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 0);

    // The last data frame always carries fewer than 63 file bytes, maybe none.
    EXPECT_EQ(driver.Frames(0), StreamOf(content));
    // Short frames are filled up, so the transfer length stays 64 even when the last frame carries
    // no file bytes.
    for (const Transfer& t : Transfers(driver)) EXPECT_EQ(t.length, 64u);
  }
}

// Passes every call to the emulated driver, then scribbles over the buffer
// of each direct OUT transfer, which is the caller's own.
class Scribbler : public support::PassThrough {
 public:
  using PassThrough::PassThrough;
  // Forwarding comes first because the emulated driver must have taken the frame before 0xEE
  // covers it; in the other order the log would hold the scribble.
  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override {
    PassThrough::IoControl(file, request);
    const auto* record = static_cast<const std::uint8_t*>(request->input());
    if (request->code() == usb::DirectTransfer && record != nullptr &&
        (record[kEndpointOffset] & 0x80) == 0 && request->outputSize() > 0)
      std::memset(request->output(), 0xEE, request->outputSize());
  }
};

TEST_F(Exchanges, EveryFrameIsWholeWhenTheDriverWritesIntoTheLastOne) {
  Scribbler scribbler(driver);
  support::DriverScope inner{&scribbler};
  // The last data frame carries 4 file bytes and 59 of filler, so a sender that cleared its buffer
  // just once would show 0xEE there.
  Bytes content = Pattern(130);
  std::string path = scratch.Write("image.bin", content);
  // Configuration_PS's stream, then trameur::configure's in one session.
  const std::function<bool()> streams[] = {
      [&] { return board::EnvoyerFichierPS(path) == 0; },
      [&] {
        board::Session session(0, true);
        board::OpenedFile file = board::OpenFile(path);
        // The order of the && operands matters: the source is tested before it is dereferenced.
        bool sent = session.IsOpen() && file.source &&
                    board::StreamConfiguration(session, *file.source, {}).status ==
                        board::StreamOutcome::Sent;
        session.Close();
        return sent;
      },
  };
  for (const auto& stream : streams) {
    driver.ClearLogs();
    EXPECT_TRUE(stream());
    EXPECT_EQ(driver.Frames(0), StreamOf(content));
  }
}

TEST_F(Exchanges, TheFileIsSentAsRawBytes) {
  // These bytes expose text handling: CR LF could be translated, 0x1A could end a text-mode read,
  // a zero would end a C string, and 0xFF can be mistaken for EOF.
  Bytes content = {'a', '\r', '\n', 'b', '\n', 0x1A, 0x00, 0xFF};
  std::string path = scratch.Write("raw.bin", content);

  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 0);

  Bytes image = driver.Image(0);
  // The image also holds the last frame's filler, so just its first 8 bytes are compared; this
  // check keeps the iterator range valid.
  ASSERT_GE(image.size(), content.size());
  EXPECT_EQ(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(content.size())),
            content);
}

TEST_F(Exchanges, WithNoBoardNothingIsSentAndTheFileIsClosed) {
  std::string path = scratch.Write("image.bin", Pattern(100));
  driver.DetachAll();
  board::RegisterFrame write = board::WriteFrame(1, 2);
  board::RegisterFrame read = board::ReadFrame(1);
  // Counted after the file is written, so a difference later comes from the exchanges.
  std::size_t descriptors = OpenDescriptors();

  EXPECT_EQ(board::EnvoyerTrame(write.data(), 4), 0);
  EXPECT_EQ(board::EnvoyerEtLire(read), 0);
  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 1);

  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_TRUE(driver.Requests().empty());
}

// The emulated driver logs nothing without a board, so the scripted one shows
// that the start frame's exchange was attempted, and that it was the only one.
TEST(ExchangesWithoutBoard, TheStreamStopsAfterTheStartFrameFindsNoDevice) {
  support::ScriptedDriver scripted;
  scripted.classGuid = driverside::kDefaultClassGuid;
  support::DriverScope scope(&scripted);
  board::RegisterFrame frame = board::WriteFrame(1, 2);
  ASSERT_EQ(board::EnvoyerTrame(frame.data(), 4), 0);
  unsigned perExchange = scripted.Enumerations();
  // With a count of zero, the comparisons with 2 * perExchange would hold whatever the stream did.
  ASSERT_GT(perExchange, 0u);

  support::ScratchFolder scratch("board");
  const std::string path = scratch.Write("image.bin", Bytes(200, 'x'));
  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 1);
  // One share is the register write above and the other the start frame. Going on to the data
  // frames of the 200-byte file would raise the count.
  EXPECT_EQ(scripted.Enumerations(), 2 * perExchange);

  EXPECT_EQ(board::EnvoyerFichierPS((scratch.path() / "missing.bin").c_str()), 1);
  // The count has not moved, so a file that cannot be opened ends the call before any device is
  // looked for.
  EXPECT_EQ(scripted.Enumerations(), 2 * perExchange);
}

TEST_F(Exchanges, APathThatCannotBeOpenedSendsNothing) {
  std::string missing = (scratch.path() / "missing.bin").string();

  EXPECT_EQ(board::EnvoyerFichierPS(missing.c_str()), 1);

  EXPECT_TRUE(driver.Requests().empty());
  EXPECT_TRUE(driver.Frames(0).empty());
}

TEST_F(Exchanges, AReadErrorStopsTheStreamAfterTheStartFrame) {
  // A directory opens for reading here, but every read of it fails.
  std::size_t descriptors = OpenDescriptors();

  EXPECT_EQ(board::EnvoyerFichierPS(scratch.path().c_str()), 1);

  // The start frame is 64 zero bytes and goes out before the first file read, so it is on the wire
  // when that read fails.
  EXPECT_EQ(driver.Frames(0), (std::vector<Bytes>{Bytes(64, 0x00)}));
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(Exchanges, WithoutBulkOutNothingIsSentAndTheStreamStopsAtItsFirstFrame) {
  UseOnly(BoardWithEndpoints({0x81}));
  std::string path = scratch.Write("image.bin", Pattern(100));
  board::RegisterFrame frame = board::WriteFrame(7, 7);

  EXPECT_EQ(board::EnvoyerTrame(frame.data(), 4), 1);
  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 1);

  EXPECT_TRUE(Transfers(driver).empty());
  // A read still asks bulk IN for its byte, with no frame sent before it.
  driver.QueueIn(0, 0x81, {0x3C});
  board::RegisterFrame read = board::ReadFrame(7);
  EXPECT_EQ(board::EnvoyerEtLire(read), 0x3C);
  EXPECT_EQ(Transfers(driver), (std::vector<Transfer>{{0x81, 1}}));
  EXPECT_TRUE(driver.Frames(0).empty());
  EXPECT_EQ(driver.Register(0, 7), 0);
  // One exchange for the write, then the start frame alone, then the read,
  // each opening the board twice.
  std::set<winapi::FileId> files;
  // A set, because one handle can log several requests and the check is on opens.
  for (const sim::LoggedRequest& r : driver.Requests()) files.insert(r.file);
  EXPECT_EQ(files.size(), 2u * (1 + 1 + 1));
}

TEST_F(Exchanges, AReadWithoutBulkInSendsTheFrameAndGivesZero) {
  UseOnly(BoardWithEndpoints({0x01}));
  // A nonzero register keeps the expected 0 from being mistaken for a value really read.
  driver.SetRegister(0, 0x0010, 0xAB);
  board::RegisterFrame frame = board::ReadFrame(0x0010);

  EXPECT_EQ(board::EnvoyerEtLire(frame), 0);

  EXPECT_EQ(Transfers(driver), (std::vector<Transfer>{{0x01, 4}}));
}

TEST_F(Exchanges, AReadThatDeliversNoByteGivesZero) {
  // Covers a read that fails outright and one that completes without data; the caller sees 0 for
  // both.
  for (sim::FaultOutcome outcome : {sim::FaultOutcome::Fail, sim::FaultOutcome::ZeroBytes}) {
    driver.SetRegister(0, 0x0010, 0xAB);
    sim::RequestFault fault;
    fault.code = usb::DirectTransfer;
    fault.ordinal = 2;  // the read, after the frame went out
    fault.outcome = outcome;
    driver.AddRequestFault(fault);
    board::RegisterFrame frame = board::ReadFrame(0x0010);

    EXPECT_EQ(board::EnvoyerEtLire(frame), 0);
    driver.ClearFaults();
  }
}

TEST_F(Exchanges, AnOpenThatFailsWithTheHandleOpenResetsAndSendsNothing) {
  sim::BoardConfig config;
  config.configurations.clear();  // configuration descriptor 0 cannot be read
  UseOnly(config);
  driver.SetRegister(0, 0x0010, 0xAB);
  board::RegisterFrame write = board::WriteFrame(0x0010, 1);
  board::RegisterFrame read = board::ReadFrame(0x0010);

  EXPECT_EQ(board::EnvoyerTrame(write.data(), 4), 1);
  EXPECT_EQ(board::EnvoyerEtLire(read), 0);

  EXPECT_TRUE(Transfers(driver).empty());
  // One reset for each of the two exchanges, the write and the read.
  EXPECT_EQ(driver.WithBoard(0, [](sim::Board& b) { return b.resets(); }), 2u);
}

TEST_F(Exchanges, AFailedReleaseLeavesTheExchangeAfterTheDeviceIsReleased) {
  std::string path = scratch.Write("image.bin", Pattern(10));
  std::size_t descriptors = OpenDescriptors();
  board::RegisterFrame frame = board::WriteFrame(1, 2);

  // One close is made to fail. It is armed again before the file stream below, so that each
  // exchange meets its own failure.
  driver.FailClose(ERROR_GEN_FAILURE, 1);
  try {
    board::EnvoyerTrame(frame.data(), 4);
    ADD_FAILURE() << "no release error";
  } catch (const board::ReleaseError& error) {
    EXPECT_STREQ(error.what(), "Failed to close handle to driver.");
    EXPECT_EQ(error.code(), ERROR_GEN_FAILURE);
  }

  driver.FailClose(ERROR_GEN_FAILURE, 1);
  EXPECT_THROW(board::EnvoyerFichierPS(path.c_str()), board::ReleaseError);
  // The configuration file is closed even though the exception cut the stream short.
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // The stand-in's census, checked when the scope ends, shows the handles went too.
}

}  // namespace
