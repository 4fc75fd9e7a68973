/*
 * Serves device requests on USB boards through libusb. Open finds a listed board, claims its
 * interfaces once and lets later files share that handle. IoControl has a request checked, then
 * answers it directly or turns it into a Pending that Submit hands to libusb; the event thread
 * runs Finished, which writes the results and completes the request. Close cancels a file's
 * transfers and waits for them before the last file releases the board. mutex_ guards the tables
 * and counts; openMutex_, taken before it, keeps opening and releasing boards apart.
 */
#include "usbhost/libusb_driver.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driverside/answers.h"
#include "driverside/interface_paths.h"
#include "driverside/status_words.h"
#include "usbhost/error_table.h"

namespace usbhost {

namespace {

using driverside::Operation;
using driverside::RequestView;

// Bounds the control transfer that ServeQuery waits for on the caller's thread; a Close of the
// same file waits meanwhile.
constexpr unsigned kQueryTimeoutMs = 1000;
constexpr std::size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;

void Fail(const winapi::IoRequestPtr& request, DWORD error) {
  request->Complete(error, 0);
}

// libusb hands a transfer to its event thread through the kernel (a URB
// submitted, then reaped). This orders the hand-off in the language's terms
// as well, for the thread sanitizer, which cannot see through the kernel.
std::atomic<unsigned> handoff{0};

// Bus and address are padded to three digits, as the nodes are named: bus 1, address 12 gives
// /dev/bus/usb/001/012. The address can change when the board is plugged in again, unlike the port
// chain in PathOf.
std::string NodeOf(libusb_device* device) {
  char name[32];
  std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  return name;
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

}  // namespace

// One board open in this process: the handle and the claim that its files share.
struct LibusbDriver::Board {
  std::string path;                 // as published
  libusb_device* device = nullptr;  // referenced while open: a board plugged in again is another
  libusb_device_handle* handle = nullptr;
  std::vector<int> claimed;  // interface numbers
  struct Pipe {
    std::uint8_t type = 0;  // LIBUSB_TRANSFER_TYPE_*
    int maxPacket = 0;      // bytes per (micro)frame, for isochronous packets
  };
  // Keyed by endpoint address with its direction bit: 0x81 and 0x01 are two pipes.
  std::map<std::uint8_t, Pipe> pipes;
  libusb_device_descriptor descriptor{};
  std::size_t files = 0;  // open files on it (mutex_)
  // A transfer found the device gone (mutex_): it is listed no more, nor
  // opened, even while libusb still lists it.
  bool gone = false;
};

struct LibusbDriver::File {
  winapi::FileId id = 0;
  std::shared_ptr<Board> board;
  bool closing = false;  // Close began: new requests fail as on a closed handle (mutex_)
  unsigned serving = 0;  // IoControl calls serving a request on it now (mutex_)
};

// One transfer with what its completion needs. libusb's user_data points at it, so it must stay at
// one address, which the unique_ptr gives while Submit moves it into pending_. Finished erases it
// there, and the destructor frees the transfer.
struct LibusbDriver::Pending {
  LibusbDriver* driver = nullptr;
  Board* board = nullptr;  // outlives its files' transfers
  libusb_transfer* transfer = nullptr;
  winapi::IoRequestPtr request;
  winapi::FileId file = 0;
  std::uint64_t order = 0;    // when it was submitted, the key in pending_
  std::uint8_t endpoint = 0;  // 0 on the default pipe
  bool control = false;
  std::uint8_t* record = nullptr;  // where the status words go
  std::uint8_t* area = nullptr;    // control: where device-to-host data goes
  DWORD header = 0;                // bytes reported in front of the data
  // Control only: the 8 setup bytes followed by the data stage. Other transfers run on the
  // request's data directly.
  std::vector<std::uint8_t> buffer;
  std::uint8_t* packets = nullptr;  // isochronous packet records
  int maxPacket = 0;

