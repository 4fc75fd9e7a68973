// The contract that every driver behind the stand-in serves, held once for
// all of them: each request goes straight to the driver, overlapped, with
// the records written out byte by byte.
#include <gtest/gtest.h>

#include "sim/descriptors.h"
#include "tests/contract/rig.h"
#include "tests/sim/sim_calls.h"

namespace contract {
namespace {

using simtest::Block;
using simtest::BufferedBulk;
using simtest::Bytes;
using simtest::Call;
using simtest::DirectRecord;
using simtest::Fields;

constexpr DWORD kInvalidFunction = 1;  // ERROR_INVALID_FUNCTION

// Each test builds its own Board, which asks the parameter's maker for a new rig, so no file,
// frame or pending request carries over from one test to the next.
class Board {
 public:
  explicit Board(const RigMaker& maker) : rig_(maker.make()), driver_(rig_->driver()) {}

  Rig& rig() { return *rig_; }
  winapi::Driver& driver() { return driver_; }
  winapi::FileId Open() {
    winapi::FileId file = 0;
    EXPECT_EQ(driver_.Open(rig_->Path(), &file), 0u);
    return file;
  }
  // Only starts the request and hands the same call back, so a caller can either chain WaitDone()
  // or leave the request pending and look at it later.
  Call& Send(Call& call, winapi::FileId file) {
    driver_.IoControl(file, call.request());
    return call;
  }
  // A register frame sent direct on the OUT pipe.
  void Frame(winapi::FileId file, const Bytes& frame, DWORD error = 0) {
    Call call(simtest::kDirectTransfer, DirectRecord(0x01), frame, true);
    // A fatal assertion in a void helper leaves only the helper: after a time-out here the error
    // check is skipped, but the calling test runs on.
    ASSERT_TRUE(Send(call, file).WaitDone());
    EXPECT_EQ(call.error(), error);
  }
  // A register read takes two transfers: a frame on the OUT pipe names the address, high byte
  // first, then a one-byte read on 0x81 collects the answer. Address 0x30 goes out as FE 00 00 30.
  // The checks are EXPECT because a function that returns a value cannot use ASSERT.
  std::uint8_t Read(winapi::FileId file, std::uint16_t address) {
    Frame(file, {0xFE, 0x00, static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(address)});
    Call in(simtest::kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
    EXPECT_TRUE(Send(in, file).WaitDone());
    EXPECT_EQ(in.error(), 0u);
    EXPECT_EQ(in.bytes(), 1u);
    return in.data()[0];
  }

 private:
  // Owns the rig, and must stay declared before driver_: members are initialised in declaration
  // order, and driver_ is bound through this pointer.
  std::unique_ptr<Rig> rig_;
  winapi::Driver& driver_;
};

// The buffer starts with a known non-zero byte, so a test can tell a read that delivered nothing
// (still 0x5A) from one whose data was written.
Bytes ReadIn(std::uint8_t fill = 0x5A) {
  return Bytes(1, fill);
}

TEST_P(DriverContract, AnAbortReachesOnlyItsOwnEndpoint) {
  Board board(GetParam());
  const winapi::FileId file = board.Open();
  Call in(simtest::kDirectTransfer, DirectRecord(0x81), ReadIn(), true);
  board.Send(in, file);
  // No frame was sent before this read, so the board has no answer to give and the request stays
  // pending.
  EXPECT_FALSE(in.done());
  EXPECT_EQ(board.rig().PendingRequests(), 1u);

  // Two aborts that must leave the read alone: 0x01 exists but has nothing pending, which is still
  // a success, while 0x85 does not exist and is an invalid parameter.
  Call other(simtest::kAbortEndpoint, Bytes{0x01});
  ASSERT_TRUE(board.Send(other, file).WaitDone());
  EXPECT_EQ(other.error(), 0u);
  Call absent(simtest::kAbortEndpoint, Bytes{0x85});
  ASSERT_TRUE(board.Send(absent, file).WaitDone());
  EXPECT_EQ(absent.error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(in.done());
  EXPECT_EQ(board.rig().PendingRequests(), 1u);

  Call abort(simtest::kAbortEndpoint, Bytes{0x81});
  ASSERT_TRUE(board.Send(abort, file).WaitDone());
  EXPECT_EQ(abort.error(), 0u);
  EXPECT_EQ(abort.bytes(), 0u);
  ASSERT_TRUE(in.WaitDone());
  EXPECT_EQ(in.error(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(in.bytes(), 0u);
  EXPECT_EQ(in.transferStatus(), driverside::kTransferStatusCancelled);  // written in place
  // The cancelled read keeps its fill byte: only the status in the record changes.
  EXPECT_EQ(in.data()[0], 0x5A);
  EXPECT_EQ(board.rig().PendingRequests(), 0u);
  EXPECT_EQ(board.driver().Close(file), 0u);
}

// Two opens of the board in one process: each has its own id and requests;
// closing one completes its own before it returns, and leaves the other's.
TEST_P(DriverContract, CloseCompletesItsFilesPendingRequestsAndNoOthers) {
  Board board(GetParam());
  const winapi::FileId first = board.Open();
  const winapi::FileId second = board.Open();
  EXPECT_NE(first, second);
  Call mine(simtest::kDirectTransfer, DirectRecord(0x81), ReadIn(), true);
  Call theirs(simtest::kDirectTransfer, DirectRecord(0x81), ReadIn(), true);
  // The read to be cancelled goes on the second file and the one to survive on the first, both on
  // the same endpoint, so only the file id tells them apart.
  board.Send(mine, second);
  board.Send(theirs, first);
  EXPECT_EQ(board.rig().PendingRequests(), 2u);

  EXPECT_EQ(board.driver().Close(second), 0u);
  // Looks with done() and not WaitDone(), since waiting would hide a completion that came after
  // Close returned.
  ASSERT_TRUE(mine.done()) << "Close returned before completing its request";
  EXPECT_EQ(mine.error(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(mine.bytes(), 0u);
  EXPECT_EQ(mine.data()[0], 0x5A);
  EXPECT_FALSE(theirs.done());
  // A closed id is dead for both a second close and a new request.
  EXPECT_EQ(board.driver().Close(second), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  Call late(simtest::kDirectTransfer, DirectRecord(0x81), ReadIn(), true);
  ASSERT_TRUE(board.Send(late, second).WaitDone());
  EXPECT_EQ(late.error(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // The version frame's answer feeds the read still pending on the other file.
  board.Frame(first, {0xFF, 0x00, 0x00, 0x00});
  ASSERT_TRUE(theirs.WaitDone());
  EXPECT_EQ(theirs.error(), 0u);
  EXPECT_EQ(theirs.bytes(), 1u);
  EXPECT_EQ(board.driver().Close(first), 0u);
  EXPECT_EQ(board.rig().PendingRequests(), 0u);
}

// Opens of one board in one process share it: what one file writes, another
// reads, and the board stays with the file left once the other closed.
TEST_P(DriverContract, ASecondOpenOfTheBoardInTheProcessSharesIt) {
  Board board(GetParam());
  const winapi::FileId first = board.Open();
  const winapi::FileId second = board.Open();
  // Open reports a failure without ending the test, so a zero id stops it here, before any frame
  // is sent on it.
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  board.Frame(first, {0xFD, 0x6B, 0x00, 0x30});
  EXPECT_EQ(board.Read(second, 0x30), 0x6B);
  EXPECT_EQ(board.driver().Close(first), 0u);
  board.Frame(second, {0xFD, 0x6C, 0x00, 0x31});
  EXPECT_EQ(board.Read(second, 0x31), 0x6C);
  // Opened after the first file closed but while the second is still open: register 0x30 must
  // still hold the 0x6B that the closed file wrote.
  const winapi::FileId third = board.Open();
  EXPECT_EQ(board.Read(third, 0x30), 0x6B);
  EXPECT_EQ(board.driver().Close(second), 0u);
  EXPECT_EQ(board.driver().Close(third), 0u);
  // Two writes and three reads give five frames, in the order sent whichever file sent them. The
  // one-byte IN transfers add none.
  const std::vector<Bytes> frames = {{0xFD, 0x6B, 0x00, 0x30},
                                     {0xFE, 0x00, 0x00, 0x30},
                                     {0xFD, 0x6C, 0x00, 0x31},
                                     {0xFE, 0x00, 0x00, 0x31},
                                     {0xFE, 0x00, 0x00, 0x30}};
  EXPECT_EQ(board.rig().Frames(), frames);
}

TEST_P(DriverContract, BadRecordsAndBadCodesAreRefusedWithoutReachingTheBoard) {
  Board board(GetParam());
  const winapi::FileId file = board.Open();
  // The end of the data wraps in 32 bits: 0xFFFFFFF0 + 0x20 gives 0x10, which is below the block's
  // 56 bytes, so a bounds check on the plain sum would accept it.
  Fields overflow;
  overflow.bmRequestType = 0x80;
  overflow.bRequest = 6;
  overflow.wValue = 0x0100;
  overflow.wLength = 18;
  overflow.bufferOffset = 0xFFFFFFF0u;
  overflow.bufferLength = 0x20;
  // Ends at 10 + 32 = 42, within the 56 bytes, so the overlap with the 38-byte record is the only
  // thing wrong.
  Fields inside = overflow;
  inside.bufferOffset = 10;  // inside the record itself
  // One byte too many: 38 + 19 = 57 against a block of 56.
  Fields beyond = overflow;
  beyond.bufferOffset = 38;
  beyond.bufferLength = 19;
  // The layout itself fits exactly, packet records at 38 to 45 and one data byte at 46 in a block
  // of 47, which leaves the packet records on this pipe as the reason to refuse.
  Fields packetsOnBulk;
  packetsOnBulk.endpointAddress = 0x81;
  packetsOnBulk.packetInfoOffset = 38;
  packetsOnBulk.packetInfoLength = 8;
  packetsOnBulk.bufferOffset = 46;
  packetsOnBulk.bufferLength = 1;
  struct Case {
    const char* what;
    DWORD code;
    Bytes block;
    bool direct;
    DWORD error;
  } cases[] = {
      {"control record too short", simtest::kControlRequest, Bytes(37, 0), false,
       ERROR_INVALID_PARAMETER},
      {"control offset wraps", simtest::kControlRequest, Block(overflow, 56), false,
       ERROR_INVALID_PARAMETER},
      {"control data inside the record", simtest::kControlRequest, Block(inside, 56), false,
       ERROR_INVALID_PARAMETER},
      {"control data past the block", simtest::kControlRequest, Block(beyond, 56), false,
       ERROR_INVALID_PARAMETER},
      {"transfer record too short", simtest::kBufferedTransfer, Bytes(20, 0), false,
       ERROR_INVALID_PARAMETER},
      {"transfer to an absent endpoint", simtest::kBufferedTransfer, BufferedBulk(0x05, {1}), false,
       ERROR_INVALID_PARAMETER},
      {"transfer to the control pipe", simtest::kBufferedTransfer, BufferedBulk(0x00, {1}), false,
       ERROR_INVALID_PARAMETER},
      {"packet records on a bulk pipe", simtest::kBufferedTransfer, Block(packetsOnBulk, 47), false,
       ERROR_INVALID_PARAMETER},
      {"direct record too short", simtest::kDirectTransfer, Bytes(37, 0), true,
       ERROR_INVALID_PARAMETER},
      {"direct to an absent endpoint", simtest::kDirectTransfer, DirectRecord(0x83), true,
       ERROR_INVALID_PARAMETER},
      {"abort without an address", simtest::kAbortEndpoint, Bytes(), false,
       ERROR_INVALID_PARAMETER},
      {"abort of an absent endpoint", simtest::kAbortEndpoint, Bytes{0x03}, false,
       ERROR_INVALID_PARAMETER},
      {"version into 2 bytes", simtest::kDriverVersion, Bytes(2, 0), false,
       ERROR_INVALID_PARAMETER},
      {"name into nothing", simtest::kDeviceName, Bytes(), false, ERROR_INVALID_PARAMETER},
      {"an unknown function", 0x220050, Bytes(4, 0), false, kInvalidFunction},
      {"a function of the driver's device type, unknown", 0x220014, Bytes(4, 0), false,
       kInvalidFunction},
      {"a known function with another method", 0x220023, Bytes(56, 0), false, kInvalidFunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Direct cases pass the record and a separate four-byte data buffer; the others have only
    // their block.
    Call call(c.code, c.block, c.direct ? Bytes(4, 0) : Bytes(), c.direct);
    board.Send(call, file);
    // A refusal must be complete when IoControl returns, so nothing is waited for.
    ASSERT_TRUE(call.done()) << "refused later than at once";
    EXPECT_EQ(call.error(), c.error);
    EXPECT_EQ(call.bytes(), 0u);
  }
  EXPECT_TRUE(board.rig().Frames().empty());
  EXPECT_EQ(board.rig().PendingRequests(), 0u);
  EXPECT_EQ(board.driver().Close(file), 0u);
}

// A board gone: what is pending on it and what comes later end as not
// connected, it is no longer listed nor opened, and its file still closes.
TEST_P(DriverContract, ABoardGoneAnswersNotConnectedAndItsFileStillCloses) {
  Board board(GetParam());
  // Taken while the board is still present, because a rig may look the path up in the driver's
  // list, which is empty after the removal.
  const std::string path = board.rig().Path();
  const winapi::FileId file = board.Open();
  Call waiting(simtest::kDirectTransfer, DirectRecord(0x81), ReadIn(), true);
  board.Send(waiting, file);
  board.rig().RemoveBoard();
  ASSERT_TRUE(waiting.WaitDone());
  EXPECT_EQ(waiting.error(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  board.Frame(file, {0xFF, 0x00, 0x00, 0x00}, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(board.driver().Interfaces(driverside::kDefaultClassGuid).entries.empty());
  winapi::FileId again = 0;
  // The path that worked before the removal now finds nothing, though the old file is still open.
  EXPECT_EQ(board.driver().Open(path, &again), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(board.driver().Close(file), 0u);
  EXPECT_EQ(board.rig().PendingRequests(), 0u);
}

}  // namespace
}  // namespace contract
