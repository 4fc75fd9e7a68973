// How fast the package drives the emulated board, against a floor: the same
// driver requests, recorded from one healthy exchange, replayed without the
// package. The package's command procedures are built into this program with
// Tcl linked directly, so that the commands, the emulated driver and both
// floors share one process and one driver.
//
//   cmake --build build --target trameur_bench && build/bench/trameur_bench
//
// --quick runs a small smoke version of every measure.
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/emulated_driver.h"
#include "tcl/commands.h"
#include "winapi/standin/control.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::Bytes;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPayload = 63;
constexpr int kRepetitions = 5;
constexpr DWORD kMethodNeither = 3;
constexpr std::size_t kEndpointByte = 13;
constexpr unsigned kTrimEvery = 128;  // closes between two trims of the emulator's logs

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "trameur_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string Eval(Tcl_Interp* interp, const std::string& script) {
  if (Tcl_Eval(interp, script.c_str()) != TCL_OK) Die(script + ": " + Tcl_GetStringResult(interp));
  return Tcl_GetStringResult(interp);
}

// An interpreter with the six commands, registered as the package registers them.
Tcl_Interp* PackageInterp() {
  struct {
    const char* name;
    Tcl_CmdProc* procedure;
  } const commands[] = {
      {"EcrireUSB", EcrireUSBCmd},           {"LireUSB", LireUSBCmd},
      {"LireVersion", LireVersionCmd},       {"LireVersionFPGA", LireVersionFPGACmd},
      {"LireNbrPinFPGA", LireNbrPinFPGACmd}, {"Configuration_PS", Configuration_PSCmd},
  };
  Tcl_Interp* interp = Tcl_CreateInterp();
  for (const auto& command : commands)
    Tcl_CreateCommand(interp, command.name, command.procedure, nullptr, nullptr);
  return interp;
}

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of a few timings of the same work.
double Median(const std::function<void()>& work, int repetitions = kRepetitions) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) times.push_back(Seconds(work));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  return -1;
}

std::string WriteFile(std::size_t size) {
  char path[] = "/tmp/trameur-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) Die("no scratch file");
  std::FILE* file = fdopen(fd, "wb");
  Bytes block(64 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    std::fwrite(block.data(), 1, n, file);
    left -= n;
  }
  std::fclose(file);
  return path;
}

// ---- The floors: one exchange's recorded requests, file by file.

struct Recording {
  std::vector<std::vector<sim::LoggedRequest>> files;  // requests per open, in order
  Bytes outFrame;  // the frame that the direct OUT transfer carries in the caller's buffer
};

Recording Record(sim::EmulatedDriver& driver, const std::function<void()>& exchange,
                 std::size_t firstFile, std::size_t fileCount, Bytes outFrame) {
  driver.ClearLogs();
  exchange();
  Recording recording;
  recording.outFrame = std::move(outFrame);
  winapi::FileId file = 0;
  std::vector<std::vector<sim::LoggedRequest>> files;
  for (const sim::LoggedRequest& request : driver.Requests()) {
    if (request.file != file) files.emplace_back();
    file = request.file;
    files.back().push_back(request);
  }
  if (files.size() < firstFile + fileCount) Die("unexpected request log");
  recording.files.assign(files.begin() + static_cast<std::ptrdiff_t>(firstFile),
                         files.begin() + static_cast<std::ptrdiff_t>(firstFile + fileCount));
  return recording;
}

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
      out.assign(request.outputSize, 0);
      if (IsOutTransfer(request))
        std::copy_n(outFrame.begin(), std::min(outFrame.size(), out.size()), out.begin());
    } else {
      in = request.input;
      in.resize(std::max<std::size_t>(request.input.size(), request.outputSize));
    }
  }
  void* input() { return in.empty() ? nullptr : in.data(); }
  void* output(const sim::LoggedRequest& request) {
    if (request.outputSize == 0) return nullptr;
    return (request.code & 3) == kMethodNeither ? out.data() : in.data();
  }
};

// Through the stand-in: the discovery that an exchange makes (three counts
// and two path lookups), the opens and closes, and every request issued
// overlapped and waited for, as the library issues them.
std::string LookUp(bool withPath) {
  HDEVINFO set = SetupDiGetClassDevsA(&sim::kDefaultClassGuid, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  std::string path;
  if (!withPath) {
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &sim::kDefaultClassGuid, i, &data);)
      ++i;
  } else if (SetupDiEnumDeviceInterfaces(set, nullptr, &sim::kDefaultClassGuid, 0, &data)) {
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(required));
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

void PlatformExchange(const Recording& recording) {
  LookUp(false);
  std::string first = LookUp(true);
  LookUp(false);
  LookUp(false);
  std::string second = LookUp(true);
  const std::string* paths[] = {&first, &second, &second};
  for (std::size_t f = 0; f < recording.files.size(); ++f) {
    HANDLE handle = CreateFileA(paths[std::min<std::size_t>(f, 2)]->c_str(),
                                GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) Die("CreateFileA failed");
    for (const sim::LoggedRequest& request : recording.files[f]) {
      Buffers buffers(request, recording.outFrame);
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
    }
    CloseHandle(handle);
  }
}