  ~Pending() {
    if (transfer != nullptr) libusb_free_transfer(transfer);
  }
};

LibusbDriver::LibusbDriver(Options options) : options_(std::move(options)) {
  // A failure leaves a driver without a context: EachBoard then finds nothing, and Open ends in
  // ERROR_FILE_NOT_FOUND.
  const int error = libusb_init(&context_);
  if (error != 0) {
    context_ = nullptr;
    LogLine(std::string("libusb_init failed: ") + libusb_error_name(error) + ": no board");
  }
}

LibusbDriver::~LibusbDriver() {
  // The order matters: notices end first, then each file is closed while the event thread can
  // still finish its transfers, then that thread stops, and the context goes last because the
  // others use it.
  StopNotices();
  if (retired_.joinable()) retired_.join();
  std::vector<winapi::FileId> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& file : files_) open.push_back(file.first);
  }
  for (winapi::FileId file : open) Close(file);
  std::unique_lock<std::mutex> lock(mutex_);
  StopEvents(lock);
  lock.unlock();
  if (context_ != nullptr) libusb_exit(context_);
}

void LibusbDriver::LogLine(const std::string& line) const {
  if (options_.log) std::fprintf(stderr, "trameur-usb: %s\n", line.c_str());
}

void LibusbDriver::NoteFailure(const std::string& path, const char* what, int error) {
  const Outcome outcome = OutcomeOfError(error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[path] = outcome.reason;
  }
  LogLine(path + ": " + what + " failed: " + outcome.reason + " (" + libusb_error_name(error) +
          ")");
}

// Empty unless the last Open of this exact path text was denied access; Open clears the entry at
// the start of each try.
std::string LibusbDriver::OpenRefusal(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = refusals_.find(path);
  return found == refusals_.end() ? std::string() : found->second;
}

// Returns what stands between the second and third '#', where PathOf puts bus and ports: a path
// with #1-2.3# there gives 1-2.3. Fewer than three give an empty string. npos is carried along,
// because npos + 1 would restart the search at 0.
std::string LibusbDriver::Location(const std::string& path) {
  const std::size_t first = path.find('#');
  const std::size_t second = first == std::string::npos ? first : path.find('#', first + 1);
  const std::size_t third = second == std::string::npos ? second : path.find('#', second + 1);
  if (third == std::string::npos) return std::string();
  return path.substr(second + 1, third - second - 1);
}

std::string LibusbDriver::LastFailure(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = failures_.find(path);
  return found == failures_.end() ? std::string() : found->second;
}

std::size_t LibusbDriver::OpenFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.size();
}

std::size_t LibusbDriver::OpenBoards() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boards_.size();
}

std::size_t LibusbDriver::PendingTransfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool LibusbDriver::EventThreadRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.joinable();
}

// ---- Enumeration.

std::string LibusbDriver::PathOf(libusb_device* device) const {
  // Built from the ids and the port chain, not the address, so a board put back in its port gets
  // the same path: bus 1, port 2, then port 3 of a hub reads 1-2.3. On a libusb error depth is
  // negative and no ports are added.
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  std::uint8_t ports[8];
  const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  std::string where = std::to_string(libusb_get_bus_number(device)) + "-";
  for (int i = 0; i < depth; ++i) where += (i > 0 ? "." : "") + std::to_string(ports[i]);
  return "\\\\?\\usb#vid_" + Hex4(descriptor.idVendor) + "&pid_" + Hex4(descriptor.idProduct) +
         "#" + where + "#" + driverside::GuidText(driverside::kDefaultClassGuid);
}

// Calls `f` with each board present now; stops when it returns true.
template <class F>
static void EachBoard(libusb_context* context, const std::vector<UsbId>& ids, F&& f) {
  // Callbacks here take mutex_ through KnownGone, so callers must not hold it. The references of
  // the list are dropped at the end: a callback that keeps a device takes its own.
  if (context == nullptr || ids.empty()) return;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    const UsbId id{descriptor.idVendor, descriptor.idProduct};
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    if (f(list[i])) break;
  }
  if (count >= 0) libusb_free_device_list(list, 1);
}

LibusbDriver::Snapshot LibusbDriver::BoardsNow() {
  Snapshot now;
  EachBoard(context_, options_.ids, [&](libusb_device* device) {
    now.emplace_back(PathOf(device), libusb_ref_device(device));
    return false;
  });
  return now;
}

