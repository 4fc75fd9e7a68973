/*
 * Exercises board sessions against an emulated driver: opening by index or serial, sending frames,
 * asking for answers, reporting failures and holding the board's lock. A fixture test starts with
 * one board attached, arranges registers or faults, runs a session and then compares its failure()
 * with the requests and frames the driver logged. The logs matter as much as the return values,
 * since several tests must show that nothing was sent or left pending. The lock lets the thread
 * that has it in again, so the checks that a board is held ask from a second thread. The tests at
 * the end cover waits, progress pacing and text conversion without the fixture.
 */
#include "board/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "board/error_names.h"
#include "board/held_answers.h"
#include "board/stream.h"
#include "sim/emulated_driver.h"
#include "tests/support/pass_through.h"
#include "tests/support/scripted_driver.h"
#include "usb/driver_request.h"
#include "usb/overlapped_io.h"

namespace {

// The lock of the first board is named by its path.
std::string FirstPath() {
  // at(0) throws when no board is present, so a test that needs a path stops there instead of
  // locking a meaningless name.
  return usb::PresentInterfaces(board::InterfaceClass()).at(0).path;
}

// The scope points at the driver, so the driver is declared first: members are destroyed in
// reverse order, and the scope ends while its driver still exists.
class Sessions : public ::testing::Test {
 protected:
  sim::EmulatedDriver driver{true};
  support::DriverScope scope{&driver};
};

TEST_F(Sessions, OneOpenCarriesEveryFrame) {
  driver.SetRegister(0, 0x6000, 0x21);
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  // Opening makes requests of its own; counting from here leaves them out of the sum below.
  std::size_t opened = driver.Requests().size();

  std::uint8_t answer = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session.Ask(board::ReadFrame(0x6000), answer));
    EXPECT_EQ(answer, 0x21);
  }
  // Closed before the count is taken, so a request made by Close would show as well: three
  // questions of two transfers each leave exactly 6.
  session.Close();

  // Two transfers a question, nothing else once open.
  EXPECT_EQ(driver.Requests().size() - opened, 6u);
  EXPECT_EQ(driver.Frames(0).size(), 3u);
}

// A failure carries both the kind of problem and the Windows error behind it. The error stays 0
// where no driver call failed and the board was simply not there.
TEST_F(Sessions, OpenFailuresSayWhy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint8_t index;
    board::Problem problem;
    DWORD error;
  };
  // With a single board attached, index 1 is NoSuchBoard, while index 0 with every board detached
  // is NoBoard. The last two cases share OpenFailed and are told apart by their error code alone.
  const Case cases[] = {
      {"no board", [&] { driver.DetachAll(); }, 0, board::Problem::NoBoard, 0},
      {"index past the boards", [] {}, 1, board::Problem::NoSuchBoard, 0},
      {"CreateFileA fails", [&] { driver.FailOpen(ERROR_ACCESS_DENIED, 1); }, 0,
       board::Problem::OpenFailed, ERROR_ACCESS_DENIED},
      {"the path lookup fails", [&] { driver.FailDetail(0, ERROR_INVALID_DATA); }, 0,
       board::Problem::OpenFailed, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset comes before arrange, so that the detached boards or the planted failure of one case
    // do not reach the next.
    driver.Reset();
    c.arrange();
    board::Session session(c.index, true);
    EXPECT_EQ(session.failure().problem, c.problem);
    EXPECT_EQ(session.failure().error, c.error);
    EXPECT_FALSE(session.IsOpen());
  }
}

TEST_F(Sessions, ATransferThatNeverCompletesIsReportedAsTimedOut) {
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  // The transfer ends only when this time runs out and it is aborted, so the time-out is cut to 30
  // ms to keep the test short.
  session.device().bulkOutEndpoint->timeoutMs = 30;
  sim::RequestFault fault;
  fault.code = usb::DirectTransfer;
  fault.outcome = sim::FaultOutcome::PendUntilAbort;
  // The fault strikes one transfer: the second Send below succeeds although the faults are not
  // cleared.
  driver.AddRequestFault(fault);

  board::RegisterFrame frame = board::WriteFrame(1, 2);
  EXPECT_FALSE(session.Send(frame.data(), 4));
  EXPECT_EQ(session.failure().problem, board::Problem::TransferFailed);
  // The abort that ends an overdue transfer leaves ERROR_OPERATION_ABORTED as the error, which
  // does not mention time. The timedOut flag is what tells a caller that the wait ran out.
  EXPECT_TRUE(session.failure().timedOut);
  EXPECT_EQ(session.failure().error, ERROR_OPERATION_ABORTED);

  // The session goes on after a failed frame.
  EXPECT_TRUE(session.Send(frame.data(), 4));
  session.Close();
}

