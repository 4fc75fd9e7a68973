/*
 * Writes the answer to a query into the request's output and returns the error and byte count it
 * completes with. Each writer measures the room first, so a refused answer leaves the output
 * untouched.
 */
#include "driverside/answers.h"

#include <algorithm>
#include <cstring>

#include "driverside/request_decoding.h"

namespace driverside {

namespace {

// A null output has no room, whatever size comes with it.
std::size_t RoomOf(const winapi::IoRequest& request) {
  return request.output() == nullptr ? 0 : request.outputSize();
}

std::uint8_t* OutputOf(const winapi::IoRequest& request) {
  return static_cast<std::uint8_t*>(request.output());
}

}  // namespace

Answer AnswerWord(const winapi::IoRequest& request, std::uint32_t value) {
  if (RoomOf(request) < 4) return {ERROR_INVALID_PARAMETER, 0};
  WriteLe32(OutputOf(request), value);
  return {0, 4};
}

Answer AnswerByte(const winapi::IoRequest& request, std::uint8_t value) {
  if (RoomOf(request) < 1) return {ERROR_INVALID_PARAMETER, 0};
  OutputOf(request)[0] = value;
  return {0, 1};
}

Answer AnswerText(const winapi::IoRequest& request, const std::string& text) {
  const std::size_t room = RoomOf(request);
  if (room < 1) return {ERROR_INVALID_PARAMETER, 0};
  // "abc" moves 4 bytes into a room of 8, NUL included; into a room of 2 it moves "ab" without a
  // NUL.
  const std::size_t moved = std::min(text.size() + 1, room);
  std::uint8_t* out = OutputOf(request);
  std::memset(out, 0, moved);
  std::memcpy(out, text.data(), std::min(text.size(), moved));
  return {0, static_cast<DWORD>(moved)};
}

}  // namespace driverside
