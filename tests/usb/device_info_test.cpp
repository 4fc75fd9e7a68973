// The descriptor reads and short driver queries of UsbDevice, against a
// driver that scripts every answer, and once against the emulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sim/emulated_driver.h"
#include "tests/support/scripted_driver.h"
#include "usb/driver_request.h"
#include "usb/usb_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using support::LoggedRequest;

// Size of the request record in front of the data area. A read of n bytes therefore travels in a
// block of 38 + n bytes, 56 for an 18-byte device descriptor.
constexpr std::uint32_t kHeader = 38;

// Writes the low byte first whatever the byte order of the host, so 0x11 becomes 11 00 00 00. The
// caller must have four bytes of room at the address.
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The shift binds tighter than the or, so the second byte becomes the high half: 09 04 gives
// 0x0409. Reading through at() makes a request that is too short throw instead of being read past
// its end.
std::uint16_t Get16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}

// The setup fields of a logged descriptor read, decoded from its bytes.
struct Setup {
  std::uint16_t wValue, wIndex, wLength;
};
// Bytes 0 and 1 hold the request type and the request code, so the three 16-bit fields start at
// offset 2.
Setup SetupOf(const LoggedRequest& request) {
  return {Get16(request.input, 2), Get16(request.input, 4), Get16(request.input, 6)};
}

// A short query answer: the bytes written, the count reported, the error.
struct QueryAnswer {
  Bytes bytes;
  // Set apart from the size of bytes, so a case can write bytes and still report that none came
  // back.
  DWORD reported = 0;
  DWORD error = 0;
};

// Answers at once: descriptor reads from a table by wValue (type << 8 |
// index), cut to wLength, with the scripted status words; short queries from
// a table by code. Requests are counted from 1 to pick the failing ones.
struct ScriptedBoard {
  std::map<std::uint16_t, Bytes> descriptors;
  std::map<unsigned, Bytes> replies;  // replaces the table's answer for this request
  std::set<unsigned> failing;
  std::map<DWORD, QueryAnswer> queries;
  std::uint32_t requestStatus = 0;
  std::uint32_t transferStatus = 0;
  // Written into the returned record as its buffer offset. The data itself stays at kHeader, so
  // another value here makes the record point away from its data.
  std::uint32_t replyBufferOffset = kHeader;
  // Counts short queries as well as descriptor reads. The keys of replies and failing are values
  // of this counter.
  unsigned served = 0;

  void Serve(const winapi::IoRequestPtr& request) {
    unsigned ordinal = ++served;
    // Checked before the code is looked at, so a short query can be made to fail too. The failure
    // writes no output, which leaves the caller's block as it was sent.
    if (failing.count(ordinal) != 0) {
      request->Complete(ERROR_GEN_FAILURE, 0);
      return;
    }
    if (request->code() != usb::ControlRequest) {
      // A code without a scripted answer gets a default one here: no bytes, count 0 and error 0,
      // which is a success that delivers nothing.
      QueryAnswer answer = queries[request->code()];
      if (answer.bytes.empty()) {
        request->Complete(answer.error, answer.reported);
      } else {
        support::Answer(request, answer.bytes, answer.reported, answer.error);
      }
      return;
    }
    // This copy becomes the base of the answer, so the record fields that are not scripted come
    // back as they were sent.
    Bytes in(static_cast<const std::uint8_t*>(request->input()),
             static_cast<const std::uint8_t*>(request->input()) + request->inputSize());
    Bytes data;
    // A reply scripted for this request number wins over the table, which lets the second pass of
    // a read differ from the first.
    if (replies.count(ordinal) != 0) {
      data = replies[ordinal];
    } else if (descriptors.count(Get16(in, 2)) != 0) {
      data = descriptors[Get16(in, 2)];
    } else {
      request->Complete(ERROR_GEN_FAILURE, 0);  // a stall
      return;
    }
    // Like a real device, the board sends no more than wLength bytes. An 8-byte string descriptor
    // asked for with wLength 2 yields its length and type bytes alone.
    data.resize(std::min<std::size_t>(data.size(), Get16(in, 6)));
    Bytes out = in;
    // Needs a request block of at least kHeader + data.size() bytes. That holds when the sender
    // sized its block for wLength, because the data was just cut to that length.
    std::copy(data.begin(), data.end(), out.begin() + kHeader);
    // Offsets 14, 18 and 30 of the packed record hold the request status, the transfer status and
    // the buffer offset.
    Put32(&out[14], requestStatus);
    Put32(&out[18], transferStatus);
    Put32(&out[30], replyBufferOffset);
    // The reported count covers the record as well as the data, so 18 bytes of descriptor are
    // reported as 56.
    support::Answer(request, out, static_cast<DWORD>(kHeader + data.size()));
  }
};

