// Open and Close of a UsbDevice on the emulated driver and board: the states
// they leave, the order of the driver requests, the handle notification, and
// the release of what a failed Close left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/emulated_driver.h"
#include "tests/support/scripted_driver.h"
#include "usb/driver_request.h"
#include "usb/release_error.h"
#include "usb/usb_device.h"
#include "usb/usb_model.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using usb::UsbDevice;

// Only a non-null value matters here: the constructor registers for arrivals when it gets a
// window, and the tests compare this value without sending it a message.
const HWND kWindow = reinterpret_cast<HWND>(0x5A5A);

// Each endpoint row is address, attributes, packet size and interval. Attribute 2 means bulk, and
// bit 7 of the address gives the direction, so 0x01 is OUT and 0x81 is IN.
sim::InterfaceFields BulkInterface(std::uint8_t alternate, std::uint8_t out, std::uint8_t in) {
  sim::InterfaceFields fields;
  fields.bAlternateSetting = alternate;
  fields.endpoints = {{out, 2, 64, 0}, {in, 2, 64, 0}};
  return fields;
}

// A board with `count` configurations, each holding one bulk interface.
sim::BoardConfig BoardWithConfigurations(std::uint8_t count) {
  sim::BoardConfig config;
  sim::DeviceFields device;
  device.bNumConfigurations = count;
  config.deviceDescriptor = sim::MakeDeviceDescriptor(device);
  // Drops the entries a BoardConfig starts with, so the descriptors the board can send match the
  // count in its device descriptor.
  config.configurations.clear();
  for (std::uint8_t i = 0; i < count; ++i) {
    // Configuration values start at 1 while indexes start at 0, so a test can tell them apart:
    // index 1 carries value 2. In USB, value 0 stands for the unconfigured state.
    config.configurations.push_back(
        sim::MakeConfiguration({BulkInterface(0, 0x01, 0x81)}, static_cast<std::uint8_t>(i + 1)));
  }
  return config;
}

// The message of the release failure, and its error in `code`.
std::string Thrown(UsbDevice& device, DWORD* code = nullptr) {
  // Only a ReleaseError is turned into text; another exception type escapes and fails the test. An
  // empty result means Close returned normally, and `code` then keeps the caller's value.
  try {
    device.Close();
  } catch (const usb::ReleaseError& error) {
    if (code != nullptr) *code = error.code();
    return error.what();
  }
  return "";
}

std::size_t Registrations(DWORD deviceType) {
  std::size_t count = 0;
  for (const auto& registration : winapi::LiveRegistrations()) {
    if (registration.deviceType == deviceType) ++count;
  }
  return count;
}

// Tests attach their own boards, since the driver starts with none. The order of the members
// matters: `scope` holds a pointer to `driver`, and being declared later it is destroyed first.
class OpenClose : public ::testing::Test {
 protected:
  // Boards are numbered from 1 in the order they were attached, while Open counts from 0, so
  // Open(1) reaches board 2. The lambda returns the path by value, so the string stays valid after
  // WithBoard ends.
  std::string PathOf(unsigned board) {
    return driver.WithBoard(board, [](sim::Board& b) { return b.path(); });
  }

  sim::EmulatedDriver driver{false};
  support::DriverScope scope{&driver};
};

// The state after a complete Close. The role pointers and currentEndpoints are checked along with
// the configurations because they refer into the released model and would dangle if left set.
void ExpectModelReleased(const UsbDevice& device) {
  EXPECT_EQ(device.controlEndpoint, nullptr);
  EXPECT_EQ(device.currentEndpoints, nullptr);
  const usb::UsbEndpoint* roles[] = {device.isocInEndpoint,      device.isocOutEndpoint,
                                     device.bulkInEndpoint,      device.bulkOutEndpoint,
                                     device.interruptInEndpoint, device.interruptOutEndpoint};
  for (const auto* role : roles) EXPECT_EQ(role, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(device.configurations[i], nullptr);
    EXPECT_EQ(device.configDescriptors[i], nullptr);
  }
  EXPECT_EQ(device.configurationCount, 0);
  EXPECT_EQ(device.interfaceCount, 0);
  EXPECT_EQ(device.alternateCount, 0);
}

