// The configuration model built from descriptor sets, and the endpoint roles
// that an Open on an emulated board assigns from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "sim/descriptors.h"
#include "sim/emulated_driver.h"
#include "tests/support/scripted_driver.h"
#include "usb/driver_request.h"
#include "usb/usb_device.h"
#include "usb/usb_limits.h"
#include "usb/usb_model.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using usb::UsbConfiguration;
using usb::UsbDevice;
using usb::UsbEndpoint;
using usb::UsbInterface;

// Descriptor builders.

Bytes Interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints) {
  // `endpoints` is only the declared bNumEndpoints; the sets below make it larger or smaller than
  // the number of endpoint descriptors that follow. The class bytes are fixed because these walks
  // do not depend on them.
  return {9, 4, number, alternate, endpoints, 0xFF, 0x01, 0x02, 0x00};
}

// The attribute byte is passed whole, so a set can hold values such as 0x05 or 0x13 whose low bits
// alone would look like a valid transfer type.
Bytes Endpoint(std::uint8_t address, std::uint8_t attributes) {
  return {7, 5, address, attributes, 64, 0, 0};
}

// A class descriptor, type 0x21, that may stand between an interface and its endpoints. It takes
// no endpoint slot, but its 9 bytes count in the interface's length: 9 + 9 + 7 + 7 = 32.
Bytes Hid() {
  return {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x40, 0x00};
}

// Five bytes of type 0x24, neither interface nor endpoint. Repeated 11 or 12 times it probes the
// point at which the endpoint walk gives up.
Bytes ClassSpecific() {
  return {5, 0x24, 0x00, 0x10, 0x01};
}