winapi::InterfaceSet LibusbDriver::Interfaces(const GUID& guid) {
  winapi::InterfaceSet set;
  if (!(guid == driverside::kDefaultClassGuid)) return set;
  EachBoard(context_, options_.ids, [&](libusb_device* device) {
    if (!KnownGone(device)) set.entries.push_back({PathOf(device), 0, 0});
    return false;
  });
  return set;
}

// A removed board is known here just while a file holds it open; one that was not opened has no
// entry and depends on libusb's own list.
bool LibusbDriver::KnownGone(libusb_device* device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(boards_.begin(), boards_.end(), [&](const auto& entry) {
    return entry.second->device == device && entry.second->gone;
  });
}

// The caller holds mutex_. Boards are compared by device pointer, not by path, so another board
// now in the same port is left alone.
void LibusbDriver::MarkGone(libusb_device* device) {
  for (const auto& entry : boards_)
    if (entry.second->device == device) entry.second->gone = true;
}

// The device comes back with a reference the caller must drop, since the list that held it is
// freed before the return. Null means no match.
libusb_device* LibusbDriver::FindBoard(const std::string& path) {
  libusb_device* found = nullptr;
  EachBoard(context_, options_.ids, [&](libusb_device* device) {
    if (!driverside::SamePath(path, PathOf(device)) || KnownGone(device)) return false;
    found = libusb_ref_device(device);
    return true;
  });
  return found;
}

// ---- Files.

DWORD LibusbDriver::Open(const std::string& path, winapi::FileId* file) {
  // Held throughout, so two opens of one board cannot both try to claim it, and a release in
  // progress is over before a new open looks.
  std::lock_guard<std::mutex> opening(openMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.erase(path);
  }
  libusb_device* device = FindBoard(path);
  if (device == nullptr) {
    NoteFailure(path, "open", LIBUSB_ERROR_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
  }
  std::shared_ptr<Board> board;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = boards_.find(PathOf(device));
    // The same path is not enough: after a replug boards_ may still hold the old device under it.
    // A different pointer leads to a fresh OpenBoard.
    if (found != boards_.end() && found->second->device == device) board = found->second;
  }
  const DWORD error = board ? 0 : OpenBoard(device, path, &board);
  // A Board took its own reference in OpenBoard, so the one from FindBoard ends here on success
  // and failure alike.
  libusb_unref_device(device);
  if (error != 0) return error;
  auto opened = std::make_shared<File>();
  opened->board = board;
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.erase(path);
  ++board->files;
  // This may replace a gone board at the same path; files still open on that one keep it through
  // their shared_ptr, and ReleaseBoard checks for the swap.
  boards_[board->path] = board;
  opened->id = nextFile_++;
  files_[opened->id] = opened;
  *file = opened->id;
  StartEvents();
  return 0;
}

// Runs under openMutex_ but without mutex_, which NoteFailure and the refusal entry take. *board
// is set only on success; the failure paths give back the handle and the interfaces claimed so
// far.
DWORD LibusbDriver::OpenBoard(libusb_device* device, const std::string& path,
                              std::shared_ptr<Board>* board) {
  auto opened = std::make_shared<Board>();
  opened->path = PathOf(device);
  libusb_get_device_descriptor(device, &opened->descriptor);
  int error = libusb_open(device, &opened->handle);
  if (error == LIBUSB_ERROR_ACCESS) {
    const std::string note = AccessNote(NodeOf(device), options_.rules);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refusals_[path] = note;
    }
    LogLine(path + ": " + note);
  }
  libusb_config_descriptor* config = nullptr;
  if (error == 0) error = libusb_get_active_config_descriptor(device, &config);
  if (error != 0) {
    NoteFailure(path, "open", error);
    if (opened->handle != nullptr) libusb_close(opened->handle);
    return OutcomeOfError(error).error;
  }
  // The kernel's driver is detached by the claim and given back by the release.
  libusb_set_auto_detach_kernel_driver(opened->handle, 1);
  for (int i = 0; i < config->bNumInterfaces && error == 0; ++i) {
    // Pipes are read from the first listed alternate setting; an endpoint that appears only in
    // another setting is not in the table, and the lookup in Serve reports it as absent.
    if (config->interface[i].num_altsetting < 1) continue;
    const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
    error = libusb_claim_interface(opened->handle, setting.bInterfaceNumber);
    if (error != 0) break;
    opened->claimed.push_back(setting.bInterfaceNumber);
    for (int e = 0; e < setting.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
      Board::Pipe pipe;
      // The low two bits are the transfer type: an isochronous endpoint with bmAttributes 0x0D
      // gives 1.
      pipe.type = endpoint.bmAttributes & 3;
      pipe.maxPacket = libusb_get_max_iso_packet_size(device, endpoint.bEndpointAddress);
      opened->pipes[endpoint.bEndpointAddress] = pipe;
    }
  }
  libusb_free_config_descriptor(config);
  if (error != 0) {
    NoteFailure(path, "claim", error);
    for (int number : opened->claimed) libusb_release_interface(opened->handle, number);
    libusb_close(opened->handle);
    return OutcomeOfError(error).error;
  }
  opened->device = libusb_ref_device(device);
  *board = std::move(opened);
  return 0;
}

