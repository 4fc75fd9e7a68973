// Endpoint objects against a scripted driver: the records they send, how they
// read the answers back, the wait with its time-out and abort, and what they
// do when the driver's answer or the platform does not play along.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/scripted_driver.h"
#include "usb/driver_request.h"
#include "usb/usb_endpoint.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using usb::BulkEndpoint;
using usb::ControlEndpoint;
using usb::IsochronousEndpoint;
using usb::UsbEndpoint;
using winapi::IoRequestPtr;

// The driver is given this path as an interface and CreateFileA opens the same one, so the two
// uses must stay identical for the fixture to get a handle.
const char kPath[] = "\\\\?\\usb#vid_1234&pid_5678#0";

// Builds a seven-byte endpoint descriptor: its length, the type 5, then the given fields, with the
// packet size low byte first. For example 0x1400 becomes 0x00, 0x14.
std::array<std::uint8_t, 7> Descriptor(std::uint8_t address, std::uint8_t attributes,
                                       std::uint16_t wMaxPacketSize, std::uint8_t interval = 0) {
  return {7,
          5,
          address,
          attributes,
          static_cast<std::uint8_t>(wMaxPacketSize),
          static_cast<std::uint8_t>(wMaxPacketSize >> 8),
          interval};
}

// Reads a little-endian word by starting at its highest byte and shifting each lower one in. The
// index is unchecked, so a test must know that the block holds offset + 4 bytes, as
// IsochronousPacketsRoundUp does by asserting the size first.
std::uint32_t Get32(const Bytes& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

// The inverse of Get32, lowest byte first. It writes through a raw pointer without a bound, so the
// target must have four bytes left at the offset.
void Put32(std::uint8_t* bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Returns a copy, so a handler can change the block and hand it back as the answer while the
// request's own input stays as it was sent.
Bytes InputOf(const IoRequestPtr& request) {
  auto* in = static_cast<const std::uint8_t*>(request->input());
  return Bytes(in, in + request->inputSize());
}

// A direct answer: data into the caller's buffer, status words into the
// caller's record in place, as a driver of METHOD_NEITHER requests does.
void AnswerDirect(const IoRequestPtr& request, const Bytes& data, DWORD reported,
                  std::uint32_t requestStatus = 0, std::uint32_t transferStatus = 0) {
  // The status words sit at offsets 14 and 18 of the record that was sent. They are written before
  // support::Answer completes the request, because the endpoint may read them as soon as it sees
  // the completion, notably when the answer comes from another thread.
  auto* record = static_cast<std::uint8_t*>(request->input());
  Put32(record, 14, requestStatus);
  Put32(record, 18, transferStatus);
  support::Answer(request, data, reported);
}

// A buffered answer: the block as received, with data written at `at`.
void AnswerBuffered(const IoRequestPtr& request, const Bytes& data, std::size_t at,
                    DWORD reported) {
  // The answer has the size of the block that was sent, and std::copy does not check it: `at` plus
  // the data must fit. Four bytes at 38 just fill a 42-byte block.
  Bytes block = InputOf(request);
  std::copy(data.begin(), data.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  support::Answer(request, block, reported);
}

// Each test gets its own scripted driver and one open handle to it. The tests script the answers
// through Serve or onIoControl and then judge the driver's log, the caller's buffers and the
// outcome.
class Endpoints : public ::testing::Test {
 protected:
  Endpoints() {
    driver.interfaces.entries.push_back({kPath, 0, 0});
    // The handle is opened for overlapped use, which lets a request stay pending after the issuing
    // call returns; the time-out and abort tests depend on that. The driver and its scope are
    // members, so both are in place before this body runs.
    handle = CreateFileA(kPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }
  ~Endpoints() override {
    // The destructor body runs before the members are destroyed, so the handle is closed while the
    // scripted driver is still installed.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }

  // Filters the log by control code and keeps its order. The log grows over a whole test, so a
  // test that loops over cases has to compare against a count taken beforehand.
  std::vector<support::LoggedRequest> Sent(DWORD code) const {
    std::vector<support::LoggedRequest> found;
    for (const auto& entry : driver.Log())
      if (entry.code == code) found.push_back(entry);
    return found;
  }

  // Serves transfers with `answer`; an abort completes every kept request
  // with `abortError` and is itself answered at once.
  void Serve(std::function<void(const IoRequestPtr&)> answer,
             DWORD abortError = ERROR_OPERATION_ABORTED, DWORD abortBytes = 0) {
    // The answer is captured by value because the handler outlives this call. Whatever the answer
    // itself captures by reference must still outlive the transfers.
    driver.onIoControl = [this, answer, abortError, abortBytes](const IoRequestPtr& request) {
      if (request->code() == usb::AbortEndpoint) {
        // The kept requests are completed before the abort is, so by the time the abort succeeds
        // the aborted transfers have already ended.
        driver.CompletePending(abortError, abortBytes);
        request->Complete(0, 0);
      } else {
        answer(request);
      }
    };
  }

  // The order of these members matters: the scope holds a pointer to the driver, so it must be
  // constructed after it and destroyed before it.
  support::ScriptedDriver driver;
  support::DriverScope scope{&driver};
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// The low 11 bits of wMaxPacketSize are the packet size and the next two bits count the additional
// packets per frame; maxPacketSize is their product. 0x1400 gives 1024 and 2 + 1 packets, so 3072;
// 0x1FFF gives 2047 times 4, so 8188. The direction is the top bit of the address.
TEST_F(Endpoints, DescriptorFieldsDecode) {
  struct Case {
    std::uint8_t address;
    std::uint16_t wMaxPacketSize;
    std::uint16_t maxPacketSize;
    std::uint16_t packetsPerFrame;
    bool isIn;
  };
  const Case cases[] = {
      {0x81, 0x0040, 64, 1, true},
      {0x02, 0x1400, 3072, 3, false},
      {0x83, 0x1FFF, 8188, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wMaxPacketSize);
    auto descriptor = Descriptor(c.address, 1, c.wMaxPacketSize, 9);
    IsochronousEndpoint endpoint(handle, descriptor.data());
    EXPECT_EQ(endpoint.handle, handle);
    EXPECT_EQ(endpoint.descriptorLength, 7);
    EXPECT_EQ(endpoint.descriptorType, 5);
    EXPECT_EQ(endpoint.address, c.address);
    EXPECT_EQ(endpoint.attributes, 1);
    EXPECT_EQ(endpoint.maxPacketSize, c.maxPacketSize);
    EXPECT_EQ(endpoint.packetsPerFrame, c.packetsPerFrame);
    EXPECT_EQ(endpoint.interval, 9);
    EXPECT_EQ(endpoint.isIn, c.isIn);
    EXPECT_EQ(endpoint.timeoutMs, 10000u);
    EXPECT_EQ(endpoint.transferMode, usb::Direct);
  }
}

// A null descriptor is allowed and leaves the decoded fields at zero, while the time-out and the
// mode keep usable defaults. Control endpoints differ from the others by starting in buffered
// mode.
TEST_F(Endpoints, WithoutDescriptorStartEmpty) {
  BulkEndpoint bulk(handle, nullptr);
  IsochronousEndpoint isochronous(handle, nullptr);
  ControlEndpoint control(handle, nullptr);
  for (const UsbEndpoint* endpoint :
       {static_cast<const UsbEndpoint*>(&bulk), static_cast<const UsbEndpoint*>(&isochronous),
        static_cast<const UsbEndpoint*>(&control)}) {
    EXPECT_EQ(endpoint->address, 0);
    EXPECT_EQ(endpoint->maxPacketSize, 0);
    EXPECT_EQ(endpoint->packetsPerFrame, 0);
    EXPECT_FALSE(endpoint->isIn);
    EXPECT_EQ(endpoint->timeoutMs, 10000u);
  }
  EXPECT_EQ(bulk.transferMode, usb::Direct);
  EXPECT_EQ(isochronous.transferMode, usb::Direct);
  EXPECT_EQ(control.transferMode, usb::Buffered);
  EXPECT_EQ(control.recipient, 0);
  EXPECT_EQ(control.requestType, 2);
  EXPECT_EQ(control.direction, 0);
  EXPECT_EQ(control.requestCode, 0);
  EXPECT_EQ(control.value, 0);
  EXPECT_EQ(control.index, 0);
}

// Milliseconds are divided down to seconds, but a non-zero time-out becomes at least 1, so that a
// short one does not turn into 0. 999 gives 1, and the 2500 in ControlRequestGoesToTheDefaultPipe
// gives 2.
TEST_F(Endpoints, ControlRequestTimeoutGoesInWholeSeconds) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {10000, 10}};
  ControlEndpoint endpoint(handle, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    endpoint.timeoutMs = c.first;
    // A null buffer with length 0 is a valid control request without a data stage. The time-out is
    // then read from offset 8 of the record that was sent.
    std::int32_t length = 0;
    EXPECT_TRUE(endpoint.Transfer(nullptr, length));
    EXPECT_EQ(Get32(driver.Log().back().input, 8), c.second);
  }
}

// The byte is put together from the low bits of each field: direction in bit 7, type in bits 5 and
// 6, recipient below. {0x21, 6, 1} is cut to recipient 1, type 2 and direction 1, so 0x01 | 0x40 |
// 0x80 = 0xC1, and an oversized field cannot spill into its neighbour.
TEST_F(Endpoints, ControlRequestTypeIsMaskedFromItsFields) {
  struct Case {
    std::int32_t recipient;
    std::int32_t requestType;
    std::int32_t direction;
    std::uint8_t bmRequestType;
    bool isIn;
  };
  const Case cases[] = {
      {0, 2, 0, 0x40, false},
      {2, 2, 1, 0xC2, true},
      {0x21, 6, 1, 0xC1, true},
      {0, 0, 3, 0x80, false},
  };
  // One endpoint serves all the cases, so isIn has to be brought up to date by each Transfer. The
  // last case expects false after a true one, and with direction 3 it does so although bit 7 of
  // the request byte is set.
  ControlEndpoint endpoint(handle, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bmRequestType));
    endpoint.recipient = c.recipient;
    endpoint.requestType = c.requestType;
    endpoint.direction = c.direction;
    std::int32_t length = 0;
    endpoint.Transfer(nullptr, length);
    EXPECT_EQ(driver.Log().back().input.at(0), c.bmRequestType);
    EXPECT_EQ(endpoint.isIn, c.isIn);
  }
}

// The descriptor names address 0x85, yet byte 13 of the expected record is 0 and the request byte
// is 0x40: a control transfer takes its direction from its own field and not from the descriptor.
TEST_F(Endpoints, ControlRequestGoesToTheDefaultPipe) {
  auto descriptor = Descriptor(0x85, 0, 64);
  ControlEndpoint endpoint(handle, descriptor.data());
  endpoint.requestCode = 0x33;
  endpoint.value = 0x1234;
  endpoint.index = 0x5678;
  endpoint.timeoutMs = 2500;
  Bytes data = {0xAA, 0xBB, 0xCC};
  auto length = static_cast<std::int32_t>(data.size());
  // Echoing the whole block reports 41 bytes, the 38-byte header plus 3 of data. The length handed
  // back leaves the header out.
  Serve([](const IoRequestPtr& request) { support::Answer(request, InputOf(request), 41); });

  EXPECT_TRUE(endpoint.Transfer(data.data(), length));
  auto sent = Sent(usb::ControlRequest);
  ASSERT_EQ(sent.size(), 1u);
  // Request, value, index and length fill bytes 1 to 7, with the words low byte first, and the
  // time-out in seconds starts at 8. Offset 30 holds where the data begins (38) and offset 34 its
  // size (3); the data itself follows the header.
  const Bytes expected = {0x40, 0x33, 0x34, 0x12, 0x78, 0x56, 0x03, 0, 0x02, 0, 0,    0,    0,   0,
                          0,    0,    0,    0,    0,    0,    0,    0, 0,    0, 0,    0,    0,   0,
                          0,    0,    38,   0,    0,    0,    3,    0, 0,    0, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(sent[0].input, expected);
  EXPECT_EQ(sent[0].outputSize, 41u);
  EXPECT_TRUE(sent[0].overlapped);
  EXPECT_EQ(length, 3);
}

TEST_F(Endpoints, ControlDataComesBackOnlyFromTheDevice) {
  for (std::int32_t direction : {1, 0}) {
    SCOPED_TRACE(direction);
    ControlEndpoint endpoint(handle, nullptr);
    endpoint.direction = direction;
    // The driver puts data into the block for both directions. The length is 40 - 38 = 2 either
    // way, but the caller's buffer may change just for direction 1.
    Serve([](const IoRequestPtr& request) { AnswerBuffered(request, {0x12, 0x34}, 38, 40); });
    Bytes data = {0xEE, 0xEE};
    std::int32_t length = 2;
    EXPECT_TRUE(endpoint.Transfer(data.data(), length));
    EXPECT_EQ(length, 2);
    EXPECT_EQ(data, direction == 1 ? Bytes({0x12, 0x34}) : Bytes({0xEE, 0xEE}));
  }
}

TEST_F(Endpoints, DirectInLeavesTheDataToTheDriver) {
  auto descriptor = Descriptor(0x81, 2, 512);
  BulkEndpoint endpoint(handle, descriptor.data());
  const Bytes moved(100, 0x5A);
  // The driver reports fewer bytes than were asked for. A short transfer succeeds, its length
  // shrinks to 100, and the remaining 412 bytes of the caller's buffer must keep their fill.
  Serve([&moved](const IoRequestPtr& request) { AnswerDirect(request, moved, 100); });
  Bytes data(512, 0xEE);
  std::int32_t length = 512;

  const usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(outcome.count, 100);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 100), moved);
  EXPECT_EQ(Bytes(data.begin() + 100, data.end()), Bytes(412, 0xEE));
  auto sent = Sent(usb::DirectTransfer);
  ASSERT_EQ(sent.size(), 1u);
  // In direct mode the data travels outside the record, so its offset and length words stay zero
  // and the address at byte 13 is the one non-zero byte.
  Bytes record(38, 0);
  record[13] = 0x81;
  EXPECT_EQ(sent[0].input, record);
  EXPECT_EQ(sent[0].outputSize, 512u);
}

TEST_F(Endpoints, BufferedInCopiesTheDataCountFromTheBlock) {
  auto descriptor = Descriptor(0x82, 2, 64);
  BulkEndpoint endpoint(handle, descriptor.data());
  endpoint.transferMode = usb::Buffered;
  Serve([](const IoRequestPtr& request) {
    // The reported 42 covers header and data, so the data count is 42 - 38 = 4.
    AnswerBuffered(request, {0xDE, 0xAD, 0xBE, 0xEF}, 38, 42);
  });
  Bytes data = {1, 2, 3, 4};
  std::int32_t length = 4;

  EXPECT_TRUE(endpoint.Transfer(data.data(), length));
  EXPECT_EQ(length, 4);
  EXPECT_EQ(data, Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
  auto sent = Sent(usb::BufferedTransfer);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].input.size(), 42u);
  EXPECT_EQ(sent[0].outputSize, 42u);
  EXPECT_EQ(sent[0].input[13], 0x82);
  EXPECT_EQ(Get32(sent[0].input, 30), 38u);
  EXPECT_EQ(Get32(sent[0].input, 34), 4u);
  // The block carries the caller's bytes even for an IN transfer, so what was in the buffer
  // beforehand reaches the driver.
  EXPECT_EQ(Bytes(sent[0].input.begin() + 38, sent[0].input.end()), Bytes({1, 2, 3, 4}));
}

