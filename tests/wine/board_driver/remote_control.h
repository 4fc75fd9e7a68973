// The programs' end of the control channel: sim::Control over the fixture's
// control device, served in the driver by the emulator's in-process control.
#pragma once

#include <string>
#include <vector>

#include "sim/control.h"
#include "tests/wine/board_driver/codec.h"
#include "tests/wine/board_driver/operations.h"
#include "winapi/winapi.h"

namespace channel {

// One open control device. Throws std::runtime_error when the fixture is
// not there.
class Channel {
 public:
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Runs one operation; what the call threw in the driver is thrown here
  // again, with its text.
  Bytes Call(Operation operation, const Writer& payload = Writer());

 private:
  HANDLE device_;
};

class RemoteControl : public sim::Control {
 public:
  RemoteControl();

  std::uint32_t Version() const override;
  void Reset() override;
  unsigned Attach(const sim::BoardConfig& config) override;
  bool Detach(unsigned board) override;
  void DetachAll() override;
  std::vector<unsigned> Boards() override;
  sim::BoardSummary Summary(unsigned board) override;
  std::uint8_t Register(unsigned board, std::uint16_t address) override;
  void SetRegister(unsigned board, std::uint16_t address, std::uint8_t value) override;
  std::uint8_t BoardVersion(unsigned board) override;
  void SetBoardVersion(unsigned board, std::uint8_t version) override;
  void QueueIn(unsigned board, std::uint8_t endpoint, const sim::Bytes& bytes) override;
  std::vector<sim::Bytes> Frames(unsigned board) override;
  sim::Bytes Image(unsigned board) override;
  std::vector<sim::LoggedRequest> Requests() override;
  void ClearLogs() override;
  // The handles that this process opened since the control was made; no
  // count of events or registrations apart from them.
  sim::LiveObjects Census() override;
  void AddRequestFault(const sim::RequestFault& fault) override;
  void FailCalls(sim::CallFault kind, DWORD error, unsigned times) override;
  void FailEnumeration(unsigned index, DWORD error, bool onward) override;
  void FailDetail(unsigned index, DWORD error) override;
  void ClearFaults() override;

  // What the fixture's own tests read besides.
  unsigned OpenFiles();
  unsigned PendingRequests();

 private:
  mutable Channel channel_;
  DWORD baseHandles_ = 0;
};

DWORD ProcessHandles();

}  // namespace channel
