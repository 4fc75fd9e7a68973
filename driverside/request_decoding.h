// The driver's own reading of the I/O control codes and of the 38-byte
// little-endian request record, from the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winapi/winapi.h"

namespace driverside {

enum class Operation {
  Unknown,
  DriverVersion,
  StackVersion,
  AlternateSetting,
  DeviceAddress,
  ControlRequest,
  BufferedTransfer,
  ResetDevice,
  DeviceName,
  FriendlyName,
  AbortEndpoint,
  DirectTransfer,
  DeviceSpeed,
};

// Splits a code by the composition rule (device type, access, function,
// method) and names the operation; a known function with the wrong method,
// device type or access is Unknown.
Operation DecodeCode(DWORD code);
const char* OperationName(Operation operation);
// The code of the operation named `name` (in any case), composed by the same
// rule; 0 when no operation has that name.
DWORD CodeNamed(const std::string& name);

constexpr std::size_t kRecordSize = 38;

struct RequestRecord {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
  std::uint32_t timeoutSeconds = 0;
  std::uint8_t reserved = 0;
  std::uint8_t endpointAddress = 0;
  std::uint32_t requestStatus = 0;
  std::uint32_t transferStatus = 0;
  std::uint32_t packetInfoOffset = 0;
  std::uint32_t packetInfoLength = 0;
  std::uint32_t bufferOffset = 0;
  std::uint32_t bufferLength = 0;
};

// Reads the record from the first 38 of `size` bytes; false when too short.
bool DecodeRecord(const std::uint8_t* bytes, std::size_t size, RequestRecord* record);
// Writes both status words into a record of at least 38 bytes.
void WriteStatusWords(std::uint8_t* record, std::uint32_t requestStatus,
                      std::uint32_t transferStatus);
std::uint32_t ReadLe32(const std::uint8_t* bytes);
std::uint16_t ReadLe16(const std::uint8_t* bytes);
void WriteLe32(std::uint8_t* bytes, std::uint32_t value);
void WriteLe16(std::uint8_t* bytes, std::uint16_t value);

constexpr std::size_t kRequestStatusOffset = 14;
constexpr std::size_t kTransferStatusOffset = 18;

}  // namespace driverside