TEST_F(Endpoints, OutDataIsNeverWrittenByTheEndpoint) {
  for (usb::TransferMode mode : {usb::Direct, usb::Buffered}) {
    SCOPED_TRACE(mode);
    auto descriptor = Descriptor(0x02, 2, 64);
    BulkEndpoint endpoint(handle, descriptor.data());
    endpoint.transferMode = mode;
    Serve([mode](const IoRequestPtr& request) {
      if (mode == usb::Direct) {
        AnswerDirect(request, {}, 4);
      } else {
        // The nines stand in the data area of the returned block, where an IN transfer would pick
        // them up. For an OUT endpoint they must not reach the caller's buffer, although the count
        // is still taken from the answer.
        AnswerBuffered(request, {9, 9, 9, 9}, 38, 42);
      }
    });
    Bytes data = {0xFD, 0x00, 0x01, 0x23};
    std::int32_t length = 4;
    EXPECT_TRUE(endpoint.Transfer(data.data(), length));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(data, Bytes({0xFD, 0x00, 0x01, 0x23}));
  }
}

TEST_F(Endpoints, OutcomeNeedsTheResultAndBothStatusWords) {
  struct Case {
    DWORD error;
    std::uint32_t requestStatus;
    std::uint32_t transferStatus;
    bool ok;
  };
  // Each of the three sources can fail the transfer on its own. The last case shows that the
  // status words are still reported when the request itself ended with an error.
  const Case cases[] = {
      {0, 0, 0, true},
      {0, 5, 0, false},
      {0, 0, 7, false},
      {ERROR_GEN_FAILURE, 5, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + c.requestStatus + c.transferStatus);
    auto descriptor = Descriptor(0x81, 2, 64);
    BulkEndpoint endpoint(handle, descriptor.data());
    Serve([&c](const IoRequestPtr& request) {
      auto* record = static_cast<std::uint8_t*>(request->input());
      Put32(record, 14, c.requestStatus);
      Put32(record, 18, c.transferStatus);
      // The byte count is reported for failures too, and the length of 8 expected below shows that
      // a failed transfer keeps it. A caller must therefore judge success by the outcome and not
      // by the length.
      request->Complete(c.error, 8);
    });
    Bytes data(8, 0);
    std::int32_t length = 8;
    const usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
    EXPECT_EQ(outcome.done, c.ok);
    EXPECT_EQ(outcome.issueError, c.error);
    EXPECT_EQ(outcome.requestStatus, c.requestStatus);
    EXPECT_EQ(outcome.transferStatus, c.transferStatus);
    EXPECT_EQ(length, 8);
  }
}

