// The answers of the query codes (versions, speed, address, alternate
// setting, names), written into the request's output as the contract lays
// them out.
#pragma once

#include <cstdint>
#include <string>

#include "winapi/driver.h"

namespace driverside {

// What the request completes with.
struct Answer {
  DWORD error = 0;
  DWORD bytes = 0;
};

// A 32-bit little-endian word; ERROR_INVALID_PARAMETER when 4 bytes do not fit.
Answer AnswerWord(const winapi::IoRequest& request, std::uint32_t value);
// One byte; ERROR_INVALID_PARAMETER when the output has no room.
Answer AnswerByte(const winapi::IoRequest& request, std::uint8_t value);
// Text with its NUL when it fits; a name filling the buffer has none.
Answer AnswerText(const winapi::IoRequest& request, const std::string& text);

}  // namespace driverside
