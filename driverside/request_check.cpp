/*
 * Validates a request before a driver acts on it and notes in the view where its parts lie.
 * CheckRequest decodes the code and hands over to the check for that kind of request;
 * ViewHeldRequest is a lighter way in, which reads the record but checks neither its offsets nor
 * its pipe. A buffered request is copied from input to output and the view points into the output,
 * while a direct one keeps its record in the input. In CheckRequest the copy comes after the
 * checks, so a refused request leaves its output as it was.
 */
#include "driverside/request_check.h"

#include <algorithm>
#include <cstring>

#include "driverside/status_words.h"

namespace driverside {

namespace {

// In 64 bits so that offsets from the record cannot wrap.
bool Within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // The first comparison keeps the subtraction from wrapping. For offset 90 and length 20 in 100
  // bytes, 20 exceeds the 10 left and the range is refused.
  return offset <= size && length <= size - offset;
}

std::uint8_t* InputOf(const winapi::IoRequest& request) {
  return static_cast<std::uint8_t*>(request.input());
}

std::uint8_t* OutputOf(const winapi::IoRequest& request) {
  return static_cast<std::uint8_t*>(request.output());
}

// The record and data of a buffered request both live in its output block,
// which starts with a copy of the input.
std::size_t BlockOf(const winapi::IoRequest& request) {
  return std::min(request.inputSize(), request.outputSize());
}

DWORD CheckControl(const winapi::IoRequest& request, RequestView* view) {
  // Refers to the view's record, which is still blank here; DecodeRecord fills it first in the
  // condition below, before any of its fields are compared.
  const RequestRecord& record = view->record;
  std::uint8_t* out = OutputOf(request);
  const std::size_t block = BlockOf(request);
  if (!DecodeRecord(InputOf(request), request.inputSize(), &view->record) || out == nullptr ||
      request.outputSize() < kRecordSize ||
      !Within(record.bufferOffset, record.bufferLength, block) ||
      (record.bufferLength > 0 && record.bufferOffset < kRecordSize))
    return ERROR_INVALID_PARAMETER;
  // memmove, because input and output may be the same or overlapping memory.
  std::memmove(out, InputOf(request), block);
  view->recordBytes = out;
  view->recordSize = request.outputSize();
  view->data = out + record.bufferOffset;
  // The smaller of the two bounds the data stage: wLength 18 with a bufferLength of 8 gives 8
  // bytes.
  view->length = std::min<std::size_t>(record.wLength, record.bufferLength);
  view->header = record.bufferOffset;
  view->defaultPipe = true;
  return 0;
}

DWORD CheckTransfer(const winapi::IoRequest& request, const PipeLookup& pipes, RequestView* view) {
  const RequestRecord& record = view->record;
  std::uint8_t* in = InputOf(request);
  std::uint8_t* out = OutputOf(request);
  if (!DecodeRecord(in, request.inputSize(), &view->record)) return ERROR_INVALID_PARAMETER;
  Pipe& pipe = view->pipe;
  // Control pipes are refused here; their requests come through CheckControl.
  if (!pipes(record.endpointAddress, &pipe) || pipe.type == kControlPipe)
    return ERROR_INVALID_PARAMETER;
  const bool isochronous = pipe.type == kIsochronousPipe;
  // Packet records must be there on an isochronous pipe and absent on the others, and they must be
  // whole and lie behind the record.
  if (isochronous != (record.packetInfoLength > 0) ||
      (isochronous &&
       (record.packetInfoOffset < kRecordSize || record.packetInfoLength % kPacketRecordSize != 0)))
    return ERROR_INVALID_PARAMETER;

  const bool direct = view->operation == Operation::DirectTransfer;
  const std::size_t block = BlockOf(request);
  // A direct request has its record and packet records in the input, and its whole output is the
  // data, so bufferOffset and bufferLength play no part.
  if (direct) {
    if ((request.outputSize() > 0 && out == nullptr) ||
        (isochronous &&
         !Within(record.packetInfoOffset, record.packetInfoLength, request.inputSize())))
      return ERROR_INVALID_PARAMETER;
    view->recordBytes = in;
    view->recordSize = request.inputSize();
    view->data = out;
    view->length = request.outputSize();
    view->header = 0;
  } else {
    // Summed in 64 bits, as two 32-bit fields could wrap. Packet records at offset 40 with length
    // 24 end at 64, so the data may start at 64 or later.
    const std::uint64_t packetsEnd =
        std::uint64_t{record.packetInfoOffset} + record.packetInfoLength;
    if (out == nullptr || request.outputSize() < kRecordSize ||
        !Within(record.bufferOffset, record.bufferLength, block) ||
        (record.bufferLength > 0 && record.bufferOffset < kRecordSize) ||
        (isochronous && (!Within(record.packetInfoOffset, record.packetInfoLength, block) ||
                         record.bufferOffset < packetsEnd)))
      return ERROR_INVALID_PARAMETER;
    view->recordBytes = out;
    view->recordSize = request.outputSize();
    view->data = out + record.bufferOffset;
    view->length = record.bufferLength;
    view->header = record.bufferOffset;
  }
  if (isochronous) {
    // Every byte of the data must fall into one of the packets.
    view->packets = record.packetInfoLength / kPacketRecordSize;
    // Three packets of 192 bytes hold 576, so a length of 600 is refused. An unknown packet size
    // (0) is refused too, as nothing could be worked out from it.
    if (pipe.maxPacket == 0 || std::uint64_t{view->packets} * pipe.maxPacket < view->length)
      return ERROR_INVALID_PARAMETER;
    view->packetRecords = view->recordBytes + record.packetInfoOffset;
  }
  // The pointers set above into the output get their contents only with this copy.
  if (!direct) std::memmove(out, in, block);
  view->endpoint = record.endpointAddress;
  return 0;
}

DWORD CheckAbort(const winapi::IoRequest& request, const PipeLookup& pipes, RequestView* view) {
  const std::uint8_t* in = InputOf(request);
  if (in == nullptr || request.inputSize() < 1) return ERROR_INVALID_PARAMETER;
  view->endpoint = in[0];
  // The mask drops the direction bit, so 0x00 and 0x80 both mean the default pipe, which needs no
  // lookup.
  view->defaultPipe = (view->endpoint & 0x7F) == 0;
  if (!view->defaultPipe && !pipes(view->endpoint, &view->pipe)) return ERROR_INVALID_PARAMETER;
  return 0;
}

}  // namespace

