// The kernel driver's place: the contract that every host of a board driver
// serves (the stand-in's drivers outside Windows, and test fixtures that host
// the emulator elsewhere). It names Win32 types only, from the platform.
//
// The stand-in owns handles, events, last errors, device information sets and
// notification registrations. The one installed Driver owns devices and
// requests: it publishes interface paths under class GUIDs, opens and closes
// files, and serves DeviceIoControl on an open file.
//
// Servers:
//   sim::EmulatedDriver (sim/emulated_driver.h)   the emulated board; serves
//       the stand-in by default.
//   usbhost::LibusbDriver (usbhost/libusb_driver.h)   real boards on Linux
//       through libusb; serves the stand-in when TRAMEUR_DRIVER is "usb".
//   winapi::DefaultDriver() (winapi/standin/control.h)   the stand-in's hook,
//       which drivers/chooser.cpp defines with that choice; the stand-in
//       serves with it until a driver is installed (InstallDriver).
//   The fixture kernel driver (tests/wine/board_driver/)   under Wine, in
//       tests only: hosts sim::EmulatedDriver behind the platform's own calls.
//   Test and fuzz drivers (tests/support/scripted_driver.h, fuzz/) that
//       script exact answers.
// The two drivers that serve requests read them with one driver side
// (driverside/): the codes, the record, the status words and the check of a
// request against this contract.
//
// Errors: every hook answers with Win32 error codes, 0 for success. A driver
// never answers with ERROR_IO_PENDING or ERROR_IO_INCOMPLETE (the stand-in's
// own, which the library reads as "not finished yet") nor ERROR_TIMEOUT (the
// library's own for its deadline); a time-out of the device is
// ERROR_SEM_TIMEOUT. The library passes any other code up as the failure of
// the call, under its name.
//
// Contract, call by call:
//
// Interfaces(guid)
//   Called by SetupDiGetClassDevsA, once per device information set; the set
//   is a snapshot of what it returns. Must not block. Called without any lock
//   of the stand-in held.
//   Errors: InterfaceSet::error fails SetupDiGetClassDevsA; an entry's
//   enumError and detailError fail the calls at that index. The emulated
//   driver sets them only for a fault a test asked for; the libusb driver
//   never (a class it does not serve, or no libusb, is an empty set).
//   pastEndError stays ERROR_NO_MORE_ITEMS, which ends the library's
//   enumeration, unless a fault replaces it.
//
// Open(path, &file)
//   Called by CreateFileA with the path exactly as given. Returns 0 and a file
//   id of the driver's choosing, or a Win32 error that CreateFileA reports.
//   The stand-in wraps the file id in a new HANDLE; the driver never sees
//   HANDLE values.
//   Errors: ERROR_FILE_NOT_FOUND when no published interface has the path
//   (compared without regard to case), the board gone included. The libusb
//   driver also fails with what opening or claiming the device maps to
//   (usbhost/error_table.h), mostly ERROR_ACCESS_DENIED, ERROR_BUSY (claimed
//   elsewhere), ERROR_DEVICE_NOT_CONNECTED, ERROR_NOT_ENOUGH_MEMORY,
//   ERROR_NOT_SUPPORTED, ERROR_GEN_FAILURE (anything else). The emulated
//   driver fails with a fault's error; the Wine fixture host with
//   ERROR_GEN_FAILURE when the emulator throws.
//
// Close(file)
//   Called by CloseHandle on a device handle. Returns 0, or a Win32 error: the
//   close then fails and the handle stays open. On success, the driver must
//   complete, before returning, every request still pending on the file (as
//   the cleanup of a real file object cancels its requests); nothing of the
//   file may be touched after that.
//   Errors: ERROR_INVALID_HANDLE for a file not open (never opened, closed,
//   or being closed); the emulated driver also a fault's error.
//
// IoControl(file, request)
//   Called by DeviceIoControl. The driver either completes the request before
//   returning (synchronous completion) or keeps the IoRequestPtr and completes
//   it later, from any thread: a timer thread of its own, or inside another
//   IoControl (an abort, or an OUT transfer that feeds a pending IN). It must
//   complete every request exactly once, or keep it pending forever (a fault).
//   A request's buffers stay valid until it is completed: for METHOD_BUFFERED
//   they are the stand-in's system buffer (input copied in before the call;
//   the first `bytes` of it copied to the caller's output on completion), for
//   METHOD_NEITHER they are the caller's own buffers, written in place (for
//   METHOD_IN_DIRECT and METHOD_OUT_DIRECT the input is a copy and the output
//   the caller's buffer). With METHOD_BUFFERED, input() and output() are the
//   same system buffer of max(inputSize, outputSize) bytes, null when both
//   sizes are 0. overlapped() tells whether the caller gave an OVERLAPPED.
//   The driver may hold its own lock while completing; the stand-in never
//   calls the driver while holding its own lock, and completion takes only
//   the stand-in's lock.
//   Errors a request completes with (with its record's status words, where
//   it has a record, as driverside/status_words.h names them):
//     ERROR_INVALID_HANDLE        the file is not open.
//     ERROR_INVALID_FUNCTION      a code the contract does not name.
//     ERROR_INVALID_PARAMETER     the record, a buffer or the endpoint fails
//                                 the check (driverside::CheckRequest), or a
//                                 query's answer has no room.
//     ERROR_DEVICE_NOT_CONNECTED  the board went away (status words "gone").
//     ERROR_OPERATION_ABORTED     completed by an abort of its pipe, by Close
//                                 or by CancelIoEx (status words "cancelled").
//     ERROR_GEN_FAILURE           the endpoint stalled ("failed", "stall"),
//                                 or, from the libusb driver, any other
//                                 failure of the transfer.
//     ERROR_SEM_TIMEOUT           a control request past its timeoutSeconds.
//   The libusb driver also completes with what libusb reported
//   (usbhost/error_table.h): ERROR_INSUFFICIENT_BUFFER (overflow),
//   ERROR_BUSY, ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY,
//   ERROR_NOT_SUPPORTED, ERROR_FILE_NOT_FOUND. The emulated driver completes
//   with any error a fault or a board's answers name. The Wine fixture host
//   completes with ERROR_GEN_FAILURE when the emulator throws.
//
// Cancellation (CancelIoEx)
//   A driver that keeps a request pending may give it a cancel routine, as a
//   kernel driver does with the requests it queues. CancelIoEx marks each
//   pending request it names as cancelled, all of them before any routine
//   runs, then runs each one's routine once, on the caller's thread, without
//   any lock of the stand-in held; the routine completes the request
//   (ERROR_OPERATION_ABORTED) or leaves it to complete later. A request
//   without a routine is only marked: it completes when the driver completes
//   it, or never. CancelIoEx never waits for a completion.
//
// HostTellsHearing()
//   Called by a host that calls Heard, before each Open it passes on. A
//   driver may then time what it serves by what the host has heard; one
//   never told keeps timing without it. Must not block; called without any
//   lock of the stand-in held.
//
// Heard(file, request)
//   Called once for a request of `file` whose outcome the host has just told
//   its caller: by GetOverlappedResult the first time it gives that outcome
//   (waiting or not), and by DeviceIoControl when it gives the outcome itself
//   (a call without an OVERLAPPED, or on a handle opened without
//   FILE_FLAG_OVERLAPPED). An overlapped request that completed within
//   DeviceIoControl is heard through GetOverlappedResult, as its caller does
//   not read it before: the call only handed it over. Never called for a
//   request whose file was closed before its outcome was read. Called
//   without any lock of the stand-in held, on the caller's thread; `request`
//   is completed and lives for the call. Must not block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winapi/winapi.h"

