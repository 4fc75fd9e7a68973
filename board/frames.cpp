/*
 * Builds the bytes sent to the board: register frames through one shared helper, and the marker
 * and payload of configuration frames.
 */
#include "board/frames.h"

#include <algorithm>

namespace board {

RegisterFrame MakeRegisterFrame(Opcode opcode, std::uint8_t data, std::uint16_t address) {
  // Address 0x6001 travels as 0x60, then 0x01.
  return {opcode, data, static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address & 0xFF)};
}

RegisterFrame WriteFrame(std::uint16_t address, std::uint8_t value) {
  return MakeRegisterFrame(WriteRegister, value, address);
}

RegisterFrame ReadFrame(std::uint16_t address) {
  return MakeRegisterFrame(ReadRegister, 0x00, address);
}

RegisterFrame VersionFrame() {
  return MakeRegisterFrame(ReadVersion, 0x00, 0x0000);
}

ConfigurationFrame StartFrame() {
  ConfigurationFrame frame{};
  frame[0] = StartMarker;
  return frame;
}

std::uint8_t* Payload(ConfigurationFrame& frame) {
  return frame.data() + 1;
}

void PadPayload(ConfigurationFrame& frame, std::size_t used) {
  // A count above 63 is cut to 63, so the fill cannot start past the frame's end; with 10 used,
  // bytes 11 to 63 are zeroed.
  std::size_t kept = std::min(used, ConfigurationPayload);
  std::fill(Payload(frame) + kept, frame.data() + frame.size(), std::uint8_t{0});
}

}  // namespace board
