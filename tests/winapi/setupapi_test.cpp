/*
 * These tests walk the SetupAPI path from an interface class to a device path, against entries
 * that the fixture's driver publishes. A snapshot yields a set, enumeration by index fills an
 * interface record, and the detail call turns that record into a path. The detail call is made
 * twice in normal use: first without a buffer to learn the size, then with one of that size.
 * Failures are checked through both the return value and GetLastError, which has to be read before
 * another call can change it. The last test runs with no driver at all.
 */
#include <cstdlib>
#include <cstring>

#include "tests/winapi/fixture.h"

namespace standin_test {
namespace {

// Both flags are needed: BadArgumentsAndUnknownSets shows DIGCF_PRESENT alone refused with
// ERROR_INVALID_PARAMETER.
constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

class SetupApiTest : public StandinTest {
 protected:
  // The caller owns the set and ends it with SetupDiDestroyDeviceInfoList. Failure is
  // INVALID_HANDLE_VALUE, not null.
  HDEVINFO Snapshot() {
    return SetupDiGetClassDevsA(&kClass, nullptr, nullptr, kPresentInterfaces);
  }

  // Enumerates index `index` of `set` into `data`; returns the call's result.
  BOOL Enum(HDEVINFO set, DWORD index, SP_DEVICE_INTERFACE_DATA* data) {
    return SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, index, data);
  }

