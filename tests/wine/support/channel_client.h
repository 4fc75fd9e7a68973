// The tests' end of the fixture's control channel: each call of the hosted
// emulator, made from another process over the control device.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/emulated_driver.h"
#include "tests/wine/board_driver/codec.h"
#include "tests/wine/board_driver/operations.h"
#include "winapi/winapi.h"

namespace channel {

struct Request {
  DWORD code = 0;
  bool pending = false;
  DWORD error = 0;
  DWORD bytes = 0;
  Bytes input;
};

class Client {
 public:
  // Throws std::runtime_error when the fixture's control device is absent.
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One operation; throws std::runtime_error with the error the host gave.
  Bytes Call(Operation operation, const Writer& payload = Writer());

  void Reset();
  unsigned Attach(std::uint32_t driverVersion = 0x01050500, const Bytes& configuration = {});
  bool Detach(unsigned board);  // 0: every board
  void AddRequestFault(const sim::RequestFault& fault);
  void FailOpen(DWORD error, unsigned times);
  void ClearFaults();
  std::vector<Request> Requests();
  void ClearLogs();
  unsigned PendingRequests();
  unsigned OpenFiles();
  std::uint8_t Register(unsigned board, std::uint16_t address);
  void SetRegister(unsigned board, std::uint16_t address, std::uint8_t value);
  void QueueIn(unsigned board, std::uint8_t endpoint, const Bytes& bytes);

 private:
  HANDLE device_;
};

}  // namespace channel
