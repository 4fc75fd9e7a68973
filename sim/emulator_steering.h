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
  bool Detach(unsigned board) { return driver_.Detach(board); }
  void DetachAll() { driver_.DetachAll(); }
  std::vector<unsigned> Boards() { return driver_.Boards(); }
  BoardSummary Summary(unsigned board);
  std::uint8_t Register(unsigned board, std::uint16_t address) {
    return driver_.Register(board, address);
  }
  void SetRegister(unsigned board, std::uint16_t address, std::uint8_t value) {
    driver_.SetRegister(board, address, value);
  }
  std::uint8_t BoardVersion(unsigned board) { return driver_.BoardVersion(board); }
  void SetBoardVersion(unsigned board, std::uint8_t version) {
    driver_.SetBoardVersion(board, version);
  }
  void QueueIn(unsigned board, std::uint8_t endpoint, const Bytes& bytes) {
    driver_.QueueIn(board, endpoint, bytes);
  }

  // Logs and census.
  std::vector<Bytes> Frames(unsigned board) { return driver_.Frames(board); }
  Bytes Image(unsigned board) { return driver_.Image(board); }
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

  BusFigures BusTime(unsigned board, bool reset) { return driver_.BusTime(board, reset); }

 protected:
  EmulatedDriver& driver_;
};

}  // namespace sim
