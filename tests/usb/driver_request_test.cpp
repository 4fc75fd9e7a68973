// The driver request record byte for byte: the I/O control codes, the record's
// little-endian layout, the six shapes and the data count of an answer.
#include "usb/driver_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "winapi/winapi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using usb::DriverRequest;
using usb::RequestBlock;

// Copies the block into a vector, so that googletest can compare whole blocks and print both sides
// when they differ.
Bytes BytesOf(const RequestBlock& block) {
  return Bytes(block.bytes(), block.bytes() + block.size());
}

// Low byte first, so 38 becomes 26 00 00 00. The vector must already reach to offset + 4, since
// the index is not checked.
void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A 38-byte record that is zero except for the fields a shape names.
Bytes Record(std::uint8_t endpoint, std::uint32_t packetInfoOffset, std::uint32_t packetInfoLength,
             std::uint32_t bufferOffset, std::uint32_t bufferLength) {
  // Offsets in the packed record: endpoint at 13, packet info offset and length at 22 and 26,
  // buffer offset and length at 30 and 34.
  Bytes record(38, 0);
  record[13] = endpoint;
  Put32(record, 22, packetInfoOffset);
  Put32(record, 26, packetInfoLength);
  Put32(record, 30, bufferOffset);
  Put32(record, 34, bufferLength);
  return record;
}

TEST(DriverIoCodes, DecodeByTheCompositionRule) {
  struct Case {
    std::uint32_t code;
    std::uint32_t value;
    DWORD function;
    DWORD method;
  };
  // A code is built as device type << 16, access << 14, function << 2 and method. Function 18 with
  // METHOD_NEITHER gives 0x220000 + 0x48 + 3 = 0x22004B.
  const Case cases[] = {
      {usb::DriverVersion, 0x220000, 0, METHOD_BUFFERED},
      {usb::StackVersion, 0x220004, 1, METHOD_BUFFERED},
      {usb::AlternateSetting, 0x220008, 2, METHOD_BUFFERED},
      {usb::DeviceAddress, 0x220010, 4, METHOD_BUFFERED},
      {usb::ControlRequest, 0x220020, 8, METHOD_BUFFERED},
      {usb::BufferedTransfer, 0x220024, 9, METHOD_BUFFERED},
      {usb::ResetDevice, 0x220030, 12, METHOD_BUFFERED},
      {usb::DeviceName, 0x22003C, 15, METHOD_BUFFERED},
      {usb::FriendlyName, 0x220040, 16, METHOD_BUFFERED},
      {usb::AbortEndpoint, 0x220044, 17, METHOD_BUFFERED},
      {usb::DirectTransfer, 0x22004B, 18, METHOD_NEITHER},
      {usb::DeviceSpeed, 0x22004C, 19, METHOD_BUFFERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.code, c.value);
    EXPECT_EQ(c.code, CTL_CODE(FILE_DEVICE_UNKNOWN, c.function, c.method, FILE_ANY_ACCESS));
    // The low two bits hold the transfer method. Direct transfers are the one code in the table
    // that uses METHOD_NEITHER.
    EXPECT_EQ(c.code & 3, c.code == usb::DirectTransfer ? METHOD_NEITHER : METHOD_BUFFERED);
  }
}

TEST(DriverRequestRecord, IsPackedLittleEndianAndReadsBack) {
  DriverRequest request;
  // The values are chosen so that the low bits of each written byte give its place counted from 1,
  // up to 0x26 for the 38th. A swapped, misplaced or padded field would break the sequence.
  request.bmRequestType = 0xA1;
  request.bRequest = 0xB2;
  request.wValue = 0x0403;
  request.wIndex = 0x0605;
  request.wLength = 0x0807;
  request.timeoutSeconds = 0x0C0B0A09;
  request.reserved = 0x0D;
  request.endpointAddress = 0x8E;
  request.requestStatus = 0x1211100F;
  request.transferStatus = 0x16151413;
  request.packetInfoOffset = 0x1A191817;
  request.packetInfoLength = 0x1E1D1C1B;
  request.bufferOffset = 0x2221201F;
  request.bufferLength = 0x26252423;

  // The two extra bytes keep their 0xEE, which shows that WriteTo stops after 38 bytes.
  Bytes bytes(usb::kDriverRequestSize + 2, 0xEE);
  request.WriteTo(bytes.data());
  const Bytes expected = {0xA1, 0xB2, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                          0x0B, 0x0C, 0x0D, 0x8E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,
                          0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
                          0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0xEE, 0xEE};
  EXPECT_EQ(bytes, expected);

  // The fields are not compared one by one. Writing the record that was read back must give the
  // same bytes, which covers every field at once.
  DriverRequest back = DriverRequest::ReadFrom(bytes.data());
  Bytes again(usb::kDriverRequestSize + 2, 0xEE);
  back.WriteTo(again.data());
  EXPECT_EQ(again, expected);
}

TEST(RequestBlock, IsZeroFilledAndAlwaysHoldsARecord) {
  RequestBlock block(45);
  EXPECT_EQ(BytesOf(block), Bytes(45, 0));
  // A size below that of the record is raised to 38, so the record can be read from the smallest
  // block.
  EXPECT_EQ(RequestBlock(0).size(), usb::kDriverRequestSize);
}

