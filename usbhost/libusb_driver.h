// A driver that serves the stand-in with real boards through libusb-1.0.
//
// Boards are the devices whose vendor:product pair is in the list given at
// construction. Each is published under the default interface class as
// "\\?\usb#vid_VVVV&pid_PPPP#B-P.P#{class guid}" (B the bus, P.P the port
// path), so a board keeps its path while it stays in its port.
//
// The first open of a board opens the device and claims every interface of
// its active configuration, detaching the kernel's driver for as long as the
// claim lasts. Later opens of the same board share that handle and claim:
// each file has its own id and its own requests, and the claim goes with the
// close of the board's last file. A board claimed elsewhere (another process)
// fails the open with ERROR_BUSY; no permission gives ERROR_ACCESS_DENIED; a
// board gone since the enumeration, ERROR_FILE_NOT_FOUND. The reason is kept
// per board, and with logging on (TRAMEUR_USB_LOG) written to standard error
// as one line. For no permission, OpenRefusal says which device node keeps
// the user off and which udev rule would let them in (usbhost/access_note.h).
//
// Transfers go through libusb's asynchronous API, each request its own libusb
// transfer, submitted in the order the requests come: an endpoint may have
// any number in flight. One event thread runs while at least one file is
// open; it handles libusb's events while transfers are pending (and sleeps
// otherwise) and completes the requests, each once, with what libusb
// reported (a cancelled transfer with the bytes it carried before). An abort
// cancels the file's own transfers on the endpoint, newest first, so that
// what the device got stays a run from the oldest; CancelIoEx cancels the
// one request. Close refuses the file's new requests, waits for those being
// served, cancels the file's pending transfers (newest first) and returns
// once every one has completed.
//
// The short queries answer: driver version kDriverVersion, stack version the
// libusb version (major, minor, micro, nano in the four bytes from the top),
// the speed (0 low, 1 full, 2 high, 3 super, 4 super-plus), the device address
// on its bus, the current alternate setting of interface 0 asked of the
// device, as device name the device node "/dev/bus/usb/BBB/DDD", as friendly
// name the product string of the device (or "USB board VVVV:PPPP").
//
// Arrivals and removals of boards (NoticeInterfaces) come from libusb's
// hotplug callbacks, which the same event thread runs while a callable is
// set, or, where libusb has no hotplug, from a read of the device list every
// kBoardPollPeriod. A notice thread of the driver's own calls the callable,
// one notice after another, so that a slow callable holds up no transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driverside/request_check.h"
#include "usbhost/access_note.h"
#include "usbhost/usb_ids.h"
#include "winapi/driver.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace usbhost {

// At or above the version from which the library sends its transfers direct.
constexpr std::uint32_t kDriverVersion = 0x02000000;

// How often the device list is read for arrivals and removals where libusb
// has no hotplug (or Options::pollForBoards asks for it).
constexpr std::chrono::milliseconds kBoardPollPeriod{100};

struct Options {
  std::vector<UsbId> ids;  // which devices are boards
  bool log = false;        // open failures and id list problems to standard error
  // Where the udev rule that gives boards to their users may be installed.
  std::vector<std::string> rules = DefaultRuleFiles();
  // Finds arrivals and removals by reading the device list even where libusb
  // has hotplug.
  bool pollForBoards = false;
};

class LibusbDriver : public winapi::Driver {
 public:
  explicit LibusbDriver(Options options);
  ~LibusbDriver() override;
  LibusbDriver(const LibusbDriver&) = delete;
  LibusbDriver& operator=(const LibusbDriver&) = delete;

  winapi::InterfaceSet Interfaces(const GUID& guid) override;
  DWORD Open(const std::string& path, winapi::FileId* file) override;
  DWORD Close(winapi::FileId file) override;
  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override;

  // Why the last open of the board at `path` failed: "permission", "busy",
  // "gone", ...; empty when it never failed or the last open succeeded.
  std::string LastFailure(const std::string& path) const;
  // What keeps the user off the board at `path`, when its last open was
  // refused for want of permission; empty otherwise.
  std::string OpenRefusal(const std::string& path) override;
  void NoticeInterfaces(winapi::Driver::InterfaceNotice notice) override;
  // Whether the notices come from libusb's hotplug now (else from the poll).
  bool NoticesByHotplug() const;
  // The BUS-PORT.PORT... that PathOf puts between the path's second and
  // third '#'.
  std::string Location(const std::string& path) override;

