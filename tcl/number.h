// Decimal arguments of the commands, converted the lenient way the commands
// have always taken them.
#pragma once

#include <cstdint>

// Skips leading white space, takes an optional sign, then decimal digits up
// to the first character that is not one; text with no digits gives 0. Never
// fails. Digits beyond the 32-bit range wrap modulo 2^32, so the low bits of
// the typed number are the ones kept (4294967297 gives 1, 65537 as an
// address gives register 1).
std::int32_t ParseNumber(const char* text);

inline std::uint16_t Low16(std::int32_t number) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(number) & 0xFFFFu);
}

inline std::uint8_t Low8(std::int32_t number) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(number) & 0xFFu);
}
