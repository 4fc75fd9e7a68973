/*
 * Turns the request log of one exchange into a Recording and replays it by two routes, through the
 * Windows calls or straight on the emulated driver. Record comes first; the replays only read its
 * result, so one recording serves any number of rounds. The log holds requests but no discovery,
 * so each replay adds that part itself. Both build fresh buffers for each request, because a
 * driver may write into them, and both end the program when an open fails rather than time a
 * broken exchange.
 */
#include "bench/floors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/support.h"
#include "winapi/standin/control.h"

namespace bench {

namespace {

using sim::Bytes;

// The low two bits of a Windows control code give its buffer method; 3 is METHOD_NEITHER, where
// input and output are separate caller buffers.
constexpr DWORD kMethodNeither = 3;
// Offset in the input record of the endpoint address, whose top bit is clear for an OUT transfer.
constexpr std::size_t kEndpointByte = 13;

// The size is tested before the byte is read, so a record too short to name an endpoint counts as
// no OUT transfer.
bool IsOutTransfer(const sim::LoggedRequest& request) {
  return (request.code & 3) == kMethodNeither && request.input.size() > kEndpointByte &&
         (request.input[kEndpointByte] & 0x80) == 0;
}

// The buffers the request had: one block for both directions, or the record
// and the caller's data buffer.
struct Buffers {
  Bytes in;
  Bytes out;
  Buffers(const sim::LoggedRequest& request, const Bytes& outFrame) {
    if ((request.code & 3) == kMethodNeither) {
      in = request.input;
      // Zeroed first, so an outFrame shorter than the buffer leaves zeros behind it; a longer one
      // is cut to the buffer.
      out.assign(request.outputSize, 0);
      if (IsOutTransfer(request))
        std::copy_n(outFrame.begin(), std::min(outFrame.size(), out.size()), out.begin());
    } else {
      in = request.input;
      // Request and answer share this block, so it takes the larger size: 4 bytes in and 64 out
      // need 64. The replays still pass the logged input size, not this one.
      in.resize(std::max<std::size_t>(request.input.size(), request.outputSize));
    }
  }
  void* input() { return in.empty() ? nullptr : in.data(); }
  // A request without output gets a null pointer even when the shared block holds input.
  void* output(const sim::LoggedRequest& request) {
    if (request.outputSize == 0) return nullptr;
    return (request.code & 3) == kMethodNeither ? out.data() : in.data();
  }
};

// One device information set: counted through, or its first path looked up.
std::string LookUp(bool withPath) {
  HDEVINFO set = SetupDiGetClassDevsA(&driverside::kDefaultClassGuid, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  std::string path;
  if (!withPath) {
    // The body advances the index; the loop ends at the first index that has no interface.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &driverside::kDefaultClassGuid, i, &data);)
      ++i;
  } else if (SetupDiEnumDeviceInterfaces(set, nullptr, &driverside::kDefaultClassGuid, 0, &data)) {
    DWORD required = 0;
    // Called without a buffer only to learn the size to allocate; the path comes from the second
    // call below.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(required));
    // SetupAPI wants the size of the fixed structure here, not that of the larger block allocated
    // for the path.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, &required, &info))
      path = detail->DevicePath;
    std::free(detail);
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

}  // namespace

Recording Record(sim::EmulatedDriver& driver, const std::function<void()>& exchange,
                 std::size_t firstFile, std::size_t fileCount, Bytes outFrame) {
  // Drops earlier requests, so that the opens are counted from the start of this exchange.
  driver.ClearLogs();
  exchange();
  Recording recording;
  recording.outFrame = std::move(outFrame);
  winapi::FileId file = 0;
  std::vector<std::vector<sim::LoggedRequest>> files;
  for (const sim::LoggedRequest& request : driver.Requests()) {
    // A new group starts whenever the file id changes: ids 5, 5, 6 give two groups. An open that
    // sent no request leaves no group and must not be counted in firstFile.
    if (request.file != file) files.emplace_back();
    file = request.file;
    files.back().push_back(request);
  }
  if (files.size() < firstFile + fileCount) Die("unexpected request log");
  recording.files.assign(files.begin() + static_cast<std::ptrdiff_t>(firstFile),
                         files.begin() + static_cast<std::ptrdiff_t>(firstFile + fileCount));
  return recording;
}

void PlatformExchange(const Recording& recording) {
  LookUp(false);
  std::string first = LookUp(true);
  LookUp(false);
  LookUp(false);
  std::string second = LookUp(true);
  // The first open uses the first path looked up, and later ones the second; the index is capped
  // at 2 for recordings with more opens.
  const std::string* paths[] = {&first, &second, &second};
  for (std::size_t f = 0; f < recording.files.size(); ++f) {
    HANDLE handle = CreateFileA(paths[std::min<std::size_t>(f, 2)]->c_str(),
                                GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) Die("CreateFileA failed");
    for (const sim::LoggedRequest& request : recording.files[f]) {
      Buffers buffers(request, recording.outFrame);
      // The structure and the buffers last for one turn of this loop, so a pending request is
      // waited for before the turn ends.
      OVERLAPPED overlapped;
      std::memset(&overlapped, 0, sizeof overlapped);
      overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      DWORD bytes = 0;
      BOOL done = DeviceIoControl(handle, request.code, buffers.input(),
                                  static_cast<DWORD>(request.input.size()), buffers.output(request),
                                  request.outputSize, &bytes, &overlapped);
      if (!done && GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
      CloseHandle(overlapped.hEvent);
      // The library asks once more whether the driver is done before it frees
      // what the request used.
      GetOverlappedResult(handle, &overlapped, &bytes, FALSE);
    }
    CloseHandle(handle);
  }
}

void DriverExchange(sim::EmulatedDriver& driver, const std::string& path,
                    const Recording& recording) {
  // One call for each of the five device information sets that PlatformExchange builds.
  for (int i = 0; i < 5; ++i) driver.Interfaces(driverside::kDefaultClassGuid);
  for (const std::vector<sim::LoggedRequest>& requests : recording.files) {
    winapi::FileId file = 0;
    if (driver.Open(path, &file) != 0) Die("driver open failed");
    for (const sim::LoggedRequest& request : requests) {
      Buffers buffers(request, recording.outFrame);
      // The request is shared with the driver, and its completion callback does nothing, since
      // completion is checked directly below.
      auto io = std::make_shared<winapi::IoRequest>(
          request.code, buffers.input(), static_cast<DWORD>(request.input.size()),
          buffers.output(request), request.outputSize, true, [](DWORD, DWORD) {});
      driver.IoControl(file, io);
      // Going on would free the buffers while the driver still had the request.
      if (!io->completed()) Die("a replayed request stayed pending");
    }
    driver.Close(file);
  }
}

}  // namespace bench
