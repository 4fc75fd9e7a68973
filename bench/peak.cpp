// Peak memory, measured in a process of its own (this program run with
// --peak): VmHWM growth while Configuration_PS sends a file.
#include "bench/peak.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench/measure.h"
#include "bench/support.h"
#include "winapi/standin/control.h"

namespace bench {

namespace {

constexpr unsigned kTrimEvery = 128;  // closes between two trims of the emulator's logs

// `field` includes its colon. One separator is skipped and atol passes over the remaining blanks,
// so a line with "VmHWM:" and 5320 kB gives 5320. Returns -1 when no line starts with the field.
long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  return -1;
}

// Passes every call on; every kTrimEvery closes it empties the emulator's
// logs and starts its configuration image again, so that what the emulated
// board keeps does not hide what the package holds.
class Trimming : public winapi::Driver {
 public:
  // Keeps only a reference, so the inner driver must outlive this object.
  explicit Trimming(sim::EmulatedDriver& inner) : inner_(inner) {}
  winapi::InterfaceSet Interfaces(const GUID& guid) override { return inner_.Interfaces(guid); }
  DWORD Open(const std::string& path, winapi::FileId* file) override {
    return inner_.Open(path, file);
  }
  DWORD Close(winapi::FileId file) override {
    // The close goes through first and its error is returned unchanged, whether or not a trim
    // follows.
    DWORD error = inner_.Close(file);
    if (++closes_ % kTrimEvery == 0) {
      // A zeroed 64-byte frame is handed to the board's OUT endpoints of type 2, as if the host
      // had sent it; clearing the frames afterwards also covers this one.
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

}  // namespace

// Runs in the child process. Everything but the sending is set up before the first reading, so the
// interpreter and the scratch file do not count as growth.
int PeakChild(std::size_t bytes, bool trim) {
  sim::EmulatedDriver driver;
  Trimming trimming(driver);
  // Both branches need one pointer type, hence the cast. Without trimming, the emulated driver is
  // installed directly.
  winapi::InstallDriver(trim ? static_cast<winapi::Driver*>(&trimming) : &driver);
  Tcl_Interp* interp = PackageInterp();
  const std::string path = WriteFile(bytes);
  const long before = StatusKilobytes("VmHWM:");
  if (Eval(interp, "Configuration_PS " + path) != "0") Die("the stream failed");
  const long after = StatusKilobytes("VmHWM:");
  std::remove(path.c_str());
  // MeasurePeak parses these three numbers from standard output, so nothing else may be printed
  // there before them.
  std::printf("%ld %ld %zu\n", before, after, driver.Image(0).size());
  return 0;
}

namespace {

struct PeakFigures {
  long before = 0;  // VmHWM once set up, in kB
  long after = 0;   // VmHWM once the file was sent
  std::size_t image = 0;
  long growth() const { return after - before; }
};

// VmHWM is a high-water mark: a small run after a large one in the same process would show no
// growth. Each figure therefore gets a new process.
PeakFigures MeasurePeak(std::size_t bytes, bool trim) {
  // readlink adds no terminator; the zeroed array and the byte held back provide it.
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) Die("cannot find this program");
  // Gives main the three arguments it checks for, such as "--peak 1048576 trim".
  const std::string command =
      std::string(self) + " --peak " + std::to_string(bytes) + (trim ? " trim" : " keep");
  std::FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) Die("cannot run " + command);
  PeakFigures peak;
  if (std::fscanf(child, "%ld %ld %zu", &peak.before, &peak.after, &peak.image) != 3)
    Die("no answer from " + command);
  pclose(child);
  return peak;
}

void PeakRows(Context& context, std::vector<Row>& rows) {
  const Sizes& sizes = context.sizes;
  const PeakFigures small = MeasurePeak(sizes.smallPeak, true);
  const PeakFigures large = MeasurePeak(sizes.largePeak, true);
  const PeakFigures kept = MeasurePeak(sizes.largePeak, false);
  char ratio[64];
  // The divisor is at least 1 kB, so a small run without growth does not divide by zero. With the
  // default sizes the file grows 16 times, so a ratio near 1 means that memory does not follow the
  // file size.
  std::snprintf(
      ratio, sizeof ratio, "%.2f × the line above",
      static_cast<double>(large.growth()) / static_cast<double>(std::max(1L, small.growth())));
  rows.push_back({"Peak RSS growth, " + Size(sizes.smallPeak) + " file",
                  std::to_string(small.growth()) + " kB", "", "", ""});
  rows.push_back({"Peak RSS growth, " + Size(sizes.largePeak) + " file",
                  std::to_string(large.growth()) + " kB", "", "", ratio});
  rows.push_back({"Peak RSS growth, " + Size(sizes.largePeak) +
                      " file, the emulated board keeping its " + std::to_string(kept.image) +
                      "-byte image",
                  std::to_string(kept.growth()) + " kB", "", "", ""});
}

// Rank 30 puts these rows after the command and stream measures.
const Registration peak(30, PeakRows);

}  // namespace

}  // namespace bench