Bytes Repeat(const Bytes& part, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Endpoints with consecutive addresses from `first`.
Bytes Endpoints(std::uint8_t first, int count, std::uint8_t attributes) {
  // The sum is cut to a byte and may leave the 1 to 15 range of endpoint numbers: twenty from 0x01
  // end at 0x14. That is fine here, as slots are filled by position and not by address.
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes one = Endpoint(static_cast<std::uint8_t>(first + i), attributes);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// A header with wTotalLength covering `parts`, then the parts.
Bytes Configuration(const std::vector<Bytes>& parts, std::uint8_t interfaces = 1) {
  // The length is worked out from the parts as given, malformed ones included, so a set is only
  // wrong in its total where a test changes it afterwards. Two 7-byte endpoints behind one
  // interface give 9 + 9 + 14 = 32.
  Bytes body;
  for (const Bytes& part : parts) body.insert(body.end(), part.begin(), part.end());
  auto total = static_cast<std::uint16_t>(9 + body.size());
  // The interface count is written as passed and not checked against the parts, which lets a test
  // declare none or more than there are.
  Bytes out = {9,
               2,
               static_cast<std::uint8_t>(total & 0xFF),
               static_cast<std::uint8_t>(total >> 8),
               interfaces,
               1,
               0,
               0x80,
               50};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Takes the set by value, so the original stays as it was, and at() throws on an index past the
// end. Setting byte 3 of a 32-byte set to 0x10 turns its total from 0x0020 into 0x1020 = 4128.
Bytes WithByte(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

// Appends without touching wTotalLength, so the tail lies inside the copy but outside the declared
// set.
Bytes Followed(Bytes bytes, const Bytes& tail) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Slots 1 to 15 as text: "-" for an empty slot, else the kind (C control,
// I isochronous, B bulk or interrupt) and the address in hex; trailing empty
// slots left out.
std::string Slots(const UsbInterface& object) {
  // Works from the objects in the slots and their addresses, so one string shows both the position
  // and the class chosen. In "C01 B82 - - I05 B86" the slots 3 and 4 are empty.
  std::vector<std::string> tokens;
  for (int slot = 1; slot < 16; ++slot) {
    const UsbEndpoint* endpoint = object.endpoints[slot];
    if (endpoint == nullptr) {
      tokens.push_back("-");
      continue;
    }
    char kind = '?';
    // The kind comes from the object's class and not from its attributes, so an interrupt endpoint
    // reads as B. A '?' would remain for a class none of the casts match.
    if (dynamic_cast<const usb::ControlEndpoint*>(endpoint) != nullptr) kind = 'C';
    if (dynamic_cast<const usb::IsochronousEndpoint*>(endpoint) != nullptr) kind = 'I';
    if (dynamic_cast<const usb::BulkEndpoint*>(endpoint) != nullptr) kind = 'B';
    // A letter, two hex digits and the terminating zero need four characters, since an address is
    // a single byte.
    char text[8];
    std::snprintf(text, sizeof text, "%c%02X", kind, endpoint->address);
    tokens.push_back(text);
  }
  while (!tokens.empty() && tokens.back() == "-") tokens.pop_back();
  std::string joined;
  for (const std::string& token : tokens) joined += (joined.empty() ? "" : " ") + token;
  return joined;
}

// Lets both parameter suites name their cases from the `name` member. GoogleTest accepts only
// letters, digits and underscores there and wants each name once per suite, which limits what the
// tables may use.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// ---------------------------------------------------------------------------
// The walks.

struct Built {
  std::uint8_t number;
  std::uint8_t alternate;
  std::uint8_t alternateSettingCount;
  std::uint16_t bytesWalked;
  std::string slots;
};

// `set` is the raw descriptor set handed to the model. `interfaces` lists the expected objects in
// slot order, and the remaining slots must be null.
struct WalkCase {
  const char* name;
  Bytes set;
  std::vector<Built> interfaces;
  std::vector<std::string> notes;  // what the walks say they left out
};

// Slots 1 to 15 hold addresses 0x01 to 0x0F in step, because the endpoints of that set start at
// 0x01.
const std::string kFifteenBulkOut = "B01 B02 B03 B04 B05 B06 B07 B08 B09 B0A B0B B0C B0D B0E B0F";

// The model is built by two walks: one over the whole set for interfaces, and one inside each
// interface that runs until the declared number of endpoints is found. If fewer follow than
// declared, the inner walk goes on into the next interface, which then gets no object: 9 + 7 + 9 +
// 7 + 7 = 39 bytes all belong to interface 0. Eleven foreign descriptors are passed over and the
// twelfth ends the inner walk, after 9 + 12 * 5 = 69 bytes.
std::vector<WalkCase> WalkCases() {
  // Byte numbers in the notes count from the start of the set, so the first descriptor after the
  // header is at 9. In a set with a 7-byte endpoint cut to 4 bytes, 9 + 9 + 7 = 25 is where the
  // walk ends. A length of 0 or 1 ends a walk, since stepping by it would make no real progress. A
  // short interface or endpoint with a usable length is stepped over, and a short endpoint still
  // uses up its slot.
  return {
      {"BulkOutAndIn",
       Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)}),
       {{0, 0, 1, 23, "B01 B81"}},
       {}},
      {"HidDescriptorUsesNoSlotButCounts",
       Configuration({Interface(0, 0, 2), Hid(), Endpoint(0x01, 2), Endpoint(0x81, 2)}),
       {{0, 0, 1, 32, "B01 B81"}},
       {}},
      {"AlternateSettingsAreObjectsOfTheirOwn",
       Configuration(
           {Interface(0, 0, 0), Interface(0, 1, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)}),
       {{0, 0, 2, 9, ""}, {0, 1, 2, 23, "B01 B81"}},
       {}},
      {"AlternateSettingsCountedPerInterfaceNumber",
       Configuration({Interface(0, 0, 0), Interface(1, 0, 0), Interface(0, 1, 0)}, 2),
       {{0, 0, 2, 9, ""}, {1, 0, 1, 9, ""}, {0, 1, 2, 9, ""}},
       {}},
      {"WholeAttributeByteDecides",
       Configuration({Interface(0, 0, 6), Endpoint(0x01, 0), Endpoint(0x82, 3),
                      Endpoint(0x83, 0x05), Endpoint(0x84, 0x13), Endpoint(0x05, 1),
                      Endpoint(0x86, 2)}),
       {{0, 0, 1, 51, "C01 B82 - - I05 B86"}},
       {"interface 0 endpoint 3: bmAttributes 0x05, skipped",
        "interface 0 endpoint 4: bmAttributes 0x13, skipped"}},
      {"NineInterfacesGiveEight",
       Configuration({Interface(0, 0, 0), Interface(1, 0, 0), Interface(2, 0, 0),
                      Interface(3, 0, 0), Interface(4, 0, 0), Interface(5, 0, 0),
                      Interface(6, 0, 0), Interface(7, 0, 0), Interface(8, 0, 0)},
                     9),
       {{0, 0, 1, 9, ""},
        {1, 0, 1, 9, ""},
        {2, 0, 1, 9, ""},
        {3, 0, 1, 9, ""},
        {4, 0, 1, 9, ""},
        {5, 0, 1, 9, ""},
        {6, 0, 1, 9, ""},
        {7, 0, 1, 9, ""}},
       {"interface 8: past 8 interface objects, skipped"}},
      {"TrailingDescriptorsSteppedOverByTheConfigurationWalk",
       Configuration({Interface(0, 0, 1), Endpoint(0x81, 3), ClassSpecific(), Endpoint(0x02, 2),
                      Interface(1, 0, 0)},
                     2),
       {{0, 0, 1, 16, "B81"}, {1, 0, 1, 9, ""}},
       {"byte 30: endpoint 0x02 not among an interface's endpoints, skipped"}},
      {"MoreEndpointsDeclaredThanFollowTakesTheNextInterfaces",
       Configuration({Interface(0, 0, 3), Endpoint(0x01, 2), Interface(1, 0, 2), Endpoint(0x82, 2),
                      Endpoint(0x83, 2)},
                     2),
       {{0, 0, 1, 39, "B01 B82 B83"}},
       {"interface 1: inside the endpoint walk of interface 0, no object"}},
      {"ElevenForeignDescriptorsArePassedOver",
       Configuration({Interface(0, 0, 1), Repeat(ClassSpecific(), 11), Endpoint(0x81, 2)}),
       {{0, 0, 1, 71, "B81"}},
       {}},
      {"TwelfthForeignDescriptorEndsTheEndpointWalkOnce",
       Configuration({Interface(0, 0, 3), Repeat(ClassSpecific(), 12), Endpoints(0x81, 3, 2),
                      Interface(1, 0, 1), Endpoint(0x02, 2)},
                     2),
       {{0, 0, 1, 69, ""}, {1, 0, 1, 16, "B02"}},
       {"interface 0: 12 non-endpoint descriptors, endpoints 1 to 3 not taken",
        "byte 78: endpoint 0x81 not among an interface's endpoints, skipped",
        "byte 85: endpoint 0x82 not among an interface's endpoints, skipped",
        "byte 92: endpoint 0x83 not among an interface's endpoints, skipped"}},
      {"MoreThanFifteenEndpointsKeepFifteen",
       Configuration(
           {Interface(0, 0, 20), Endpoints(0x01, 20, 2), Interface(1, 0, 1), Endpoint(0x81, 2)}, 2),
       {{0, 0, 1, 149, kFifteenBulkOut}, {1, 0, 1, 16, "B81"}},
       {"interface 0 endpoints 16 to 20: past 15 endpoint slots, skipped"}},
      // Malformed and truncated sets.
      {"EndpointWalkEndsAtTheEndOfTheSet",
       Configuration({Interface(0, 0, 4), Endpoint(0x01, 2), Endpoint(0x81, 2)}),
       {{0, 0, 1, 23, "B01 B81"}},
       {"interface 0: declares 4 endpoints, the walk ended after 2"}},
      {"EndpointRunningPastTheEndIsNotTaken",
       Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), {7, 5, 0x81, 2}}),
       {{0, 0, 1, 16, "B01"}},
       {"interface 0: declares 2 endpoints, the walk ended after 1",
        "byte 25: bLength 7 runs past the end (4 bytes left), walk ended"}},
      {"ZeroLengthDescriptorEndsBothWalks",
       Configuration(
           {Interface(0, 0, 2), Endpoint(0x01, 2), {0, 5, 0x81, 2, 64, 0, 0}, Interface(1, 0, 0)},
           2),
       {{0, 0, 1, 16, "B01"}},
       {"interface 0: declares 2 endpoints, the walk ended after 1",
        "byte 25: bLength 0, walk ended"}},
      {"ZeroLengthForeignDescriptorEndsTheConfigurationWalk",
       Configuration({Interface(0, 0, 0), {0, 0x24, 0, 0}, Interface(1, 0, 0)}, 2),
       {{0, 0, 1, 9, ""}},
       {"byte 18: bLength 0, walk ended"}},
      {"OneByteDescriptorEndsTheConfigurationWalk",
       Configuration({Interface(0, 0, 0), {1, 0x24}, Interface(1, 0, 0)}, 2),
       {{0, 0, 1, 9, ""}},
       {"byte 18: bLength 1, walk ended"}},
      {"LastByteAloneEndsTheConfigurationWalk",
       Configuration({Interface(0, 0, 0), {0x24}}),
       {{0, 0, 1, 9, ""}},
       {"byte 18: 1 byte left, walk ended"}},
      {"ShortInterfaceDescriptorIsSteppedOver",
       Configuration({{5, 4, 0, 0, 1}, Endpoint(0x01, 2), Interface(1, 0, 1), Endpoint(0x82, 2)}),
       {{1, 0, 1, 16, "B82"}},
       {"byte 9: interface descriptor bLength 5, skipped",
        "byte 14: endpoint 0x01 not among an interface's endpoints, skipped"}},
      {"ShortEndpointDescriptorLeavesItsSlotEmpty",
       Configuration({Interface(0, 0, 2), {4, 5, 0x01, 2}, Endpoint(0x82, 2)}),
       {{0, 0, 1, 20, "- B82"}},
       {"interface 0 endpoint 1: bLength 4, skipped"}},
      {"ShortEndpointOfAnotherInterfaceIsNamedByIt",
       Configuration({Interface(0, 0, 0),
                      Interface(1, 0, 2),
                      Endpoint(0x01, 2),
                      {5, 5, 0x82, 2, 64},
                      Interface(1, 1, 1),
                      {6, 5, 0x83, 2, 64, 0}},
                     2),
       {{0, 0, 1, 9, ""}, {1, 0, 2, 21, "B01"}, {1, 1, 2, 15, ""}},
       {"interface 1 endpoint 2: bLength 5, skipped",
        "interface 1 alternate 1 endpoint 1: bLength 6, skipped"}},
      {"ShortHeaderGivesNoInterface",
       WithByte(Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)}), 0, 4),
       {},
       {"configuration header: bLength 4, nothing walked"}},
      {"ZeroLengthHeaderGivesNoInterface",
       WithByte(Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)}), 0, 0),
       {},
       {"configuration header: bLength 0, nothing walked"}},
      {"TotalLengthPastTheCopyIsCutToTheCopy",
       WithByte(Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)}), 3, 0x10),
       {{0, 0, 1, 23, "B01 B81"}},
       {"wTotalLength 4128 but 32 bytes came: the walk stops there"}},
      {"BytesPastTotalLengthAreNotWalked",
       Followed(Configuration({Interface(0, 0, 1), Endpoint(0x01, 2)}),
                Followed(Interface(1, 0, 1), Endpoint(0x81, 2))),
       {{0, 0, 1, 16, "B01"}},
       {}},
      {"InterfaceEndpointWalkStopsAtTotalLength",
       Followed(Configuration({Interface(0, 0, 2), Endpoint(0x01, 2)}), Endpoint(0x81, 2)),
       {{0, 0, 1, 16, "B01"}},
       {"interface 0: declares 2 endpoints, the walk ended after 1"}},
  };
}