// Without a handle the transfer must clear the caller's length as well as fail, or the 4 that went
// in could be taken for 4 bytes moved.
TEST_F(Endpoints, NoOpenHandleSendsNothing) {
  auto descriptor = Descriptor(0x81, 1, 64);
  BulkEndpoint bulk(INVALID_HANDLE_VALUE, descriptor.data());
  IsochronousEndpoint isochronous(INVALID_HANDLE_VALUE, descriptor.data());
  ControlEndpoint control(INVALID_HANDLE_VALUE, nullptr);
  for (UsbEndpoint* endpoint :
       {static_cast<UsbEndpoint*>(&bulk), static_cast<UsbEndpoint*>(&isochronous),
        static_cast<UsbEndpoint*>(&control)}) {
    Bytes data(4, 0);
    std::int32_t length = 4;
    const usb::TransferOutcome outcome = endpoint->Transfer(data.data(), length);
    EXPECT_FALSE(outcome);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(outcome.count, 0);
    EXPECT_EQ(outcome.requestStatus, 0u) << "no answer to take a status from";
    EXPECT_FALSE(endpoint->Abort());
  }
  EXPECT_TRUE(driver.Log().empty());
}

TEST_F(Endpoints, NoEventMeansNoRequest) {
  auto descriptor = Descriptor(0x81, 2, 64);
  BulkEndpoint endpoint(handle, descriptor.data());
  // One event creation is made to fail. The transfer needs an event for its OVERLAPPED before it
  // issues anything, so the failure must show as a length of 0 and an empty log.
  winapi::FailCreateEvent(ERROR_NOT_ENOUGH_MEMORY, 1);
  Bytes data(4, 0);
  std::int32_t length = 4;
  EXPECT_FALSE(endpoint.Transfer(data.data(), length));
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(driver.Log().empty());
}

