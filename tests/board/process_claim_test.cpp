// The claim that keeps two processes' streams to one board apart. Under the
// stand-in a thread that holds the claim's mutex plays the other process.
#include "board/process_claim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "board/exchanges.h"
#include "board/session.h"
#include "sim/emulated_driver.h"
#include "tests/support/scripted_driver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The path of board 0, by which its claim is named.
std::string FirstPath() {
  return usb::PresentInterfaces(board::InterfaceClass()).at(0).path;
}

// Another holder of board 0's claim, on a thread of its own, until Let() (or,
// with `abandon`, until its thread ends without releasing it).
class OtherHolder {
 public:
  explicit OtherHolder(bool abandon = false) {
    const std::string name = board::ProcessClaimName(FirstPath());
    thread_ = std::thread([this, abandon, name] {
      HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
      WaitForSingleObject(mutex, INFINITE);
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      if (!abandon) {
        changed_.wait(lock, [this] { return let_; });
        ReleaseMutex(mutex);
      }
      handle_ = mutex;
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~OtherHolder() {
    Let();
    thread_.join();
    CloseHandle(handle_);
  }
  void Let() {
    std::lock_guard<std::mutex> lock(mutex_);
    let_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool let_ = false;
  HANDLE handle_ = nullptr;
  std::thread thread_;
};

class ProcessClaims : public ::testing::Test {
 protected:
  ProcessClaims() {
    path = (fs::temp_directory_path() / ("trameur-claim-" + std::to_string(::getpid()))).string();
    std::ofstream out(path, std::ios::binary);
    // 200 bytes fill three payloads of 63 (189 bytes) and leave 11 for a fourth, hence the 4 * 63
    // image bytes expected below. Since 3 is odd, no value repeats within 256 bytes, so a
    // misplaced frame shows.
    for (int i = 0; i < 200; ++i) out.put(static_cast<char>(i * 3 + 1));
    board::SetBoardWait(std::chrono::milliseconds(100));
  }
  ~ProcessClaims() override {
    board::SetBoardWait(saved);
    fs::remove(path);
    EXPECT_EQ(winapi::CurrentCensus().handles, 0u);
  }
  sim::Bytes File() {
    std::ifstream in(path, std::ios::binary);
    return sim::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The image holds the file, then zeros to the end of its last frame.
  bool ImageIsTheFile() {
    sim::Bytes image = driver.Image(0);
    sim::Bytes file = File();
    return image.size() == 4 * 63 && std::equal(file.begin(), file.end(), image.begin());
  }

  std::chrono::milliseconds saved = board::BoardWait();
  std::string path;
  sim::EmulatedDriver driver{true};
  support::DriverScope scope{&driver};
};

TEST_F(ProcessClaims, AStreamWhileAnotherHoldsTheBoardSendsNothingPastTheBound) {
  OtherHolder other;
  const auto start = Clock::now();
  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 1);
  // The bound is 100 ms; asking for 90 leaves room for timer rounding while still proving that the
  // stream waited.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_TRUE(driver.Frames(0).empty());
}

TEST_F(ProcessClaims, AStreamWaitsForTheOtherToLetGo) {
  // The bound must be far longer than the 50 ms hold, so that the stream ends its wait by getting
  // the claim and not by giving up.
  board::SetBoardWait(std::chrono::milliseconds(5000));
  OtherHolder other;
  std::thread letter([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    other.Let();
  });
  const auto start = Clock::now();
  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
  letter.join();
  EXPECT_TRUE(ImageIsTheFile());
}

TEST_F(ProcessClaims, AClaimLeftByAHolderThatEndedGoesToTheNextStreamAtOnce) {
  board::SetBoardWait(std::chrono::milliseconds(5000));
  OtherHolder gone(true);
  const auto start = Clock::now();
  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 0);
  // With a bound of 5 s, ending within 2 s shows that the stream took over the abandoned mutex and
  // did not sit out its wait.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_TRUE(ImageIsTheFile());
}

TEST_F(ProcessClaims, OtherBoardsAndTheHolderItselfAreNotKeptOut) {
  OtherHolder other;
  board::ProcessClaim second("\\\\?\\other-board");
  EXPECT_TRUE(second.owns());
  board::ProcessClaim again("\\\\?\\other-board");
  EXPECT_TRUE(again.owns());
  board::ProcessClaim first(FirstPath());
  EXPECT_FALSE(first.owns());
}

TEST(ProcessClaimNames, EachBoardPathHasItsOwnShortNameWhateverItsCase) {
  const std::string a = "\\\\?\\usb#vid_6666&pid_4e01#1-2#{ae18aa60-7f6a-11d4-97dd-00010229b959}";
  const std::string b = "\\\\?\\usb#vid_6666&pid_4e01#1-3#{ae18aa60-7f6a-11d4-97dd-00010229b959}";
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string name = board::ProcessClaimName(a);
  EXPECT_EQ(name.rfind("Local\\trameur-stream-", 0), 0u) << name;
  // One backslash, the namespace's; well within a mutex name's bound.
  EXPECT_EQ(name.find('\\', 6), std::string::npos) << name;
  EXPECT_LT(name.size(), 100u);
  EXPECT_EQ(board::ProcessClaimName(upper), name);
  EXPECT_NE(board::ProcessClaimName(b), name);
  EXPECT_NE(board::ProcessClaimName(""), name);
}

// A stream claims its board by path: another process's claim on another
// board keeps it out no more than its own board's index does.
TEST_F(ProcessClaims, AClaimOnAnotherBoardPathDoesNotKeepAStreamOut) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, board::ProcessClaimName("\\\\?\\gone").c_str());
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_EQ(board::EnvoyerFichierPS(path.c_str()), 0);
  EXPECT_TRUE(ImageIsTheFile());
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace
