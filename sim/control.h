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
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/emulated_driver.h"

namespace sim {

// Bumped whenever the interface changes, so that a Trameursim library never
// drives a Trameur library built from other sources.
constexpr std::uint32_t kControlVersion = 2;

struct BoardSummary {
  unsigned id = 0;
  std::string path;
  GUID classGuid{};
  std::uint8_t alternateSetting = 0;
  unsigned resets = 0;              // ResetDevice requests served
  std::uint8_t answerEndpoint = 0;  // the IN endpoint that carries register answers
};

// The census of what the platform layer still holds open for the process.
struct LiveObjects {
  std::size_t handles = 0;
  std::size_t events = 0;
  std::size_t registrations = 0;
  std::size_t infoSets = 0;
  std::size_t pending = 0;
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

  // Boards.
  virtual void Reset() = 0;
  virtual unsigned Attach(const BoardConfig& config) = 0;
  virtual bool Detach(unsigned board) = 0;
  virtual void DetachAll() = 0;
  virtual std::vector<unsigned> Boards() = 0;
  virtual BoardSummary Summary(unsigned board) = 0;
  virtual std::uint8_t Register(unsigned board, std::uint16_t address) = 0;
  virtual void SetRegister(unsigned board, std::uint16_t address, std::uint8_t value) = 0;
  virtual std::uint8_t BoardVersion(unsigned board) = 0;
  virtual void SetBoardVersion(unsigned board, std::uint8_t version) = 0;
  virtual void QueueIn(unsigned board, std::uint8_t endpoint, const Bytes& bytes) = 0;

  // Logs and census.
  virtual std::vector<Bytes> Frames(unsigned board) = 0;
  virtual Bytes Image(unsigned board) = 0;
  virtual std::vector<LoggedRequest> Requests() = 0;
  virtual void ClearLogs() = 0;
  virtual LiveObjects Census() = 0;

  // Faults.
  virtual void AddRequestFault(const RequestFault& fault) = 0;
  virtual void FailCalls(CallFault kind, DWORD error, unsigned times) = 0;
  virtual void FailEnumeration(unsigned index, DWORD error, bool onward) = 0;
  virtual void FailDetail(unsigned index, DWORD error) = 0;
  virtual void ClearFaults() = 0;
};

// The emulator of this process behind the stand-in, when it is the driver in
// use; null when another driver serves the stand-in.
Control* LocalControl();

}  // namespace sim