// Each packet has an 8-byte record and a started packet counts in full. 65 bytes at 64 per packet
// make 2 packets, so 16 bytes of records and a direct block of 38 + 16 = 54. Buffered blocks
// append the data: 100 bytes give 38 + 16 + 100 = 154, with the data at 54. A zero length or
// packet size leaves no packets to describe and is refused.
TEST_F(Endpoints, IsochronousPacketsRoundUp) {
  struct Case {
    usb::TransferMode mode;
    std::uint16_t wMaxPacketSize;
    std::int32_t length;
    std::size_t blockSize;  // 0: nothing may be sent
    std::uint32_t packetInfoLength;
    std::uint32_t bufferOffset;
  };
  const Case cases[] = {
      {usb::Direct, 64, 64, 46, 8, 0},       {usb::Direct, 64, 65, 54, 16, 0},
      {usb::Buffered, 64, 100, 154, 16, 54}, {usb::Buffered, 64, 64, 110, 8, 46},
      {usb::Direct, 64, 0, 0, 0, 0},         {usb::Buffered, 64, 0, 0, 0, 0},
      {usb::Direct, 0, 10, 0, 0, 0},         {usb::Buffered, 0, 10, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.wMaxPacketSize << " " << c.length);
    auto descriptor = Descriptor(0x03, 1, c.wMaxPacketSize);
    IsochronousEndpoint endpoint(handle, descriptor.data());
    endpoint.transferMode = c.mode;
    std::size_t before = driver.Log().size();
    // The additional byte keeps the pointer non-null for a length of 0, so that the refusal is due
    // to the length.
    Bytes data(static_cast<std::size_t>(c.length) + 1, 0x77);
    std::int32_t length = c.length;

    const bool ok = endpoint.Transfer(data.data(), length).done;
    auto log = driver.Log();
    if (c.blockSize == 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(length, 0);
      EXPECT_EQ(log.size(), before);
      continue;
    }
    ASSERT_EQ(log.size(), before + 1);
    const Bytes& input = log.back().input;
    EXPECT_EQ(log.back().code, c.mode == usb::Direct ? usb::DirectTransfer : usb::BufferedTransfer);
    ASSERT_EQ(input.size(), c.blockSize);
    EXPECT_EQ(input[13], 0x03);
    // The packet records follow the header directly in both modes. The data offset and length
    // after them are zero in direct mode, because that data is not part of the block.
    EXPECT_EQ(Get32(input, 22), 38u);
    EXPECT_EQ(Get32(input, 26), c.packetInfoLength);
    EXPECT_EQ(Get32(input, 30), c.bufferOffset);
    EXPECT_EQ(Get32(input, 34), c.mode == usb::Direct ? 0u : static_cast<std::uint32_t>(c.length));
    EXPECT_EQ(log.back().outputSize,
              c.mode == usb::Direct ? static_cast<DWORD>(c.length) : c.blockSize);
  }
}