  // cbSize must be filled in before the record is passed on, since a size other than the 64-bit 32
  // bytes (4 + 16 + 4 + 8) is refused.
  static SP_DEVICE_INTERFACE_DATA InterfaceRecord() {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    return data;
  }
};

TEST_F(SetupApiTest, EnumeratesEachEntryThenNoMoreItems) {
  Publish({"\\\\?\\a", "\\\\?\\b"});
  HDEVINFO set = Snapshot();
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  for (DWORD index = 0; index < 2; ++index) {
    // Overwritten with the wrong class before each call, so that the check below passes only if
    // the call itself wrote the class.
    data.InterfaceClassGuid = kOtherClass;
    ASSERT_TRUE(Enum(set, index, &data)) << index;
    EXPECT_EQ(data.InterfaceClassGuid, kClass);
  }
  EXPECT_FALSE(Enum(set, 2, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(Enum(set, 200, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, DriverChosenErrorsReachTheCaller) {
  Publish({"\\\\?\\a", "\\\\?\\b"});
  // Each fault strikes at another step: entry 0 fails in enumeration, entry 1 enumerates but fails
  // when its path is fetched, and index 2 gets pastEndError in place of ERROR_NO_MORE_ITEMS.
  driver.interfaces.entries[0].enumError = ERROR_GEN_FAILURE;
  driver.interfaces.entries[1].detailError = ERROR_ACCESS_DENIED;
  driver.interfaces.pastEndError = ERROR_INVALID_DATA;
  HDEVINFO set = Snapshot();
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  EXPECT_FALSE(Enum(set, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  ASSERT_TRUE(Enum(set, 1, &data));
  DWORD required = 0;
  // The size query still answers; only the lookup with a buffer fails.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<char> storage(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
  // cbSize is the size of the fixed structure, 8 here, and not that of the buffer, which goes in
  // as a separate argument.
  detail->cbSize = sizeof *detail;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Enum(set, 2, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  SetupDiDestroyDeviceInfoList(set);

  // This one fails the making of the set itself, so there is no set to enumerate or destroy.
  driver.interfaces.error = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(Snapshot(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(SetupApiTest, DetailReportsRequiredSizeThenCopiesThePath) {
  const std::string path(255, 'p');
  Publish({"\\\\?\\first", path});
  HDEVINFO set = Snapshot();
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  ASSERT_TRUE(Enum(set, 1, &data));
  // The path starts right after the 4-byte cbSize, and its NUL counts: 4 + 255 + 1 = 260. sizeof
  // the structure is 8 because of padding, so adding that to the length would give too much.
  const DWORD expected = static_cast<DWORD>(4 + path.size() + 1);

  DWORD required = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, expected);

  // The 8 spare bytes, filled with 'x', are a guard: the call is told of 260 bytes, so the byte at
  // offset 260 must still be 'x' afterwards.
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(expected + 8));
  std::memset(detail, 'x', expected + 8);
  detail->cbSize = sizeof *detail;
  required = 0;
  // One byte short, 259 of 260, is refused, and the full size is reported again; `required` was
  // zeroed so that the value must come from this call.
  EXPECT_FALSE(
      SetupDiGetDeviceInterfaceDetailA(set, &data, detail, expected - 1, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, expected);

  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  required = 0;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, expected, &required, &info));
  EXPECT_EQ(required, expected);
  EXPECT_EQ(std::string(detail->DevicePath), path);
  EXPECT_EQ(reinterpret_cast<char*>(detail)[expected], 'x') << "wrote past the path's NUL";
  std::free(detail);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, RecordsOfAnotherSizeAreRefused) {
  Publish({"\\\\?\\a"});
  HDEVINFO set = Snapshot();
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  ASSERT_TRUE(Enum(set, 0, &data));
  // The path needs 4 + 5 + 1 = 10 bytes, so 64 is ample and a refusal below cannot be due to the
  // buffer's length.
  char storage[64] = {};
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage);
  SP_DEVINFO_DATA info{};

  // The sizes of a 32-bit build, and one off the 64-bit size.
  struct Case {
    DWORD interfaceSize, detailSize, infoSize;
  };
  // The accepted sizes are 32/8/32, and each row departs from them in one place, so every refusal
  // is due to that one record.
  const Case cases[] = {{28, 8, 32}, {33, 8, 32}, {32, 5, 32}, {32, 6, 32}, {32, 8, 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interfaceSize << "/" << c.detailSize << "/" << c.infoSize);
    // Copied from the enumerated record, so that apart from its size it is one the detail call
    // would accept.
    SP_DEVICE_INTERFACE_DATA record = data;
    record.cbSize = c.interfaceSize;
    detail->cbSize = c.detailSize;
    info.cbSize = c.infoSize;
    DWORD required = 0;
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailA(set, &record, detail, sizeof storage, &required, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // Enumeration takes the interface record alone, so only the rows with 28 and 33 apply to it.
    if (c.interfaceSize != sizeof record) {
      EXPECT_FALSE(Enum(set, 0, &record));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, SetIsASnapshotTakenWhenMade) {
  Publish({"\\\\?\\a"});
  HDEVINFO set = Snapshot();
  Publish({"\\\\?\\a", "\\\\?\\b"});
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  EXPECT_TRUE(Enum(set, 0, &data));
  EXPECT_FALSE(Enum(set, 1, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // The driver was asked once, when the set was made; the two Enum calls were answered from the
  // set, which is why the later entry stays unseen.
  EXPECT_EQ(driver.Enumerations(), 1u);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, BadArgumentsAndUnknownSets) {
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, kPresentInterfaces),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A class without DIGCF_DEVICEINTERFACE is refused as well, though the class itself is valid.
  EXPECT_EQ(SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Once destroyed, the set's handle is refused by enumeration, by the detail call and by a second
  // destroy alike.
  HDEVINFO set = Snapshot();
  ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  DWORD required = 0;
  EXPECT_FALSE(Enum(set, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApiTest, OtherClassFindsNothing) {
  Publish({"\\\\?\\a"});
  HDEVINFO set = SetupDiGetClassDevsA(&kOtherClass, nullptr, nullptr, kPresentInterfaces);
  // A class without entries still gives a valid set that has to be destroyed; that it is empty
  // shows only at index 0.
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kOtherClass, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SetupDiDestroyDeviceInfoList(set);
}

TEST(SetupApiWithoutDriver, NothingIsFoundAndNothingOpens) {
  // A named object, so that the null driver stays in force until the test ends; a temporary would
  // be gone after this statement.
  support::DriverScope scope(nullptr);
  HDEVINFO set = SetupDiGetClassDevsA(&kClass, nullptr, nullptr, kPresentInterfaces);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_EQ(CreateFileA("\\\\?\\a", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace standin_test