// Locks in the order Open does. openMutex_ stays held through libusb_close, so an Open waiting for
// the board claims it after it is free.
void LibusbDriver::ReleaseBoard(const std::shared_ptr<Board>& board) {
  std::lock_guard<std::mutex> opening(openMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--board->files > 0) return;
    auto found = boards_.find(board->path);
    if (found != boards_.end() && found->second == board) boards_.erase(found);
  }
  // No file is left to submit on the handle, and each one's transfers completed.
  for (int number : board->claimed) libusb_release_interface(board->handle, number);
  libusb_close(board->handle);
  libusb_unref_device(board->device);
}

// Setting closing turns away new requests and a second Close, both with ERROR_INVALID_HANDLE. The
// file leaves the table only after its served calls have returned from Serve and its transfers
// have finished, so no completion meets a released handle.
DWORD LibusbDriver::Close(winapi::FileId file) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = files_.find(file);
  if (found == files_.end() || found->second->closing) return ERROR_INVALID_HANDLE;
  std::shared_ptr<File> closing = found->second;
  closing->closing = true;
  // A request being served now is submitted or refused before the cancel below.
  changed_.wait(lock, [&] { return closing->serving == 0; });
  CancelNewestFirst([&](const Pending& held) { return held.file == file; });
  // Cancelling only asks. Finished erases the entries on the event thread and needs mutex_ for it,
  // which this wait lets go.
  changed_.wait(lock, [&] {
    return std::none_of(pending_.begin(), pending_.end(),
                        [&](const auto& entry) { return entry.second->file == file; });
  });
  files_.erase(file);
  lock.unlock();
  ReleaseBoard(closing->board);
  lock.lock();
  if (!EventsNeeded()) StopEvents(lock);
  return 0;
}

// ---- The event thread.

void LibusbDriver::StartEvents() {
  // The caller holds mutex_. The new thread gets a flag of its own, so an older one still stopping
  // keeps seeing true in its own.
  if (events_.joinable()) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  events_ = std::thread(&LibusbDriver::EventLoop, this, stop);
  stopFlag_ = stop;
}

bool LibusbDriver::EventsNeeded() const {
  return !files_.empty() || hotplug_;
}

// Handles libusb's events while transfers are pending or hotplug callbacks
// are registered, and sleeps otherwise.
void LibusbDriver::EventLoop(std::shared_ptr<std::atomic<bool>> stop) {
  // 200 ms bounds each wait inside libusb, so the flag is looked at again even without an event.
  timeval wait{0, 200000};
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The lock is left before libusb is called: callbacks run inside that call and take mutex_
      // in Finished and Noticed.
      submitted_.wait(lock, [&] { return stop->load() || !pending_.empty() || hotplug_; });
    }
    if (stop->load()) return;
    libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
}

