// How the package writes a number in hex, in its messages, error codes and
// results: "0x", capital digits, at least `digits` of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace usb {

inline std::string Hex(std::uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace usb
