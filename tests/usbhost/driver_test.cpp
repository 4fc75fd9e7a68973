// The libusb driver on the board played at the USB level, beyond the driver
// contract suite (tests/contract/): the short queries, descriptor reads on
// the default pipe, time-outs, close, claims and the open-failure reasons.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/chooser.h"
#include "sim/descriptors.h"
#include "sim/emulated_driver.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_driver.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usb/driver_request.h"
#include "usb/usb_device.h"
#include "usbhost/error_table.h"
#include "usbhost/libusb_driver.h"
#include "winapi/standin/control.h"
#include "winapi/winapi.h"

namespace {

// The id list holds the single pair the played board reports, so a driver built from these options
// treats that board as its own. Logging stays off unless a test asks for it, as the one that
// captures stderr does.
usbhost::Options BoardIds(bool log = false) {
  usbhost::Options options;
  options.ids = {{sim::kDefaultVendorId, sim::kDefaultProductId}};
  options.log = log;
  return options;
}

// Members are built in the order written and destroyed in reverse. The board stands before the
// driver looks for it, and the scope, which puts the driver behind the winapi calls, ends before
// the driver does. Keep that order when adding members.
class UsbDriver : public ::testing::Test {
 protected:
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver{BoardIds()};
  support::DriverScope scope{&driver};
};

TEST_F(UsbDriver, PublishesTheBoardUnderItsPath) {
  const winapi::InterfaceSet set = driver.Interfaces(driverside::kDefaultClassGuid);
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_EQ(set.entries[0].path, fixture.Path());
  // A class GUID other than the published one gives an empty set, so a caller asking for another
  // class sees no board.
  EXPECT_TRUE(driver.Interfaces(GUID{}).entries.empty());
}

// One open and one close take the board through its whole cycle: the constructor claims it and
// reads its descriptors and strings, Reset goes through to the bus, and Close releases the claim.
// The kernel's driver is checked on both sides of the close, because the claim has to take the
// board from it and then give it back.
TEST_F(UsbDriver, OpenReadsTheDeviceThroughTheDefaultPipe) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
  const sim::Bytes descriptor = sim::MakeDeviceDescriptor();
  // The comparison runs over the length of the descriptor built by sim, so all its bytes must
  // arrive unchanged and in wire order.
  EXPECT_EQ(0, std::memcmp(device.deviceDescriptor, descriptor.data(), descriptor.size()));
  EXPECT_EQ(std::u16string(device.product), u"FPGA board");
  EXPECT_EQ(std::u16string(device.serialNumber), u"0001");
  EXPECT_EQ(device.driverVersion, usbhost::kDriverVersion);
  // The major version sits in the top byte: a value of the form 0x01xxxxxx shifted right by 24
  // leaves 1.
  EXPECT_EQ(device.stackVersion >> 24, 1u);  // libusb 1.x
  EXPECT_TRUE(device.highSpeed);
  // The address agrees with the last part of the node's name, 002, checked on the next line.
  EXPECT_EQ(device.address, 2);
  EXPECT_STREQ(device.deviceName, "/dev/bus/usb/001/002");
  EXPECT_STREQ(device.friendlyName, "FPGA board");
  EXPECT_EQ(device.ReadAlternateSetting(), 0);
  ASSERT_NE(device.bulkOutEndpoint, nullptr);
  ASSERT_NE(device.bulkInEndpoint, nullptr);
  // Bit 7 of an endpoint address gives the direction, so 0x01 is endpoint 1 OUT and 0x81 is
  // endpoint 1 IN.
  EXPECT_EQ(device.bulkOutEndpoint->address, 0x01);
  EXPECT_EQ(device.bulkInEndpoint->address, 0x81);
  EXPECT_FALSE(fixture.KernelDriverBound()) << "the kernel's driver kept the claimed board";
  EXPECT_TRUE(device.Reset());
  EXPECT_EQ(fixture.Resets(), 1u);
  device.Close();
  EXPECT_TRUE(fixture.KernelDriverBound()) << "the board was not given back";
}

