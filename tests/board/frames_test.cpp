/*
 * Compares whole register frames with their expected bytes, so a wrong marker, swapped address
 * bytes or a stray data byte each fail, and then checks which bytes of a configuration frame the
 * padding step may clear.
 */
#include "board/frames.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using board::RegisterFrame;

TEST(RegisterFrames, CarryTheOpcodeDataAndTheAddressHighByteFirst) {
  struct Case {
    RegisterFrame frame;
    RegisterFrame expected;
  } cases[] = {
      {board::WriteFrame(0xFFFE, 0x2C), {0xFD, 0x2C, 0xFF, 0xFE}},
      {board::ReadFrame(0x0123), {0xFE, 0x00, 0x01, 0x23}},
      {board::ReadFrame(board::FpgaVersionRegister), {0xFE, 0x00, 0x60, 0x00}},
      {board::ReadFrame(board::FpgaPinCountRegister), {0xFE, 0x00, 0x60, 0x01}},
      {board::VersionFrame(), {0xFF, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame, c.expected);
}

TEST(ConfigurationFrames, PaddingClearsOnlyWhatFollowsTheBytesRead) {
  board::ConfigurationFrame frame = board::StartFrame();
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0; }));

  frame.fill(0xAA);
  frame[0] = board::DataMarker;
  // The marker takes index 0, so five bytes read occupy indexes 1 to 5 and clearing has to start
  // at index 6.
  board::PadPayload(frame, 5);
  EXPECT_EQ(frame[0], board::DataMarker);
  EXPECT_TRUE(
      std::all_of(frame.begin() + 1, frame.begin() + 6, [](std::uint8_t b) { return b == 0xAA; }));
  EXPECT_TRUE(std::all_of(frame.begin() + 6, frame.end(), [](std::uint8_t b) { return b == 0; }));

  frame.fill(0xAA);
  // A full payload leaves nothing to clear, so even the last byte keeps its 0xAA.
  board::PadPayload(frame, board::ConfigurationPayload);
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0xAA; }));
}

}  // namespace