  // Writes "trameur-usb: <line>" to standard error when logging is on.
  void LogLine(const std::string& line) const;

  std::size_t OpenFiles() const;
  std::size_t OpenBoards() const;  // boards with a handle and a claim
  std::size_t PendingTransfers() const;
  bool EventThreadRunning() const;

 private:
  struct Board;
  struct File;
  struct Pending;
  struct Notice {
    std::string path;
    bool arrived = false;
  };
  using Snapshot = std::vector<std::pair<std::string, libusb_device*>>;  // referenced
  friend struct HotplugGate;

  void NoteFailure(const std::string& path, const char* what, int error);
  libusb_device* FindBoard(const std::string& path);  // referenced, or null
  bool KnownGone(libusb_device* device) const;        // a board of ours found it gone
  std::string PathOf(libusb_device* device) const;
  Snapshot BoardsNow();
  // Opens and claims `device` (openMutex_ held).
  DWORD OpenBoard(libusb_device* device, const std::string& path, std::shared_ptr<Board>* board);
  // One file fewer on `board`; the last one releases the claim and the handle.
  void ReleaseBoard(const std::shared_ptr<Board>& board);

  void Serve(const std::shared_ptr<File>& file, const winapi::IoRequestPtr& request);
  void ServeQuery(const std::shared_ptr<File>& file, const winapi::IoRequestPtr& request,
                  driverside::Operation operation);
  void ServeControl(const std::shared_ptr<File>& file, const winapi::IoRequestPtr& request,
                    const driverside::RequestView& view);
  void ServeTransfer(const std::shared_ptr<File>& file, const winapi::IoRequestPtr& request,
                     const driverside::RequestView& view);
  void ServeAbort(const std::shared_ptr<File>& file, const winapi::IoRequestPtr& request,
                  const driverside::RequestView& view);
  void Submit(std::unique_ptr<Pending> pending);
  static void OnTransfer(libusb_transfer* transfer);
  void Finished(Pending* pending);
  // Cancels the pending transfers that `match` picks (mutex_ held).
  template <class Match>
  void CancelNewestFirst(Match&& match);

  void StartEvents();
  void StopEvents(std::unique_lock<std::mutex>& lock);
  void EventLoop(std::shared_ptr<std::atomic<bool>> stop);
  bool EventsNeeded() const;  // mutex_ held

  // libusb told of `device` (on the event thread).
  void Noticed(libusb_device* device, bool arrived);
  void MarkGone(libusb_device* device);  // mutex_ held
  void NoticeLoop(std::shared_ptr<bool> stop, Snapshot last);
  void StopNotices();

  Options options_;
  libusb_context* context_ = nullptr;

  std::mutex openMutex_;  // one open or last release at a time, taken before mutex_
  mutable std::mutex mutex_;
  std::condition_variable changed_;    // a pending transfer finished, or a request was served
  std::condition_variable submitted_;  // a transfer was submitted, or the thread must stop
  std::map<winapi::FileId, std::shared_ptr<File>> files_;
  std::map<std::string, std::shared_ptr<Board>> boards_;  // by published path
  winapi::FileId nextFile_ = 1;
  // Submitted transfers, by the order they were submitted in (mutex_).
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
  std::uint64_t nextOrder_ = 1;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> refusals_;  // by path, as OpenRefusal says

  std::thread events_;
  std::shared_ptr<std::atomic<bool>> stopFlag_;  // the running event thread's

  std::mutex noticeMutex_;  // one start or stop of the notices at a time, taken before mutex_
  // Notices (mutex_).
  std::shared_ptr<winapi::Driver::InterfaceNotice> notice_;  // null while nobody listens
  bool hotplug_ = false;                                     // libusb's callbacks serve them
  std::vector<int> hotplugHandles_;
  std::deque<Notice> notices_;  // for the notice thread to tell
  // Boards there when the notices began (referenced): libusb may still have
  // their arrivals to tell, which are not told.
  std::vector<libusb_device*> present_;
  std::condition_variable noticed_;
  std::thread noticeThread_;
  std::shared_ptr<bool> noticeStop_;  // the running notice thread's
  std::thread retired_;               // one that stopped itself from its own callable
};

// The process-wide driver for TRAMEUR_DRIVER=usb, made on first use from
// TRAMEUR_USB_IDS and TRAMEUR_USB_LOG; never destroyed.
LibusbDriver& UsbHost();

}  // namespace usbhost