void LibusbDriver::StopEvents(std::unique_lock<std::mutex>& lock) {
  if (!events_.joinable()) return;
  // Moved out and flagged under the lock, then joined without it, because the loop and its
  // callbacks take mutex_. With events_ empty, a StartEvents during the join can start a fresh
  // thread.
  std::thread stopping = std::move(events_);
  stopFlag_->store(true);
  // Two wake-ups for the two places the thread may be: the wait on submitted_ and the call into
  // libusb.
  submitted_.notify_all();
  libusb_interrupt_event_handler(context_);
  lock.unlock();
  stopping.join();
  lock.lock();
  // A file opened, or notices asked for, while the thread was stopping.
  if (EventsNeeded()) StartEvents();
}

// ---- Requests.

void LibusbDriver::IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) {
  std::shared_ptr<File> opened;
  {
    // serving is raised under the same lock that checks closing, so Close either turns this call
    // away or waits until it has been served.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = files_.find(file);
    if (found != files_.end() && !found->second->closing) {
      opened = found->second;
      ++opened->serving;
    }
  }
  if (!opened) {
    request->Complete(ERROR_INVALID_HANDLE, 0);
    return;
  }
  Serve(opened, request);
  std::unique_lock<std::mutex> lock(mutex_);
  // Lowered before the wait below, so a Close on another thread can get past its first wait and
  // cancel the transfer this caller is waiting for.
  --opened->serving;
  changed_.notify_all();
  // A caller without an OVERLAPPED is answered before the call returns.
  if (!request->overlapped()) changed_.wait(lock, [&] { return request->completed(); });
}

void LibusbDriver::Serve(const std::shared_ptr<File>& file, const winapi::IoRequestPtr& request) {
  const Board& board = *file->board;
  auto pipes = [&board](std::uint8_t address, driverside::Pipe* pipe) {
    auto found = board.pipes.find(address);
    if (found == board.pipes.end()) return false;
    pipe->type = found->second.type;
    pipe->maxPacket = static_cast<std::size_t>(std::max(0, found->second.maxPacket));
    return true;
  };
  RequestView view;
  const DWORD error = driverside::CheckRequest(*request, pipes, &view);
  if (error != 0) return Fail(request, error);
  switch (view.serving) {
    case driverside::Serving::Control:
      return ServeControl(file, request, view);
    case driverside::Serving::Transfer:
      return ServeTransfer(file, request, view);
    case driverside::Serving::Abort:
      return ServeAbort(file, request, view);
    case driverside::Serving::Query:
      return ServeQuery(file, request, view.operation);
  }
}

void LibusbDriver::ServeQuery(const std::shared_ptr<File>& file,
                              const winapi::IoRequestPtr& request, Operation operation) {
  auto answer32 = [&](std::uint32_t value) {
    const driverside::Answer answer = driverside::AnswerWord(*request, value);
    request->Complete(answer.error, answer.bytes);
  };
  auto answer8 = [&](std::uint8_t value) {
    const driverside::Answer answer = driverside::AnswerByte(*request, value);
    request->Complete(answer.error, answer.bytes);
  };
  auto answerText = [&](const std::string& text) {
    const driverside::Answer answer = driverside::AnswerText(*request, text);
    request->Complete(answer.error, answer.bytes);
  };
  const Board& board = *file->board;
  libusb_device* device = board.device;
  switch (operation) {
    case Operation::DriverVersion:
      return answer32(kDriverVersion);
    case Operation::StackVersion: {
      const libusb_version* v = libusb_get_version();
      // One byte per part, highest first: parts 1, 2, 3 and 4 give 0x01020304. A larger part keeps
      // its low eight bits.
      return answer32(static_cast<std::uint32_t>((v->major & 0xFF) << 24 | (v->minor & 0xFF) << 16 |
                                                 (v->micro & 0xFF) << 8 | (v->nano & 0xFF)));
    }
    case Operation::DeviceSpeed: {
      const int speed = libusb_get_device_speed(device);
      // libusb counts low speed as 1, full as 2 and high as 3; less one, high speed answers 2. An
      // unknown speed answers 1, the same as full speed.
      return answer32(speed == LIBUSB_SPEED_UNKNOWN ? 1 : static_cast<std::uint32_t>(speed - 1));
    }
    case Operation::AlternateSetting: {
      std::uint8_t setting = 0;
      constexpr std::uint8_t kToHostInterface = 0x81;  // device to host, standard, interface
      const int got =
          libusb_control_transfer(board.handle, kToHostInterface, LIBUSB_REQUEST_GET_INTERFACE, 0,
                                  0, &setting, 1, kQueryTimeoutMs);
      if (got < 0) return request->Complete(OutcomeOfError(got).error, 0), void();
      return answer8(setting);
    }
    case Operation::DeviceAddress:
      return answer8(libusb_get_device_address(device));
    case Operation::DeviceName:
      return answerText(NodeOf(device));
    case Operation::FriendlyName: {
      unsigned char product[256] = {};
      const int got = board.descriptor.iProduct == 0
                          ? -1
                          : libusb_get_string_descriptor_ascii(
                                board.handle, board.descriptor.iProduct, product, sizeof product);
      if (got > 0) return answerText(std::string(reinterpret_cast<char*>(product), got));
      return answerText("USB board " + Hex4(board.descriptor.idVendor) + ":" +
                        Hex4(board.descriptor.idProduct));
    }
    case Operation::ResetDevice: {
      const int error = libusb_reset_device(board.handle);
      request->Complete(OutcomeOfError(error).error, 0);
      return;
    }
    default:
      request->Complete(driverside::kInvalidFunction, 0);
  }
}