// Each case runs as a test of its own, so one failing set does not hide the results of the others.
class ModelWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ModelWalk, BuildsTheExpectedObjects) {
  const WalkCase& c = GetParam();
  const HANDLE handle = reinterpret_cast<HANDLE>(0x10);
  // An exactly sized heap copy, so that a read past its end is caught.
  auto* copy = new std::uint8_t[c.set.size()];
  std::copy(c.set.begin(), c.set.end(), copy);
  usb::SkipNotes notes;
  auto* configuration = new UsbConfiguration(handle, copy, static_cast<std::uint32_t>(c.set.size()),
                                             UsbConfiguration::kWholeCopy, &notes);

  EXPECT_EQ(notes.Lines(), c.notes);
  ASSERT_EQ(configuration->alternateCount, c.interfaces.size());
  for (std::size_t i = 0; i < 8; ++i) {
    const UsbInterface* object = configuration->interfaces[i];
    if (i >= c.interfaces.size()) {
      EXPECT_EQ(object, nullptr) << "slot " << i;
      continue;
    }
    ASSERT_NE(object, nullptr) << "slot " << i;
    const Built& want = c.interfaces[i];
    EXPECT_EQ(object->interfaceNumber, want.number) << "object " << i;
    EXPECT_EQ(object->alternateSetting, want.alternate) << "object " << i;
    EXPECT_EQ(object->alternateSettingCount, want.alternateSettingCount) << "object " << i;
    EXPECT_EQ(object->bytesWalked, want.bytesWalked) << "object " << i;
    EXPECT_EQ(Slots(*object), want.slots) << "object " << i;
    EXPECT_EQ(object->endpoints[0], nullptr) << "object " << i;
    for (int slot = 1; slot < 16; ++slot) {
      if (object->endpoints[slot] != nullptr) {
        EXPECT_EQ(object->endpoints[slot]->handle, handle);
      }
    }
  }
  delete[] copy;  // the model keeps no pointer into the copy
  configuration->ReleaseInterfaces();
  for (const UsbInterface* object : configuration->interfaces) EXPECT_EQ(object, nullptr);
  delete configuration;
}