// Straight into the emulated driver: its share of discovery, its opens and
// closes, and every request completed at once.
void DriverExchange(sim::EmulatedDriver& driver, const std::string& path,
                    const Recording& recording) {
  for (int i = 0; i < 5; ++i) driver.Interfaces(sim::kDefaultClassGuid);
  for (const std::vector<sim::LoggedRequest>& requests : recording.files) {
    winapi::FileId file = 0;
    if (driver.Open(path, &file) != 0) Die("driver open failed");
    for (const sim::LoggedRequest& request : requests) {
      Buffers buffers(request, recording.outFrame);
      auto io = std::make_shared<winapi::IoRequest>(
          request.code, buffers.input(), static_cast<DWORD>(request.input.size()),
          buffers.output(request), request.outputSize, true, [](DWORD, DWORD) {});
      driver.IoControl(file, io);
      if (!io->completed()) Die("a replayed request stayed pending");
    }
    driver.Close(file);
  }
}

// ---- Peak memory, measured in a process of its own.

// Passes every call on; every kTrimEvery closes it empties the emulator's
// logs and starts its configuration image again, so that what the emulated
// board keeps does not hide what the package holds.
class Trimming : public winapi::Driver {
 public:
  explicit Trimming(sim::EmulatedDriver& inner) : inner_(inner) {}
  winapi::InterfaceSet Interfaces(const GUID& guid) override { return inner_.Interfaces(guid); }
  DWORD Open(const std::string& path, winapi::FileId* file) override {
    return inner_.Open(path, file);
  }
  DWORD Close(winapi::FileId file) override {
    DWORD error = inner_.Close(file);
    if (++closes_ % kTrimEvery == 0) {
      inner_.WithBoard(0, [](sim::Board& b) {
        std::uint8_t start[64] = {};
        for (const sim::EndpointInfo& e : b.endpoints())
          if (!e.isIn() && e.type == 2) b.ReceiveOut(e.address, start, sizeof start);
        b.ClearFrames();
      });
      inner_.ClearRequests();
    }
    return error;
  }
  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override {
    inner_.IoControl(file, request);
  }

 private:
  sim::EmulatedDriver& inner_;
  unsigned closes_ = 0;
};

int PeakChild(std::size_t bytes, bool trim) {
  sim::EmulatedDriver driver;
  Trimming trimming(driver);
  winapi::InstallDriver(trim ? static_cast<winapi::Driver*>(&trimming) : &driver);
  Tcl_Interp* interp = PackageInterp();
  const std::string path = WriteFile(bytes);
  const long before = StatusKilobytes("VmHWM:");
  if (Eval(interp, "Configuration_PS " + path) != "0") Die("the stream failed");
  const long after = StatusKilobytes("VmHWM:");
  std::remove(path.c_str());
  std::printf("%ld %ld %zu\n", before, after, driver.Image(0).size());
  return 0;
}

struct Peak {
  long before = 0;  // VmHWM once set up, in kB
  long after = 0;   // VmHWM once the file was sent
  std::size_t image = 0;
  long growth() const { return after - before; }
};

Peak MeasurePeak(std::size_t bytes, bool trim) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) Die("cannot find this program");
  const std::string command =
      std::string(self) + " --peak " + std::to_string(bytes) + (trim ? " trim" : " keep");
  std::FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) Die("cannot run " + command);
  Peak peak;
  if (std::fscanf(child, "%ld %ld %zu", &peak.before, &peak.after, &peak.image) != 3)
    Die("no answer from " + command);
  pclose(child);
  return peak;
}

// ---- The table.

std::string Thousands(double value) {
  std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

std::string Cpu() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line))
    if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

// What a run measures; --quick shrinks it to a smoke run (sanitizer builds).
struct Sizes {
  int commands = 20000;
  int repetitions = kRepetitions;
  std::size_t stream = kMiB;
  std::size_t smallPeak = kMiB;
  std::size_t largePeak = 16 * kMiB;
};

std::string Size(std::size_t bytes) {
  return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB"
                       : std::to_string(bytes >> 10) + " KiB";
}