// Builds the length byte, type 3 and the text in little-endian 16-bit units. The length is one
// byte, so 126 units (2 + 252 = 254) is the longest text that fits; 127 would wrap it to 0.
Bytes StringDescriptor(const std::u16string& text) {
  Bytes bytes = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// A language table has the layout of a string descriptor with ids in place of text. The ids 0x0409
// and 0x0407 give 06 03 09 04 07 04.
Bytes LanguageTable(const std::vector<std::uint16_t>& ids) {
  std::u16string units(ids.begin(), ids.end());
  return StringDescriptor(units);
}

// A configuration set of `total` bytes: a header that says so, then filler.
Bytes ConfigurationSet(std::uint16_t total, std::size_t size) {
  Bytes bytes(size, 0);
  // The filler counts up from 0x40, so neighbouring bytes differ and a shifted copy cannot compare
  // equal. The first four bytes are then overwritten by the header.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  bytes[0] = 9;
  bytes[1] = 2;
  // The length in the header comes from total and not from size, so a set can claim less than it
  // holds, such as 5 in a block of 9 bytes. The size must be at least 4 for these writes.
  bytes[2] = static_cast<std::uint8_t>(total);
  bytes[3] = static_cast<std::uint8_t>(total >> 8);
  return bytes;
}

// Googletest builds the test names from this result, so the names within one table must be unique
// and made of letters, digits or underscores.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

class DeviceInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.classGuid = usb::DefaultInterfaceClassGuid;
    // A single interface is listed, which is the one that index 0 opens below.
    driver.interfaces.entries = {{"\\\\?\\usb#board"}};
    // The handler reaches the board through this, so a test can change the script after the device
    // is open and the next request sees it.
    driver.onIoControl = [this](const winapi::IoRequestPtr& request) { board.Serve(request); };
    // The request numbers in the tests count from the first read, so opening must not send a
    // request of its own.
    ASSERT_TRUE(device.OpenInterfaceHandle(0));
  }
  void TearDown() override {
    device.ReleaseHandle();
    // The configuration copies outlive the reads and are released here. A slot that was not filled
    // holds null, which free accepts, and clearing the pointer leaves nothing dangling when the
    // device is destroyed.
    for (std::uint8_t*& copy : device.configDescriptors) {
      std::free(copy);
      copy = nullptr;
    }
  }

  ScriptedBoard board;
  support::ScriptedDriver driver;
  // The position between driver and device matters. Members are built in order and destroyed in
  // reverse, so the driver exists before the scope takes its address, and the scope is still in
  // place while the device is built and destroyed.
  support::DriverScope scope{&driver};
  usb::UsbDevice device{nullptr, usb::DefaultInterfaceClassGuid, 0};
};

// The 16-bit fields are little-endian: bytes 8 to 13 read as vendor 0x6666, product 0x4E01 and
// release 0x1234. The last byte is the number of configurations, 2.
const Bytes kDeviceDescriptor = {18,   1,    0x10, 0x02, 0xFF, 0x01, 0x02, 64, 0x66,
                                 0x66, 0x01, 0x4E, 0x34, 0x12, 1,    2,    3,  2};

// The length of a device descriptor is fixed at 18, so one pass is enough. Strings, language
// tables and configuration sets need a first pass to learn their length.
TEST_F(DeviceInfo, DeviceDescriptorIsOneRequestOfFiftySixBytes) {
  board.descriptors[0x0100] = kDeviceDescriptor;
  // The two status words differ so that storing them in each other's field would show.
  board.requestStatus = 0x11;
  board.transferStatus = 0x22;
  device.ReadDeviceDescriptor();

  EXPECT_EQ(Bytes(device.deviceDescriptor, device.deviceDescriptor + 18), kDeviceDescriptor);
  EXPECT_EQ(device.bcdUsb, 0x0210);
  EXPECT_EQ(device.deviceClass, 0xFF);
  EXPECT_EQ(device.deviceSubClass, 1);
  EXPECT_EQ(device.deviceProtocol, 2);
  EXPECT_EQ(device.maxPacketSize0, 64);
  EXPECT_EQ(device.vendorId, 0x6666);
  EXPECT_EQ(device.productId, 0x4E01);
  EXPECT_EQ(device.bcdDevice, 0x1234);
  EXPECT_EQ(device.configurationCount, 2);
  EXPECT_EQ(device.lastRequestStatus, 0x11u);
  EXPECT_EQ(device.lastTransferStatus, 0x22u);

  std::vector<LoggedRequest> log = driver.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x220020u);
  EXPECT_EQ(log[0].outputSize, 56u);
  Bytes expected(56, 0);
  // Setup packet of a GET_DESCRIPTOR request: wValue 0x0100 for descriptor type 1 and index 0,
  // wIndex 0, wLength 18. The last byte here starts the 32-bit timeout of 5 seconds.
  const Bytes head = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, 0x05};
  std::copy(head.begin(), head.end(), expected.begin());
  // The data area starts at byte 38, right after the record, and is 18 bytes long. The rest of the
  // block is sent as zeros.
  expected[30] = 38;
  expected[34] = 18;
  EXPECT_EQ(log[0].input, expected);
}