namespace winapi {

using FileId = std::uint64_t;

// One device interface as SetupAPI enumerates it.
struct InterfaceEntry {
  std::string path;
  DWORD enumError = 0;    // nonzero: SetupDiEnumDeviceInterfaces at this index fails with it
  DWORD detailError = 0;  // nonzero: SetupDiGetDeviceInterfaceDetailA fails with it (buffer given)
};

struct InterfaceSet {
  DWORD error = 0;  // nonzero: SetupDiGetClassDevsA fails with it
  std::vector<InterfaceEntry> entries;
  DWORD pastEndError = ERROR_NO_MORE_ITEMS;  // what enumeration past the last entry fails with
};

// One DeviceIoControl, as the driver sees it.
class IoRequest {
 public:
  using Completion = std::function<void(DWORD error, DWORD bytes)>;

  IoRequest(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
            bool overlapped, Completion onComplete)
      : code_(code),
        input_(input),
        inputSize_(inputSize),
        output_(output),
        outputSize_(outputSize),
        overlapped_(overlapped),
        onComplete_(std::move(onComplete)) {}

  DWORD code() const { return code_; }
  DWORD method() const { return code_ & 3; }
  void* input() const { return input_; }
  DWORD inputSize() const { return inputSize_; }
  void* output() const { return output_; }
  DWORD outputSize() const { return outputSize_; }
  bool overlapped() const { return overlapped_; }  // the caller gave an OVERLAPPED

