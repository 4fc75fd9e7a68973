// Exchanges from several threads at once: the board lock keeps each exchange
// and each configuration stream whole, and a thread that cannot have the
// board within its bound gets the no-board result without sending anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board_lock.h"
#include "board/exchanges.h"
#include "board/frames.h"
#include "board/session.h"
#include "sim/emulated_driver.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sim::Bytes;
using support::StreamOf;

// Round trips per thread; TRAMEUR_STRESS_ROUNDS changes it (the sanitizer
// builds run fewer).
unsigned Rounds(unsigned standard) {
  // An unset variable, a text that is not a number, zero and negative values all leave the
  // standard count, since atoi gives 0 for text without a number.
  const char* text = std::getenv("TRAMEUR_STRESS_ROUNDS");
  return text != nullptr && std::atoi(text) > 0 ? static_cast<unsigned>(std::atoi(text)) : standard;
}

// The wait is saved when the fixture is built, before a test can shorten it. TearDown runs while
// the members still exist, so it can put the wait back and take the census with the driver in
// place.
class Threads : public ::testing::Test {
 protected:
  void TearDown() override {
    board::SetBoardWait(saved);
    const winapi::Census census = winapi::CurrentCensus();
    // One sum covers the four counts: as none can be below zero, a total of 0 means that no test
    // left a handle, event, registration or pending request behind.
    EXPECT_EQ(census.handles + census.events + census.registrations + census.pending, 0u);
  }

  support::ScratchFolder scratch{"threads"};
  std::chrono::milliseconds saved = board::BoardWait();
  sim::EmulatedDriver driver{true};
  support::DriverScope scope{&driver};
};

// A failed exchange gives 0, the same as a register that holds 0, so tests that must tell the two
// apart use values other than 0.
std::uint8_t Read(std::uint16_t address) {
  board::RegisterFrame frame = board::ReadFrame(address);
  return board::EnvoyerEtLire(frame);
}

// The result is not looked at; a write that failed shows up when the value is read back.
void Write(std::uint16_t address, std::uint8_t value) {
  board::RegisterFrame frame = board::WriteFrame(address, value);
  board::EnvoyerTrame(frame.data(), static_cast<std::int32_t>(frame.size()));
}

