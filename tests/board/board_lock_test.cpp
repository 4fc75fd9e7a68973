// The lock table: one lock per board path, compared without regard to case.
#include "board/board_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;

// Whether another thread gets `path` within 20 ms.
bool TakenElsewhere(const std::string& path) {
  return std::async(std::launch::async,
                    [&] { return board::BoardLock(path, milliseconds(20)).owns(); })
      .get();
}

TEST(BoardLocks, ABoardHeldKeepsOutItsOwnPathInAnyCaseAndNoOther) {
  const struct {
    const char* path;
    bool taken;
  } cases[] = {
      {"\\\\?\\usb#vid_6666&pid_4e01#1-2#{x}", false},
      {"\\\\?\\USB#VID_6666&PID_4E01#1-2#{X}", false},
      {"\\\\?\\usb#vid_6666&pid_4e01#1-3#{x}", true},
      {"", true},
  };
  board::BoardLock held("\\\\?\\Usb#Vid_6666&Pid_4E01#1-2#{x}");
  ASSERT_TRUE(held.owns());
  for (const auto& c : cases) EXPECT_EQ(TakenElsewhere(c.path), c.taken) << c.path;
}

TEST(BoardLocks, TwoThreadsHoldTwoBoardsAtOnceAndOneBoardInTurn) {
  std::promise<void> bothHeld;
  std::shared_future<void> go = bothHeld.get_future().share();
  std::promise<void> aTaken;
  std::promise<void> bTaken;
  // Each thread keeps its board until the other has its own: with one lock
  // for both, neither would get there within the wait.
  auto holdUntilBoth = [&](const char* path, std::promise<void>& taken) {
    board::BoardLock lock(path, milliseconds(2000));
    if (!lock.owns()) return false;
    taken.set_value();
    return go.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  };
  auto a = std::async(std::launch::async, holdUntilBoth, "board-a", std::ref(aTaken));
  auto b = std::async(std::launch::async, holdUntilBoth, "board-b", std::ref(bTaken));
  const bool both =
      aTaken.get_future().wait_for(std::chrono::seconds(1)) == std::future_status::ready &&
      bTaken.get_future().wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  EXPECT_TRUE(both);
  EXPECT_FALSE(TakenElsewhere("BOARD-A"));
  bothHeld.set_value();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());

  // On one board the second waits for the first to let go.
  auto start = std::chrono::steady_clock::now();
  std::promise<void> held;
  std::thread first([&] {
    board::BoardLock lock("board-a");
    held.set_value();
    std::this_thread::sleep_for(milliseconds(60));
  });
  held.get_future().wait();
  board::BoardLock second("Board-A", milliseconds(5000));
  EXPECT_TRUE(second.owns());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(55));
  first.join();
}

TEST(BoardLocks, AnEntryGoesWhenNobodyHoldsOrWaitsForItsBoard) {
  const std::size_t before = board::BoardLockEntries();
  {
    board::BoardLock lock("replugged-0");
    board::BoardLock again("REPLUGGED-0", milliseconds(0));
    EXPECT_TRUE(again.owns());
    EXPECT_EQ(board::BoardLockEntries(), before + 1);
    // A wait that gave up leaves nothing either.
    EXPECT_FALSE(TakenElsewhere("replugged-0"));
    EXPECT_EQ(board::BoardLockEntries(), before + 1);
  }
  EXPECT_EQ(board::BoardLockEntries(), before);
  // Thousands of replugs, each under a new path.
  for (int i = 0; i < 5000; ++i) board::BoardLock lock("replugged-" + std::to_string(i));
  EXPECT_EQ(board::BoardLockEntries(), before);
}

TEST(BoardLocks, EveryBoardInUseIsWaitedForAndHeldTogether) {
  std::promise<void> held;
  std::promise<void> let;
  std::thread holder([&] {
    board::BoardLock lock("board-c");
    held.set_value();
    let.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(board::EveryBoardLock(milliseconds(20)).owns());
  std::thread letter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    let.set_value();
  });
  {
    board::EveryBoardLock every(milliseconds(5000));
    EXPECT_TRUE(every.owns());
    board::BoardLock mine("board-d");
    EXPECT_TRUE(mine.owns());
  }
  letter.join();
  holder.join();
  EXPECT_TRUE(TakenElsewhere("board-c"));
}

}  // namespace