// A frame that the command's time leaves no room for is not sent, and the
// failure says so rather than naming a transfer that failed.
TEST_F(Sessions, AFrameTheDeadlineLeavesNoTimeForIsNotSent) {
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  const std::size_t opened = driver.Requests().size();
  {
    // The deadline has exactly the follow-up reserve left to run, so once the reserve is set aside
    // there is no time for the transfer itself.
    usb::Deadline spent(usb::kFollowUpReserveMs);
    // In force only to the end of this block, so the Close at the end of the test does not run
    // under a spent deadline.
    usb::DeadlineScope inForce(spent);
    board::RegisterFrame frame = board::WriteFrame(1, 2);
    EXPECT_FALSE(session.Send(frame.data(), 4));
  }
  // timedOut is set here as it is for an aborted transfer, so the problem, OutOfTime against
  // TransferFailed, is what separates a frame never sent from one that failed on its way. Neither
  // may be taken for a removed board.
  const board::Failure& failure = session.failure();
  EXPECT_EQ(failure.problem, board::Problem::OutOfTime);
  EXPECT_EQ(failure.direction, board::Direction::Out);
  EXPECT_TRUE(failure.timedOut);
  EXPECT_FALSE(board::BoardGone(failure));
  EXPECT_EQ(driver.Requests().size(), opened) << "nothing went out";
  session.Close();
}

