// What each operation of sim::Control does to an emulated driver in the same
// process. A host derives from it where it plays an operation otherwise: the
// stand-in's side adds the platform's own faults and census
// (sim/local_control.cpp), the Wine fixture refuses what only the platform's
// calls could play. The emulator sees none of the platform's own calls, so
// here the census is empty and their faults are refused.
#pragma once

#include "sim/control.h"

namespace sim {

class EmulatorSteering {
 public:
  explicit EmulatorSteering(EmulatedDriver& driver) : driver_(driver) {}

  // Boards.
  void Reset() { driver_.Reset(); }
  unsigned Attach(const BoardConfig& config) { return driver_.Attach(config); }
  bool Detach(unsigned boardId) { return driver_.Detach(boardId); }
  void DetachAll() { driver_.DetachAll(); }
  std::vector<unsigned> Boards() { return driver_.Boards(); }
  BoardSummary Summary(unsigned boardId);
  std::uint8_t Register(unsigned boardId, std::uint16_t address) {
    return driver_.Register(boardId, address);
  }
  void SetRegister(unsigned boardId, std::uint16_t address, std::uint8_t value) {
    driver_.SetRegister(boardId, address, value);
  }
  std::uint8_t BoardVersion(unsigned boardId) { return driver_.BoardVersion(boardId); }
  void SetBoardVersion(unsigned boardId, std::uint8_t version) {
    driver_.SetBoardVersion(boardId, version);
  }
  void QueueIn(unsigned boardId, std::uint8_t endpoint, const Bytes& bytes) {
    driver_.QueueIn(boardId, endpoint, bytes);
  }

  // Logs and census.
  std::vector<Bytes> Frames(unsigned boardId) { return driver_.Frames(boardId); }
  Bytes Image(unsigned boardId) { return driver_.Image(boardId); }
  std::vector<LoggedRequest> Requests() { return driver_.Requests(); }
  void ClearLogs() { driver_.ClearLogs(); }
  winapi::Census Census() { return winapi::Census(); }

  // Faults.
  void AddRequestFault(const RequestFault& fault) { driver_.AddRequestFault(fault); }
  void FailCalls(CallFault kind, DWORD error, unsigned times);
  void FailEnumeration(unsigned index, DWORD error, bool onward) {
    driver_.FailEnumeration(index, error, onward);
  }
  void FailDetail(unsigned index, DWORD error) { driver_.FailDetail(index, error); }
  void ClearFaults() { driver_.ClearFaults(); }

  unsigned OpenFiles() { return static_cast<unsigned>(driver_.OpenFiles()); }
  unsigned PendingRequests() { return static_cast<unsigned>(driver_.PendingRequests()); }

  BusFigures BusTime(unsigned boardId, bool reset) { return driver_.BusTime(boardId, reset); }

  void FailOpenFor(DWORD error, unsigned times, unsigned ms) {
    driver_.FailOpenFor(error, times, ms);
  }

 protected:
  EmulatedDriver& driver_;
};

}  // namespace sim