INSTANTIATE_TEST_SUITE_P(Sets, ModelWalk, ::testing::ValuesIn(WalkCases()), CaseName<WalkCase>);

TEST(ModelFields, HeaderAndInterfaceBytesAreCopiedInOrder) {
  // The nine interface bytes are mostly different from each other, so two swapped fields would
  // show. The header declares 4 interfaces although one follows, and interfaceCount must still be
  // 4. The total is 9 + 9 + 7 = 25.
  Bytes set = Configuration({{9, 4, 3, 2, 1, 0x0A, 0x0B, 0x0C, 0x0D}, Endpoint(0x81, 2)}, 4);
  set[5] = 7;     // bConfigurationValue
  set[6] = 5;     // iConfiguration
  set[7] = 0xC0;  // bmAttributes
  set[8] = 0x32;  // bMaxPower
  // Leaves out the last two arguments, so the model can be built without a place for notes.
  UsbConfiguration configuration(nullptr, set.data(), static_cast<std::uint32_t>(set.size()));

  EXPECT_EQ(configuration.descriptorLength, 9);
  EXPECT_EQ(configuration.descriptorType, 2);
  EXPECT_EQ(configuration.totalLength, 25);
  EXPECT_EQ(configuration.interfaceCount, 4);
  EXPECT_EQ(configuration.configurationValue, 7);
  EXPECT_EQ(configuration.configurationString, 5);
  EXPECT_EQ(configuration.attributes, 0xC0);
  EXPECT_EQ(configuration.maxPower, 0x32);
  ASSERT_NE(configuration.interfaces[0], nullptr);
  const UsbInterface& object = *configuration.interfaces[0];
  EXPECT_EQ(object.descriptorLength, 9);
  EXPECT_EQ(object.descriptorType, 4);
  EXPECT_EQ(object.interfaceNumber, 3);
  EXPECT_EQ(object.alternateSetting, 2);
  EXPECT_EQ(object.endpointCount, 1);
  EXPECT_EQ(object.interfaceClass, 0x0A);
  EXPECT_EQ(object.interfaceSubClass, 0x0B);
  EXPECT_EQ(object.interfaceProtocol, 0x0C);
  EXPECT_EQ(object.interfaceString, 0x0D);
  configuration.ReleaseInterfaces();
}