TEST_F(UsbDriver, BufferedAndDirectShapesCarryTheFrame) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.bulkOutEndpoint, nullptr);
  for (usb::TransferMode mode : {usb::Buffered, usb::Direct}) {
    device.bulkOutEndpoint->transferMode = mode;
    device.bulkInEndpoint->transferMode = mode;
    // The mode is part of the value written, so the two passes store different bytes in the same
    // register. A second pass whose write was lost would read back the first pass's value and
    // fail.
    std::uint8_t frame[4] = {0xFD, static_cast<std::uint8_t>(0x40 + mode), 0x00, 0x30};
    std::int32_t length = 4;
    EXPECT_TRUE(device.bulkOutEndpoint->Transfer(frame, length));
    EXPECT_EQ(length, 4);
    std::uint8_t read[4] = {0xFE, 0x00, 0x00, 0x30};
    // The length goes in as the size asked for and comes back as the count moved, so it is set
    // again before each transfer.
    length = 4;
    EXPECT_TRUE(device.bulkOutEndpoint->Transfer(read, length));
    std::uint8_t answer = 0;
    length = 1;
    EXPECT_TRUE(device.bulkInEndpoint->Transfer(&answer, length));
    EXPECT_EQ(length, 1);
    EXPECT_EQ(answer, 0x40 + mode);
  }
  device.Close();
}

TEST_F(UsbDriver, TransferThatNeverCompletesTimesOutAndIsAborted) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.bulkInEndpoint, nullptr);
  // The IN is held before the transfer starts, so no answer can arrive within the 200 ms and the
  // time-out has to end it.
  fixture.HoldIn(true);
  device.bulkInEndpoint->timeoutMs = 200;
  std::uint8_t byte = 0;
  std::int32_t length = 1;
  EXPECT_FALSE(device.bulkInEndpoint->Transfer(&byte, length));
  EXPECT_EQ(length, 0);
  // The single discard shows that the request was taken back from the kernel, not just given up by
  // the caller. Without that, a late answer could still be written to a buffer the caller has
  // left.
  EXPECT_EQ(fixture.Discards(), 1u);
  // The driver forgets the transfer just after completing it, on its event
  // thread; Close waits for that, a look from here may come between the two.
  for (int i = 0; i < 100 && driver.PendingTransfers() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above looks up to 100 times at 10 ms intervals, about one second in all, before this
  // check decides.
  EXPECT_EQ(driver.PendingTransfers(), 0u);
  device.Close();
}

