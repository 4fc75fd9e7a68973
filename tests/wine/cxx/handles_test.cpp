// The process's handle count, on which every "handles left open" check
// rests: it must move with each handle opened and closed.
#include <gtest/gtest.h>

#include <vector>

#include "sim/channel/remote_control.h"

namespace {

struct Kind {
  const char* name;
  HANDLE (*open)();
};

const Kind kKinds[] = {
    {"event", [] { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }},
    {"mutex", [] { return CreateMutexA(nullptr, FALSE, nullptr); }},
    {"duplicate",
     [] {
       // Duplicating the process's pseudo-handle makes a real handle that has to be closed. If the
       // call fails, copy stays null and the test's ASSERT_NE stops there.
       HANDLE copy = nullptr;
       DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &copy, 0,
                       FALSE, DUPLICATE_SAME_ACCESS);
       return copy;
     }},
};

TEST(ProcessHandles, FollowsEachHandleOpenedAndClosed) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const DWORD before = channel::ProcessHandles();
    EXPECT_GT(before, 0u);
    std::vector<HANDLE> open;
    for (DWORD i = 1; i <= 3; ++i) {
      open.push_back(kind.open());
      ASSERT_NE(open.back(), nullptr);
      // Checked after every single open, so a count that lags or moves by two fails at the handle
      // that caused it.
      EXPECT_EQ(channel::ProcessHandles(), before + i);
    }
    for (DWORD i = 1; i <= 3; ++i) {
      CloseHandle(open.back());
      open.pop_back();
      // With 40 handles before, the three closes must read 42, 41 and 40, which ends the round
      // where the next kind starts.
      EXPECT_EQ(channel::ProcessHandles(), before + 3 - i);
    }
  }
}

}  // namespace