int Table(const Sizes& sizes) {
  sim::EmulatedDriver driver;
  winapi::InstallDriver(&driver);
  Tcl_Interp* interp = PackageInterp();
  const std::string path = driver.WithBoard(0, [](sim::Board& b) { return b.path(); });
  const int n = sizes.commands;
  const int reps = sizes.repetitions;

  // LireUSB: the package, then its recorded requests replayed.
  const std::string loop = "for {set i 0} {$i < " + std::to_string(n) + "} {incr i} {LireUSB 291}";
  Eval(interp, loop);  // warm-up
  const double package = Median([&] { Eval(interp, loop); }, reps);
  const Recording read =
      Record(driver, [&] { Eval(interp, "LireUSB 291"); }, 0, 2, {0xFE, 0x00, 0x01, 0x23});
  const double platform = Median(
      [&] {
        for (int i = 0; i < n; ++i) PlatformExchange(read);
      },
      reps);
  const double bare = Median(
      [&] {
        for (int i = 0; i < n; ++i) DriverExchange(driver, path, read);
      },
      reps);

  // The same command from the library that scripts load, built with stubs.
  Tcl_Interp* loaded = Tcl_CreateInterp();
  Eval(loaded, std::string("load ") + TRAMEUR_MODULE + " Trameur");
  Eval(loaded, loop);
  const double module = Median([&] { Eval(loaded, loop); }, reps);

  // Configuration_PS: one start frame, then a data frame per 63 bytes and a last short one.
  const std::string image = WriteFile(sizes.stream);
  const auto exchanges = static_cast<long>(sizes.stream / kPayload + 2);
  Eval(interp, "Configuration_PS " + image);
  const double stream = Median([&] { Eval(interp, "Configuration_PS " + image); }, 3);
  const std::string empty = WriteFile(0);
  const Recording frame = Record(
      driver, [&] { Eval(interp, "Configuration_PS " + empty); }, 2, 2, Bytes(64, 0x01));
  const double streamPlatform = Median(
      [&] {
        for (long i = 0; i < exchanges; ++i) PlatformExchange(frame);
      },
      3);
  const double streamBare = Median(
      [&] {
        for (long i = 0; i < exchanges; ++i) DriverExchange(driver, path, frame);
      },
      3);
  std::remove(image.c_str());
  std::remove(empty.c_str());
  const winapi::Census census = winapi::CurrentCensus();

  const Peak small = MeasurePeak(sizes.smallPeak, true);
  const Peak large = MeasurePeak(sizes.largePeak, true);
  const Peak kept = MeasurePeak(sizes.largePeak, false);

  const double bytes = static_cast<double>(sizes.stream);
  const std::string file = "Configuration_PS " + Size(sizes.stream);
  std::printf("Trameur benchmark, %s build, %s\n\n", TRAMEUR_BUILD_TYPE, Cpu().c_str());
  std::printf("| Measure | Package | Floor: stand-in | Floor: driver | Package / floors |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| LireUSB, commands/s | %s | %s | %s | %.2f / %.2f |\n",
              Thousands(n / package).c_str(), Thousands(n / platform).c_str(),
              Thousands(n / bare).c_str(), package / platform, package / bare);
  std::printf("| LireUSB, us per command | %.1f | %.1f | %.1f | |\n", 1e6 * package / n,
              1e6 * platform / n, 1e6 * bare / n);
  std::printf(
      "| LireUSB from libtrameur.so (stubs), commands/s | %s | | | time %.2f x the line above |\n",
      Thousands(n / module).c_str(), module / package);
  std::printf("| %s, file bytes/s | %s | %s | %s | %.2f / %.2f |\n", file.c_str(),
              Thousands(bytes / stream).c_str(), Thousands(bytes / streamPlatform).c_str(),
              Thousands(bytes / streamBare).c_str(), stream / streamPlatform, stream / streamBare);
  std::printf("| %s, exchanges/s | %s | %s | %s | |\n", file.c_str(),
              Thousands(static_cast<double>(exchanges) / stream).c_str(),
              Thousands(static_cast<double>(exchanges) / streamPlatform).c_str(),
              Thousands(static_cast<double>(exchanges) / streamBare).c_str());
  std::printf("| Peak RSS growth, %s file | %ld kB | | | |\n", Size(sizes.smallPeak).c_str(),
              small.growth());
  std::printf(
      "| Peak RSS growth, %s file | %ld kB | | | %.2f x the line above |\n",
      Size(sizes.largePeak).c_str(), large.growth(),
      static_cast<double>(large.growth()) / static_cast<double>(std::max(1L, small.growth())));
  std::printf(
      "| Peak RSS growth, %s file, the emulated board keeping its %zu-byte image | %ld kB | | | "
      "|\n",
      Size(sizes.largePeak).c_str(), kept.image, kept.growth());
  std::printf("\nLeft open after the runs: %zu handles, %zu events, %zu pending requests.\n",
              census.handles, census.events, census.pending);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Tcl_FindExecutable(argv[0]);
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0)
    return PeakChild(static_cast<std::size_t>(std::atoll(argv[2])),
                     std::strcmp(argv[3], "trim") == 0);
  Sizes sizes;
  if (argc == 2 && std::strcmp(argv[1], "--quick") == 0) {
    sizes.commands = 200;
    sizes.repetitions = 1;
    sizes.stream = 64 << 10;
    sizes.smallPeak = 64 << 10;
    sizes.largePeak = 256 << 10;
  } else if (argc != 1) {
    Die("usage: trameur_bench [--quick]");
  }
  return Table(sizes);
}