  // Finishes the request: error 0 is success, bytes the count reported to the
  // caller. The first call wins; a later one does nothing and returns false.
  bool Complete(DWORD error, DWORD bytes) {
    if (completed_.exchange(true)) return false;
    {
      std::lock_guard<std::mutex> lock(cancelMutex_);
      cancelRoutine_ = nullptr;
    }
    onComplete_(error, bytes);
    return true;
  }
  bool completed() const { return completed_.load(); }

  // Gives the pending request its cancel routine, replacing any earlier one.
  // Returns false, keeping no routine, when the request was cancelled
  // already: the driver then completes it as cancelled itself. The routine
  // may run on any thread and must find out, under the driver's own lock,
  // whether the request is still its to complete.
  bool SetCancelRoutine(std::function<void()> routine) {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    if (cancelled_) return false;
    cancelRoutine_ = std::move(routine);
    return true;
  }
  // Marks the request cancelled and runs its routine, if it has one.
  void Cancel() {
    std::function<void()> routine = MarkCancelled();
    if (routine) routine();
  }
  // Marks the request cancelled and gives back its routine (empty for none)
  // for the caller to run: CancelIoEx marks every request it names first.
  std::function<void()> MarkCancelled() {
    std::function<void()> routine;
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelled_ = true;
    routine.swap(cancelRoutine_);
    return routine;
  }
  bool cancelled() const {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    return cancelled_;
  }

 private:
  DWORD code_;
  void* input_;
  DWORD inputSize_;
  void* output_;
  DWORD outputSize_;
  bool overlapped_;
  Completion onComplete_;
  std::atomic<bool> completed_{false};
  mutable std::mutex cancelMutex_;
  bool cancelled_ = false;
  std::function<void()> cancelRoutine_;
};

using IoRequestPtr = std::shared_ptr<IoRequest>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual InterfaceSet Interfaces(const GUID& guid) = 0;
  virtual DWORD Open(const std::string& path, FileId* file) = 0;
  virtual DWORD Close(FileId file) = 0;
  virtual void IoControl(FileId file, const IoRequestPtr& request) = 0;
  // Where the interface `path` sits on its bus, in the form the driver's
  // users name it (the libusb driver: BUS-PORT.PORT..., e.g. 1-4.2); empty
  // when the driver does not know.
  virtual std::string Location(const std::string& path) {
    static_cast<void>(path);
    return std::string();
  }
  // What the driver can tell of the last refused open of `path` beyond its
  // error, for the user (the libusb driver: the device node's permissions and
  // the udev rule); empty when it has nothing to add.
  virtual std::string OpenRefusal(const std::string& path) {
    static_cast<void>(path);
    return std::string();
  }
  // Arrival and removal of the driver's interfaces. The stand-in calls
  // NoticeInterfaces with a callable when the first registration for
  // interface notices is made, and with an empty one when the last is gone;
  // between the two the driver calls it, from any thread and with no lock of
  // its own held, once for each interface that arrives or is removed.
  // Returning from the empty call, no call of the old callable is running or
  // to come.
  using InterfaceNotice =
      std::function<void(const GUID& guid, const std::string& path, bool arrived)>;
  virtual void NoticeInterfaces(InterfaceNotice notice) { static_cast<void>(notice); }
  // What the host has heard of its requests (the contract above); by
  // default nothing is done with it.
  virtual void HostTellsHearing() {}
  virtual void Heard(FileId file, const IoRequest& request) {
    static_cast<void>(file);
    static_cast<void>(request);
  }
};

}  // namespace winapi
