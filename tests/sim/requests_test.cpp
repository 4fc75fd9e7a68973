// The request shapes the emulated driver answers: descriptor reads and the
// short queries (what it refuses is held by the driver contract suite,
// tests/contract/).
#include <gtest/gtest.h>

#include <cctype>

#include "driverside/request_decoding.h"
#include "tests/sim/sim_calls.h"

namespace {

using namespace simtest;

// Eighteen bytes, as the first byte says; a full reply is therefore reported as 38 + 18 = 56
// bytes, record included.
const Bytes kDevice = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x66,
                       0x66, 0x01, 0x4E, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
// The 0x20 in the third byte is the length of the whole set, 32 bytes, so a full read reports 38 +
// 32 = 70.
const Bytes kConfiguration = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                              0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x01, 0x02,
                              0x40, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00};
// Seven letters at two bytes each plus the two leading bytes make the 16 that the first byte
// states.
const Bytes kManufacturer = {0x10, 0x03, 'T', 0, 'r', 0, 'a', 0, 'm', 0, 'e', 0, 'u', 0, 'r', 0};

// n must not exceed b.size(): the range is built from iterators without a check.
Bytes Head(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + n);
}

// Opens a file on a default-built driver for each test and checks on the way out that it closes
// without error.
class Requests : public ::testing::Test {
 protected:
  // Declared before file, whose initializer already uses the driver; members are built in the
  // order they are declared.
  sim::EmulatedDriver driver;
  winapi::FileId file = OpenFirst(driver);
  // The destructor body runs before the members are destroyed, so the driver is still there to
  // take the close.
  ~Requests() override { EXPECT_EQ(driver.Close(file), 0u); }
};

TEST_F(Requests, TheSpecimenDeviceDescriptorReadIsAnsweredInPlace) {
  // The record is spelled out here instead of built with DescriptorRead, so a mistake shared by
  // Block and the driver would still show. The 0x12 at byte 6 is the length asked, 0x26 at byte 30
  // puts the data at offset 38, and 0x12 at byte 34 gives the data 18 bytes.
  const Bytes sent =
      Concat({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
              0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
              0,    0,    0,    0,    0x26, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00},
             Bytes(18, 0));
  Call call(kControlRequest, sent);
  call.On(driver, file);
  ASSERT_TRUE(call.done());
  EXPECT_EQ(call.error(), 0u);
  EXPECT_EQ(call.bytes(), 56u);
  // The 38 bytes of the record must come back unchanged, status fields still zero, with the
  // descriptor written over the zeros behind them.
  EXPECT_EQ(call.block(), Concat(Head(sent, 38), kDevice));
}