TEST_F(DeviceInfo, FailedDeviceDescriptorReadsAsZerosAndKeepsTheFields) {
  // The 0xEE fill proves that the zeros expected below were written by the read. The parsed fields
  // get the opposite check: their old values must survive the failure.
  std::memset(device.deviceDescriptor, 0xEE, sizeof device.deviceDescriptor);
  device.vendorId = 0x1111;
  device.configurationCount = 3;
  device.ReadDeviceDescriptor();  // no descriptor: the board stalls
  EXPECT_EQ(Bytes(device.deviceDescriptor, device.deviceDescriptor + 18), Bytes(18, 0));
  EXPECT_EQ(device.vendorId, 0x1111);
  EXPECT_EQ(device.configurationCount, 3);
}

TEST_F(DeviceInfo, ReturnedDataOffsetPastTheBlockReadsNothing) {
  board.descriptors[0x0100] = kDeviceDescriptor;
  // The offset is far outside the 56-byte block but close to the 32-bit limit. Adding 18 to it in
  // 32 bits wraps to 2, so a bounds check on such a sum would let it through.
  board.replyBufferOffset = 0xFFFFFFF0;
  device.ReadDeviceDescriptor();
  EXPECT_EQ(Bytes(device.deviceDescriptor, device.deviceDescriptor + 18), Bytes(18, 0));
  EXPECT_EQ(device.vendorId, 0);
}

struct LanguageCase {
  const char* name;
  Bytes table;
  // Request 1 is the pass for the length and request 2 the pass for the whole table.
  std::set<unsigned> failing;
  std::uint16_t expected;
};
// Googletest finds this function by argument type and prints the case name in its messages instead
// of dumping the members.
void PrintTo(const LanguageCase& c, std::ostream* os) {
  *os << c.name;
}

// This value appears in none of the tables, so finding it after a read means that nothing was
// stored.
constexpr std::uint16_t kOldLanguage = 0x1111;

class LanguageIdRead : public DeviceInfo, public ::testing::WithParamInterface<LanguageCase> {};

// The read takes two passes: two bytes to learn the length, then as many bytes as the first byte
// of the table says.
TEST_P(LanguageIdRead, ChoosesEnglishElseTheFirstId) {
  const LanguageCase& c = GetParam();
  board.descriptors[0x0300] = c.table;
  board.failing = c.failing;
  board.requestStatus = 0x55;
  board.transferStatus = 0x66;
  device.languageId = kOldLanguage;
  device.lastRequestStatus = 0xABCD;
  device.ReadLanguageId();
  EXPECT_EQ(device.languageId, c.expected);
  EXPECT_EQ(device.lastRequestStatus, 0xABCDu);  // this read keeps only transferStatus

  std::vector<LoggedRequest> log = driver.Log();
  // A failed length pass leaves no length to ask for, so the read must stop after one request.
  ASSERT_EQ(log.size(), c.failing.count(1) != 0 ? 1u : 2u);
  EXPECT_EQ(SetupOf(log[0]).wValue, 0x0300);
  EXPECT_EQ(SetupOf(log[0]).wLength, 2);
  if (log.size() == 2) {
    // For three ids the first byte is 8, so the second pass asks for 8 bytes in a block of 46.
    EXPECT_EQ(SetupOf(log[1]).wLength, c.table[0]);
    EXPECT_EQ(log[1].outputSize, kHeader + c.table[0]);
  }
  if (c.failing.empty()) {
    EXPECT_EQ(device.lastTransferStatus, 0x66u);
  }
}

// A table that arrives without a complete id gives 0: length 2 has no id bytes and length 3 has
// half an id. A failed pass gives no answer at all, and there the old id stays.
INSTANTIATE_TEST_SUITE_P(
    Tables, LanguageIdRead,
    ::testing::Values(
        LanguageCase{"EnglishFirst", LanguageTable({0x0409, 0x0407}), {}, 0x0409},
        LanguageCase{"EnglishMiddle", LanguageTable({0x0407, 0x0409, 0x040C}), {}, 0x0409},
        LanguageCase{"EnglishLast", LanguageTable({0x0407, 0x040C, 0x0409}), {}, 0x0409},
        LanguageCase{"NoEnglishTakesTheFirst", LanguageTable({0x0407, 0x040C}), {}, 0x0407},
        LanguageCase{"LengthTwoHasNoId", {2, 3}, {}, 0},
        LanguageCase{"LengthThreeHasNoId", {3, 3, 0x09}, {}, 0},
        LanguageCase{"FailedLengthPassKeepsTheOldId", LanguageTable({0x0407}), {1}, kOldLanguage},
        LanguageCase{"FailedWholePassKeepsTheOldId", LanguageTable({0x0407}), {2}, kOldLanguage}),
    CaseName<LanguageCase>);

