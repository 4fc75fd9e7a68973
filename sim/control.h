// What a test tool may do to the emulated driver and board, whoever hosts it.
//
// The Trameursim package steers the emulator only through this interface, so
// that it works the same whether the emulator lives in the same process (the
// stand-in's default driver, whose Control the Trameur package hands over as
// its package client data) or in a driver of its own reached over a channel.
//
// Boards are named by id; 0 means the first attached board. A call on a board
// that is not attached throws std::invalid_argument. Every call is safe from
// any thread; the Control that the Trameur package hands over makes each
// call between two exchanges, never inside one, and throws Busy when the
// board stays held past its wait.
//
// The operations are listed once, in sim/operations.h.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/emulated_driver.h"
#include "sim/operations.h"
#include "winapi/census.h"

namespace sim {

// Bumped whenever the interface changes, so that a Trameursim library never
// drives a Trameur library built from other sources.
constexpr std::uint32_t kControlVersion = 5;

struct BoardSummary {
  unsigned id = 0;
  std::string path;
  GUID classGuid{};
  std::uint8_t alternateSetting = 0;
  unsigned resets = 0;              // ResetDevice requests served
  std::uint8_t answerEndpoint = 0;  // the IN endpoint that carries register answers
};

// Faults counted by calls: the next `times` calls fail (kEvery: until cleared).
enum class CallFault { ClassDevs, Open, Close, Unregister, CreateEvent };

// Thrown by a call that could not have the board within its wait, because
// another thread held it (an exchange, or a stream) that long.
class Busy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a call that the emulator's host cannot play, such as a fault of
// the platform's own calls under Wine. `code` names what refused it, e.g.
// {"UNSUPPORTED", "open"} or {"LIMIT"}.
class Refused : public std::runtime_error {
 public:
  Refused(const std::string& message, std::vector<std::string> code)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::vector<std::string>& code() const { return code_; }

 private:
  std::vector<std::string> code_;
};

class Control {
 public:
  virtual ~Control() = default;
  virtual std::uint32_t Version() const { return kControlVersion; }

#define SIM_CONTROL_DECLARE(name, result, params, args) virtual result name params = 0;
  TRAMEURSIM_OPERATIONS(SIM_CONTROL_DECLARE)
#undef SIM_CONTROL_DECLARE
};

// Runs `call` for a Control that makes each call under a guard of its host
// (the board lock of the Trameur library); null runs it directly.
using Around = void (*)(const std::function<void()>& call);

// The emulator of this process behind the stand-in, each call made through
// `around`. Made once, by the first call.
Control* LocalControl(Around around);

}  // namespace sim