TEST_F(Requests, DescriptorReadsReturnTheBoardsBytesCutToTheLengthAsked) {
  // The expected count is 38 plus the smaller of what was asked and what the board has: 8 of 18
  // gives 46, while 64 asked of an 18-byte descriptor gives 38 + 18 = 56.
  struct Case {
    const char* what;
    Bytes block;
    DWORD bytes;
    Bytes data;
  } cases[] = {
      {"device, 8 of 18", DescriptorRead(1, 0, 8), 46, Head(kDevice, 8)},
      {"device, more than it has", DescriptorRead(1, 0, 64), 56, kDevice},
      {"configuration header", DescriptorRead(2, 0, 9), 47, Head(kConfiguration, 9)},
      {"whole configuration", DescriptorRead(2, 0, 32), 70, kConfiguration},
      {"language table head", DescriptorRead(3, 0, 2), 40, {0x04, 0x03}},
      {"language table", DescriptorRead(3, 0, 4), 42, {0x04, 0x03, 0x09, 0x04}},
      {"string 1", DescriptorRead(3, 1, 16, 0x0409), 54, kManufacturer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Call call(kControlRequest, c.block);
    call.On(driver, file);
    ASSERT_TRUE(call.done());
    EXPECT_EQ(call.error(), 0u);
    EXPECT_EQ(call.bytes(), c.bytes);
    EXPECT_EQ(call.requestStatus(), 0u);
    EXPECT_EQ(call.transferStatus(), 0u);
    // Success must leave the record as it was sent, so the driver may not clear or rewrite the
    // request fields.
    EXPECT_EQ(Head(call.block(), 38), Head(c.block, 38));
    // Only the answered bytes are compared. In the case that asks for 64, the block is 102 bytes
    // long and the descriptor fills just 18 of the 64 behind the record.
    EXPECT_EQ(Bytes(call.block().begin() + 38, call.block().begin() + 38 + c.data.size()), c.data);
  }
}

TEST_F(Requests, RequestsTheBoardDoesNotKnowStall) {
  // Bit 0x80 of bmRequestType asks for data towards the host. The fixture's board refuses this
  // vendor read; a board with a control handler can answer one, as the ControlHandler test shows.
  Fields vendor;
  vendor.bmRequestType = 0xC0;
  vendor.bRequest = 1;
  vendor.wLength = 4;
  vendor.bufferOffset = 38;
  vendor.bufferLength = 4;
  struct Case {
    const char* what;
    Bytes block;
  } cases[] = {
      {"second configuration", DescriptorRead(2, 1, 9)},
      {"absent string", DescriptorRead(3, 7, 2, 0x0409)},
      {"device qualifier", DescriptorRead(6, 0, 10)},
      {"vendor request", Block(vendor, 42)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Call call(kControlRequest, c.block);
    call.On(driver, file);
    ASSERT_TRUE(call.done());
    EXPECT_EQ(call.error(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // A stalled request still counts its record, 38 bytes, but no data; the reason is left in the
    // record's transfer status.
    EXPECT_EQ(call.bytes(), 38u);
    EXPECT_NE(call.transferStatus(), 0u);
  }
}

TEST(ControlHandler, ServesVendorRequestsBothWays) {
  sim::BoardConfig config;
  Bytes received;
  // The handler captures received by reference, so received is declared before the driver and
  // outlives it. Returning true means the request was served, and data carries the bytes in either
  // direction.
  config.control = [&](const sim::SetupPacket& setup, sim::Bytes& data) {
    if (setup.bRequest != 0x42) return false;
    if (setup.bmRequestType & 0x80) {
      // Six bytes are offered although the request has wLength 4; the reply must be cut to the
      // first four, for a count of 38 + 4 = 42.
      data = {1, 2, 3, 4, 5, 6};
    } else {
      received = data;
    }
    return true;
  };
  // Built with false, so that the board attached on the next line is the one OpenFirst finds.
  sim::EmulatedDriver driver(false);
  driver.Attach(config);
  winapi::FileId file = OpenFirst(driver);

  Fields in;
  in.bmRequestType = 0xC0;
  in.bRequest = 0x42;
  in.wLength = 4;
  in.bufferOffset = 38;
  in.bufferLength = 4;
  Call read(kControlRequest, Block(in, 42));
  read.On(driver, file);
  EXPECT_EQ(read.bytes(), 42u);
  EXPECT_EQ(Bytes(read.block().begin() + 38, read.block().end()), (Bytes{1, 2, 3, 4}));

  // Keeps the request number, length and offsets of the read; only the direction changes, since
  // 0x40 is 0xC0 without bit 0x80.
  Fields out = in;
  out.bmRequestType = 0x40;
  Bytes block = Block(out, 42);
  // For an OUT request the payload must already lie behind the record, at the bufferOffset of 38,
  // when the call is built.
  std::copy_n(Bytes{9, 8, 7, 6}.begin(), 4, block.begin() + 38);
  Call write(kControlRequest, block);
  write.On(driver, file);
  EXPECT_EQ(write.error(), 0u);
  // The count covers record and payload for a write as well, 38 + 4.
  EXPECT_EQ(write.bytes(), 42u);
  EXPECT_EQ(received, (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(driver.Close(file), 0u);
}

TEST_F(Requests, ShortQueriesAnswerTheDriversValues) {
  const std::string name = "\\Device\\USBPDO-1";
  // size is the buffer handed in and bytes the count reported. The device name has 16 characters
  // and the friendly name 10, so with their terminators they report 17 and 11, not 256.
  struct Case {
    const char* what;
    DWORD code;
    std::size_t size;
    DWORD bytes;
    Bytes answer;
  } cases[] = {
      {"driver version", kDriverVersion, 4, 4, {0x00, 0x05, 0x05, 0x01}},
      {"stack version", kStackVersion, 4, 4, {0x00, 0x00, 0x02, 0x00}},
      {"speed", kDeviceSpeed, 4, 4, {0x02, 0x00, 0x00, 0x00}},
      {"alternate setting", kAlternateSetting, 1, 1, {0x00}},
      {"address", kDeviceAddress, 1, 1, {0x01}},
      {"device name", kDeviceName, 256, static_cast<DWORD>(name.size() + 1),
       Concat(Bytes(name.begin(), name.end()), {0})},
      {"friendly name",
       kFriendlyName,
       256,
       11,
       {'F', 'P', 'G', 'A', ' ', 'b', 'o', 'a', 'r', 'd', 0}},
      {"reset", kResetDevice, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filling with 0xEE makes a zero answer count: the alternate setting's 0x00 can only match if
    // the driver wrote it.
    Call call(c.code, Bytes(c.size, 0xEE));
    call.On(driver, file);
    ASSERT_TRUE(call.done());
    EXPECT_EQ(call.error(), 0u);
    EXPECT_EQ(call.bytes(), c.bytes);
    // Compares the answer alone; what the driver leaves in the rest of a 256-byte name buffer is
    // not checked.
    EXPECT_EQ(Head(call.block(), c.answer.size()), c.answer);
  }
  // The reset has no answer bytes to compare, so its effect is read from the board: exactly one
  // reset from the whole table.
  EXPECT_EQ(driver.WithBoard(0, [](sim::Board& b) { return b.resets(); }), 1u);
}

TEST(ShortQueries, FollowTheBoardsAnswersAndTheirFailures) {
  // The answers are changed before Attach, so the replies below must come from the board's
  // configuration and not from constants in the driver.
  sim::BoardConfig config;
  config.answers.driverVersion = 0x01040000;
  // Longer than the 256-byte buffer used below, to reach the case where the name has to be cut.
  config.answers.deviceName = std::string(300, 'n');
  // Errors are keyed by control code, so the address query fails while the version and name
  // queries on the same board still succeed.
  config.answers.errors[kDeviceAddress] = ERROR_GEN_FAILURE;
  sim::EmulatedDriver driver(false);
  driver.Attach(config);
  winapi::FileId file = OpenFirst(driver);

  Call version(kDriverVersion, Bytes(4, 0));
  version.On(driver, file);
  EXPECT_EQ(Get(version.block(), 0, 4), 0x01040000u);
  Call name(kDeviceName, Bytes(256, 0));
  name.On(driver, file);
  EXPECT_EQ(name.bytes(), 256u);  // filled to the end, no terminator
  EXPECT_EQ(name.block(), Bytes(256, 'n'));
  Call address(kDeviceAddress, Bytes(1, 0));
  address.On(driver, file);
  EXPECT_EQ(address.error(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // A failed query reports no bytes, unlike a stalled control request, which still counts its
  // 38-byte record.
  EXPECT_EQ(address.bytes(), 0u);
  EXPECT_EQ(driver.Close(file), 0u);
}

// Names given to the Tcl commands find the codes written out here, in any case.
TEST(CodeNames, NameTheCodesTheDriverDecodes) {
  const struct {
    const char* name;
    DWORD code;
  } names[] = {
      {"DriverVersion", kDriverVersion},       {"StackVersion", kStackVersion},
      {"AlternateSetting", kAlternateSetting}, {"DeviceAddress", kDeviceAddress},
      {"ControlRequest", kControlRequest},     {"BufferedTransfer", kBufferedTransfer},
      {"ResetDevice", kResetDevice},           {"DeviceName", kDeviceName},
      {"FriendlyName", kFriendlyName},         {"AbortEndpoint", kAbortEndpoint},
      {"DirectTransfer", kDirectTransfer},     {"DeviceSpeed", kDeviceSpeed},
  };
  for (const auto& entry : names) {
    SCOPED_TRACE(entry.name);
    std::string lower = entry.name;
    // The cast to unsigned char comes first because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(driverside::CodeNamed(entry.name), entry.code);
    EXPECT_EQ(driverside::CodeNamed(lower), entry.code);
    // Goes back from code to name, which must give the spelling of the table and not the
    // lower-case form.
    EXPECT_STREQ(driverside::OperationName(driverside::DecodeCode(entry.code)), entry.name);
  }
  // Zero is the answer for a name that is not found; no code in the table has that value.
  EXPECT_EQ(driverside::CodeNamed("Unknown"), 0u);
  // One letter short of a known name: a lookup that accepted prefixes would fail here.
  EXPECT_EQ(driverside::CodeNamed("DriverVersio"), 0u);
}

}  // namespace