TEST_F(Endpoints, IsochronousPacketRecordsComeBack) {
  for (usb::TransferMode mode : {usb::Direct, usb::Buffered}) {
    SCOPED_TRACE(mode);
    auto descriptor = Descriptor(0x83, 1, 64);
    IsochronousEndpoint endpoint(handle, descriptor.data());
    endpoint.transferMode = mode;
    Bytes records(16);
    // The bytes run from 1 to 16, all different and none zero, so a shifted or partial copy shows
    // up.
    for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes payload(100, 0x42);
    Serve([&](const IoRequestPtr& request) {
      if (mode == usb::Direct) {
        // In direct mode the packet records come back in the block that was sent, behind its
        // header, while the data takes the output buffer. They are written before AnswerDirect
        // completes the request.
        std::copy(records.begin(), records.end(),
                  static_cast<std::uint8_t*>(request->input()) + 38);
        AnswerDirect(request, payload, 100);
      } else {
        // In buffered mode both parts share one block: 16 bytes of records from 38, then the data
        // from 54. The reported 154 therefore stands for 100 bytes of data.
        Bytes both = records;
        both.insert(both.end(), payload.begin(), payload.end());
        AnswerBuffered(request, both, 38, 154);
      }
    });
    Bytes data(100, 0);
    // 100 bytes in 64-byte packets need two records, or 16 bytes. The last four bytes of the
    // buffer are a guard that must keep its fill.
    Bytes packets(20, 0xEE);
    std::int32_t length = 100;

    EXPECT_TRUE(endpoint.Transfer(data.data(), length, packets.data()));
    EXPECT_EQ(length, 100);
    EXPECT_EQ(data, payload);
    EXPECT_EQ(Bytes(packets.begin(), packets.begin() + 16), records);
    EXPECT_EQ(Bytes(packets.begin() + 16, packets.end()), Bytes(4, 0xEE));
  }
}