DWORD CheckRequest(const winapi::IoRequest& request, const PipeLookup& pipes, RequestView* view) {
  *view = RequestView();
  view->operation = DecodeCode(request.code());
  switch (view->operation) {
    case Operation::Unknown:
      return kInvalidFunction;
    case Operation::ControlRequest:
      view->serving = Serving::Control;
      return CheckControl(request, view);
    case Operation::BufferedTransfer:
    case Operation::DirectTransfer:
      view->serving = Serving::Transfer;
      return CheckTransfer(request, pipes, view);
    case Operation::AbortEndpoint:
      view->serving = Serving::Abort;
      return CheckAbort(request, pipes, view);
    // ResetDevice comes this way too: like the queries, it has no record to check.
    default:
      view->serving = Serving::Query;
      return 0;
  }
}

bool ViewHeldRequest(const winapi::IoRequest& request, RequestView* view) {
  *view = RequestView();
  view->operation = DecodeCode(request.code());
  const Operation operation = view->operation;
  if (operation != Operation::ControlRequest && operation != Operation::BufferedTransfer &&
      operation != Operation::DirectTransfer)
    return false;
  // From here on the answer is true even when the output cannot hold the record; recordBytes then
  // stays null, and the caller must test it before writing status words.
  if (!DecodeRecord(InputOf(request), request.inputSize(), &view->record)) return false;
  if (operation == Operation::DirectTransfer) {
    view->recordBytes = InputOf(request);
    view->recordSize = request.inputSize();
  } else if (OutputOf(request) != nullptr && request.outputSize() >= kRecordSize) {
    std::memmove(OutputOf(request), InputOf(request), BlockOf(request));
    view->recordBytes = OutputOf(request);
    view->recordSize = request.outputSize();
  }
  view->defaultPipe = operation == Operation::ControlRequest;
  if (!view->defaultPipe) view->endpoint = view->record.endpointAddress;
  return true;
}

void ReadStatusWords(const std::uint8_t* record, std::size_t size, std::uint32_t* requestStatus,
                     std::uint32_t* transferStatus) {
  // Both results keep their former values when there is no whole record, so the caller must set
  // them beforehand.
  if (record == nullptr || size < kRecordSize) return;
  *requestStatus = ReadLe32(record + kRequestStatusOffset);
  *transferStatus = ReadLe32(record + kTransferStatusOffset);
}

// Index 2 with packets of 192 bytes gets offset 384. The caller must have room for the entry at
// `index`, and `bytes` is cut to 16 bits.
void WritePacketRecord(std::uint8_t* records, std::size_t index, std::size_t packetSize,
                       std::size_t bytes, bool failed) {
  std::uint8_t* entry = records + index * kPacketRecordSize;
  WriteLe32(entry, static_cast<std::uint32_t>(std::uint64_t{index} * packetSize));
  WriteLe16(entry + 4, static_cast<std::uint16_t>(bytes));
  WriteLe16(entry + 6, failed ? 1 : 0);
}

}  // namespace driverside
