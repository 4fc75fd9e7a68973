// The status words a driver writes into a record's requestStatus and
// transferStatus (0 is success), and the isochronous packet records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace driverside {

constexpr std::uint32_t kRequestStatusFailed = 0xC0000001;
constexpr std::uint32_t kRequestStatusCancelled = 0xC0000120;
constexpr std::uint32_t kRequestStatusGone = 0xC000009D;
constexpr std::uint32_t kRequestStatusTimeout = 0xC00000B5;
constexpr std::uint32_t kTransferStatusStall = 0xC0000004;
constexpr std::uint32_t kTransferStatusCancelled = 0xC0010000;
constexpr std::uint32_t kTransferStatusGone = 0xC0007000;
constexpr std::uint32_t kTransferStatusTimeout = 0xC0006000;
constexpr std::uint32_t kTransferStatusOverflow = 0xC000000C;

// Isochronous packet records, 8 bytes each: offset of the packet in the data
// (32 bits), bytes moved (16), status (16, 0 when the packet went through).
constexpr std::size_t kPacketRecordSize = 8;

// Writes packet record `index` of the records at `records`, for packets of
// `packetSize` bytes each.
void WritePacketRecord(std::uint8_t* records, std::size_t index, std::size_t packetSize,
                       std::size_t bytes, bool failed);

}  // namespace driverside
