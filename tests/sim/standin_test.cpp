// The emulated driver behind the Win32 calls, as the device library meets it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "drivers/chooser.h"
#include "tests/sim/sim_calls.h"
#include "tests/support/scripted_driver.h"
#include "winapi/standin/control.h"

namespace {

using namespace simtest;

// Gives an empty string when the class has no interface or its detail cannot be read.
std::string FirstPath(const GUID& guid) {
  HDEVINFO set =
      SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  std::string path;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data)) {
    DWORD required = 0;
    // Called with no buffer only to learn the length; the second call below fetches the path.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    std::vector<char> buffer(required, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // The size of the structure's fixed part, 8 in a 64-bit build, not the length of the buffer.
    detail->cbSize = 8;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr))
      path = detail->DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

// Overlapped, so that a read can stay pending on the handle while other requests are sent. The
// caller closes the handle.
HANDLE OpenBoard() {
  return CreateFileA(FirstPath(driverside::kDefaultClassGuid).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

TEST(ThroughWin32, ARegisterReadWaitsOnItsEventForTheAnswer) {
  sim::EmulatedDriver driver;
  // Declared after the driver and so destroyed before it. Its end checks the census, so the
  // handles and events must be closed by then.
  support::DriverScope scope(&driver);
  driver.SetRegister(1, 0x0123, 0xAB);
  HANDLE device = OpenBoard();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);

  // A descriptor read, synchronous, the record and data in one block.
  Bytes read = DescriptorRead(1, 0, 18);
  DWORD returned = 0;
  // 38 bytes of record plus 18 of descriptor make the 56, passed as both input and output.
  ASSERT_TRUE(DeviceIoControl(device, kControlRequest, read.data(), 56, read.data(), 56, &returned,
                              nullptr));
  EXPECT_EQ(returned, 56u);
  // Offset 8 of a USB device descriptor is the low byte of the vendor id.
  EXPECT_EQ(read[38 + 8], 0x66);

  // The read is issued first and stays pending until the frame arrives.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Bytes inRecord = DirectRecord(0x81);
  std::uint8_t answer = 0;
  OVERLAPPED inOverlapped{};
  inOverlapped.hEvent = event;
  // FALSE with ERROR_IO_PENDING is how an overlapped call reports that it has started. The record,
  // answer and OVERLAPPED must stay in place until it completes.
  EXPECT_FALSE(DeviceIoControl(device, kDirectTransfer, inRecord.data(), 38, &answer, 1, nullptr,
                               &inOverlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The last two bytes are register address 0x0123, high byte first, the one set to 0xAB above.
  Bytes out = BufferedBulk(0x01, {0xFE, 0x00, 0x01, 0x23});
  OVERLAPPED outOverlapped{};
  outOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(DeviceIoControl(device, kBufferedTransfer, out.data(), 42, out.data(), 42, nullptr,
                              &outOverlapped));
  EXPECT_TRUE(GetOverlappedResult(device, &outOverlapped, &returned, FALSE));
  EXPECT_EQ(returned, 42u);

  EXPECT_EQ(WaitForSingleObject(event, 50), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(GetOverlappedResult(device, &inOverlapped, &returned, FALSE));
  // A direct transfer counts the data alone, 1 byte; the buffered write above counted its 38-byte
  // record too, 42 in all.
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(answer, 0xAB);
  CloseHandle(outOverlapped.hEvent);
  CloseHandle(event);
  EXPECT_TRUE(CloseHandle(device));
}

TEST(ThroughWin32, AnAbortedReadReportsTheAbortAndCloseFailsAsAsked) {
  sim::EmulatedDriver driver;
  support::DriverScope scope(&driver);
  HANDLE device = OpenBoard();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Bytes record = DirectRecord(0x81);
  std::uint8_t answer = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  // No frame asks for a register here, so nothing answers this read before the abort.
  EXPECT_FALSE(DeviceIoControl(device, kDirectTransfer, record.data(), 38, &answer, 1, nullptr,
                               &overlapped));
  std::uint8_t address = 0x81;
  EXPECT_TRUE(DeviceIoControl(device, kAbortEndpoint, &address, 1, nullptr, 0, nullptr, nullptr));
  // A value other than 0, so that the check below shows the call wrote the count.
  DWORD returned = 7;
  EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &returned, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(returned, 0u);
  // The cancelled status lands in the caller's own record, although that was passed as the input
  // buffer.
  EXPECT_EQ(Get(record, 18, 4), driverside::kTransferStatusCancelled);

  // Only one close fails. The handle stays open after it, so the second CloseHandle succeeds and
  // leaves nothing in the census.
  driver.FailClose(ERROR_GEN_FAILURE, 1);
  EXPECT_FALSE(CloseHandle(device));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(CloseHandle(device));
  CloseHandle(event);
}

TEST(DefaultDriver, IsTheProcessEmulatorWithItsDefaultBoard) {
  sim::EmulatedDriver& emulator = sim::Emulator();
  EXPECT_EQ(winapi::DefaultDriver(), &emulator);
  const char* board = std::getenv("TRAMEUR_BOARD");
  const bool none = board != nullptr && std::strcmp(board, "none") == 0;
  // Only the exact value "none" starts without a board; unset or any other text gives one.
  EXPECT_EQ(emulator.Boards().size(), none ? 0u : 1u);
  // Reset brings the board back even after "none", so the open below works in either case.
  emulator.Reset();
  EXPECT_EQ(emulator.Boards().size(), 1u);
  support::DriverScope scope(&emulator);
  HANDLE device = OpenBoard();
  EXPECT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(device));
}

}  // namespace