struct StringCase {
  const char* name;
  // Text in the buffer before the read, padded with zeros to 256 units by the test.
  std::u16string old;
  Bytes descriptor;
  std::map<unsigned, Bytes> replies;
  std::set<unsigned> failing;
  // When false, the whole buffer must still equal the old text.
  bool copied;
  std::u16string expected;  // the first 128 units (256 bytes) when copied
};
void PrintTo(const StringCase& c, std::ostream* os) {
  *os << c.name;
}

// The longest text that a one-byte descriptor length can carry: 2 + 2 * 126 = 254.
const std::u16string kLongText(126, u'w');

class StringRead : public DeviceInfo, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringRead, CopiesOnlyAWholeStringDescriptor) {
  const StringCase& c = GetParam();
  board.descriptors[0x0305] = c.descriptor;
  board.replies = c.replies;
  board.failing = c.failing;
  std::u16string old = c.old;
  old.resize(256, u'\0');
  std::copy(old.begin(), old.end(), device.product);
  // A language other than English shows that the read sends the device's current id as wIndex and
  // not a fixed 0x0409.
  device.languageId = 0x0407;
  device.ReadStringDescriptor(device.product, 5);

  std::u16string now(device.product, device.product + 256);
  // A copy is checked over its first 128 units, with zeros after the text, so a longer old string
  // cannot show through behind a short new one. The units from 128 on are left out of this check.
  if (c.copied) {
    std::u16string expected = c.expected;
    expected.resize(128, u'\0');
    EXPECT_EQ(now.substr(0, 128), expected);
  } else {
    EXPECT_EQ(now, old);
  }

  std::vector<LoggedRequest> log = driver.Log();
  // The number of passes is not fixed here, since a case may end after the first. The second pass
  // is checked when there is one.
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(SetupOf(log[0]).wValue, 0x0305);
  EXPECT_EQ(SetupOf(log[0]).wIndex, 0x0407);
  EXPECT_EQ(SetupOf(log[0]).wLength, 2);
  if (log.size() == 2) {
    EXPECT_EQ(SetupOf(log[1]).wIndex, 0x0407);
    EXPECT_EQ(SetupOf(log[1]).wLength, c.descriptor[0]);
  }
}

// In the odd-length case the descriptor has 5 bytes, which leaves 3 of text: 'a', 0 and 'b'. The
// missing high byte of the last unit must read as zero, giving "ab". The wrong-type case carries
// type 2 where a string has 3.
INSTANTIATE_TEST_SUITE_P(
    Tables, StringRead,
    ::testing::Values(
        StringCase{"EmptyStringLeavesTheOld", u"old", {2, 3}, {}, {}, false, u""},
        StringCase{"WrongTypeLeavesTheOld", u"old", {6, 2, 'a', 0, 'b', 0}, {}, {}, false, u""},
        StringCase{
            "FailedLengthPassLeavesTheOld", u"old", StringDescriptor(u"ab"), {}, {1}, false, u""},
        StringCase{
            "FailedWholePassLeavesTheOld", u"old", StringDescriptor(u"ab"), {}, {2}, false, u""},
        StringCase{
            "LongestStringThenZeros", u"", StringDescriptor(kLongText), {}, {}, true, kLongText},
        StringCase{
            "LongerOldStringIsCleared", kLongText, StringDescriptor(u"ab"), {}, {}, true, u"ab"},
        StringCase{
            "OddTextLengthKeepsTheLastByte", u"old", {5, 3, 'a', 0, 'b'}, {}, {}, true, u"ab"},
        // The whole pass claims 255 bytes in a data area of 8.
        StringCase{"CopyBoundedByTheDataArea",
                   u"old",
                   StringDescriptor(u"abc"),
                   {{2, {255, 3, 'a', 0, 'b', 0, 'c', 0}}},
                   {},
                   true,
                   u"abc"}),
    CaseName<StringCase>);