// Control data goes through a buffer of its own, because libusb wants the setup packet and the
// data in one block: a 64-byte stage makes 8 + 64 = 72 bytes. Host-to-device data is copied in
// here; Finished copies device-to-host data out.
void LibusbDriver::ServeControl(const std::shared_ptr<File>& file,
                                const winapi::IoRequestPtr& request, const RequestView& view) {
  const driverside::RequestRecord& record = view.record;
  auto pending = std::make_unique<Pending>();
  pending->control = true;
  pending->record = view.recordBytes;
  pending->area = view.data;
  pending->header = view.header;
  const auto stage = static_cast<std::uint16_t>(view.length);
  pending->buffer.assign(kSetupSize + stage, 0);
  libusb_fill_control_setup(pending->buffer.data(), record.bmRequestType, record.bRequest,
                            record.wValue, record.wIndex, stage);
  if ((record.bmRequestType & LIBUSB_ENDPOINT_IN) == 0)
    std::copy_n(pending->area, stage, pending->buffer.data() + kSetupSize);
  pending->request = request;
  pending->file = file->id;
  pending->board = file->board.get();
  pending->transfer = libusb_alloc_transfer(0);
  if (pending->transfer == nullptr) return Submit(std::move(pending));  // fails it
  // A limit of 0 seconds waits without end, as libusb's 0 does.
  const unsigned timeoutMs = static_cast<unsigned>(
      std::min<std::uint64_t>(std::uint64_t{record.timeoutSeconds} * 1000, 0xFFFFFFFFu));
  // timeoutMs is worked out in 64 bits and capped: 5 s gives 5000, while 4294968 s would be
  // 4294968000 and stops at 0xFFFFFFFF.
  libusb_fill_control_transfer(pending->transfer, file->board->handle, pending->buffer.data(),
                               &LibusbDriver::OnTransfer, pending.get(), timeoutMs);
  Submit(std::move(pending));
}

