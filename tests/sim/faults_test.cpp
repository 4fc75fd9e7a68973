// Faults on demand, the request log, boards coming and going.
#include <gtest/gtest.h>

#include "tests/sim/sim_calls.h"

namespace {

using namespace simtest;
using sim::FaultOutcome;
using sim::RequestFault;

// Opens the first board's file for each test and closes it afterwards. A test that closes the file
// itself must set it to 0, or the destructor would close it a second time. Once the file is
// closed, no request may be left pending, whatever faults the test had added.
class Faults : public ::testing::Test {
 protected:
  sim::EmulatedDriver driver;
  // Has to stay below the driver: members are initialized in order of declaration, and this one
  // uses it.
  winapi::FileId file = OpenFirst(driver);
  ~Faults() override {
    if (file != 0) {
      EXPECT_EQ(driver.Close(file), 0u);
    }
    EXPECT_EQ(driver.PendingRequests(), 0u);
  }
  // Sends one version query and returns only its error, to see how the open file answers at that
  // moment.
  DWORD Version() {
    Call call(kDriverVersion, Bytes(4, 0));
    call.On(driver, file);
    return call.error();
  }
};

// The first four numbers of a fault are code, board, ordinal and count. A code or board of 0
// matches any, and a count of 0 has no end. The ordinal counts matching requests only: in the
// second case the address queries are requests 1, 4 and 5, so the second of them is request 4, and
// request 5 passes because the count of 1 is used up.
TEST_F(Faults, ARequestIsChosenByItsOrdinalAndCode) {
  struct Case {
    const char* what;
    RequestFault fault;
    std::vector<DWORD> codes;
    std::vector<DWORD> errors;
  } cases[] = {
      {"third request",
       {0, 0, 3, 1, FaultOutcome::Fail, ERROR_GEN_FAILURE},
       {kDriverVersion, kDeviceAddress, kDriverVersion, kDeviceAddress},
       {0, 0, ERROR_GEN_FAILURE, 0}},
      {"second address query",
       {kDeviceAddress, 0, 2, 1, FaultOutcome::Fail, ERROR_ACCESS_DENIED},
       {kDeviceAddress, kDriverVersion, kDriverVersion, kDeviceAddress, kDeviceAddress},
       {0, 0, 0, ERROR_ACCESS_DENIED, 0}},
      {"from the second on",
       {kDriverVersion, 0, 2, 0, FaultOutcome::Fail, ERROR_NOT_SUPPORTED},
       {kDriverVersion, kDriverVersion, kDeviceAddress, kDriverVersion},
       {0, ERROR_NOT_SUPPORTED, 0, ERROR_NOT_SUPPORTED}},
      {"another board only",
       {0, 99, 1, 0, FaultOutcome::Fail, ERROR_GEN_FAILURE},
       {kDriverVersion, kDriverVersion},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the fault of the third case, which has no end, would carry on into the next
    // one.
    driver.ClearFaults();
    driver.AddRequestFault(c.fault);
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      Call call(c.codes[i], Bytes(4, 0));
      call.On(driver, file);
      ASSERT_TRUE(call.done());
      EXPECT_EQ(call.error(), c.errors[i]) << "request " << i + 1;
    }
  }
}

TEST_F(Faults, StatusAndZeroByteOutcomes) {
  // With code, ordinal and count left alone, a fault hits the next request of whatever kind, once.
  RequestFault status;
  status.outcome = FaultOutcome::Status;
  status.requestStatus = 0x11;
  status.transferStatus = 0x22;
  driver.AddRequestFault(status);
  Call out(kBufferedTransfer, BufferedBulk(0x01, {0xFD, 1, 0, 0}));
  out.On(driver, file);
  EXPECT_EQ(out.error(), 0u);
  // The 38 bytes are the header alone; none of the four data bytes is counted as sent.
  EXPECT_EQ(out.bytes(), 38u);
  EXPECT_EQ(out.requestStatus(), 0x11u);
  EXPECT_EQ(out.transferStatus(), 0x22u);
  EXPECT_TRUE(driver.Frames(0).empty());  // not carried out

  RequestFault zero;
  zero.outcome = FaultOutcome::ZeroBytes;
  // Counting starts when a fault is added, so this one takes the address query although it is the
  // driver's second request.
  driver.AddRequestFault(zero);
  Call address(kDeviceAddress, Bytes(1, 0));
  address.On(driver, file);
  EXPECT_EQ(address.error(), 0u);
  EXPECT_EQ(address.bytes(), 0u);
}

TEST_F(Faults, PendingUntilAbortAndNeverCompleting) {
  RequestFault pend;
  pend.outcome = FaultOutcome::PendUntilAbort;
  // Covers the transfer and the control request. The aborts below are the third and fourth
  // requests and so are carried out normally.
  pend.count = 2;
  driver.AddRequestFault(pend);
  Call out(kDirectTransfer, DirectRecord(0x01), {0xFD, 1, 0, 0}, true);
  Call control(kControlRequest, DescriptorRead(1, 0, 18));
  out.On(driver, file);
  control.On(driver, file);
  EXPECT_FALSE(out.done());
  EXPECT_FALSE(control.done());
  // 0x80 names the control endpoint here. An abort completes what waits on its own endpoint and
  // nothing else, which is why the OUT transfer is still held afterwards.
  Call abortControl(kAbortEndpoint, Bytes{0x80});
  abortControl.On(driver, file);
  EXPECT_TRUE(control.done());
  EXPECT_FALSE(out.done());
  Call abortOut(kAbortEndpoint, Bytes{0x01});
  abortOut.On(driver, file);
  ASSERT_TRUE(out.done());
  EXPECT_EQ(out.error(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // A held transfer that is aborted leaves no trace on the board.
  EXPECT_TRUE(driver.Frames(0).empty());

  RequestFault never;
  never.outcome = FaultOutcome::Never;
  driver.AddRequestFault(never);
  Call in(kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
  in.On(driver, file);
  Call abortIn(kAbortEndpoint, Bytes{0x81});
  // The abort is served, but the held IN ignores it. Closing the file is what completes such a
  // request, with the same error an abort would give.
  abortIn.On(driver, file);
  EXPECT_FALSE(in.done());
  EXPECT_EQ(driver.Close(file), 0u);
  file = 0;
  ASSERT_TRUE(in.done());
  EXPECT_EQ(in.error(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// A cancel reaches what waits on the board (a held request, an IN with
// nothing to read) as an abort would; a Never request ignores it too.
TEST_F(Faults, CancelCompletesWhatWaitsOnTheBoardButNotANeverRequest) {
  RequestFault pend;
  pend.outcome = FaultOutcome::PendUntilAbort;
  // Limits the fault to the control request. The IN needs none: nothing is queued on 0x81, so it
  // waits by itself.
  pend.code = kControlRequest;
  driver.AddRequestFault(pend);
  Call control(kControlRequest, DescriptorRead(1, 0, 18));
  Call in(kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
  control.On(driver, file);
  in.On(driver, file);
  ASSERT_FALSE(control.done());
  ASSERT_FALSE(in.done());
  for (const Call* call : {&control, &in}) {
    // The cancel goes to the request, not through the driver as an abort does, and the request is
    // complete by the time the call returns.
    call->request()->Cancel();
    ASSERT_TRUE(call->done());
    EXPECT_EQ(call->error(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  }
  // The cancellation is also written into the control request's own record, besides the error.
  EXPECT_EQ(control.requestStatus(), driverside::kRequestStatusCancelled);

  RequestFault never;
  never.outcome = FaultOutcome::Never;
  driver.AddRequestFault(never);
  Call held(kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
  held.On(driver, file);
  // Even a direct cancel leaves it waiting; the close below ends it.
  held.request()->Cancel();
  EXPECT_FALSE(held.done());
  EXPECT_EQ(driver.Close(file), 0u);
  file = 0;
  EXPECT_TRUE(held.done());
}

TEST_F(Faults, LateCompletionComesFromTheTimerThread) {
  RequestFault late;
  late.outcome = FaultOutcome::Late;
  late.delayMs = 30;
  // One delayed completion is for the query that is waited for, the other for the one overtaken by
  // the close.
  late.count = 2;
  driver.AddRequestFault(late);
  const auto start = std::chrono::steady_clock::now();
  Call version(kDriverVersion, Bytes(4, 0));
  version.On(driver, file);
  // The request returns to its caller unfinished. The answer that comes later is complete: no
  // error, four bytes and the version itself, so only the time differs from a normal query.
  EXPECT_FALSE(version.done());
  ASSERT_TRUE(version.WaitDone());
  // The bound lies 5 ms under the delay, leaving room for coarse timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  EXPECT_EQ(version.error(), 0u);
  EXPECT_EQ(version.bytes(), 4u);
  EXPECT_EQ(Get(version.block(), 0, 4), 0x01050500u);

  // Closed before it is due: completed at the close, not later.
  Call second(kDriverVersion, Bytes(4, 0));
  // This query must still be inside its 30 ms when the close comes, or it would complete normally.
  second.On(driver, file);
  EXPECT_EQ(driver.Close(file), 0u);
  file = 0;
  EXPECT_TRUE(second.done());
  EXPECT_EQ(second.error(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// Faults due on the same request: the last added of fail, status, pend and
// never decides; late and zerobytes apply on top of it.
TEST_F(Faults, FaultsDueTogetherCombine) {
  // Builds a fault for version queries only. The delay matters just to the late outcome, and the
  // error to the failing one.
  auto fault = [](FaultOutcome outcome, unsigned ordinal, unsigned count,
                  DWORD error = ERROR_GEN_FAILURE) {
    RequestFault made;
    made.code = kDriverVersion;
    made.outcome = outcome;
    made.ordinal = ordinal;
    made.count = count;
    made.error = error;
    made.delayMs = 20;
    return made;
  };
  // What one query should give; `late` means it is still unfinished when the call into the driver
  // returns.
  struct Outcome {
    DWORD error;
    DWORD bytes;
    bool late;
  };
  const DWORD failed = ERROR_GEN_FAILURE;
  struct Case {
    const char* what;
    std::vector<RequestFault> faults;
    std::vector<Outcome> outcomes;
  } cases[] = {
      {"late on every one, fail on the third",
       {fault(FaultOutcome::Late, 1, 0), fault(FaultOutcome::Fail, 3, 1)},
       {{0, 4, true}, {0, 4, true}, {failed, 0, true}, {0, 4, true}}},
      {"fail on the second, then late on every one",
       {fault(FaultOutcome::Fail, 2, 1), fault(FaultOutcome::Late, 1, 0)},
       {{0, 4, true}, {failed, 0, true}, {0, 4, true}}},
      {"zero bytes on every one, late on the second",
       {fault(FaultOutcome::ZeroBytes, 1, 0), fault(FaultOutcome::Late, 2, 1)},
       {{0, 0, false}, {0, 0, true}, {0, 0, false}}},
      {"the later of two failures decides",
       {fault(FaultOutcome::Fail, 1, 0), fault(FaultOutcome::Fail, 2, 1, ERROR_ACCESS_DENIED)},
       {{failed, 0, false}, {ERROR_ACCESS_DENIED, 0, false}, {failed, 0, false}}},
      // A query has no record: status serves it as usual.
      {"fail on every one, status on the second",
       {fault(FaultOutcome::Fail, 1, 0), fault(FaultOutcome::Status, 2, 1)},
       {{failed, 0, false}, {0, 4, false}, {failed, 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the faults without end and restarts the ordinals, so that each case counts from its
    // own first query.
    driver.ClearFaults();
    for (const RequestFault& added : c.faults) driver.AddRequestFault(added);
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      SCOPED_TRACE(i + 1);
      Call call(kDriverVersion, Bytes(4, 0));
      call.On(driver, file);
      // Must be asked before the wait below, after which late and immediate answers look the same.
      EXPECT_EQ(call.done(), !c.outcomes[i].late);
      ASSERT_TRUE(call.WaitDone());
      EXPECT_EQ(call.error(), c.outcomes[i].error);
      EXPECT_EQ(call.bytes(), c.outcomes[i].bytes);
    }
  }
}

TEST_F(Faults, ALateControlRequestTimesOutAtItsLimit) {
  RequestFault late;
  late.code = kControlRequest;
  late.outcome = FaultOutcome::Late;
  // Far beyond the limit set below, so the limit has to end the request.
  late.delayMs = 60000;
  driver.AddRequestFault(late);
  Bytes block = DescriptorRead(1, 0, 18);
  // The limit is a four-byte count of seconds at offset 8, and this is its lowest byte.
  block[8] = 1;  // one second
  Call call(kControlRequest, block);
  call.On(driver, file);
  // Three seconds leave room for the one-second limit but not for the 60 s delay.
  ASSERT_TRUE(call.WaitDone(3000));
  EXPECT_EQ(call.error(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
}

// 115964117 s is 8 ms once multiplied by 1000 in 32 bits.
TEST_F(Faults, AHugeTimeLimitDoesNotWrapToAShortOne) {
  RequestFault late;
  late.code = kControlRequest;
  late.outcome = FaultOutcome::Late;
  // The delay lies between the wrapped limit of 8 ms and the real one. A wrap would therefore end
  // the request with ERROR_SEM_TIMEOUT before its answer was due.
  late.delayMs = 30;
  driver.AddRequestFault(late);
  Bytes block = DescriptorRead(1, 0, 18);
  Put(block, 8, 115964117, 4);
  Call call(kControlRequest, block);
  call.On(driver, file);
  ASSERT_TRUE(call.WaitDone());
  EXPECT_EQ(call.error(), 0u);
  // The 38-byte record plus the 18 bytes of the device descriptor.
  EXPECT_EQ(call.bytes(), 56u);
}

TEST_F(Faults, TheLogKeepsEveryRequestAndItsOutcome) {
  Call version(kDriverVersion, Bytes{1, 2, 3, 4});
  version.On(driver, file);
  Call in(kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
  in.On(driver, file);
  Call stall(kControlRequest, DescriptorRead(3, 9, 2));
  stall.On(driver, file);

  auto log = driver.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].code, kDriverVersion);
  EXPECT_EQ(log[0].input, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(log[0].outputSize, 4u);
  EXPECT_FALSE(log[0].pending);
  EXPECT_EQ(log[0].bytes, 4u);
  EXPECT_EQ(log[0].boardId, 1u);
  EXPECT_EQ(log[1].code, kDirectTransfer);
  EXPECT_EQ(log[1].input, DirectRecord(0x81));
  EXPECT_EQ(log[1].outputSize, 1u);
  EXPECT_TRUE(log[1].pending);
  EXPECT_EQ(log[2].error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(log[2].transferStatus, driverside::kTransferStatusStall);

  driver.QueueIn(0, 0x81, {0x42});
  log = driver.Requests();
  EXPECT_FALSE(log[1].pending);
  EXPECT_EQ(log[1].bytes, 1u);
  driver.ClearRequests();
  EXPECT_TRUE(driver.Requests().empty());
}

TEST_F(Faults, ADetachedBoardsFileAnswersNotConnectedAndStillCloses) {
  // Taken while the board is still attached, since afterwards the list is empty.
  const std::string path = driver.Interfaces(driverside::kDefaultClassGuid).entries.at(0).path;
  Call waiting(kDirectTransfer, DirectRecord(0x81), Bytes(1, 0), true);
  waiting.On(driver, file);
  RequestFault never;
  never.outcome = FaultOutcome::Never;
  // Added after the IN has been sent, so it catches the version query and leaves the IN to wait in
  // the ordinary way.
  driver.AddRequestFault(never);
  Call kept(kDriverVersion, Bytes(4, 0));
  kept.On(driver, file);

  ASSERT_TRUE(driver.Detach(1));
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.error(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_FALSE(kept.done());  // a request that never completes waits for the close
  // The file stays open without its board and reports the lost connection, whereas opening the old
  // path finds nothing.
  EXPECT_EQ(Version(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  winapi::FileId again = 0;
  EXPECT_EQ(driver.Open(path, &again), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(driver.Interfaces(driverside::kDefaultClassGuid).entries.empty());
  EXPECT_EQ(driver.Close(file), 0u);
  file = 0;
  EXPECT_TRUE(kept.done());
  // The number is not known any more, so a second detach reports false.
  EXPECT_FALSE(driver.Detach(1));
}

TEST(Enumeration, OneInterfacePerBoardOfTheClassInAttachOrder) {
  sim::EmulatedDriver driver(false);
  EXPECT_TRUE(driver.Interfaces(driverside::kDefaultClassGuid).entries.empty());
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  sim::BoardConfig elsewhere;
  elsewhere.classGuid = other;
  sim::BoardConfig longPath;
  longPath.path = "\\\\?\\" + std::string(300, 'p');
  EXPECT_EQ(driver.Attach(), 1u);
  EXPECT_EQ(driver.Attach(elsewhere), 2u);
  EXPECT_EQ(driver.Attach(longPath), 3u);

  auto set = driver.Interfaces(driverside::kDefaultClassGuid);
  ASSERT_EQ(set.entries.size(), 2u);
  EXPECT_EQ(set.entries[0].path,
            "\\\\?\\usb#vid_6666&pid_4e01#1#{ae18aa60-7f6a-11d4-97dd-00010229b959}");
  EXPECT_EQ(set.entries[1].path, longPath.path);
  EXPECT_EQ(set.pastEndError, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(driver.Interfaces(other).entries.size(), 1u);

  winapi::FileId file = 0;
  ASSERT_EQ(driver.Open(longPath.path, &file), 0u);
  EXPECT_EQ(driver.Requests().size(), 0u);
  Call version(kDriverVersion, Bytes(4, 0));
  version.On(driver, file);
  EXPECT_EQ(driver.Requests().at(0).boardId, 3u);
  EXPECT_EQ(driver.Close(file), 0u);
  EXPECT_EQ(driver.Open("\\\\?\\nothing", &file), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Enumeration, FaultsOfTheSystemCalls) {
  sim::EmulatedDriver driver(false);
  driver.Attach();
  driver.Attach();
  driver.Attach();

  // A count of 1 spoils the first listing and leaves the second intact.
  driver.FailClassDevs(ERROR_INVALID_DATA, 1);
  EXPECT_EQ(driver.Interfaces(driverside::kDefaultClassGuid).error,
            static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(driver.Interfaces(driverside::kDefaultClassGuid).error, 0u);

  // Without the last argument the fault persists from index 1 on, reaching entry 2 and even the
  // step past the end. With false, as below, only entry 1 fails.
  driver.FailEnumeration(1, ERROR_GEN_FAILURE);
  // Entry 0 is still enumerated without error; only fetching its detail fails.
  driver.FailDetail(0, ERROR_ACCESS_DENIED);
  auto set = driver.Interfaces(driverside::kDefaultClassGuid);
  ASSERT_EQ(set.entries.size(), 3u);
  EXPECT_EQ(set.entries[0].enumError, 0u);
  EXPECT_EQ(set.entries[0].detailError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(set.entries[1].enumError, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(set.entries[2].enumError, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(set.pastEndError, static_cast<DWORD>(ERROR_GEN_FAILURE));

  driver.ClearFaults();
  driver.FailEnumeration(1, ERROR_GEN_FAILURE, false);
  set = driver.Interfaces(driverside::kDefaultClassGuid);
  EXPECT_EQ(set.entries[2].enumError, 0u);
  EXPECT_EQ(set.pastEndError, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

  const std::string path = set.entries[0].path;
  winapi::FileId file = 0;
  driver.FailOpen(ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(driver.Open(path, &file), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(driver.Open(path, &file), 0u);
  driver.FailClose(ERROR_GEN_FAILURE, 2);
  // A failed close leaves the file open and usable for another try. The third attempt succeeds,
  // and only then does the count of open files drop.
  EXPECT_EQ(driver.Close(file), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(driver.Close(file), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(driver.OpenFiles(), 1u);
  EXPECT_EQ(driver.Close(file), 0u);
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

TEST(Reset, BringsBackOneDefaultBoardAndNoFaults) {
  sim::EmulatedDriver driver(false);
  driver.Attach();
  const unsigned second = driver.Attach();
  driver.SetRegister(second, 0x10, 0x99);
  driver.FailOpen(ERROR_ACCESS_DENIED);
  RequestFault late;
  late.outcome = FaultOutcome::Late;
  late.delayMs = 10000;
  driver.AddRequestFault(late);
  winapi::FileId file = 0;
  // Lifts the open failure set above, so that this one open can succeed.
  driver.FailOpen(0, 0);
  ASSERT_EQ(driver.Open(driver.Interfaces(driverside::kDefaultClassGuid).entries.at(1).path, &file), 0u);
  Call slow(kDriverVersion, Bytes(4, 0));
  slow.On(driver, file);
  // Set again so that Reset has an open failure to remove; the fresh open below would fail if it
  // remained.
  driver.FailOpen(ERROR_ACCESS_DENIED);

  driver.Reset();  // joins the timer thread without waiting for the 10 s
  EXPECT_TRUE(slow.done());
  // The board is gone, so the error is that of a detach and not of a close.
  EXPECT_EQ(slow.error(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(driver.Boards(), std::vector<unsigned>{1});
  EXPECT_EQ(driver.Register(1, 0x10), 0);
  EXPECT_TRUE(driver.Requests().empty());
  // A file opened before the reset is not tied to the new board, although that is number 1 again.
  // It still has to be closed.
  EXPECT_EQ(Call(kDriverVersion, Bytes(4, 0)).On(driver, file).error(),
            static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(driver.Close(file), 0u);
  winapi::FileId fresh = OpenFirst(driver);
  // The error is read at once, without waiting, so the late fault must be gone as well.
  EXPECT_EQ(Call(kDriverVersion, Bytes(4, 0)).On(driver, fresh).error(), 0u);
  EXPECT_EQ(driver.Close(fresh), 0u);
  EXPECT_THROW(driver.Register(5, 0), std::invalid_argument);
}

}  // namespace