struct ConfigurationCase {
  const char* name;
  // Must be 0 or 1, because the test finds the other slot as 1 - index.
  std::uint8_t index;
  Bytes set;
  std::set<unsigned> failing;
  // Two when the header is accepted and the whole set is asked for, one when the read ends at the
  // header.
  std::size_t requests;
  bool stored;
};
void PrintTo(const ConfigurationCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigurationRead : public DeviceInfo,
                          public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(ConfigurationRead, StoresAWholeSetOrNothing) {
  const ConfigurationCase& c = GetParam();
  board.descriptors[static_cast<std::uint16_t>(0x0200 | c.index)] = c.set;
  board.failing = c.failing;
  device.ReadConfigurationDescriptor(c.index);

  std::vector<LoggedRequest> log = driver.Log();
  ASSERT_EQ(log.size(), c.requests);
  EXPECT_EQ(SetupOf(log[0]).wValue, 0x0200 | c.index);
  EXPECT_EQ(SetupOf(log[0]).wLength, 9);
  // The first pass fetches the 9-byte configuration header: 38 + 9 = 47.
  EXPECT_EQ(log[0].outputSize, 47u);
  if (log.size() == 2) {
    // The second pass is sized by the total length in bytes 2 and 3 of the header, so a set of 25
    // bytes takes a block of 63.
    EXPECT_EQ(log[1].outputSize, kHeader + Get16(c.set, 2));
  }

  // Reading one configuration must leave the slot of the other untouched.
  EXPECT_EQ(device.configDescriptors[1 - c.index], nullptr);
  if (c.stored) {
    // These two checks end the test on failure, since the comparison below reads through the
    // pointer for the full length of the set.
    ASSERT_NE(device.configDescriptors[c.index], nullptr);
    ASSERT_EQ(device.configDescriptorLengths[c.index], c.set.size());
    EXPECT_EQ(
        Bytes(device.configDescriptors[c.index], device.configDescriptors[c.index] + c.set.size()),
        c.set);
  } else {
    EXPECT_EQ(device.configDescriptors[c.index], nullptr);
    EXPECT_EQ(device.configDescriptorLengths[c.index], 0);
  }
}

// A total of 9 still takes the second pass, although the header is the whole set. Totals of 5 and
// 0 are shorter than the header itself and are refused after the first pass. A failure in either
// pass leaves the slot null with length 0.
INSTANTIATE_TEST_SUITE_P(
    Tables, ConfigurationRead,
    ::testing::Values(
        ConfigurationCase{"HeaderAlone", 0, ConfigurationSet(9, 9), {}, 2, true},
        ConfigurationCase{"WholeSet", 1, ConfigurationSet(25, 25), {}, 2, true},
        ConfigurationCase{"ShorterThanItsHeaderIsRefused", 0, ConfigurationSet(5, 9), {}, 1, false},
        ConfigurationCase{"EmptyIsRefused", 1, ConfigurationSet(0, 9), {}, 1, false},
        ConfigurationCase{"FailedHeaderPass", 0, ConfigurationSet(25, 25), {1}, 1, false},
        ConfigurationCase{"FailedWholePass", 1, ConfigurationSet(25, 25), {2}, 2, false}),
    CaseName<ConfigurationCase>);

TEST_F(DeviceInfo, ConfigurationIndexBeyondTheModelSendsNothing) {
  // A descriptor is scripted for index 2, so a request for it would be answered. The empty log
  // shows that the index is turned down before anything is sent.
  board.descriptors[0x0202] = ConfigurationSet(9, 9);
  device.ReadConfigurationDescriptor(2);
  device.ReadConfigurationDescriptor(255);
  EXPECT_TRUE(driver.Log().empty());
  EXPECT_EQ(device.configDescriptors[0], nullptr);
  EXPECT_EQ(device.configDescriptors[1], nullptr);
}

TEST_F(DeviceInfo, ReadingASlotAgainReplacesItsCopy) {
  board.descriptors[0x0200] = ConfigurationSet(25, 25);
  device.ReadConfigurationDescriptor(0);
  // Within the first 12 bytes the two sets differ in the total length alone, 25 against 12, so
  // that byte and the stored length tell which copy is held.
  board.descriptors[0x0200] = ConfigurationSet(12, 12);
  device.ReadConfigurationDescriptor(0);  // the first copy is freed, not leaked
  ASSERT_EQ(device.configDescriptorLengths[0], 12);
  EXPECT_EQ(Bytes(device.configDescriptors[0], device.configDescriptors[0] + 12),
            ConfigurationSet(12, 12));
}

TEST_F(DeviceInfo, StatusWordsFollowEveryPass) {
  board.descriptors[0x0200] = ConfigurationSet(25, 25);
  board.descriptors[0x0201] = ConfigurationSet(25, 25);
  board.requestStatus = 0x11;
  board.transferStatus = 0x22;
  device.ReadConfigurationDescriptor(0);
  EXPECT_EQ(device.lastRequestStatus, 0x11u);
  EXPECT_EQ(device.lastTransferStatus, 0x22u);
  // The whole pass fails: its record comes back as sent, all zeros.
  board.failing = {board.served + 2};
  // The first read used requests 1 and 2, so served + 2 names request 4, the whole pass of this
  // read. Its header pass, request 3, still brings 0x11 and 0x22, and the zeros below show that
  // the later pass replaced them.
  device.ReadConfigurationDescriptor(1);
  EXPECT_EQ(device.lastRequestStatus, 0u);
  EXPECT_EQ(device.lastTransferStatus, 0u);
  EXPECT_EQ(device.configDescriptors[1], nullptr);
}

struct QueryCase {
  const char* name;
  DWORD code;
  QueryAnswer answer;
  void (usb::UsbDevice::*read)();
  // Widens the field under test to 32 bits, so one table can cover fields of different types.
  std::uint32_t (*field)(const usb::UsbDevice&);
  void (*preset)(usb::UsbDevice&);
  std::uint32_t expected;
};
void PrintTo(const QueryCase& c, std::ostream* os) {
  *os << c.name;
}

std::uint32_t DriverVersionOf(const usb::UsbDevice& d) {
  return d.driverVersion;
}
std::uint32_t StackVersionOf(const usb::UsbDevice& d) {
  return d.stackVersion;
}
std::uint32_t AddressOf(const usb::UsbDevice& d) {
  return d.address;
}
std::uint32_t HighSpeedOf(const usb::UsbDevice& d) {
  return d.highSpeed ? 1 : 0;
}
// The old values are nonzero, and highSpeed is true, so an expected 0 proves that the read stored
// something. 0x99 is not the expected value of any case.
void PresetAll(usb::UsbDevice& d) {
  d.driverVersion = 0x99;
  d.stackVersion = 0x99;
  d.address = 0x99;
  d.highSpeed = true;
}

class ShortQuery : public DeviceInfo, public ::testing::WithParamInterface<QueryCase> {};

// A failed short query must store zero. That differs from the fields parsed from the device
// descriptor, which keep their old values after a failure.
TEST_P(ShortQuery, StoresTheAnswerOrZero) {
  const QueryCase& c = GetParam();
  board.queries[c.code] = c.answer;
  c.preset(device);
  (device.*c.read)();
  EXPECT_EQ(c.field(device), c.expected);
  std::vector<LoggedRequest> log = driver.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, c.code);
  // The expected length is taken from the output size, so this checks both that the buffer goes
  // out zeroed and that input and output have the same size.
  EXPECT_EQ(log[0].input, Bytes(log[0].outputSize, 0));
}