// Writing and reading back are two exchanges, and other threads may have the board in between. The
// value must still be there because no other thread uses the same address.
TEST_F(Threads, RoundTripsOnTheirOwnAddressesNeverReadAnotherThreadsValue) {
  constexpr unsigned kThreads = 8;
  const unsigned rounds = Rounds(10000);
  std::atomic<unsigned> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, rounds, &wrong] {
      const auto address = static_cast<std::uint16_t>(1000 + t);
      for (unsigned i = 0; i < rounds; ++i) {
        // The low three bits are the thread's number, even after the cut to a byte: thread 3
        // writes 3, 11, 19 and, in round 32, 259 cut to 3. No two threads ever write the same
        // value, so an answer that went to the wrong thread is noticed.
        const auto value = static_cast<std::uint8_t>(i * kThreads + t);
        Write(address, value);
        if (Read(address) != value) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(driver.PendingRequests(), 0u);
}

// Each stream's frames arrive together, first to last; the image left is the
// file of the stream that ran last; every read beside them is right.
TEST_F(Threads, StreamsStayWholeBesideRegisterReaders) {
  // The variable can lower these counts but not raise them: at 100 there are still 4 streams per
  // thread, with 100 reads.
  const unsigned streams = Rounds(4) < 4 ? 2 : 4;
  const unsigned reads = Rounds(400) < 400 ? 100 : 400;
  // The files differ in pattern and in length, so the check below can tell which stream a run of
  // frames belongs to.
  const Bytes files[2] = {support::Pattern(20000, 3, 3), support::Pattern(20003, 5, 5)};
  const std::string paths[2] = {scratch.Write("a.bin", files[0]), scratch.Write("b.bin", files[1])};
  const std::uint16_t addresses[2] = {0x2000, 0x2001};
  // Neither value is 0, so a read that got no board counts as wrong.
  const std::uint8_t values[2] = {0x40, 0x41};
  for (unsigned r = 0; r < 2; ++r) driver.SetRegister(0, addresses[r], values[r]);

  std::atomic<unsigned> failedStreams{0};
  std::atomic<unsigned> wrongReads{0};
  std::vector<std::thread> threads;
  for (unsigned s = 0; s < 2; ++s)
    threads.emplace_back([&, s] {
      for (unsigned i = 0; i < streams; ++i)
        if (board::EnvoyerFichierPS(paths[s].c_str()) != 0) ++failedStreams;
    });
  for (unsigned r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      for (unsigned i = 0; i < reads; ++i)
        if (Read(addresses[r]) != values[r]) ++wrongReads;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failedStreams.load(), 0u);
  EXPECT_EQ(wrongReads.load(), 0u);

  const std::vector<Bytes> expected[2] = {StreamOf(files[0]), StreamOf(files[1])};
  const std::vector<Bytes> frames = driver.Frames(0);
  unsigned whole[2] = {0, 0};
  int last = -1;
  // The loop has no step of its own: it moves on by one register frame or by one whole stream.
  for (std::size_t at = 0; at < frames.size();) {
    // Frames of another length come from the register readers. They may stand between streams;
    // inside one, the comparison with the expected frames would fail.
    if (frames[at].size() != board::ConfigurationFrameLength) {
      ++at;
      continue;
    }
    ASSERT_EQ(frames[at][0], board::StartMarker) << "a data frame outside its stream, at " << at;
    // The length is compared first, so that std::equal does not run past the end of the log.
    auto wholeAt = [&](const std::vector<Bytes>& stream) {
      return stream.size() <= frames.size() - at &&
             std::equal(stream.begin(), stream.end(),
                        frames.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // If neither stream matches, 1 is chosen and the assertion below fails with the position.
    const int which = wholeAt(expected[0]) ? 0 : 1;
    ASSERT_TRUE(wholeAt(expected[which]))
        << "the stream starting at frame " << at << " is not whole";
    ++whole[which];
    last = which;
    at += expected[which].size();
  }
  EXPECT_EQ(whole[0], streams);
  EXPECT_EQ(whole[1], streams);
  // Guards the index: last is still -1 if no stream was found.
  ASSERT_GE(last, 0);
  const Bytes image = driver.Image(0);
  // The image may be longer than the file, so only the file's own length is compared.
  ASSERT_GE(image.size(), files[last].size());
  EXPECT_TRUE(std::equal(files[last].begin(), files[last].end(), image.begin()));
}

// While one thread holds the board, another gets the no-board results once
// its bound has passed, and nothing of it reaches the driver.
TEST_F(Threads, AThreadThatCannotHaveTheBoardGetsTheNoBoardResultsInItsBound) {
  board::SetBoardWait(std::chrono::milliseconds(50));
  const std::string path = scratch.Write("c.bin", support::Pattern(100, 1, 1));
  const std::string path0 = usb::PresentInterfaces(board::InterfaceClass()).at(0).path;
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    board::BoardLock lock(path0);
    ASSERT_TRUE(lock.owns());
    // The same thread gets the lock a second time with no wait at all, which lets nested calls
    // work while others are kept out.
    board::BoardLock again(path0, std::chrono::milliseconds(0));
    EXPECT_TRUE(again.owns()) << "the holder takes it again at once";
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Emptied once the holder has the board, so the check for no requests sees only the three calls
  // below.
  driver.ClearLogs();

  const auto start = Clock::now();
  board::RegisterFrame write = board::WriteFrame(5, 5);
  EXPECT_EQ(board::EnvoyerTrame(write.data(), 4), 0);
  EXPECT_EQ(Read(5), 0);
  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 1);
  const auto waited = Clock::now() - start;
  // Three refused calls, each waiting its full 50 ms, take at least 150 ms. The upper limit is
  // generous, to allow for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_TRUE(driver.Requests().empty());
  // Has to come before the join, as the holder keeps the lock until it sees this flag.
  done = true;
  holder.join();

  EXPECT_EQ(board::EnvoyerTrame(write.data(), 4), 1) << "free again once the holder let go";
  EXPECT_EQ(driver.Register(0, 5), 5);
}

// A stream that never ends (a character device without end) holds the board
// only as long as it streams: the others get their bounded wait's result.
TEST_F(Threads, AnEndlessStreamHoldsOthersOffOnlyForTheirBound) {
  board::SetBoardWait(std::chrono::milliseconds(50));
  // A FIFO that this test feeds and then closes: the stream runs until then.
  const fs::path fifo = scratch.path() / "endless";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until the other end is opened for reading, which the
    // stream below does.
    std::ofstream out(fifo, std::ios::binary);
    const Bytes chunk = support::Pattern(63, 9, 9);
    while (!stop) {
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(63));
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int streamed = -1;
  std::thread stream([&] { streamed = board::EnvoyerFichierPS(fifo.c_str()); });
  while (driver.Frames(0).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto start = Clock::now();
  // The stream has the board by now, since its first frame has arrived, so this read gives up
  // after its wait and returns 0.
  EXPECT_EQ(Read(0x6000), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
  // The writer leaves its loop and closes the FIFO, which is the end of data for the stream. Only
  // then can the stream return and its thread be joined.
  stop = true;
  writer.join();
  stream.join();
  EXPECT_EQ(streamed, 0);
  // The same register now gives something other than 0, so the 0 above was the result of not
  // getting the board.
  EXPECT_NE(Read(0x6000), 0) << "the board is free once the stream ended";
}

}  // namespace