// Answers whose figures do not fit the block or the caller's buffers: nothing
// is read or written outside them, and the transfer fails.
TEST_F(Endpoints, AnswersThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    usb::TransferMode mode;
    std::uint32_t bufferOffset;  // written into the returned record
    DWORD reported;
    std::int32_t length;  // what the caller gets back
    bool copied;          // the 4 data bytes arrived
  };
  // The first three cases report offset + 4, so the count looks right and just the position is
  // bad: 40 + 4 runs past the 42-byte block. A count of 10 is below the 38-byte header and would
  // go negative if subtracted. The last two report more than was asked for; the length is cut to 4
  // and the transfer still fails.
  const Case cases[] = {
      {"data area past the block", usb::Buffered, 1000, 1004, 0, false},
      {"data area running past the block", usb::Buffered, 40, 44, 0, false},
      {"data area inside the record", usb::Buffered, 0, 4, 0, false},
      {"count short of the header", usb::Buffered, 38, 10, 0, false},
      {"count past the request", usb::Buffered, 38, 100, 4, true},
      {"direct count past the request", usb::Direct, 0, 600, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto descriptor = Descriptor(0x81, 2, 64);
    BulkEndpoint endpoint(handle, descriptor.data());
    endpoint.transferMode = c.mode;
    Serve([&c](const IoRequestPtr& request) {
      if (c.mode == usb::Direct) {
        AnswerDirect(request, {}, c.reported);
        return;
      }
      Bytes block = InputOf(request);
      // The data is put at 38 whatever offset the record then claims, so a copy from the right
      // place can be told from one that was refused.
      std::copy_n(Bytes{1, 2, 3, 4}.begin(), 4, block.begin() + 38);
      Put32(block.data(), 30, c.bufferOffset);
      support::Answer(request, block, c.reported);
    });
    Bytes data(12, 0xEE);  // 4 bytes asked for, then a guard
    std::int32_t length = 4;

    const usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
    EXPECT_FALSE(outcome);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(outcome.count, c.length);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4),
              c.copied ? Bytes({1, 2, 3, 4}) : Bytes(4, 0xEE));
    EXPECT_EQ(Bytes(data.begin() + 4, data.end()), Bytes(8, 0xEE));
  }
}

TEST_F(Endpoints, PacketAreasThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    std::uint32_t packetInfoOffset;
    std::uint32_t packetInfoLength;
  };
  // The block holds 38 + 16 + 100 = 154 bytes. A record area of 64 at 38 would fit the block but
  // exceeds the 16 bytes that the caller's buffer is sized for; one at 150 ends at 166, past the
  // block; one at 0 overlaps the header.
  const Case cases[] = {
      {"longer than the records sent", 38, 64},
      {"past the block", 150, 16},
      {"inside the record", 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto descriptor = Descriptor(0x83, 1, 64);
    IsochronousEndpoint endpoint(handle, descriptor.data());
    endpoint.transferMode = usb::Buffered;
    Serve([&c](const IoRequestPtr& request) {
      Bytes block = InputOf(request);
      // With everything behind the header set to 0x42, a byte taken from a refused area would be
      // visible in the caller's packet buffer.
      std::fill(block.begin() + 38, block.end(), 0x42);
      Put32(block.data(), 22, c.packetInfoOffset);
      Put32(block.data(), 26, c.packetInfoLength);
      support::Answer(request, block, 154);
    });
    Bytes data(100, 0);
    Bytes packets(24, 0xEE);  // 16 bytes of records, then a guard
    std::int32_t length = 100;

    EXPECT_FALSE(endpoint.Transfer(data.data(), length, packets.data()));
    // Refused records are zeroed and not left as they were, so the caller cannot mistake old
    // contents for an answer. The clearing too stops at 16 bytes.
    EXPECT_EQ(Bytes(packets.begin(), packets.begin() + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(packets.begin() + 16, packets.end()), Bytes(8, 0xEE));
  }
}

// A request past timeoutMs: one abort for the endpoint, a wait until the
// driver completed it, and a failed transfer whatever the completion said.
TEST_F(Endpoints, TimeOutAbortsOnceAndWaitsForTheCompletion) {
  struct Case {
    const char* name;
    usb::TransferMode mode;
    DWORD abortError;
    DWORD abortBytes;
    bool late;  // the driver completes the aborted request from another thread, later
    std::int32_t length;
  };
  // The third case completes the aborted request without an error and with 3 bytes: the count is
  // passed on, but a transfer that ran past its time-out fails all the same.
  const Case cases[] = {
      {"direct, aborted", usb::Direct, ERROR_OPERATION_ABORTED, 0, false, 0},
      {"buffered, aborted", usb::Buffered, ERROR_OPERATION_ABORTED, 0, false, 0},
      {"direct, completed by the abort", usb::Direct, 0, 3, false, 3},
      {"direct, aborted later", usb::Direct, ERROR_OPERATION_ABORTED, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto descriptor = Descriptor(0x81, 2, 64);
    BulkEndpoint endpoint(handle, descriptor.data());
    endpoint.transferMode = c.mode;
    endpoint.timeoutMs = 30;
    std::size_t parked = usb::ParkedRequests();
    std::size_t before = driver.Log().size();
    IoRequestPtr kept;
    std::thread completer;
    driver.onIoControl = [&](const IoRequestPtr& request) {
      if (request->code() != usb::AbortEndpoint) {
        kept = request;
        driver.Keep(request);
        return;
      }
      if (c.late) {
        // The thread uses locals of this iteration by reference, so it has to be joined before the
        // iteration ends.
        completer = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          driver.CompletePending(c.abortError, c.abortBytes);
        });
      } else {
        driver.CompletePending(c.abortError, c.abortBytes);
      }
      // The abort is answered at once even in the late case. Its success thus does not show that
      // the transfer's request has ended, and the endpoint has to wait for that request
      // separately.
      request->Complete(0, 0);
    };
    Bytes data(4, 0);
    std::int32_t length = 4;

    const usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
    EXPECT_FALSE(outcome);
    // Taken before the join: afterwards the request would be complete in any case, and the check
    // could not show that Transfer itself waited.
    bool completedOnReturn = kept != nullptr && kept->completed();
    if (completer.joinable()) completer.join();
    EXPECT_TRUE(completedOnReturn);
    EXPECT_EQ(usb::ParkedRequests(), parked);
    // The issue error keeps the result of the issuing call, which was pending, and is not replaced
    // by the error the request ended with later.
    EXPECT_EQ(outcome.issueError, ERROR_IO_PENDING);
    EXPECT_EQ(length, c.length);
    auto log = driver.Log();
    // Two more entries mean the transfer and a single abort. The abort carries the endpoint
    // address as its one input byte and asks for no output.
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log.back().code, usb::AbortEndpoint);
    EXPECT_EQ(log.back().input, Bytes({0x81}));
    EXPECT_EQ(log.back().outputSize, 0u);
    EXPECT_TRUE(log.back().overlapped) << "an overlapped handle needs an OVERLAPPED";
  }
}