TEST_F(OpenClose, NoInterfaceLeavesTheDeviceClosed) {
  // The last argument decides whether the constructor opens a device at once: 1 does, 0 leaves it
  // to a later Open. Here the attempt finds no board.
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);

  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(device.Open(0));
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device.deviceNumber, 0);
  // With no handle opened, there is nothing a request could have been sent on.
  EXPECT_TRUE(driver.Requests().empty());
}

TEST_F(OpenClose, NumberOutOfRangeClosesTheEarlierOpenAndResetsTheNumber) {
  driver.Attach();
  driver.Attach();
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  ASSERT_TRUE(device.Open(1));
  EXPECT_EQ(device.deviceNumber, 1);
  EXPECT_EQ(std::string(device.devicePath), PathOf(2));

  // Two boards make 0 and 1 the valid numbers. The failing call must still have closed device 1,
  // which the checks on the handle, the open files and the model show.
  EXPECT_FALSE(device.Open(2));
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device.deviceNumber, 0);
  EXPECT_EQ(driver.OpenFiles(), 0u);
  EXPECT_EQ(device.controlEndpoint, nullptr);
  EXPECT_EQ(device.configurations[0], nullptr);
}

TEST_F(OpenClose, UnreadableConfigurationZeroKeepsTheHandleAndControlEndpoint) {
  sim::BoardConfig config;
  sim::DeviceFields fields;
  // Differs from the default of 64, so the check on the control endpoint below proves that the
  // size comes from this board's descriptor.
  fields.bMaxPacketSize0 = 16;
  config.deviceDescriptor = sim::MakeDeviceDescriptor(fields);
  config.configurations.clear();  // the request for configuration 0 stalls
  unsigned board = driver.Attach(config);
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);

  EXPECT_FALSE(device.Open(0));
  EXPECT_NE(device.handle, INVALID_HANDLE_VALUE);
  // The count comes from the device descriptor, which was read, so it is 1 even though the
  // configuration itself could not be fetched.
  EXPECT_EQ(device.configurationCount, 1);
  EXPECT_EQ(device.configDescriptors[0], nullptr);
  EXPECT_EQ(device.configurations[0], nullptr);
  ASSERT_NE(device.controlEndpoint, nullptr);
  const usb::ControlEndpoint& control = *device.controlEndpoint;
  EXPECT_EQ(control.handle, device.handle);
  // USB sends no descriptor for endpoint 0, so the device fills one in: length 7, type 5 for an
  // endpoint, address 0 and attributes 0 for control. Only the packet size depends on the board.
  EXPECT_EQ(control.descriptorLength, 7);
  EXPECT_EQ(control.descriptorType, 5);
  EXPECT_EQ(control.address, 0);
  EXPECT_EQ(control.attributes, 0);
  EXPECT_EQ(control.maxPacketSize, 16);
  EXPECT_EQ(control.interval, 0);

  // A false result from Open does not mean the handle is unusable: a reset still goes through and
  // reaches the board once.
  EXPECT_TRUE(device.Reset());
  EXPECT_EQ(driver.WithBoard(board, [](sim::Board& b) { return b.resets(); }), 1u);
  device.Close();
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  ExpectModelReleased(device);
}

TEST_F(OpenClose, FailedDeviceDescriptorBuildsNoConfiguration) {
  driver.Attach();
  sim::RequestFault fault;
  fault.code = usb::ControlRequest;  // the first one is the device descriptor
  driver.AddRequestFault(fault);
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);

  EXPECT_FALSE(device.Open(0));
  EXPECT_NE(device.handle, INVALID_HANDLE_VALUE);
  // Without the device descriptor no configuration count is known, so it stays 0, unlike the case
  // above where only the configuration was unreadable.
  EXPECT_EQ(device.configurationCount, 0);
  EXPECT_EQ(device.configurations[0], nullptr);
  EXPECT_NE(device.controlEndpoint, nullptr);
  device.Close();
}