// The endpoint in slot 0 belongs to the device and is shared with the interface's table, so an
// interface may forget it but not delete it. Slots 1 to 15 hold the interface's own objects.
TEST(ModelRelease, SlotZeroIsClearedButNotDeleted) {
  Bytes set = Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)});
  UsbConfiguration configuration(nullptr, set.data(), static_cast<std::uint32_t>(set.size()));
  usb::ControlEndpoint control(nullptr, nullptr);  // not on the heap: a delete would be caught
  UsbInterface& object = *configuration.interfaces[0];
  object.endpoints[0] = &control;

  // Called on its own first, so the later ReleaseInterfaces meets a table that is already empty
  // and must cope with that.
  object.ReleaseEndpoints();
  for (const UsbEndpoint* endpoint : object.endpoints) EXPECT_EQ(endpoint, nullptr);
  configuration.ReleaseInterfaces();
  EXPECT_EQ(configuration.interfaces[0], nullptr);
}

// ---------------------------------------------------------------------------
// Selection and roles, through an Open on an emulated board.

constexpr int kQueryFails = -1;
// Has the same value as kQueryFails but belongs to a different field: this one is for
// RoleCase::current, the other for reportedAlternate.
constexpr int kNoTable = -1;

// One descriptor set with the alternate setting the driver reports, and what an Open must make of
// it.
struct RoleCase {
  const char* name;
  Bytes set;
  // The device looks for the first interface object with this setting, whatever its interface
  // number. With two interfaces that both have setting 0, the first one wins.
  int reportedAlternate;  // kQueryFails: the alternate setting query fails
  int current;            // interface object whose table is current; kNoTable for none
  std::string roles;      // "role:slot ..." in the order of the device's fields
  // The declared endpoints of the interface plus one for the control endpoint, so 2 gives 3.
  // Endpoints without an object or a role still count, but no more than 15 are taken: 17 declared
  // give 16.
  std::uint8_t endpointCount;
};