// Four bytes and a count of 4 come with the error, so a read that ignored the error would store
// 0x04030201 instead of 0.
const QueryAnswer kFailed = {{1, 2, 3, 4}, 4, ERROR_GEN_FAILURE};

// Answers are little-endian: 00 05 05 01 reads as 0x01050500. The rows without bytes write data
// but report a count of 0, so the count decides. In the row for code two, 02 01 00 00 is 0x102,
// which must not pass for 2 on its low byte.
INSTANTIATE_TEST_SUITE_P(
    Tables, ShortQuery,
    ::testing::Values(QueryCase{"DriverVersion",
                                0x220000,
                                {{0x00, 0x05, 0x05, 0x01}, 4, 0},
                                &usb::UsbDevice::ReadDriverVersion,
                                DriverVersionOf,
                                PresetAll,
                                0x01050500},
                      QueryCase{"DriverVersionNoBytes",
                                0x220000,
                                {{0x00, 0x05, 0x05, 0x01}, 0, 0},
                                &usb::UsbDevice::ReadDriverVersion,
                                DriverVersionOf,
                                PresetAll,
                                0},
                      QueryCase{"DriverVersionFailed", 0x220000, kFailed,
                                &usb::UsbDevice::ReadDriverVersion, DriverVersionOf, PresetAll, 0},
                      QueryCase{"StackVersion",
                                0x220004,
                                {{0x78, 0x56, 0x34, 0x12}, 4, 0},
                                &usb::UsbDevice::ReadStackVersion,
                                StackVersionOf,
                                PresetAll,
                                0x12345678},
                      QueryCase{"StackVersionFailed", 0x220004, kFailed,
                                &usb::UsbDevice::ReadStackVersion, StackVersionOf, PresetAll, 0},
                      QueryCase{"Address",
                                0x220010,
                                {{0x2A}, 1, 0},
                                &usb::UsbDevice::ReadAddress,
                                AddressOf,
                                PresetAll,
                                0x2A},
                      QueryCase{"AddressNoBytes",
                                0x220010,
                                {{0x2A}, 0, 0},
                                &usb::UsbDevice::ReadAddress,
                                AddressOf,
                                PresetAll,
                                0},
                      QueryCase{"AddressFailed", 0x220010, kFailed, &usb::UsbDevice::ReadAddress,
                                AddressOf, PresetAll, 0},
                      QueryCase{"HighSpeed",
                                0x22004C,
                                {{2, 0, 0, 0}, 4, 0},
                                &usb::UsbDevice::ReadSpeed,
                                HighSpeedOf,
                                PresetAll,
                                1},
                      QueryCase{"FullSpeed",
                                0x22004C,
                                {{1, 0, 0, 0}, 4, 0},
                                &usb::UsbDevice::ReadSpeed,
                                HighSpeedOf,
                                PresetAll,
                                0},
                      QueryCase{"OnlyCodeTwoIsHighSpeed",
                                0x22004C,
                                {{2, 1, 0, 0}, 4, 0},
                                &usb::UsbDevice::ReadSpeed,
                                HighSpeedOf,
                                PresetAll,
                                0},
                      QueryCase{"SpeedFailed",
                                0x22004C,
                                {{}, 0, ERROR_GEN_FAILURE},
                                &usb::UsbDevice::ReadSpeed,
                                HighSpeedOf,
                                PresetAll,
                                0}),
    CaseName<QueryCase>);