TEST_F(OpenClose, ConfigurationWithoutInterfaceIsBuiltButNotSelected) {
  sim::BoardConfig config;
  // The configuration is only a header, so it can be read and built but holds no alternate to
  // select. Open reports false, yet the handle and the built configuration remain until Close.
  config.configurations = {sim::MakeConfiguration({})};
  driver.Attach(config);
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);

  EXPECT_FALSE(device.Open(0));
  EXPECT_NE(device.handle, INVALID_HANDLE_VALUE);
  ASSERT_NE(device.configurations[0], nullptr);
  EXPECT_EQ(device.configurations[0]->alternateCount, 0);
  EXPECT_EQ(device.currentEndpoints, nullptr);
  EXPECT_EQ(device.bulkOutEndpoint, nullptr);
  device.Close();
  ExpectModelReleased(device);
}

// A device that answers fewer bytes than its wTotalLength: the copy keeps
// wTotalLength bytes, zero-padded, but the model holds only descriptors that
// the device sent whole.
TEST_F(OpenClose, AShortConfigurationAnswerBuildsOnlyFromTheBytesSent) {
  // Header 9, interface 9, bulk OUT 0x01 and bulk IN 0x81 of 7 bytes each.
  const Bytes whole = sim::DefaultConfiguration();
  // The cuts below rest on this layout: header at bytes 0 to 8, interface at 9 to 17, OUT endpoint
  // at 18 to 24, IN endpoint at 25 to 31.
  ASSERT_EQ(whole.size(), 32u);
  struct Case {
    const char* name;
    std::size_t cut;
    int interfaces;
    int endpoints;  // of the one interface
  };
  const Case cases[] = {
      {"inside the interface descriptor", 14, 0, 0},
      {"inside the second endpoint descriptor", 28, 1, 1},
      {"inside the first endpoint descriptor", 20, 1, 0},
      {"whole", 32, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the board of the previous case, so that number 0 is the board attached next.
    driver.DetachAll();
    sim::BoardConfig config;
    // Every cut is longer than the 9-byte header, so the device still announces a wTotalLength of
    // 32 while sending fewer bytes.
    config.configurations = {Bytes(whole.begin(), whole.begin() + c.cut)};
    driver.Attach(config);
    UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);

    // One whole interface is enough for Open to succeed, even with no endpoint: the cut at 20
    // opens, the cut at 14 does not.
    EXPECT_EQ(device.Open(0), c.interfaces > 0);
    ASSERT_NE(device.configurations[0], nullptr);
    EXPECT_EQ(device.configDescriptorLengths[0], 32);
    EXPECT_EQ(device.configDescriptorSent[0], c.cut);
    EXPECT_EQ(device.configurations[0]->totalLength, 32);
    Bytes copy(device.configDescriptors[0], device.configDescriptors[0] + 32);
    Bytes expected(whole.begin(), whole.begin() + c.cut);
    expected.resize(32, 0);
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(device.configurations[0]->alternateCount, c.interfaces);
    if (c.interfaces > 0) {
      const usb::UsbInterface* interface = device.configurations[0]->interfaces[0];
      int endpoints = 0;
      // Both endpoints have number 1 (0x01 and 0x81) yet must be counted as two, so a slot is not
      // chosen by endpoint number alone.
      for (int slot = 1; slot < 16; ++slot) {
        if (interface->endpoints[slot] == nullptr) continue;
        ++endpoints;
        // A size of 0 would betray an endpoint built from padding. With the cut at 28, length,
        // type and address of the IN endpoint at 25 to 27 were sent, but its packet size at 29 and
        // 30 is zero fill.
        EXPECT_NE(interface->endpoints[slot]->maxPacketSize, 0) << "slot " << slot;
      }
      EXPECT_EQ(endpoints, c.endpoints);
      // The OUT descriptor comes first, so a single surviving endpoint is the OUT one.
      EXPECT_EQ(device.bulkOutEndpoint != nullptr, c.endpoints >= 1);
      EXPECT_EQ(device.bulkInEndpoint != nullptr, c.endpoints >= 2);
    }
    device.Close();
  }
}