// Roles go by direction and transfer type, and the lowest slot wins: with bulk IN in slots 1 and
// 2, bulkIn is slot 1. A control endpoint gets no role, and an empty slot does not stop the
// search. If nothing matches the reported setting, or the header declares no interfaces, there is
// no current table and no role, yet the count still comes from the first interface object.
std::vector<RoleCase> RoleCases() {
  const Bytes bulkPair = Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)});
  const Bytes alternates =
      Configuration({Interface(0, 0, 0), Interface(0, 1, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)});
  return {
      {"BulkOutAndIn", bulkPair, 0, 0, "bulkIn:2 bulkOut:1", 3},
      {"HidDescriptorBetween",
       Configuration({Interface(0, 0, 2), Hid(), Endpoint(0x01, 2), Endpoint(0x81, 2)}), 0, 0,
       "bulkIn:2 bulkOut:1", 3},
      {"ReportedAlternateOne", alternates, 1, 1, "bulkIn:2 bulkOut:1", 3},
      {"ReportedAlternateZero", alternates, 0, 0, "", 1},
      {"FirstInterfaceWithTheSettingWins",
       Configuration({Interface(0, 0, 1), Endpoint(0x01, 2), Interface(1, 0, 1), Endpoint(0x82, 2)},
                     2),
       0, 0, "bulkOut:1", 2},
      {"EmptySlotThenLaterEndpoints",
       Configuration(
           {Interface(0, 0, 3), Endpoint(0x81, 0x05), Endpoint(0x02, 2), Endpoint(0x83, 1)}),
       0, 0, "isocIn:3 bulkOut:2", 4},
      {"InterruptEndpointsUseTheBulkClass",
       Configuration({Interface(0, 0, 3), Endpoint(0x81, 3), Endpoint(0x02, 3), Endpoint(0x03, 1)}),
       0, 0, "isocOut:3 interruptIn:1 interruptOut:2", 4},
      {"LowerSlotWinsARole",
       Configuration({Interface(0, 0, 3), Endpoint(0x81, 2), Endpoint(0x82, 2), Endpoint(0x01, 0)}),
       0, 0, "bulkIn:1", 4},
      {"NoInterfaceCountAssignsNothing",
       Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)}, 0), 0, kNoTable,
       "", 3},
      {"FailedQueryMatchesNothing", bulkPair, kQueryFails, kNoTable, "", 3},
      {"UnknownAlternateMatchesNothing", alternates, 5, kNoTable, "", 1},
      {"OnlyFifteenSlotsAreVisited",
       Configuration({Interface(0, 0, 17), Endpoints(0x81, 15, 2), Endpoints(0x01, 2, 2)}), 0, 0,
       "bulkIn:1", 16},
  };
}

// Compares pointers, so a role must be the very object in the current table and not an equal one.
// The caller passes neither a null role, which would match the first empty slot, nor a device
// without a table, which is indexed here unchecked.
std::string SlotOf(const UsbDevice& device, const UsbEndpoint* role) {
  for (int slot = 1; slot < 16; ++slot) {
    if (device.currentEndpoints[slot] == role) return std::to_string(slot);
  }
  return "elsewhere";
}

std::string Roles(const UsbDevice& device) {
  // The order of this list fixes the order in the expected strings, so an isochronous IN in slot 3
  // comes before a bulk OUT in slot 2.
  const std::pair<const char*, const UsbEndpoint*> roles[] = {
      {"isocIn", device.isocInEndpoint},           {"isocOut", device.isocOutEndpoint},
      {"bulkIn", device.bulkInEndpoint},           {"bulkOut", device.bulkOutEndpoint},
      {"interruptIn", device.interruptInEndpoint}, {"interruptOut", device.interruptOutEndpoint},
  };
  std::string text;
  for (const auto& role : roles) {
    if (role.second == nullptr) continue;
    if (!text.empty()) text += " ";
    // Checks for a missing table first, because SlotOf would read through the null pointer. A role
    // that is set without a table then shows as a mismatch in the text instead of a crash.
    text += std::string(role.first) + ":" +
            (device.currentEndpoints == nullptr ? "no table" : SlotOf(device, role.second));
  }
  return text;
}

sim::BoardConfig BoardWith(const Bytes& set, int reportedAlternate, std::uint32_t driverVersion) {
  sim::BoardConfig config;
  config.configurations = {set};
  config.answers.driverVersion = driverVersion;
  // The failure is set for the alternate setting request alone, so the rest of the Open runs as
  // usual. The marker must not reach the cast below, where -1 would become the valid-looking
  // setting 255.
  if (reportedAlternate == kQueryFails) {
    config.answers.errors[usb::AlternateSetting] = ERROR_GEN_FAILURE;
  } else {
    config.answers.alternateSetting = static_cast<std::uint8_t>(reportedAlternate);
  }
  return config;
}

