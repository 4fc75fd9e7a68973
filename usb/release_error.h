// A failed release of the driver handle: what() is the message a caller
// shows, code() the Win32 error of the call that failed.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace usb {

class ReleaseError : public std::runtime_error {
 public:
  ReleaseError(const char* message, std::uint32_t code)
      : std::runtime_error(message), code_(code) {}
  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

}  // namespace usb