TEST_F(OpenClose, OpenOnAnOpenDeviceClosesItBeforeOpeningAgain) {
  driver.Attach();
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);

  ASSERT_TRUE(device.Open(0));
  // One open file, not two, shows that the handle opened by the constructor was closed.
  EXPECT_EQ(driver.OpenFiles(), 1u);
  EXPECT_EQ(winapi::CurrentCensus().handles, 1u);
  ASSERT_NE(device.bulkOutEndpoint, nullptr);
  // Endpoints carry their own copy of the handle, so a model kept from the first open would still
  // use the closed one.
  EXPECT_EQ(device.bulkOutEndpoint->handle, device.handle);
  EXPECT_EQ(device.controlEndpoint->handle, device.handle);

  // With the new open refused, nothing of the old one may be left.
  driver.FailOpen(ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(device.Open(0));
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(driver.OpenFiles(), 0u);
  ExpectModelReleased(device);
}

// A handle released on its own leaves the model behind; the next Open replaces
// it rather than build over it (the sanitizer build sees a leak otherwise).
TEST_F(OpenClose, OpenAfterAReleasedHandleReplacesTheModel) {
  driver.Attach();
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
  // Closes the handle but leaves configurations and endpoints allocated, so the next Open cannot
  // take an invalid handle as a sign that there is nothing to free.
  device.ReleaseHandle();
  ASSERT_NE(device.configurations[0], nullptr);
  ASSERT_NE(device.controlEndpoint, nullptr);

  ASSERT_TRUE(device.Open(0));
  ASSERT_NE(device.bulkOutEndpoint, nullptr);
  EXPECT_EQ(device.bulkOutEndpoint->handle, device.handle);
  EXPECT_EQ(device.controlEndpoint->handle, device.handle);
  device.Close();
  ExpectModelReleased(device);
}

TEST_F(OpenClose, CloseOnAClosedDeviceReleasesNothing) {
  driver.Attach();
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  // Close must accept a device that was never opened, and below one that was already closed,
  // without throwing.
  EXPECT_EQ(Thrown(device), "");
  ExpectModelReleased(device);

  ASSERT_TRUE(device.Open(0));
  device.Close();
  EXPECT_EQ(Thrown(device), "");
  EXPECT_EQ(device.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device.deviceCount, 0);
  ExpectModelReleased(device);
}

TEST_F(OpenClose, CloseKeepsWhatWasReadAndClearsTheRest) {
  sim::BoardConfig config;
  config.configurations = {
      sim::MakeConfiguration({BulkInterface(0, 0x01, 0x81), BulkInterface(1, 0x02, 0x82)}, 3)};
  // The driver reports alternate 1 as active, so Open selects the second interface. The nonzero
  // index lets the checks after Close tell a kept value from a cleared one.
  config.answers.alternateSetting = 1;
  config.answers.driverVersion = 0x01060000;
  unsigned board = driver.Attach(config);
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
  ASSERT_TRUE(device.Open(0));
  ASSERT_EQ(device.interfaceIndex, 1);

  device.Close();
  EXPECT_EQ(device.vendorId, sim::kDefaultVendorId);
  EXPECT_EQ(device.productId, sim::kDefaultProductId);
  EXPECT_EQ(device.maxPacketSize0, 64);
  EXPECT_EQ(std::u16string(device.manufacturer), u"Trameur");
  EXPECT_EQ(std::u16string(device.product), u"FPGA board");
  EXPECT_EQ(std::u16string(device.serialNumber), u"0001");
  EXPECT_EQ(std::string(device.deviceName), config.answers.deviceName);
  EXPECT_EQ(std::string(device.friendlyName), config.answers.friendlyName);
  EXPECT_EQ(std::string(device.devicePath), PathOf(board));
  EXPECT_EQ(device.languageId, 0x0409);
  EXPECT_EQ(device.driverVersion, 0x01060000u);
  EXPECT_EQ(device.address, config.answers.address);
  EXPECT_TRUE(device.highSpeed);
  EXPECT_EQ(device.deviceNumber, 0);
  EXPECT_EQ(device.configurationIndex, 0);
  EXPECT_EQ(device.interfaceIndex, 1);
  EXPECT_EQ(device.configurationValue, 3);
  EXPECT_EQ(device.interfaceClass, 0xFF);
  // The raw descriptor is wiped, while the fields decoded from it, such as vendorId and
  // maxPacketSize0, keep their values.
  for (std::uint8_t byte : device.deviceDescriptor) EXPECT_EQ(byte, 0);
  EXPECT_EQ(device.deviceCount, 0);
  ExpectModelReleased(device);
}