TEST(RequestShapes, DeviceDescriptorReadIs56Bytes) {
  // The builders return a raw pointer that the caller owns, so the test puts it straight into a
  // unique_ptr.
  std::unique_ptr<RequestBlock> block(usb::BuildDescriptorRead(1, 0, 0, 18));
  Bytes expected = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                    0,    0,    0,    0,    0x26, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00};
  expected.resize(56, 0);
  EXPECT_EQ(BytesOf(*block), expected);
}

TEST(RequestShapes, StringDescriptorReadCarriesIndexAndLanguage) {
  std::unique_ptr<RequestBlock> block(usb::BuildDescriptorRead(3, 2, 0x0409, 4));
  DriverRequest record = block->record();
  // 38 bytes of record and 4 of data. The descriptor type goes in the high byte of wValue and the
  // index in the low byte, so 3 and 2 give 0x0302.
  EXPECT_EQ(block->size(), 42u);
  EXPECT_EQ(record.wValue, 0x0302);
  EXPECT_EQ(record.wIndex, 0x0409);
  EXPECT_EQ(record.wLength, 4);
}

TEST(RequestShapes, ControlRequestCarriesSetupAndData) {
  const std::uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  std::unique_ptr<RequestBlock> block(
      usb::BuildControlRequest(0xC2, 0x33, 0x1234, 0x5678, 10, data, sizeof data));
  Bytes expected = Record(0, 0, 0, 38, 3);
  // The 3 data bytes set wLength, and the argument 10 becomes the 32-bit timeout behind the setup
  // fields. These 12 bytes replace the zeros at the front of the record.
  const Bytes setup = {0xC2, 0x33, 0x34, 0x12, 0x78, 0x56, 0x03, 0x00, 0x0A, 0, 0, 0};
  std::copy(setup.begin(), setup.end(), expected.begin());
  expected.insert(expected.end(), data, data + 3);
  EXPECT_EQ(BytesOf(*block), expected);
}

TEST(RequestShapes, EndpointTransfers) {
  const Bytes four = {1, 2, 3, 4};
  const Bytes hundred(100, 0x5C);
  struct Case {
    const char* name;
    RequestBlock* block;
    Bytes expected;
  };
  Bytes buffered = Record(0x02, 0, 0, 38, 4);
  buffered.insert(buffered.end(), four.begin(), four.end());
  // Two packets take 8 bytes of packet info each, so 16 bytes sit at offset 38 and the data
  // follows at 38 + 16 = 54.
  Bytes bufferedIso = Record(0x83, 38, 16, 54, 100);
  bufferedIso.resize(54, 0);
  bufferedIso.insert(bufferedIso.end(), hundred.begin(), hundred.end());
  // A direct transfer does not carry its data in the block, so the buffer offset and length stay 0
  // and the block ends after the packet info at 54.
  Bytes directIso = Record(0x03, 38, 16, 0, 0);
  directIso.resize(54, 0);

  Case cases[] = {
      {"direct 0x81", usb::BuildDirectTransfer(0x81), Record(0x81, 0, 0, 0, 0)},
      {"buffered 4 to 0x02", usb::BuildBufferedTransfer(0x02, four.data(), 4), buffered},
      {"buffered isochronous 100", usb::BuildBufferedIsochronous(0x83, 2, hundred.data(), 100),
       bufferedIso},
      {"direct isochronous", usb::BuildDirectIsochronous(0x03, 2), directIso},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RequestBlock> block(c.block);
    EXPECT_EQ(BytesOf(*block), c.expected);
    // Until an answer replaces the record, the offset kept as sent and the one in the block must
    // agree.
    EXPECT_EQ(block->sent().bufferOffset, block->record().bufferOffset);
  }
}

// 0x20000000 packets need 2^32 bytes of packet info, which wraps to 0 in 32 bits. In the other
// two, 0xFFFFFFE0 bytes plus the record wrap to 6. The result must be null, and the null data
// pointers must not be read on the way.
TEST(RequestShapes, BlocksPastA32BitSizeAreNotMade) {
  EXPECT_EQ(usb::BuildBufferedIsochronous(0x81, 0x20000000, nullptr, 0), nullptr);
  EXPECT_EQ(usb::BuildDirectIsochronous(0x81, 0x1FFFFFFC), nullptr);
  EXPECT_EQ(usb::BuildBufferedTransfer(0x02, nullptr, 0xFFFFFFE0u), nullptr);
}

TEST(DataCount, IsTheReportedCountLessTheReturnedBufferOffset) {
  struct Case {
    std::uint32_t reported;
    std::uint32_t bufferOffset;
    std::int32_t count;
  };
  // An answer of 42 bytes with data at 38 holds 4, and one of 10 bytes gives -28. A reported count
  // of 0 stays 0 instead of becoming -38. Differences outside the signed 32-bit range are held at
  // its limits.
  const Case cases[] = {
      {42, 38, 4},
      {0, 38, 0},
      {512, 0, 512},
      {10, 38, -28},
      {0xFFFFFFFF, 0, std::numeric_limits<std::int32_t>::max()},
      {1, 0xFFFFFFFF, std::numeric_limits<std::int32_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    // The block keeps 42 bytes in every case, so the result depends on the reported count and the
    // returned offset and not on the block size.
    RequestBlock answer(42);
    DriverRequest record;
    record.bufferOffset = c.bufferOffset;
    record.WriteTo(answer.bytes());
    EXPECT_EQ(usb::DataCount(c.reported, answer), c.count);
  }
}

}  // namespace