TEST_F(Endpoints, PendingThenCompletedInTimeSucceeds) {
  auto descriptor = Descriptor(0x81, 2, 64);
  BulkEndpoint endpoint(handle, descriptor.data());
  endpoint.timeoutMs = 2000;
  std::thread completer;
  driver.onIoControl = [&](const IoRequestPtr& request) {
    // The request pointer is captured by value, since the handler's reference parameter is gone
    // once the handler returns. Returning without completing the request is what leaves it
    // pending.
    completer = std::thread([request] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      AnswerDirect(request, {0x2A}, 1);
    });
  };
  Bytes data(1, 0);
  std::int32_t length = 1;
  const usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
  completer.join();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(data[0], 0x2A);
  // Pending is the normal issue result of a transfer that ended later, so a caller must not read a
  // non-zero issue error as a failure by itself.
  EXPECT_EQ(outcome.issueError, ERROR_IO_PENDING);
  EXPECT_TRUE(Sent(usb::AbortEndpoint).empty());
}

// A request that completed within DeviceIoControl is judged by that call's
// result, whatever error an earlier call left, and its event is not waited on.
TEST_F(Endpoints, ImmediateCompletionIsNotWaitedFor) {
  // The stale values are the two that would mislead a check of GetLastError made without looking
  // at the call's result: one would look like a pending request, the other like a failed one.
  for (DWORD stale : {DWORD{ERROR_IO_PENDING}, DWORD{ERROR_GEN_FAILURE}}) {
    SCOPED_TRACE(stale);
    auto descriptor = Descriptor(0x81, 2, 64);
    BulkEndpoint endpoint(handle, descriptor.data());
    Serve([](const IoRequestPtr& request) { AnswerDirect(request, {7}, 1); });
    OVERLAPPED overlapped{};
    // An auto-reset event, initially unset: a successful wait consumes its signal, which the check
    // after WaitForCompletion relies on.
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Bytes data(1, 0);
    std::int32_t length = 1;

    SetLastError(stale);
    usb::RequestBlock* request = endpoint.BeginTransfer(data.data(), length, &overlapped);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(endpoint.WaitForCompletion(&overlapped));
    EXPECT_EQ(endpoint.IssueError(), 0u);
    // The signal is still there, so WaitForCompletion did not wait on the event. Had it done so,
    // the event would have been reset and this zero-length wait would time out.
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(endpoint.FinishTransfer(data.data(), length, &overlapped, request, nullptr));
    EXPECT_EQ(data[0], 7);
    CloseHandle(overlapped.hEvent);

    SetLastError(stale);
    // The length is both input and output, so it is set again before the second transfer, which
    // checks the same rule through the combined call.
    length = 1;
    EXPECT_TRUE(endpoint.Transfer(data.data(), length));
  }
}

TEST_F(Endpoints, IssueFailingAtOnceIsNotWaitedFor) {
  auto descriptor = Descriptor(0x81, 2, 64);
  BulkEndpoint endpoint(handle, descriptor.data());
  endpoint.timeoutMs = 5000;
  Serve([](const IoRequestPtr& request) { request->Complete(ERROR_DEVICE_NOT_CONNECTED, 0); });
  Bytes data(4, 0);
  std::int32_t length = 4;
  auto start = std::chrono::steady_clock::now();
  const usb::TransferOutcome outcome = endpoint.Transfer(data.data(), length);
  EXPECT_FALSE(outcome);
  // The bound lies well below the 5-second time-out, so it fails if the endpoint waits for a
  // request that already ended, yet leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(outcome.issueError, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(Sent(usb::AbortEndpoint).empty());
}

