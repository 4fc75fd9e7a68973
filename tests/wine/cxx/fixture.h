// What the Wine tests share: the hosted emulator, reset before and after
// each test, and the process's handle count, which must be back where it
// was once the device library has let go.
#pragma once

#include <gtest/gtest.h>

#include "sim/channel/remote_control.h"

namespace wine {

class BoardTest : public ::testing::Test {
 protected:
  BoardTest() { board.Reset(); }
  ~BoardTest() override { board.Reset(); }
  void SetUp() override { handles = channel::ProcessHandles(); }
  void TearDown() override { EXPECT_EQ(channel::ProcessHandles(), handles) << "handles left open"; }

  channel::RemoteControl board;
  DWORD handles = 0;
};

}  // namespace wine
