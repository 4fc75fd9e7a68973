// Ctrl-C around SigintWatch on the platform's own console: the runtime's
// SIGINT handler is left as it was, an ignored SIGINT stays ignored, and
// once the last watch ends a Ctrl-C reaches the host's handler again.
// The Ctrl-C tests need a console of their own: the console suite gives
// them one and sets TRAMEUR_WINE_CONSOLE; elsewhere they are skipped.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "board/interruption.h"

namespace wine {
namespace {

using Handler = void (*)(int);

std::atomic<int> hostCalls{0};

void Host(int) {
  hostCalls.fetch_add(1);
  std::signal(SIGINT, Host);  // the runtime resets it on delivery
}

// The runtime's SIGINT handler, read by the only exchange it offers.
Handler RuntimeHandler() {
  Handler now = std::signal(SIGINT, SIG_IGN);
  std::signal(SIGINT, now);
  return now;
}

template <typename Condition>
bool Within(DWORD ms, Condition condition) {
  for (DWORD waited = 0; !condition(); waited += 10) {
    if (waited >= ms) return false;
    Sleep(10);
  }
  return true;
}

class Sigint : public ::testing::Test {
 protected:
  void SetUp() override { before_ = std::signal(SIGINT, Host); }
  void TearDown() override { std::signal(SIGINT, before_); }

  // Sends Ctrl-C to this console's processes: only on the console suite's
  // console, which has none but this one; elsewhere the test is skipped.
  void CtrlC() {
    if (std::getenv("TRAMEUR_WINE_CONSOLE") == nullptr) GTEST_SKIP() << "no console of our own";
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "no console: " << GetLastError();
  }

 private:
  Handler before_ = SIG_DFL;
};

TEST_F(Sigint, TheRuntimesHandlerStaysAndAnIgnoredOneStaysIgnored) {
  for (Handler host : {static_cast<Handler>(Host), SIG_IGN}) {
    std::signal(SIGINT, host);
    {
      board::SigintWatch watch;
      EXPECT_EQ(RuntimeHandler(), host);
    }
    EXPECT_EQ(RuntimeHandler(), host);
  }
}

TEST_F(Sigint, ACtrlCStopsTheWatchAndThenReachesTheHost) {
  hostCalls = 0;
  {
    board::SigintWatch watch;
    CtrlC();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_TRUE(Within(3000, [] { return board::SigintWatch::Raised(); }));
  }
  EXPECT_EQ(hostCalls, 0);
  CtrlC();
  EXPECT_TRUE(Within(3000, [] { return hostCalls == 1; }));

  // Watches ending out of order: caught until the last ends.
  std::optional<board::SigintWatch> first;
  std::optional<board::SigintWatch> second;
  first.emplace();
  second.emplace();
  first.reset();
  CtrlC();
  Sleep(300);
  EXPECT_EQ(hostCalls, 1);
  second.reset();
  CtrlC();
  EXPECT_TRUE(Within(3000, [] { return hostCalls == 2; }));
}

TEST_F(Sigint, AnIgnoredCtrlCStopsNothing) {
  std::signal(SIGINT, SIG_IGN);
  {
    board::SigintWatch watch;
    CtrlC();
    if (IsSkipped() || HasFatalFailure()) return;
    Sleep(300);
    EXPECT_FALSE(board::SigintWatch::Raised());
  }
  EXPECT_EQ(RuntimeHandler(), SIG_IGN);
}

}  // namespace
}  // namespace wine
