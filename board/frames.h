// The two frames the board understands on its bulk OUT endpoint: the 4-byte
// register frame and the 64-byte configuration frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace board {

enum Opcode : std::uint8_t {
  WriteRegister = 0xFD,
  ReadRegister = 0xFE,
  ReadVersion = 0xFF,
};

// A register frame's address and data fields.
constexpr std::uint16_t LastRegisterAddress = 0xFFFF;
constexpr std::uint8_t LastRegisterValue = 0xFF;

constexpr std::uint16_t FpgaVersionRegister = 0x6000;
constexpr std::uint16_t FpgaPinCountRegister = 0x6001;

constexpr std::size_t RegisterFrameLength = 4;
using RegisterFrame = std::array<std::uint8_t, RegisterFrameLength>;

// [opcode, data, address high, address low]: the address travels high byte first.
RegisterFrame MakeRegisterFrame(Opcode opcode, std::uint8_t data, std::uint16_t address);
RegisterFrame WriteFrame(std::uint16_t address, std::uint8_t value);
RegisterFrame ReadFrame(std::uint16_t address);
RegisterFrame VersionFrame();

constexpr std::size_t ConfigurationFrameLength = 64;
constexpr std::size_t ConfigurationPayload = ConfigurationFrameLength - 1;
using ConfigurationFrame = std::array<std::uint8_t, ConfigurationFrameLength>;

constexpr std::uint8_t StartMarker = 0x00;
constexpr std::uint8_t DataMarker = 0x01;

// A start frame: the marker 0x00 and 63 zero bytes.
ConfigurationFrame StartFrame();
// The payload of a data frame, bytes 1 to 63.
std::uint8_t* Payload(ConfigurationFrame& frame);
// Zeroes the payload after its first `used` bytes.
void PadPayload(ConfigurationFrame& frame, std::size_t used);

}  // namespace board