TEST_F(OpenClose, RequestsOfOneOpenInOrder) {
  sim::BoardConfig config = BoardWithConfigurations(2);
  driver.Attach(config);
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);

  ASSERT_TRUE(device.Open(0));
  struct Expected {
    std::uint32_t code;
    std::uint16_t wValue;  // descriptor type and index, for control requests
    std::size_t wLength;
  };
  // wValue holds the descriptor type in the high byte and the index in the low byte: string 1 is 3
  // << 8 | 1, or 0x0301.
  auto descriptor = [](std::uint8_t type, std::uint8_t index, std::size_t length) {
    return Expected{usb::ControlRequest, static_cast<std::uint16_t>(type << 8 | index), length};
  };
  // The device descriptor has a fixed 18 bytes. A string is asked for twice: first 2 bytes, whose
  // first byte is the full length, then that many bytes. String 0 lists the languages and so
  // precedes the others.
  std::vector<Expected> expected = {descriptor(1, 0, 18), descriptor(3, 0, 2),
                                    descriptor(3, 0, config.strings[0][0])};
  for (std::uint8_t index = 1; index <= 3; ++index) {
    expected.push_back(descriptor(3, index, 2));
    expected.push_back(descriptor(3, index, config.strings[index][0]));
  }
  for (std::uint32_t code : {usb::DeviceAddress, usb::DeviceName, usb::FriendlyName,
                             usb::DriverVersion, usb::StackVersion, usb::DeviceSpeed}) {
    expected.push_back({code, 0, 0});
  }
  // Configurations are also read in two steps: the 9-byte header gives the total length, then the
  // whole is fetched, 32 bytes for one interface with two endpoints.
  for (std::uint8_t index = 0; index < 2; ++index) {
    expected.push_back(descriptor(2, index, 9));
    expected.push_back(descriptor(2, index, config.configurations[index].size()));
  }
  expected.push_back({usb::AlternateSetting, 0, 0});

  std::vector<sim::LoggedRequest> log = driver.Requests();
  // Stops the test on a missing or extra request, which also keeps the index into `expected` valid
  // in the loop.
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].code, expected[i].code) << "request " << i;
    // The other codes are compared by code alone; their zeros in `expected` are only fillers.
    if (expected[i].code != usb::ControlRequest) continue;
    ASSERT_GE(log[i].input.size(), 8u) << "request " << i;
    // The input starts with the 8-byte setup packet, whose fields are little-endian: wValue in
    // bytes 2 and 3, wLength in bytes 6 and 7. The shift binds tighter than the OR.
    EXPECT_EQ(log[i].input[2] | log[i].input[3] << 8, expected[i].wValue) << "request " << i;
    EXPECT_EQ(static_cast<std::size_t>(log[i].input[6] | log[i].input[7] << 8), expected[i].wLength)
        << "request " << i;
  }
  device.Close();
}

TEST_F(OpenClose, MoreThanTwoConfigurationsOpenWithTheFirstTwo) {
  driver.Attach(BoardWithConfigurations(3));
  UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);

  ASSERT_TRUE(device.Open(0));
  // The count stays as the device reported it, while the model has room for two. Code that walks
  // the configurations must not use this count as its bound.
  EXPECT_EQ(device.configurationCount, 3);
  ASSERT_NE(device.configurations[0], nullptr);
  ASSERT_NE(device.configurations[1], nullptr);
  EXPECT_EQ(device.configurations[1]->configurationValue, 2);
  for (const auto& request : driver.Requests()) {
    // Byte 3 is the descriptor type, 2 for a configuration, and byte 2 its index. Index 2, the
    // third configuration, must not be requested at all.
    if (request.code != usb::ControlRequest || request.input.at(3) != 2) continue;
    EXPECT_LT(request.input.at(2), 2) << "configuration index requested";
  }
  device.Close();
  ExpectModelReleased(device);
}