// A wait that fails outright (here: on an event closed under it) aborts the
// request and returns only once the driver has completed it, whether the abort
// completes it at once or the driver does so later.
TEST_F(Endpoints, FailedWaitReturnsOnlyAfterTheDriverIsDone) {
  for (bool abortCompletes : {true, false}) {
    SCOPED_TRACE(abortCompletes);
    auto descriptor = Descriptor(0x81, 2, 64);
    BulkEndpoint endpoint(handle, descriptor.data());
    endpoint.timeoutMs = 30;
    IoRequestPtr kept;
    std::thread completer;
    driver.onIoControl = [&](const IoRequestPtr& request) {
      if (request->code() != usb::AbortEndpoint) {
        // The request is held just through this pointer and completed through it, either by the
        // abort or by the thread.
        kept = request;
        return;
      }
      if (abortCompletes) {
        kept->Complete(ERROR_OPERATION_ABORTED, 0);
      } else {
        completer = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          // The late completion brings data and reports no error, but its status words 5 and 6 are
          // non-zero.
          AnswerDirect(kept, {1, 2, 3, 4}, 4, 5, 6);
        });
      }
      request->Complete(0, 0);
    };
    std::size_t parked = usb::ParkedRequests();
    // The log runs on over both rounds, so the aborts are counted from here.
    std::size_t aborts = Sent(usb::AbortEndpoint).size();
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Bytes data(4, 0xEE);
    std::int32_t length = 4;

    usb::RequestBlock* request = endpoint.BeginTransfer(data.data(), length, &overlapped);
    ASSERT_NE(request, nullptr);
    // The event is closed after the request was issued and before the wait, so the wait fails at
    // once while the driver still holds the request.
    CloseHandle(overlapped.hEvent);
    EXPECT_FALSE(endpoint.WaitForCompletion(&overlapped));
    ASSERT_NE(kept, nullptr);
    // Checked before the join, so it shows that WaitForCompletion did not return while the driver
    // could still write to the buffers.
    EXPECT_TRUE(kept->completed());
    if (completer.joinable()) completer.join();
    EXPECT_EQ(Sent(usb::AbortEndpoint).size(), aborts + 1);
    EXPECT_FALSE(endpoint.FinishTransfer(data.data(), length, &overlapped, request, nullptr));
    EXPECT_EQ(usb::ParkedRequests(), parked);
    // The length and the data follow what the driver did even though the transfer failed: nothing
    // after an abort, all 4 bytes after the late completion.
    EXPECT_EQ(length, abortCompletes ? 0 : 4);
    EXPECT_EQ(data, abortCompletes ? Bytes(4, 0xEE) : Bytes({1, 2, 3, 4}));
  }
}

// The same through Transfer: its OVERLAPPED and the caller's buffer are the
// driver's until the late completion, which Transfer waits out.
TEST_F(Endpoints, TransferWaitsOutARequestAfterAFailedWait) {
  auto descriptor = Descriptor(0x81, 2, 64);
  BulkEndpoint endpoint(handle, descriptor.data());
  endpoint.timeoutMs = 30;
  IoRequestPtr kept;
  std::thread completer;
  driver.onIoControl = [&](const IoRequestPtr& request) {
    if (request->code() != usb::AbortEndpoint) {
      // Set from within the handler, once the request is being issued, so that the failure hits
      // the wait for this request. It covers one wait, which leaves the one after the abort
      // working.
      winapi::FailWait(ERROR_INVALID_HANDLE, 1);
      kept = request;
      return;
    }
    completer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      AnswerDirect(kept, {1, 2, 3, 4}, 4);
    });
    request->Complete(0, 0);
  };
  Bytes data(4, 0);
  std::int32_t length = 4;

  // The late answer has no error and zero status words, so the failed wait alone makes this
  // transfer fail. The data and the length of 4 still arrive.
  EXPECT_FALSE(endpoint.Transfer(data.data(), length));
  bool completedOnReturn = kept != nullptr && kept->completed();
  if (completer.joinable()) completer.join();
  EXPECT_TRUE(completedOnReturn);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(data, Bytes({1, 2, 3, 4}));
  EXPECT_EQ(Sent(usb::AbortEndpoint).size(), 1u);
}

// A caller that finishes a request the driver still holds loses its answer,
// but the block is parked, not freed under the driver.
TEST_F(Endpoints, FinishingAPendingRequestParksItsBlock) {
  auto descriptor = Descriptor(0x02, 2, 64);
  BulkEndpoint endpoint(handle, descriptor.data());
  endpoint.transferMode = usb::Buffered;
  Serve([&](const IoRequestPtr& request) { driver.Keep(request); });
  std::size_t parked = usb::ParkedRequests();
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Bytes data(4, 7);
  std::int32_t length = 4;

  // BeginTransfer hands out the block and FinishTransfer takes it back. Here no wait comes between
  // them, so the driver still holds the block when it is given up.
  usb::RequestBlock* request = endpoint.BeginTransfer(data.data(), length, &overlapped);
  ASSERT_NE(request, nullptr);
  EXPECT_FALSE(endpoint.FinishTransfer(data.data(), length, &overlapped, request, nullptr));
  EXPECT_EQ(length, 0);
  // The length of 0 says that no answer was taken, and the higher count says that the block is
  // still alive for the completion that follows.
  EXPECT_EQ(usb::ParkedRequests(), parked + 1);
  driver.CompletePending(0, 42);  // writes into the parked block
  // The event is closed after the completion, because the pending request refers to this
  // OVERLAPPED and its event until it ends.
  CloseHandle(overlapped.hEvent);
}

}  // namespace
