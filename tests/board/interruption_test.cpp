// The SIGINT disposition around SigintWatch: handler, flags and mask are the
// same after a watch as before, whatever the host had installed, whichever
// thread a SIGINT is handled on; an ignored SIGINT stays ignored.
#include "board/interruption.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Handler, flags and the signals of the mask.
using Disposition = std::tuple<std::uintptr_t, int, std::vector<int>>;

Disposition Of(const struct sigaction& action) {
  std::uintptr_t handler = (action.sa_flags & SA_SIGINFO) != 0
                               ? reinterpret_cast<std::uintptr_t>(action.sa_sigaction)
                               : reinterpret_cast<std::uintptr_t>(action.sa_handler);
  std::vector<int> mask;
  for (int signal = 1; signal < SIGRTMAX; ++signal)
    if (sigismember(&action.sa_mask, signal) == 1) mask.push_back(signal);
  return {handler, action.sa_flags, mask};
}

Disposition Current() {
  struct sigaction action;
  EXPECT_EQ(sigaction(SIGINT, nullptr, &action), 0);
  return Of(action);
}

std::atomic<int> plainCalls{0};
std::atomic<int> infoCalls{0};
std::atomic<int> infoFromUs{0};

void Plain(int) {
  plainCalls.fetch_add(1);
}

void WithInfo(int signal, siginfo_t* info, void*) {
  infoCalls.fetch_add(1);
  if (signal == SIGINT && info != nullptr && info->si_signo == SIGINT && info->si_pid == getpid())
    infoFromUs.fetch_add(1);
}

struct Host {
  const char* name;
  void (*handler)(int);
  void (*withInfo)(int, siginfo_t*, void*);
  unsigned flags;
  std::vector<int> mask;
};

struct sigaction Make(const Host& host) {
  struct sigaction action = {};
  if (host.withInfo != nullptr) {
    action.sa_sigaction = host.withInfo;
  } else {
    action.sa_handler = host.handler;
  }
  action.sa_flags = static_cast<int>(host.flags);
  sigemptyset(&action.sa_mask);
  for (int signal : host.mask) sigaddset(&action.sa_mask, signal);
  return action;
}

const std::vector<Host>& Hosts() {
  static const std::vector<Host> hosts{
      {"default", SIG_DFL, nullptr, 0, {}},
      {"ignored", SIG_IGN, nullptr, 0, {}},
      {"ignored with a mask", SIG_IGN, nullptr, SA_RESTART, {SIGTERM}},
      {"plain, no restart, reset on delivery", Plain, nullptr, SA_RESETHAND | SA_NODEFER, {}},
      {"three arguments on its own stack with a mask",
       nullptr,
       WithInfo,
       SA_SIGINFO | SA_ONSTACK,
       {SIGUSR1, SIGTERM, SIGRTMIN}},
  };
  return hosts;
}

// Each test leaves SIGINT as the process had it.
class SigintDisposition : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sigaction(SIGINT, nullptr, &original_), 0); }
  void TearDown() override { sigaction(SIGINT, &original_, nullptr); }

  // Installs `host` and returns the disposition as the system reports it.
  Disposition Install(const Host& host) {
    struct sigaction action = Make(host);
    EXPECT_EQ(sigaction(SIGINT, &action, nullptr), 0);
    return Current();
  }

 private:
  struct sigaction original_;
};

TEST_F(SigintDisposition, ComesBackWholeAndAnIgnoredOneStaysIgnored) {
  for (const Host& host : Hosts()) {
    SCOPED_TRACE(host.name);
    const Disposition before = Install(host);
    const bool ignored = host.handler == SIG_IGN;
    plainCalls = infoCalls = infoFromUs = 0;
    {
      board::SigintWatch watch;
      if (ignored) {
        EXPECT_EQ(Current(), before);
      }
      std::raise(SIGINT);
      std::raise(SIGINT);  // still noted where a handler would be reset on delivery
      EXPECT_EQ(board::SigintWatch::Raised(), !ignored);
    }
    EXPECT_EQ(Current(), before);
    EXPECT_EQ(plainCalls + infoCalls, 0);
    if (host.handler == Plain || host.withInfo != nullptr) {
      std::raise(SIGINT);
      EXPECT_EQ(plainCalls + infoCalls, 1);
      // A three-argument handler is told who sent it.
      if (host.withInfo != nullptr) {
        EXPECT_EQ(infoFromUs, 1);
      }
    }
  }
}

TEST_F(SigintDisposition, WatchesThatOverlapOutOfOrderGiveItBack) {
  const Disposition before = Install(Hosts().back());
  infoCalls = 0;
  std::optional<board::SigintWatch> first;
  std::optional<board::SigintWatch> second;
  first.emplace();
  std::thread([&] {
    second.emplace();
    EXPECT_NE(Current(), before);
  }).join();
  first.reset();  // the first ends while the second still runs
  std::raise(SIGINT);
  EXPECT_EQ(infoCalls, 0);
  std::thread([&] { second.reset(); }).join();
  EXPECT_EQ(Current(), before);
}

// SIGINTs handled on another thread while watches begin and end: none of
// them leaves the watch's handler in place.
TEST_F(SigintDisposition, ASigintOnAnotherThreadAsTheWatchEndsLeavesTheHostsInPlace) {
  const Disposition before = Install(Hosts().back());
  infoCalls = 0;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) pthread_kill(pthread_self(), SIGINT);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int watches = 0;
  while (std::chrono::steady_clock::now() < until || watches < 1000) {
    board::SigintWatch watch;
    ++watches;
  }
  stop = true;
  sender.join();
  EXPECT_EQ(Current(), before);
  const int calls = infoCalls;
  std::raise(SIGINT);
  EXPECT_EQ(infoCalls, calls + 1);
}

}  // namespace