// A request left pending on a file is completed by its close, and nothing of
// it is touched afterwards.
TEST_F(UsbDriver, CloseCompletesWhatIsPending) {
  // The hold has to be in place before the request is sent, or the request could complete before
  // the close and the test would show nothing.
  fixture.HoldIn(true);
  const std::string path = fixture.Path();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::uint8_t record[38] = {};
  // 0x81 is the bulk IN endpoint, which sends this request to the pipe being held. The other bytes
  // of the record stay zero.
  record[13] = 0x81;
  // The value is a marker: if it is still 0x5A after the close, nothing was written to the
  // caller's buffer.
  std::uint8_t byte = 0x5A;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // FALSE together with ERROR_IO_PENDING means the request was queued, not refused. From here the
  // driver holds pointers to byte and overlapped, which live on this stack frame.
  EXPECT_FALSE(DeviceIoControl(file, usb::DirectTransfer, record, sizeof record, &byte, 1, nullptr,
                               &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(driver.PendingTransfers(), 1u);
  // The checks after this call do not wait, so CloseHandle itself must cancel the request and see
  // it finished before returning. Were it to return sooner, the completion could write into locals
  // that are gone.
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(driver.PendingTransfers(), 0u);
  EXPECT_EQ(fixture.Discards(), 1u);
  EXPECT_EQ(overlapped.Internal, 0xC0000120u);  // cancelled
  EXPECT_EQ(byte, 0x5A);
  // The event goes after the file, since the completion of the pending request may still signal it
  // during the close.
  CloseHandle(overlapped.hEvent);
  // Closing the last file also ends the event thread, so an idle driver keeps no thread running.
  EXPECT_FALSE(driver.EventThreadRunning());
}

// Another holder of the claim (another process, here another libusb context)
// keeps the board: the open fails cleanly with the reason "busy".
TEST_F(UsbDriver, ClaimedBoardKeepsASecondHolderOff) {
  usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
  ASSERT_NE(device.handle, INVALID_HANDLE_VALUE);
  // The second driver has its own libusb context and logging on, and it is called directly,
  // because the scope still points the winapi calls at the first one.
  usbhost::LibusbDriver second(BoardIds(true));
  winapi::FileId file = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(second.Open(fixture.Path(), &file), 170u);  // ERROR_BUSY
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.LastFailure(fixture.Path()), "busy");
  EXPECT_NE(log.find("trameur-usb: " + fixture.Path() + ": claim failed: busy"), std::string::npos)
      << log;
  // The refused open must undo what it had already opened: no file is counted once the claim has
  // failed.
  EXPECT_EQ(second.OpenFiles(), 0u);
  // Giving up the first claim is what lets the next open succeed. That success also clears the
  // stored reason, so LastFailure tells of the latest attempt and not of an earlier one.
  device.Close();
  EXPECT_EQ(second.Open(fixture.Path(), &file), 0u);
  EXPECT_EQ(second.LastFailure(fixture.Path()), "");
  EXPECT_EQ(second.Close(file), 0u);
}

TEST_F(UsbDriver, GoneBoardIsToldApart) {
  // A count of zero takes the board away at once, before the open below.
  fixture.RemoveAfter(0);
  winapi::FileId file = 0;
  EXPECT_NE(driver.Open(fixture.Path(), &file), 0u);
  EXPECT_EQ(driver.LastFailure(fixture.Path()), "gone");
  // Reasons are kept by path: one that was not tried has an empty reason, even while another path
  // has failed.
  EXPECT_EQ(driver.LastFailure("\\\\?\\usb#other"), "");
}

// A node the user may not open: the refusal names the node, its owner,
// group and mode, and the rule file installed, or how to install one; the
// next open that succeeds leaves nothing to say.
TEST(UsbDriverAccess, ARefusedOpenSaysWhatKeepsTheUserOff) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const std::string scratch = ::testing::TempDir() + "trameur-rules-" + std::to_string(getpid());
  const std::string rule = scratch + "/70-trameur.rules";
  struct Case {
    unsigned owner, group, mode;
    bool ruleInstalled;
    // Pieces of the expected note, searched for one by one, so the wording between them is left
    // free.
    std::vector<std::string> said;
  } cases[] = {
      {65534,
       46,
       0660,
       true,
       {"no read-write access to /dev/bus/usb/001/002 for user root: ",
        "the node is nobody:plugdev, mode 0660, and root is not in group plugdev; ",
        "the rule " + rule + " gives the board to the user at the seat and to the group plugdev",
        "adduser root plugdev"}},
      {65534,
       0,
       0600,
       false,
       {"the node is nobody:root, mode 0600, and root is in group root; ",
        "no rule gives it: install usbhost/70-trameur.rules as "
        "/etc/udev/rules.d/70-trameur.rules"}},
  };
  for (const Case& c : cases) {
    // The trace shows the mode in decimal: 0660 appears as 432 and 0600 as 384.
    SCOPED_TRACE(c.mode);
    // Each case starts from an empty folder. Otherwise the rule file written by the first case
    // would still be found in the second, which expects none.
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    if (c.ruleInstalled) std::ofstream(rule).close();
    usbtest::UsbBoardFixture fixture;
    usbhost::Options options = BoardIds();
    // The first path does not exist in either case, so the driver has to go on to the second one
    // before it can say whether a rule is installed.
    options.rules = {scratch + "/none.rules", rule};
    usbhost::LibusbDriver driver(options);
    fixture.SetNodeAccess(c.owner, c.group, c.mode);
    winapi::FileId file = 0;
    {
      // The user's restricted access lasts for this block. The open after it runs as root again,
      // which is why the same node with the same mode can then be opened.
      usbtest::UserFileAccess user;
      EXPECT_EQ(driver.Open(fixture.Path(), &file), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(driver.LastFailure(fixture.Path()), "permission");
    const std::string note = driver.OpenRefusal(fixture.Path());
    for (const std::string& part : c.said) EXPECT_NE(note.find(part), std::string::npos) << note;
    // Root may open it: the refusal is gone with the failure.
    ASSERT_EQ(driver.Open(fixture.Path(), &file), 0u);
    EXPECT_EQ(driver.OpenRefusal(fixture.Path()), "");
    EXPECT_EQ(driver.Close(file), 0u);
  }
  std::filesystem::remove_all(scratch);
}

// Callers branch on the Win32 code while the reason is text for people, so both halves are pinned.
// Two libusb errors may share a code, as a stall and an unnamed failure both give
// ERROR_GEN_FAILURE, and then the reason tells them apart.
TEST(UsbErrorTable, MapsTheOutcomesTheLibraryHandles) {
  struct Case {
    int error;
    DWORD win32;
    const char* reason;
  } cases[] = {
      {LIBUSB_ERROR_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED, "gone"},
      {LIBUSB_ERROR_TIMEOUT, ERROR_SEM_TIMEOUT, "time-out"},
      {LIBUSB_ERROR_PIPE, ERROR_GEN_FAILURE, "stall"},
      {LIBUSB_ERROR_BUSY, 170, "busy"},
      {LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED, "permission"},
      {LIBUSB_ERROR_OVERFLOW, ERROR_INSUFFICIENT_BUFFER, "overflow"},
      {LIBUSB_ERROR_OTHER, ERROR_GEN_FAILURE, "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usbhost::OutcomeOfError(c.error).error, c.win32) << c.error;
    EXPECT_STREQ(usbhost::OutcomeOfError(c.error).reason, c.reason) << c.error;
  }
  EXPECT_EQ(usbhost::OutcomeOfTransfer(LIBUSB_TRANSFER_COMPLETED).error, 0u);
  EXPECT_EQ(usbhost::OutcomeOfTransfer(LIBUSB_TRANSFER_CANCELLED).error, ERROR_OPERATION_ABORTED);
  // A stalled transfer also carries a USB-level status beside the Win32 error, for callers that
  // read the status out of the request record.
  EXPECT_EQ(usbhost::OutcomeOfTransfer(LIBUSB_TRANSFER_STALL).transferStatus, 0xC0000004u);
}

TEST(UsbIds, ParsesPairsAndNamesWhatItLeavesOut) {
  std::vector<std::string> rejected;
  // Both fields are hexadecimal, so 4e01 becomes 0x4E01. The empty item between two commas is
  // skipped without being reported, while a field of five digits, a letter that is no hex digit
  // and a third field each put the item in the rejected list. Order is kept in both lists.
  const auto ids = usbhost::ParseUsbIds("6666:4e01,,1234:5678,12345:1,x:1,ab:cd:ef", &rejected);
  EXPECT_EQ(ids, (std::vector<usbhost::UsbId>{{0x6666, 0x4E01}, {0x1234, 0x5678}}));
  EXPECT_EQ(rejected, (std::vector<std::string>{"12345:1", "x:1", "ab:cd:ef"}));
}

// libusb's handles, transfers and threads go with each command.
TEST(LongUsbEndurance, NoGrowthOverTenThousandCommands) {
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  auto command = [] {
    usb::UsbDevice device(nullptr, usb::DefaultInterfaceClassGuid, 1);
    device.Close();
  };
  // One command runs before the counts are taken, so what is set up once and kept does not look
  // like growth.
  command();
  const std::size_t threads = support::SettledEntries("/proc/self/task");
  const std::size_t descriptors = support::SettledEntries("/proc/self/fd");
  for (int i = 0; i < 10000; ++i) {
    command();
    // These are assertions inside the loop, so a leak stops the run at the command that caused it
    // instead of after ten thousand.
    ASSERT_EQ(driver.OpenFiles(), 0u);
    ASSERT_EQ(driver.PendingTransfers(), 0u);
    ASSERT_FALSE(driver.EventThreadRunning());
  }
  EXPECT_EQ(support::SettledEntries("/proc/self/task"), threads);
  EXPECT_EQ(support::SettledEntries("/proc/self/fd"), descriptors);
  EXPECT_EQ(fixture.HeldUrbs(), 0u);
}

}  // namespace

namespace {

// The choice is read when the library loads: a process started with
// TRAMEUR_DRIVER=usb is served by the libusb driver, and the emulator is
// not in use. The test runs itself again with the variable set.
TEST(DriverChoice, UsbWhenChosenAtLoad) {
  const char* chosen = std::getenv("TRAMEUR_DRIVER");
  // This branch is the child's. It must return before the command below is reached, or the child
  // would start a further process in its turn.
  if (chosen != nullptr && std::string(chosen) == "usb") {
    EXPECT_EQ(winapi::DefaultDriver(), &usbhost::UsbHost());
    EXPECT_FALSE(drivers::EmulatorChosen());
    return;
  }
  EXPECT_EQ(winapi::DefaultDriver(), &sim::Emulator());
  EXPECT_TRUE(drivers::EmulatorChosen());
  // The path names this process by number, because /proc/self inside the command would mean the
  // shell that runs it. The filter limits the child to this one test.
  const std::string command =
      "TRAMEUR_DRIVER=usb TRAMEUR_USB_IDS= /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=DriverChoice.UsbWhenChosenAtLoad >/dev/null 2>&1";
  // The child exits with zero when its checks pass, so its result comes back through the exit
  // status alone, its output being discarded.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
