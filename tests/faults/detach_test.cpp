// The board goes away in the middle of a configuration stream: the next
// exchange finds no device, the stream stops with 1, the file is closed and
// nothing stays open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/faults/harness.h"
#include "tests/support/scripted_driver.h"

namespace faults {
namespace {

// The frames a stream of `size` pattern bytes gives: a start frame, then
// data frames of 63 bytes, the last one short and zero-padded.
std::vector<Bytes> Stream(std::size_t size) {
  const Bytes content = Pattern(size);
  std::vector<Bytes> frames{Bytes(board::ConfigurationFrameLength, 0x00)};
  for (std::size_t offset = 0; offset <= size; offset += board::ConfigurationPayload) {
    Bytes frame(board::ConfigurationFrameLength, 0x00);
    frame[0] = board::DataMarker;
    const std::size_t n = std::min(board::ConfigurationPayload, size - offset);
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), n, frame.begin() + 1);
    frames.push_back(frame);
  }
  return frames;
}

// OUT transfers that the board took: completed without error.
std::size_t FramesTaken(const std::vector<sim::LoggedRequest>& log) {
  std::size_t taken = 0;
  for (const sim::LoggedRequest& r : log)
    if (IsTransfer(r.code) && !r.pending && r.error == 0) ++taken;
  return taken;
}

TEST(Detach, BetweenTwoExchangesTheStreamStopsWithOne) {
  constexpr std::size_t kSize = 5 * board::ConfigurationPayload;  // seven exchanges
  constexpr unsigned kExchangesBefore = 3;
  ScratchFile file(kSize);
  sim::EmulatedDriver driver;
  Relay relay(driver);
  std::vector<Bytes> received;
  // The last close of the third exchange: the board leaves before the fourth.
  relay.afterClose = [&](unsigned closes) {
    if (closes != 2 * kExchangesBefore) return;
    received = driver.Frames(0);
    driver.DetachAll();
  };
  support::DriverScope scope(&relay);
  PrepareBoard(driver, Mode::Direct);
  const std::size_t descriptors = OpenDescriptors();

  EXPECT_EQ(board::EnvoyerFichierPS(file.path().c_str()), 1);

  const std::vector<Bytes> stream = Stream(kSize);
  EXPECT_EQ(received, std::vector<Bytes>(stream.begin(), stream.begin() + kExchangesBefore));
  // Without a board the fourth exchange reached no file, so it logged nothing.
  EXPECT_EQ(FramesTaken(driver.Requests()), kExchangesBefore);
  EXPECT_EQ(relay.closes(), 2 * kExchangesBefore);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_TRUE(NothingLeft(driver));

  driver.Attach();
  EXPECT_EQ(board::EnvoyerFichierPS(file.path().c_str()), 0);
  EXPECT_EQ(driver.Frames(0), stream);
}

TEST(Detach, FromAnotherThreadTheStreamStopsAtOnceWithOne) {
  constexpr std::size_t kSize = 2000 * board::ConfigurationPayload;
  constexpr std::size_t kBefore = 3;
  ScratchFile file(kSize);
  sim::EmulatedDriver driver;
  support::DriverScope scope(&driver);
  PrepareBoard(driver, Mode::Direct);
  const std::size_t descriptors = OpenDescriptors();

  std::vector<Bytes> seen;
  std::atomic<bool> detached{false};
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      seen = driver.Frames(1);
      if (seen.size() >= kBefore) {
        detached = driver.Detach(1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const int result = board::EnvoyerFichierPS(file.path().c_str());
  watcher.join();

  ASSERT_TRUE(detached) << "the watcher never saw " << kBefore << " frames";
  EXPECT_EQ(result, 1);
  const std::vector<Bytes> stream = Stream(kSize);
  ASSERT_LT(seen.size(), stream.size());
  EXPECT_EQ(seen, std::vector<Bytes>(stream.begin(),
                                     stream.begin() + static_cast<std::ptrdiff_t>(seen.size())));
  // Frames may still have gone out between the look and the detach, not the whole file.
  const std::size_t taken = FramesTaken(driver.Requests());
  EXPECT_GE(taken, seen.size());
  EXPECT_LT(taken, stream.size());
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_TRUE(NothingLeft(driver));
}

}  // namespace
}  // namespace faults