struct NameCase {
  const char* name;
  QueryAnswer answer;
  // Text without its terminator. The test pads it with zeros to the 256 bytes of the field.
  std::string expected;
};
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class NameQuery : public DeviceInfo, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameQuery, HoldsWhatTheDriverWroteAndAlwaysEnds) {
  const NameCase& c = GetParam();
  // Both name queries must behave alike, so each case runs once per field.
  struct Field {
    DWORD code;
    void (usb::UsbDevice::*read)();
    char (usb::UsbDevice::*name)[256];
  } fields[] = {{0x22003C, &usb::UsbDevice::ReadDeviceName, &usb::UsbDevice::deviceName},
                {0x220040, &usb::UsbDevice::ReadFriendlyName, &usb::UsbDevice::friendlyName}};
  for (const Field& f : fields) {
    SCOPED_TRACE(f.code);
    board.queries[f.code] = c.answer;
    // A reference to the array keeps its size, so sizeof gives 256 here and not the size of a
    // pointer.
    char(&name)[256] = device.*f.name;
    // An old name of 255 characters fills the field, so a leftover behind a shorter answer would
    // show.
    std::memset(name, 'o', sizeof name - 1);
    name[255] = '\0';
    // The log keeps growing through the loop, so the new request is counted from here.
    std::size_t before = driver.Log().size();
    (device.*f.read)();
    std::string expected = c.expected;
    expected.resize(256, '\0');
    EXPECT_EQ(std::string(name, 256), expected);
    std::vector<LoggedRequest> log = driver.Log();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().code, f.code);
    EXPECT_EQ(log.back().input, Bytes(256, 0));  // cleared before it is sent
  }
}

// The full answer has 256 letters and no terminator, so the last one must give way to a zero and
// 255 remain.
INSTANTIATE_TEST_SUITE_P(
    Tables, NameQuery,
    ::testing::Values(
        NameCase{"ShortNameOverALongOne", {{'a', 'b', 0}, 3, 0}, "ab"},
        NameCase{"FullBufferGetsATerminator", {Bytes(256, 'A'), 256, 0}, std::string(255, 'A')},
        NameCase{"FailureLeavesItEmpty", {{}, 0, ERROR_GEN_FAILURE}, ""}),
    CaseName<NameCase>);

