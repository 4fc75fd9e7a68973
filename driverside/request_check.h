// The check of a request against the driver contract, from the driver's side:
// one function that reads the code and the record, checks every offset and
// length against the buffers and the pipe, and gives the driver a view of
// where the record, the data and the packet records are, or the contract's
// error. What a driver then does with the pipe is its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "driverside/request_decoding.h"
#include "winapi/driver.h"

namespace driverside {

// ERROR_INVALID_FUNCTION: a code that no driver of the contract serves.
constexpr DWORD kInvalidFunction = 1;

// USB transfer types, as in an endpoint's bmAttributes & 3.
constexpr std::uint8_t kControlPipe = 0;
constexpr std::uint8_t kIsochronousPipe = 1;
constexpr std::uint8_t kBulkPipe = 2;
constexpr std::uint8_t kInterruptPipe = 3;

struct Pipe {
  std::uint8_t type = kControlPipe;
  std::size_t maxPacket = 0;  // bytes per (micro)frame; 0 when unknown
};
// Finds the pipe of an endpoint address on the file's board; false when the
// board has none.
using PipeLookup = std::function<bool(std::uint8_t address, Pipe* pipe)>;

// How the driver goes on with a request that passed the check.
enum class Serving { Query, Control, Transfer, Abort };

struct RequestView {
  Operation operation = Operation::Unknown;
  Serving serving = Serving::Query;
  RequestRecord record;  // Control and Transfer
  // Where the status words and packet records go: the output block of a
  // buffered request, the caller's own record of a direct one.
  std::uint8_t* recordBytes = nullptr;
  std::size_t recordSize = 0;
  // Control: the data stage, min(wLength, bufferLength) bytes at the
  // record's bufferOffset. Transfer: the data to move.
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  DWORD header = 0;           // bytes reported in front of the data
  std::uint8_t endpoint = 0;  // Transfer, Abort: the endpoint address
  bool defaultPipe = false;   // Control, and an abort of pipe 0
  Pipe pipe;                  // Transfer
  std::size_t packets = 0;    // Transfer on an isochronous pipe: packet records
  std::uint8_t* packetRecords = nullptr;
};

// Checks `request` against the contract: returns 0 and fills `view`, or the
// error the request fails with (kInvalidFunction for a code not served,
// ERROR_INVALID_PARAMETER for a record, buffer or endpoint that does not
// fit). A buffered request that passes has its input record copied into its
// output block, where the answer goes. Queries pass as they are; their
// answers check their own room (answers.h).
DWORD CheckRequest(const winapi::IoRequest& request, const PipeLookup& pipes, RequestView* view);

// Where a request that is held before any check keeps its record, so that a
// cancellation can still write the status words: false when its code has no
// record or the record cannot be read. Fills operation, recordBytes (null
// when the output block cannot hold the record), endpoint and defaultPipe.
bool ViewHeldRequest(const winapi::IoRequest& request, RequestView* view);

// The status words written into a record, read back.
void ReadStatusWords(const std::uint8_t* record, std::size_t size, std::uint32_t* requestStatus,
                     std::uint32_t* transferStatus);

}  // namespace driverside