TEST_F(OpenClose, HandleNotificationOnlyWithAnArrivalRegistration) {
  driver.Attach();
  {
    UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 0);
    EXPECT_TRUE(device.Open(0));
    EXPECT_EQ(device.handleNotification, nullptr);
    EXPECT_TRUE(winapi::LiveRegistrations().empty());
    device.Close();
  }
  UsbDevice device(kWindow, usb::DefaultInterfaceClassGuid, 0);
  // The arrival registration is made by the constructor, before a device is opened. Open adds a
  // handle registration only when this one exists.
  ASSERT_NE(device.interfaceNotification, nullptr);

  EXPECT_TRUE(device.Open(0));
  EXPECT_NE(device.handleNotification, nullptr);
  ASSERT_EQ(Registrations(DBT_DEVTYP_HANDLE), 1u);
  for (const auto& registration : winapi::LiveRegistrations()) {
    if (registration.deviceType != DBT_DEVTYP_HANDLE) continue;
    EXPECT_EQ(registration.recipient, kWindow);
    EXPECT_EQ(registration.handle, device.handle);
  }
  device.Close();
  EXPECT_EQ(device.handleNotification, nullptr);
  EXPECT_EQ(Registrations(DBT_DEVTYP_HANDLE), 0u);
  // Close gives up only the registration tied to the handle; the arrival registration lives on, so
  // the window can still learn of a new device.
  EXPECT_EQ(Registrations(DBT_DEVTYP_DEVICEINTERFACE), 1u);
}

// One way for Close to fail: `unregisterFails` puts the fault on unregistering the handle
// notification, otherwise it falls on closing the handle.
struct FailedClose {
  const char* name;
  bool unregisterFails;
  const char* message;
  DWORD error;
};

// The name becomes part of the test name, where googletest accepts only letters, digits and
// underscores.
std::string FailureName(const ::testing::TestParamInfo<FailedClose>& param) {
  return param.param.name;
}

class OpenCloseFailure : public OpenClose, public ::testing::WithParamInterface<FailedClose> {};

TEST_P(OpenCloseFailure, DestructorReleasesWhatTheFailedCloseLeft) {
  driver.Attach();
  auto* device = new UsbDevice(kWindow, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device->handleNotification, nullptr);
  // The fault applies to one call, so Close meets it and the destructor's second attempt goes
  // through.
  if (GetParam().unregisterFails) {
    winapi::FailUnregisterNotification(GetParam().error, 1);
  } else {
    driver.FailClose(GetParam().error, 1);
  }

  // Thrown leaves this alone when nothing is thrown, so a Close that wrongly succeeded would also
  // fail the comparison of codes.
  DWORD code = ERROR_SUCCESS;
  EXPECT_EQ(Thrown(*device, &code), GetParam().message);
  EXPECT_EQ(code, GetParam().error);
  // In both cases the handle and the whole model survive the failure. The model may be freed only
  // once the handle is closed, or a later attempt would start from a half-released device.
  EXPECT_NE(device->handle, INVALID_HANDLE_VALUE);
  EXPECT_NE(device->controlEndpoint, nullptr);
  EXPECT_NE(device->configurations[0], nullptr);
  EXPECT_NE(device->configDescriptors[0], nullptr);
  EXPECT_NE(device->bulkInEndpoint, nullptr);
  // Deleting here runs the destructor while the driver is still alive, so its count of open files
  // can be checked afterwards.
  delete device;
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OpenCloseFailure,
    ::testing::Values(FailedClose{"UnregisterFails", true,
                                  "Failed to close the handle notification handle.",
                                  ERROR_INVALID_HANDLE},
                      FailedClose{"CloseHandleFails", false, "Failed to close handle to driver.",
                                  ERROR_GEN_FAILURE}),
    FailureName);

}  // namespace