// A question the driver keeps pending has its answer asked for beside it;
// when the question fails, that IN is withdrawn and nothing stays with the
// driver, and the next question still gets its own register.
TEST_F(Sessions, AnAnswerIsAskedForWhileItsQuestionIsPending) {
  // The two registers hold different values so that a leftover answer can be recognised: 11 in
  // reply to a question about register 17 would belong to the question before.
  driver.SetRegister(0, 16, 11);
  driver.SetRegister(0, 17, 22);
  struct Case {
    sim::FaultOutcome outcome;
    bool answered;
    std::vector<DWORD> codes;  // the requests of the question, in order
  };
  // Both cases log the OUT and the IN transfer, the IN being submitted while the OUT is pending.
  // When the question runs out, two aborts follow, one for each endpoint, and the order of the
  // codes is checked too.
  const Case cases[] = {
      {sim::FaultOutcome::Late, true, {usb::DirectTransfer, usb::DirectTransfer}},
      {sim::FaultOutcome::PendUntilAbort,
       false,
       {usb::DirectTransfer, usb::DirectTransfer, usb::AbortEndpoint, usb::AbortEndpoint}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    driver.ClearFaults();
    board::Session session(0, true);
    ASSERT_FALSE(session.failure().failed());
    // A late question is waited for; a pending one runs out.
    session.device().bulkOutEndpoint->timeoutMs = c.answered ? 10000 : 30;
    // The requests from this position on belong to the question; those before it come from opening
    // the session.
    const std::size_t opened = driver.Requests().size();
    sim::RequestFault fault;
    fault.code = usb::DirectTransfer;
    fault.outcome = c.outcome;
    // The delay of 20 ms is far below the 10000 ms allowed in the late case, so there the question
    // completes and is answered.
    fault.delayMs = 20;
    driver.AddRequestFault(fault);

    std::uint8_t answer = 0;
    EXPECT_EQ(session.Ask(board::ReadFrame(16), answer), c.answered);
    const std::vector<sim::LoggedRequest> log = driver.Requests();
    std::vector<DWORD> codes;
    for (std::size_t i = opened; i < log.size(); ++i) {
      codes.push_back(log[i].code);
      // A request still pending here could complete later into a buffer the session no longer
      // expects to be written, so each logged one must have ended before Ask returned.
      EXPECT_FALSE(log[i].pending);
    }
    EXPECT_EQ(codes, c.codes);
    if (c.answered) {
      EXPECT_EQ(answer, 11);
    } else {
      // The failure names the OUT direction, the question that ran out, and not the IN transfer
      // that was withdrawn because of it.
      EXPECT_EQ(session.failure().direction, board::Direction::Out);
      EXPECT_TRUE(session.failure().timedOut);
    }
    EXPECT_EQ(usb::ParkedRequests(), 0u);
    driver.ClearFaults();
    // Asked in the same session after the failure: an IN left behind by the first question would
    // hand its answer to this one.
    ASSERT_TRUE(session.Ask(board::ReadFrame(17), answer));
    EXPECT_EQ(answer, 22);
    session.Close();
  }
}

TEST_F(Sessions, ASerialPicksItsBoardAndListingsSayWhyOthersFailed) {
  sim::BoardConfig second;
  // String descriptor 3 is the one the listing reports as the serial, as the check on present[1]
  // shows.
  second.strings[3] = sim::MakeStringDescriptor("B2");
  driver.Attach(second);
  // The refusal meets the listing's open of the first board and is used up by it, so the second
  // board's serial can still be read.
  driver.FailOpen(ERROR_ACCESS_DENIED, 1);

  std::vector<board::Presence> present = board::ListPresent();
  ASSERT_EQ(present.size(), 2u);
  // A board that cannot be opened keeps its place in the list with the reason, so the positions of
  // the boards after it do not shift.
  EXPECT_EQ(present[0].failure.error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(present[1].serial, "B2");

  board::Choice choice;
  choice.bySerial = true;
  choice.serial = "B2";
  std::unique_ptr<board::Session> session = board::OpenChosen(choice);
  EXPECT_EQ(session->index(), 1);
  choice.serial = "B3";
  // OpenChosen hands back a session even when no board matches, with the reason in its failure;
  // the result is dereferenced here without a null check.
  EXPECT_EQ(board::OpenChosen(choice)->failure().problem, board::Problem::NoSuchBoard);
}

// Boards that move between a lookup and the open: every open the driver sees
// is of a board whose lock the opening thread holds.
class Moving : public support::PassThrough {
 public:
  explicit Moving(sim::EmulatedDriver& driver) : PassThrough(driver), driver_(driver) {}
  // Enumerations count only once armed, because && stops before the increment. On the second one
  // the first board is detached before the real list is fetched, so that list is already one
  // shorter.
  winapi::InterfaceSet Interfaces(const GUID& guid) override {
    // The first board goes right after the session looked its board up.
    if (armed_ && ++calls_ == 2) driver_.Detach(driver_.Boards().front());
    return PassThrough::Interfaces(guid);
  }
  DWORD Open(const std::string& path, winapi::FileId* file) override {
    opened_.push_back(path);
    // The lock is tried with no wait from another thread, as the opening thread would be let in
    // again at once and prove nothing. Not owning it there means it is held. get() waits for the
    // result, so the reference to path stays valid.
    held_.push_back(std::async(std::launch::async, [&path] {
                      return !board::BoardLock(path, std::chrono::milliseconds(0)).owns();
                    }).get());
    return PassThrough::Open(path, file);
  }
  // Kept apart from construction so that the test can install this driver first and count only the
  // lookups made by the session.
  void Arm() { armed_ = true; }
  std::vector<std::string> opened_;
  std::vector<bool> held_;

 private:
  sim::EmulatedDriver& driver_;
  bool armed_ = false;
  int calls_ = 0;
};

TEST_F(Sessions, ABoardThatMovedAfterItsLookupIsNeverOpenedUnderAnothersLock) {
  driver.Attach();
  driver.Attach();
  // Taken before anything moves, this list gives the expected paths: index 1 is before[1] now and
  // before[2] once the first board has gone.
  const std::vector<usb::PresentInterface> before = usb::PresentInterfaces(board::InterfaceClass());
  ASSERT_EQ(before.size(), 3u);
  Moving moving(driver);
  // Takes the place of the fixture's driver until the test ends. It is declared after moving and
  // before the session, so the session ends first and moving outlives both.
  support::DriverScope scope2(&moving);
  moving.Arm();
  board::Session session(1, false);
  ASSERT_FALSE(session.failure().failed());
  // Index 1 is now the third board: its own lock, its own path.
  EXPECT_EQ(session.path(), before[2].path);
  EXPECT_STREQ(session.device().devicePath, before[2].path.c_str());
  // The comparison is with a list of one path, so it also shows that before[1], the board first
  // found at index 1, was not opened on the way.
  EXPECT_EQ(moving.opened_, std::vector<std::string>{before[2].path});
  EXPECT_EQ(moving.held_, std::vector<bool>{true});
  session.Close();
}

TEST_F(Sessions, ASessionHoldsTheBoardFromItsOpenToItsEnd) {
  const std::string path = FirstPath();
  // True when another thread cannot get the lock within 20 ms. The attempt is made on a thread of
  // its own because this one may already have the lock and would get it again.
  auto held = [&path] {
    bool owns = false;
    std::thread other([&] { owns = board::BoardLock(path, std::chrono::milliseconds(20)).owns(); });
    other.join();
    return !owns;
  };
  {
    board::Session session(0, true);
    ASSERT_FALSE(session.failure().failed());
    EXPECT_TRUE(held());
    session.Close();
    // Close gives up the device but not the lock; the lock goes with the session object, at the
    // end of the block.
    EXPECT_TRUE(held());
  }
  EXPECT_FALSE(held());

  // Behind another thread's hold, a session gives up after the wait.
  std::chrono::milliseconds wait = board::BoardWait();
  board::SetBoardWait(std::chrono::milliseconds(20));
  // One promise says that the holder has the lock, the other tells it to let go. Without the
  // first, the session could be opened before the lock was taken and would not be Busy.
  std::promise<void> taken;
  std::promise<void> done;
  std::thread holder([&] {
    board::BoardLock lock(path);
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  board::Session session(0, true);
  EXPECT_EQ(session.failure().problem, board::Problem::Busy);
  // Must come before the join: the holder waits for it, and the join would never return.
  done.set_value();
  holder.join();
  board::SetBoardWait(wait);
}

TEST_F(Sessions, PerOperationTheBoardIsHeldOnlyDuringEachFrame) {
  const std::string path = FirstPath();
  auto heldElsewhere = [&path] {
    bool owns = false;
    std::thread other([&] { owns = board::BoardLock(path, std::chrono::milliseconds(20)).owns(); });
    other.join();
    return !owns;
  };
  driver.SetRegister(0, 0x40, 0x35);
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  // Gives up the hold that lasted since the open, so from here on the lock is taken for one frame
  // at a time while the device stays open.
  session.HoldPerOperation();
  EXPECT_FALSE(heldElsewhere());

  // Another thread's hold makes a frame fail Busy, sending nothing; once
  // given back, the same open device carries the next one.
  std::chrono::milliseconds wait = board::BoardWait();
  board::SetBoardWait(std::chrono::milliseconds(20));
  std::promise<void> taken;
  std::promise<void> done;
  std::thread holder([&] {
    board::BoardLock lock(path);
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  std::uint8_t answer = 0;
  EXPECT_FALSE(session.Ask(board::ReadFrame(0x40), answer));
  EXPECT_EQ(session.failure().problem, board::Problem::Busy);
  const board::RegisterFrame write = board::WriteFrame(0x41, 1);
  EXPECT_FALSE(session.Send(write.data(), static_cast<std::int32_t>(write.size())));
  // Both the question and the write were refused before reaching the driver, so the board has seen
  // no frame at all.
  EXPECT_EQ(driver.Frames(0).size(), 0u);
  done.set_value();
  holder.join();
  board::SetBoardWait(wait);

  ASSERT_TRUE(session.Ask(board::ReadFrame(0x40), answer));
  EXPECT_EQ(answer, 0x35);
  // The lock is free again straight after the answer, before Close.
  EXPECT_FALSE(heldElsewhere());
  session.Close();
  // One frame in the whole test: the question that succeeded. The two refused ones were not kept
  // for sending later.
  EXPECT_EQ(driver.Frames(0).size(), 1u);
}

TEST_F(Sessions, AFrameToARemovedBoardSaysItIsGone) {
  board::Session session(0, true);
  session.HoldPerOperation();
  // The board goes while the session is open, so the loss shows in the next frame and not in an
  // open.
  driver.DetachAll();
  std::uint8_t answer = 0;
  EXPECT_FALSE(session.Ask(board::ReadFrame(1), answer));
  EXPECT_TRUE(board::BoardGone(session.failure()));
  session.Close();

  // A transfer that fails on a board still there is not that.
  driver.Reset();
  board::Session present(0, true);
  sim::RequestFault fault;
  fault.code = usb::DirectTransfer;
  fault.outcome = sim::FaultOutcome::Fail;
  driver.AddRequestFault(fault);
  const board::RegisterFrame write = board::WriteFrame(1, 2);
  EXPECT_FALSE(present.Send(write.data(), static_cast<std::int32_t>(write.size())));
  EXPECT_EQ(present.failure().problem, board::Problem::TransferFailed);
  // A plain transfer failure must stay distinct from a removed board, as the board is still
  // attached here and answers the next question.
  EXPECT_FALSE(board::BoardGone(present.failure()));
  // The read that failed on the removed board left a mark on the path; this
  // read takes it.
  EXPECT_TRUE(present.Ask(board::ReadFrame(1), answer));
  present.Close();
}

TEST_F(Sessions, AReadAfterOneWhoseAnswerDidNotComeGetsItsOwnRegister) {
  driver.SetRegister(0, 16, 11);
  driver.SetRegister(0, 17, 22);
  // Three ways for the IN transfer to bring no answer: the request fails, it ends with no bytes,
  // or it ends with a bad status. In each the question has already gone out, so an answer may
  // still be waiting on the board.
  const sim::FaultOutcome outcomes[] = {sim::FaultOutcome::Fail, sim::FaultOutcome::ZeroBytes,
                                        sim::FaultOutcome::Status};
  for (sim::FaultOutcome outcome : outcomes) {
    SCOPED_TRACE(static_cast<int>(outcome));
    sim::RequestFault fault;
    fault.code = usb::DirectTransfer;
    fault.ordinal = 2;  // the IN transfer of the first read
    fault.outcome = outcome;
    driver.AddRequestFault(fault);
    std::uint8_t answer = 0;
    {
      // This session ends before the next one opens, so what protects the next read has to outlast
      // the session that failed.
      board::Session failed(0, true);
      EXPECT_FALSE(failed.Ask(board::ReadFrame(16), answer));
      failed.Close();
    }
    driver.ClearFaults();
    // Another session, as the next command opens.
    board::Session next(0, true);
    // Register 17 is asked first because a leftover answer would be 11, from the failed question
    // about register 16.
    ASSERT_TRUE(next.Ask(board::ReadFrame(17), answer));
    EXPECT_EQ(answer, 22);
    // A second read shows that the answers stay in step: one stale byte in the queue would shift
    // every later answer by one question.
    ASSERT_TRUE(next.Ask(board::ReadFrame(16), answer));
    EXPECT_EQ(answer, 11);
    next.Close();
  }
}

TEST_F(Sessions, ADrainTakesEveryHeldAnswerAndKeepsTheEndpointsTimeOut) {
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  usb::UsbEndpoint& in = *session.device().bulkInEndpoint;
  // Three answers that no question is waiting for, which the drain must take and count.
  driver.QueueIn(0, in.address, {1, 2, 3});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(board::DrainAnswers(in), 3u);
  // One short wait for the IN transfer that finds nothing, not the endpoint's 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The short wait used for draining must not stay on the endpoint, or later transfers would time
  // out too early.
  EXPECT_EQ(in.timeoutMs, 10000u);
  EXPECT_EQ(board::DrainAnswers(in), 0u);
  session.Close();
}

// A day is 24 * 60 * 60 * 1000 = 86400000 ms. The large numbers probe overflow: 9223372036854 ms
// is the most that still fits a signed 64-bit count of nanoseconds, 9223372036854775807 is the
// largest signed 64-bit value, and the 20-digit number does not fit 64 bits at all. Leading zeros
// are accepted, signs and spaces are not.
TEST(BoardWait, TakesDecimalMillisecondsUpToADayAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool valid;
    long long ms;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"30000", true, 30000},
      {"86400000", true, board::kMaxBoardWaitMs},
      {"0086400000", true, board::kMaxBoardWaitMs},
      {"86400001", false, 0},
      {"9223372036854", false, 0},
      {"9223372036854775807", false, 0},
      {"99999999999999999999", false, 0},
      {"2s", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // -7 is a value no case produces, so a refused text that still wrote to ms would be noticed.
    long long ms = -7;
    EXPECT_EQ(board::ParseWaitMs(c.text, ms), c.valid);
    EXPECT_EQ(ms, c.valid ? c.ms : -7);
  }
}

TEST(BoardWait, AWaitPastTheLongestIsCutToItWithoutOverflow) {
  std::chrono::milliseconds saved = board::BoardWait();
  board::SetBoardWait(std::chrono::milliseconds::max());
  EXPECT_EQ(board::BoardWait().count(), board::kMaxBoardWaitMs);
  board::SetBoardWait(saved);

  // Behind another thread's hold, the longest wait ends when the board is free.
  std::promise<void> taken;
  std::promise<void> release;
  std::thread holder([&] {
    board::BoardLock lock("board-a");
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
  });
  // This bound goes straight to the lock and not through SetBoardWait, so the lock has to limit it
  // by itself. Added as it stands to the current time, it would overflow.
  board::BoardLock waiting("BOARD-A", std::chrono::milliseconds::max());
  EXPECT_TRUE(waiting.owns());
  // The releaser is what lets the holder finish, so neither join can block the other.
  releaser.join();
  holder.join();
}

TEST(ProgressPace, ReportsEveryPercentEveryIntervalAndNeverTheSameCountTwice) {
  // With an interval of an hour only the percentage rule can make a report due in the checks that
  // follow.
  board::ProgressPace pace(63 * 1000, std::chrono::hours(1));
  EXPECT_TRUE(pace.Due(0, false));
  pace.Reported(0);
  EXPECT_FALSE(pace.Due(0, false));
  // 1 % is 630 bytes: due once the next frame of 63 could carry the count past it.
  EXPECT_FALSE(pace.Due(567, false));
  // 568 + 63 = 631 passes the 630 bytes of one percent, while 567 + 63 only reaches it.
  EXPECT_TRUE(pace.Due(568, false));
  // The true argument makes a report due before its percent is complete, here at 63 bytes. Two
  // lines below it still does not allow the same count twice.
  EXPECT_TRUE(pace.Due(63, true));
  pace.Reported(63 * 1000);
  EXPECT_FALSE(pace.Due(63 * 1000, true));

  // From 0 to 63 bytes is far less than one percent, so only the 5 ms interval can make this pace
  // due.
  board::ProgressPace quick(63 * 1000, std::chrono::milliseconds(5));
  quick.Reported(0);
  EXPECT_FALSE(quick.Due(63, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(quick.Due(63, false));
}

TEST(Utf8, SurrogatePairsJoinAndLoneSurrogatesAreReplaced) {
  // The second DC00 unit stands alone because the pair before it is complete, and D800 is followed
  // only by the terminating zero. Each of the two becomes the replacement character, and the z
  // between them survives.
  const char16_t text[] = {u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, u'z', 0xD800, 0};
  EXPECT_EQ(board::Utf8(text), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(Win32ErrorName, NamesKnownErrorsAndNumbersOthers) {
  EXPECT_EQ(board::Win32ErrorName(ERROR_DEVICE_NOT_CONNECTED), "ERROR_DEVICE_NOT_CONNECTED");
  EXPECT_EQ(board::Win32ErrorName(32), "ERROR_SHARING_VIOLATION");
  // A code without a known name comes back as its decimal digits, so a message still has something
  // to show.
  EXPECT_EQ(board::Win32ErrorName(4242), "4242");
}

}  // namespace