// The data is not copied: libusb reads or writes view.data itself, so that memory must last until
// the request completes.
void LibusbDriver::ServeTransfer(const std::shared_ptr<File>& file,
                                 const winapi::IoRequestPtr& request, const RequestView& view) {
  // libusb counts a transfer's bytes in an int.
  if (view.length > 0x7FFFFFFF) return Fail(request, ERROR_INVALID_PARAMETER);
  auto pending = std::make_unique<Pending>();
  pending->record = view.recordBytes;
  pending->header = view.header;
  std::uint8_t* data = view.data;
  const std::size_t length = view.length;
  const int size = static_cast<int>(length);
  const std::uint8_t address = view.endpoint;
  pending->endpoint = address;
  pending->request = request;
  pending->file = file->id;
  pending->board = file->board.get();
  libusb_device_handle* handle = file->board->handle;
  if (view.pipe.type == driverside::kIsochronousPipe) {
    const int packets = static_cast<int>(view.packets);
    const int packetSize = static_cast<int>(view.pipe.maxPacket);
    pending->packets = view.packetRecords;
    pending->maxPacket = packetSize;
    pending->transfer = libusb_alloc_transfer(packets);
    if (pending->transfer == nullptr) return Submit(std::move(pending));  // fails it
    libusb_fill_iso_transfer(pending->transfer, handle, address, data, size, packets,
                             &LibusbDriver::OnTransfer, pending.get(), 0);
    // In 64 bits: past the data the offsets of many packets leave an int's range.
    for (int i = 0; i < packets; ++i) {
      // With 2500 bytes and packets of 1024 the lengths are 1024, 1024 and 452, and a fourth
      // packet gets 0.
      const std::uint64_t offset = std::uint64_t(i) * unsigned(packetSize);
      pending->transfer->iso_packet_desc[i].length =
          offset >= length ? 0
                           : static_cast<unsigned>(
                                 std::min<std::uint64_t>(unsigned(packetSize), length - offset));
    }
  } else {
    pending->transfer = libusb_alloc_transfer(0);
    if (pending->transfer == nullptr) return Submit(std::move(pending));  // fails it
    if (view.pipe.type == driverside::kInterruptPipe)
      libusb_fill_interrupt_transfer(pending->transfer, handle, address, data, size,
                                     &LibusbDriver::OnTransfer, pending.get(), 0);
    else
      libusb_fill_bulk_transfer(pending->transfer, handle, address, data, size,
                                &LibusbDriver::OnTransfer, pending.get(), 0);
  }
  Submit(std::move(pending));
}

void LibusbDriver::ServeAbort(const std::shared_ptr<File>& file,
                              const winapi::IoRequestPtr& request, const RequestView& view) {
  // The abort succeeds at once, even when nothing matches. Transfers on the default pipe are
  // matched by their control flag, the others by endpoint address.
  const std::uint8_t address = view.endpoint;
  const bool control = view.defaultPipe;
  {
    // Cancellation completes the transfers later, on the event thread. Only
    // this file's: another open of the board keeps its own.
    std::lock_guard<std::mutex> lock(mutex_);
    CancelNewestFirst([&](const Pending& held) {
      return held.file == file->id && held.control == control &&
             (control || held.endpoint == address);
    });
  }
  request->Complete(0, 0);
}

// Ownership passes to pending_ only when libusb accepts the transfer; otherwise the local pointer
// frees it on return, after the request is completed with the error. A null transfer is reported
// here as out of memory, so the callers need no failure path of their own.
void LibusbDriver::Submit(std::unique_ptr<Pending> pending) {
  Pending* held = pending.get();
  held->driver = this;
  // The Pending may be gone once the lock is left: the event thread may
  // have completed it already.
  const winapi::IoRequestPtr request = held->request;
  int error = 0;
  std::uint64_t order = 0;
  {
    // Under the lock, so that transfers of one endpoint reach the kernel in
    // the order their requests came, and pending_ keeps that order.
    std::lock_guard<std::mutex> lock(mutex_);
    handoff.fetch_add(1, std::memory_order_release);
    error =
        held->transfer == nullptr ? LIBUSB_ERROR_NO_MEM : libusb_submit_transfer(held->transfer);
    if (error == 0) {
      // Set after the submission but before the lock is left, so Finished, which takes the lock
      // first, finds both the order and the entry.
      order = held->order = nextOrder_++;
      pending_[order] = std::move(pending);
    }
    if (error == LIBUSB_ERROR_NO_DEVICE) held->board->gone = true;
  }
  submitted_.notify_all();
  if (error == 0) {
    // CancelIoEx on this request alone, found by its order.
    auto cancel = [this, order] {
      // The order is captured, not the Pending: once Finished has erased the entry the lookup
      // finds nothing and the cancel does nothing.
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = pending_.find(order);
      if (found != pending_.end()) libusb_cancel_transfer(found->second->transfer);
    };
    // Cancelled before it had its routine: cancelled now.
    if (!request->completed() && !request->SetCancelRoutine(cancel)) cancel();
    return;
  }
  const Outcome outcome = OutcomeOfError(error);
  if (held->record != nullptr)
    driverside::WriteStatusWords(held->record, outcome.requestStatus, outcome.transferStatus);
  held->request->Complete(outcome.error, 0);
}