class ModelRoles : public ::testing::TestWithParam<RoleCase> {
 protected:
  sim::EmulatedDriver driver{false};
  support::DriverScope scope{&driver};
};

TEST_P(ModelRoles, OpenAssignsTheRolesOfTheCurrentInterface) {
  const RoleCase& c = GetParam();
  // The board is attached before the device object is made, since the Open reads its descriptors
  // from there. The last constructor argument is 0 in this test, and Open is called separately so
  // that its result can be checked.
  driver.Attach(BoardWith(c.set, c.reportedAlternate, 0x01050500));
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);

  ASSERT_TRUE(device.Open(0));
  ASSERT_NE(device.controlEndpoint, nullptr);
  const UsbConfiguration& configuration = *device.configurations[0];
  // Without a matching interface the table pointer stays null, and the control endpoint must not
  // have been placed in slot 0 of any interface. The device still has its control endpoint, as
  // checked above.
  if (c.current == kNoTable) {
    EXPECT_EQ(device.currentEndpoints, nullptr);
    for (const UsbInterface* object : configuration.interfaces) {
      if (object != nullptr) {
        EXPECT_EQ(object->endpoints[0], nullptr);
      }
    }
  } else {
    EXPECT_EQ(device.interfaceIndex, c.current);
    // The current table is the interface object's own array and not a copy. It is therefore valid
    // only as long as that interface exists, and the comparisons come before Close.
    EXPECT_EQ(device.currentEndpoints, configuration.interfaces[c.current]->endpoints);
    EXPECT_EQ(device.currentEndpoints[0], device.controlEndpoint);
  }
  EXPECT_EQ(Roles(device), c.roles);
  EXPECT_EQ(device.EndpointCount(), c.endpointCount);
  device.Close();
}

INSTANTIATE_TEST_SUITE_P(Sets, ModelRoles, ::testing::ValuesIn(RoleCases()), CaseName<RoleCase>);

class ModelDriverVersion
    : public ::testing::TestWithParam<std::pair<std::uint32_t, usb::TransferMode>> {
 protected:
  sim::EmulatedDriver driver{false};
  support::DriverScope scope{&driver};
};

// The two versions are neighbours: 0x01050500 is the first that gets direct transfers, and
// 0x010504FF, one lower, gets buffered ones. Assigning the roles sets the mode, so only endpoints
// of the current interface are changed.
TEST_P(ModelDriverVersion, DecidesTheModeOfTheVisitedEndpointsOnly) {
  const std::uint32_t version = GetParam().first;
  const usb::TransferMode visitedMode = GetParam().second;
  // Setting 0 has three endpoints of different types and becomes current because the board reports
  // 0. Setting 1 holds one endpoint that the role assignment does not visit.
  Bytes set = Configuration({Interface(0, 0, 3), Endpoint(0x01, 2), Endpoint(0x82, 3),
                             Endpoint(0x83, 1), Interface(0, 1, 1), Endpoint(0x04, 2)});
  driver.Attach(BoardWith(set, 0, version));
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);

  // The last constructor argument is 1 here, and the device is open without a call to Open, so the
  // handle is what shows whether that worked.
  ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device.driverVersion, version);
  for (int slot = 1; slot <= 3; ++slot) {
    EXPECT_EQ(device.currentEndpoints[slot]->transferMode, visitedMode) << "slot " << slot;
  }
  // An endpoint of the other setting keeps the Direct it was constructed with, even when the
  // driver version calls for buffered transfers.
  EXPECT_EQ(device.configurations[0]->interfaces[1]->endpoints[1]->transferMode, usb::Direct);
  device.Close();
}

INSTANTIATE_TEST_SUITE_P(Threshold, ModelDriverVersion,
                         ::testing::Values(std::make_pair(0x01050500u, usb::Direct),
                                           std::make_pair(0x010504FFu, usb::Buffered)));

// ---------------------------------------------------------------------------
// Skip notes: bounded, kept by an open device, logged on request.