// 0xFF stands for no setting read. Both unsuccessful cases still write the byte 3, so returning 3
// would mean that the error or the count was ignored.
TEST_F(DeviceInfo, AlternateSettingIsTheByteOr0xFF) {
  struct Case {
    const char* name;
    QueryAnswer answer;
    std::uint8_t expected;
  } cases[] = {{"setting", {{3}, 1, 0}, 3},
               {"failure", {{3}, 1, ERROR_GEN_FAILURE}, 0xFF},
               {"success without a byte", {{3}, 0, 0}, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board.queries[0x220008] = c.answer;
    EXPECT_EQ(device.ReadAlternateSetting(), c.expected);
    std::vector<LoggedRequest> log = driver.Log();
    EXPECT_EQ(log.back().code, 0x220008u);
    EXPECT_EQ(log.back().outputSize, 1u);
  }
}

TEST_F(DeviceInfo, ClosedDeviceReadsNothingAndClearsWhatItFills) {
  board.descriptors[0x0100] = kDeviceDescriptor;
  // The descriptor stays scripted, so whatever remains unread below is due to the closed handle
  // and not to a board without an answer.
  device.ReleaseHandle();
  std::memset(device.deviceDescriptor, 0xEE, sizeof device.deviceDescriptor);
  device.lastRequestStatus = 7;
  device.lastTransferStatus = 7;
  PresetAll(device);
  std::strcpy(device.deviceName, "old");
  std::strcpy(device.friendlyName, "old");
  device.languageId = 0x0407;
  device.manufacturer[0] = u'm';

  device.ReadDeviceDescriptor();
  EXPECT_EQ(Bytes(device.deviceDescriptor, device.deviceDescriptor + 18), Bytes(18, 0));
  EXPECT_EQ(device.lastRequestStatus, 0u);
  EXPECT_EQ(device.lastTransferStatus, 0u);
  // The remaining reads fall into two groups. The language id, the string and the configuration
  // slot keep what they had, while the short queries store zero, false or an empty name.
  device.ReadLanguageId();
  device.ReadStringDescriptor(device.manufacturer, 1);
  device.ReadConfigurationDescriptor(0);
  device.ReadDriverVersion();
  device.ReadStackVersion();
  device.ReadAddress();
  device.ReadDeviceName();
  device.ReadFriendlyName();
  device.ReadSpeed();
  EXPECT_EQ(device.languageId, 0x0407);
  EXPECT_EQ(device.manufacturer[0], u'm');
  EXPECT_EQ(device.configDescriptors[0], nullptr);
  EXPECT_EQ(device.driverVersion, 0u);
  EXPECT_EQ(device.stackVersion, 0u);
  EXPECT_EQ(device.address, 0);
  EXPECT_STREQ(device.deviceName, "");
  EXPECT_STREQ(device.friendlyName, "");
  EXPECT_FALSE(device.highSpeed);
  EXPECT_EQ(device.ReadAlternateSetting(), 0xFF);
  // The values above could also come from failed requests. The empty log shows that no request
  // reached the driver.
  EXPECT_TRUE(driver.Log().empty());
}

// The emulated board decodes the same records on its own: both readings of
// the layout must agree.
TEST(EmulatedBoardInfo, ReadsTheDefaultBoard) {
  sim::EmulatedDriver emulator(true);
  support::DriverScope scope(&emulator);
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  ASSERT_TRUE(device.OpenInterfaceHandle(0));
  // The order matters: the string reads take their indexes from the device descriptor and send the
  // language id, so both must be read first.
  device.ReadDeviceDescriptor();
  device.ReadLanguageId();
  // Bytes 14 and 15 of the device descriptor are the string indexes of the manufacturer and the
  // product.
  device.ReadStringDescriptor(device.manufacturer, device.deviceDescriptor[14]);
  device.ReadStringDescriptor(device.product, device.deviceDescriptor[15]);
  device.ReadConfigurationDescriptor(0);
  device.ReadDriverVersion();
  device.ReadAddress();
  device.ReadDeviceName();
  device.ReadFriendlyName();
  device.ReadSpeed();
  std::uint8_t alternate = device.ReadAlternateSetting();

  // A default configuration supplies most of the expected values. The literals below, such as the
  // language id and the two strings, must be kept in step with it by hand.
  sim::BoardConfig board;
  EXPECT_EQ(Bytes(device.deviceDescriptor, device.deviceDescriptor + 18), board.deviceDescriptor);
  EXPECT_EQ(device.vendorId, sim::kDefaultVendorId);
  EXPECT_EQ(device.productId, sim::kDefaultProductId);
  EXPECT_EQ(device.configurationCount, 1);
  EXPECT_EQ(device.languageId, 0x0409);
  EXPECT_EQ(std::u16string(device.manufacturer), u"Trameur");
  EXPECT_EQ(std::u16string(device.product), u"FPGA board");
  const Bytes& set = board.configurations[0];
  ASSERT_NE(device.configDescriptors[0], nullptr);
  ASSERT_EQ(device.configDescriptorLengths[0], set.size());
  EXPECT_EQ(Bytes(device.configDescriptors[0], device.configDescriptors[0] + set.size()), set);
  EXPECT_EQ(device.driverVersion, board.answers.driverVersion);
  EXPECT_EQ(device.address, board.answers.address);
  EXPECT_EQ(std::string(device.deviceName), board.answers.deviceName);
  EXPECT_EQ(std::string(device.friendlyName), board.answers.friendlyName);
  EXPECT_TRUE(device.highSpeed);
  EXPECT_EQ(alternate, board.answers.alternateSetting);
  EXPECT_EQ(device.lastRequestStatus, 0u);
  EXPECT_EQ(device.lastTransferStatus, 0u);

  // This test has no fixture to clean up after it, so it releases the handle and frees the one
  // copy it read itself.
  device.ReleaseHandle();
  std::free(device.configDescriptors[0]);
  device.configDescriptors[0] = nullptr;
}

}  // namespace