void LibusbDriver::OnTransfer(libusb_transfer* transfer) {
  handoff.load(std::memory_order_acquire);
  auto* pending = static_cast<Pending*>(transfer->user_data);
  pending->driver->Finished(pending);
}

// On the event thread.
void LibusbDriver::Finished(Pending* pending) {
  // Under the lock that Submit held: a request seen completed is no longer
  // counted as pending.
  std::lock_guard<std::mutex> lock(mutex_);
  libusb_transfer* transfer = pending->transfer;
  const Outcome outcome = OutcomeOfTransfer(transfer->status);
  if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) pending->board->gone = true;
  std::size_t moved = static_cast<std::size_t>(std::max(0, transfer->actual_length));
  // For isochronous transfers libusb reports bytes per packet rather than in actual_length, so
  // they are summed: 1024 + 1024 + 452 give 2500.
  if (pending->packets != nullptr) {
    moved = 0;
    for (int i = 0; i < transfer->num_iso_packets; ++i) {
      const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
      driverside::WritePacketRecord(pending->packets, std::size_t(i), unsigned(pending->maxPacket),
                                    packet.actual_length,
                                    packet.status != LIBUSB_TRANSFER_COMPLETED);
      moved += packet.actual_length;
    }
  }
  // The first setup byte is bmRequestType, which holds the direction. moved does not count the
  // setup packet, so only the source is offset.
  if (pending->control && (pending->buffer[0] & LIBUSB_ENDPOINT_IN) != 0)
    std::copy_n(pending->buffer.data() + kSetupSize, moved, pending->area);
  if (pending->record != nullptr)
    driverside::WriteStatusWords(pending->record, outcome.requestStatus, outcome.transferStatus);
  // A failed transfer reports what it moved before it failed, as a Windows
  // driver does: a transfer of many packets may have carried some.
  pending->request->Complete(outcome.error, static_cast<DWORD>(pending->header + moved));
  // The erase destroys pending and frees the transfer, so neither may be touched after it. The
  // notify then wakes Close and callers without an OVERLAPPED.
  pending_.erase(pending->order);
  changed_.notify_all();
}

// Newest first: a transfer behind one just cancelled could otherwise still
// go out past it, while every one cancelled before an older keeps what the
// device got a run from the oldest.
template <class Match>
void LibusbDriver::CancelNewestFirst(Match&& match) {
  // The caller holds mutex_. pending_ is keyed by submission order, so orders 7, 8 and 9 are
  // cancelled as 9, 8, 7. Entries stay in the map until Finished removes them.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
    if (match(*it->second)) libusb_cancel_transfer(it->second->transfer);
}

// ---- The process-wide driver.

LibusbDriver& UsbHost() {
  // Built on first use, once even when several threads call, and not destroyed at exit, so its
  // threads and context are not torn down during static destruction.
  static LibusbDriver* instance = [] {
    Options options;
    const char* log = std::getenv("TRAMEUR_USB_LOG");
    // Unset, empty and exactly "0" keep the log off; any other value turns it on.
    options.log = log != nullptr && *log != '\0' && std::strcmp(log, "0") != 0;
    std::vector<std::string> rejected;
    const char* ids = std::getenv("TRAMEUR_USB_IDS");
    options.ids = ParseUsbIds(ids, &rejected);
    auto* made = new LibusbDriver(options);
    for (const std::string& entry : rejected)
      made->LogLine("TRAMEUR_USB_IDS: \"" + entry + "\" is not vvvv:pppp, left out");
    if (options.ids.empty()) made->LogLine("TRAMEUR_USB_IDS names no board: no board is used");
    return made;
  }();
  return *instance;
}

}  // namespace usbhost
