/*
 * Translates between raw request bytes and the values the drivers work with. One table, kCodes,
 * ties each function number and method to an operation and its name; DecodeCode, CodeNamed and
 * OperationName search it from different sides, so a new code needs only its entry there to be
 * known to all three. The record is read and written through the little-endian helpers, one byte
 * at a time, which makes the result independent of the host's byte order and of alignment.
 */
#include "driverside/request_decoding.h"

#include <cctype>
#include <cstring>

namespace driverside {

namespace {

constexpr DWORD kUnknownDevice = 0x22;
constexpr DWORD kMethodBuffered = 0;
constexpr DWORD kMethodNeither = 3;

struct CodeEntry {
  DWORD function;
  DWORD method;
  Operation operation;
  const char* name;
};

// Function and method must both match: function 18 with the buffered method is unknown, as are the
// numbers left out here.
constexpr CodeEntry kCodes[] = {
    {0, kMethodBuffered, Operation::DriverVersion, "DriverVersion"},
    {1, kMethodBuffered, Operation::StackVersion, "StackVersion"},
    {2, kMethodBuffered, Operation::AlternateSetting, "AlternateSetting"},
    {4, kMethodBuffered, Operation::DeviceAddress, "DeviceAddress"},
    {8, kMethodBuffered, Operation::ControlRequest, "ControlRequest"},
    {9, kMethodBuffered, Operation::BufferedTransfer, "BufferedTransfer"},
    {12, kMethodBuffered, Operation::ResetDevice, "ResetDevice"},
    {15, kMethodBuffered, Operation::DeviceName, "DeviceName"},
    {16, kMethodBuffered, Operation::FriendlyName, "FriendlyName"},
    {17, kMethodBuffered, Operation::AbortEndpoint, "AbortEndpoint"},
    {18, kMethodNeither, Operation::DirectTransfer, "DirectTransfer"},
    {19, kMethodBuffered, Operation::DeviceSpeed, "DeviceSpeed"},
};

}  // namespace

Operation DecodeCode(DWORD code) {
  // The code packs the device type from bit 16 up, access in bits 14 and 15, the function in bits
  // 2 to 13 and the method in the lowest two. 0x22004B splits into type 0x22, access 0, function
  // 18 and method 3, which is DirectTransfer.
  const DWORD deviceType = code >> 16;
  const DWORD access = (code >> 14) & 3;
  const DWORD function = (code >> 2) & 0xFFF;
  const DWORD method = code & 3;
  if (deviceType != kUnknownDevice || access != 0) return Operation::Unknown;
  for (const auto& entry : kCodes)
    if (entry.function == function && entry.method == method) return entry.operation;
  return Operation::Unknown;
}

DWORD CodeNamed(const std::string& name) {
  for (const auto& entry : kCodes) {
    // Equal lengths keep the loop below inside both strings.
    if (std::strlen(entry.name) != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) ==
             std::tolower(static_cast<unsigned char>(entry.name[i]));
    // The reverse of DecodeCode: "abortendpoint" has function 17 and gives 0x220044. The device
    // type keeps each result from being 0, so 0 is free to mean an unknown name.
    if (same) return (kUnknownDevice << 16) | (entry.function << 2) | entry.method;
  }
  return 0;
}

const char* OperationName(Operation operation) {
  for (const auto& entry : kCodes)
    if (entry.operation == operation) return entry.name;
  return "Unknown";
}

std::uint16_t ReadLe16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t ReadLe32(const std::uint8_t* bytes) {
  // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void WriteLe16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

void WriteLe32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

bool DecodeRecord(const std::uint8_t* bytes, std::size_t size, RequestRecord* record) {
  // A refused record leaves `record` as it was. Beyond the size nothing is judged here: offsets
  // and lengths are taken as they stand, for the caller to check.
  if (bytes == nullptr || size < kRecordSize) return false;
  record->bmRequestType = bytes[0];
  record->bRequest = bytes[1];
  record->wValue = ReadLe16(bytes + 2);
  record->wIndex = ReadLe16(bytes + 4);
  record->wLength = ReadLe16(bytes + 6);
  record->timeoutSeconds = ReadLe32(bytes + 8);
  record->reserved = bytes[12];
  record->endpointAddress = bytes[13];
  record->requestStatus = ReadLe32(bytes + kRequestStatusOffset);
  record->transferStatus = ReadLe32(bytes + kTransferStatusOffset);
  record->packetInfoOffset = ReadLe32(bytes + 22);
  record->packetInfoLength = ReadLe32(bytes + 26);
  record->bufferOffset = ReadLe32(bytes + 30);
  record->bufferLength = ReadLe32(bytes + 34);
  return true;
}

// Checks neither pointer nor size, so the caller must pass a whole record.
void WriteStatusWords(std::uint8_t* record, std::uint32_t requestStatus,
                      std::uint32_t transferStatus) {
  WriteLe32(record + kRequestStatusOffset, requestStatus);
  WriteLe32(record + kTransferStatusOffset, transferStatus);
}

}  // namespace driverside