TEST(ModelNotes, KeptToTheLimitAndTheRestCounted) {
  // Twenty endpoints no object is made for: fifteen notes for the slots and
  // one for those past them.
  Bytes set = Configuration({Interface(0, 0, 20), Endpoints(0x81, 20, 0x05)});
  // Twenty endpoints cause 15 + 1 = 16 notes, but only the first kSkipNoteLimit are kept as text.
  // Lines adds one closing line with the number of the others, hence the limit plus one. The check
  // holds only while the limit is below 16.
  usb::SkipNotes notes;
  UsbConfiguration configuration(nullptr, set.data(), static_cast<std::uint32_t>(set.size()),
                                 UsbConfiguration::kWholeCopy, &notes);
  configuration.ReleaseInterfaces();

  const std::vector<std::string> lines = notes.Lines();
  ASSERT_EQ(lines.size(), usb::kSkipNoteLimit + 1);
  EXPECT_EQ(lines.front(), "interface 0 endpoint 1: bmAttributes 0x05, skipped");
  EXPECT_EQ(lines[usb::kSkipNoteLimit - 1], "interface 0 endpoint " +
                                                std::to_string(usb::kSkipNoteLimit) +
                                                ": bmAttributes 0x05, skipped");
  EXPECT_EQ(lines.back(), "and " + std::to_string(16 - usb::kSkipNoteLimit) + " more");
}

// The first endpoint has a length of 4 and is skipped, so building this set yields exactly one
// note, which the tests on an open device then look for.
const Bytes kShortEndpointSet =
    Configuration({Interface(0, 0, 2), {4, 5, 0x01, 2}, Endpoint(0x82, 2)});

// The declared number goes into the device descriptor and need not match the sets supplied, so a
// board can announce configurations the model has no room for.
sim::BoardConfig BoardOfSets(const std::vector<Bytes>& sets, std::uint8_t declared) {
  sim::BoardConfig config;
  sim::DeviceFields fields;
  fields.bNumConfigurations = declared;
  config.deviceDescriptor = sim::MakeDeviceDescriptor(fields);
  config.configurations = sets;
  return config;
}

class ModelNotesOnOpen : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so the variable cannot leak into later tests of the same
  // process.
  void TearDown() override { unsetenv("TRAMEUR_USB_LOG"); }
  sim::EmulatedDriver driver{false};
  support::DriverScope scope{&driver};
};

TEST_F(ModelNotesOnOpen, NameTheConfigurationPastTheFirstAndGoAtClose) {
  const Bytes clean = Configuration({Interface(0, 0, 2), Endpoint(0x01, 2), Endpoint(0x81, 2)});
  // Four configurations are declared, numbered 0 to 3, and the model holds 2, so 2 and 3 are named
  // together in one note. The flawed set is placed second to show that its note carries the
  // configuration number.
  driver.Attach(BoardOfSets({clean, kShortEndpointSet}, 4));
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);

  EXPECT_EQ(device.skipped.Lines(),
            (std::vector<std::string>{"configuration 1 interface 0 endpoint 1: bLength 4, skipped",
                                      "configurations 2 to 3: the model holds 2, not read"}));
  // The notes describe the open device, so Close drops them together with the model.
  device.Close();
  EXPECT_TRUE(device.skipped.empty());
}

TEST_F(ModelNotesOnOpen, OneConfigurationPastTheModelIsNamedAlone) {
  // With three declared only number 2 is past the model, so the note uses the singular form. The
  // note for configuration 0 has no configuration prefix, and no line is expected for number 1
  // although only one set was supplied.
  driver.Attach(BoardOfSets({kShortEndpointSet}, 3));
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);

  EXPECT_EQ(device.skipped.Lines(),
            (std::vector<std::string>{"interface 0 endpoint 1: bLength 4, skipped",
                                      "configuration 2: the model holds 2, not read"}));
  device.Close();
}

TEST_F(ModelNotesOnOpen, GoToStandardErrorWhenTheLogIsOn) {
  driver.Attach(BoardOfSets({kShortEndpointSet}, 1));
  const std::pair<const char*, bool> settings[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& setting : settings) {
    // A std::string must not be built from a null pointer, so the unset case gets a name of its
    // own for the failure messages.
    const std::string name = setting.first == nullptr ? "unset" : setting.first;
    if (setting.first == nullptr) {
      unsetenv("TRAMEUR_USB_LOG");
    } else {
      setenv("TRAMEUR_USB_LOG", setting.first, 1);
    }
    // Made with 0 as the last argument, so the Open happens only after the capture has started and
    // its output is caught.
    UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
    testing::internal::CaptureStderr();
    const bool opened = device.Open(0);
    // Ends the capture before the ASSERT, which could leave the test with standard error still
    // redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << name;
    const std::string line = std::string("trameur-usb: ") + device.devicePath +
                             ": interface 0 endpoint 1: bLength 4, skipped\n";
    // Compares the whole captured text, so besides the one expected line nothing else may be
    // written, and with the log off nothing at all.
    EXPECT_EQ(log, setting.second ? line : "") << name;
    device.Close();
  }
}

}  // namespace
