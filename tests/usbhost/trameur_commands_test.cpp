// The ::trameur commands and the six, as scripts call them, through the
// libusb driver against the board played at the USB level, side by side
// with the emulated driver: the same results and frames, a -progress command
// that reads the board, and threads mixing the two kinds of command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/emulated_driver.h"
#include "tcl/commands.h"
#include "tcl/hosted/stubs.h"
#include "tcl/trameur_ns.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usbhost/libusb_driver.h"

namespace {

namespace fs = std::filesystem;
using sim::Bytes;

// An interpreter with the six commands and the ::trameur ones, made and
// used on one thread.
class Interp {
 public:
  Interp() {
    static const bool found = [] {
      Tcl_FindExecutable(nullptr);
      return true;
    }();
    (void)found;
    interp_ = Tcl_CreateInterp();
    if (!BindTclStubs(interp_)) ADD_FAILURE() << "the Tcl stubs not bound";
    const struct {
      const char* name;
      Tcl_CmdProc* procedure;
    } six[] = {
        {"EcrireUSB", EcrireUSBCmd},           {"LireUSB", LireUSBCmd},
        {"LireVersion", LireVersionCmd},       {"LireVersionFPGA", LireVersionFPGACmd},
        {"LireNbrPinFPGA", LireNbrPinFPGACmd}, {"Configuration_PS", Configuration_PSCmd},
    };
    for (const auto& command : six)
      Tcl_CreateCommand(interp_, command.name, command.procedure, nullptr, nullptr);
    RegisterTrameurNamespace(interp_);
  }
  ~Interp() { Tcl_DeleteInterp(interp_); }
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // The result, or "error: " and the -errorcode.
  std::string Eval(const std::string& script) {
    if (Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL) == TCL_OK)
      return Tcl_GetStringResult(interp_);
    std::string message = Tcl_GetStringResult(interp_);
    const char* code = Tcl_GetVar(interp_, "errorCode", TCL_GLOBAL_ONLY);
    return "error: " + message + " {" + (code != nullptr ? code : "") + "}";
  }

 private:
  Tcl_Interp* interp_;
};

class ImageFile {
 public:
  ImageFile(const std::string& name, std::size_t size, std::uint8_t seed)
      : bytes_(support::Pattern(size, 31, seed)), path_(folder_.Write(name, bytes_)) {}
  const Bytes& bytes() const { return bytes_; }
  const std::string& path() const { return path_; }

 private:
  support::ScratchFolder folder_{"usb"};
  Bytes bytes_;
  std::string path_;
};

enum class Via { Emulated, Usb };

struct Outcome {
  std::vector<std::string> results;
  std::vector<Bytes> frames;
  Bytes image;
};

// Runs `body` with the board of the driver chosen; what is on the board after it.
Outcome OnBoard(Via via, const std::function<std::vector<std::string>()>& body) {
  Outcome outcome;
  if (via == Via::Emulated) {
    sim::EmulatedDriver emulator;
    support::DriverScope scope(&emulator);
    outcome.results = body();
    outcome.frames = emulator.Frames(0);
    outcome.image = emulator.Image(0);
    EXPECT_EQ(emulator.OpenFiles(), 0u);
    return outcome;
  }
  usbtest::UsbBoardFixture fixture;
  usbhost::Options options;
  options.ids = {{sim::kDefaultVendorId, sim::kDefaultProductId}};
  usbhost::LibusbDriver driver(options);
  support::DriverScope scope(&driver);
  outcome.results = body();
  outcome.frames = fixture.Frames();
  outcome.image = fixture.Image();
  EXPECT_EQ(driver.OpenFiles(), 0u);
  EXPECT_EQ(driver.PendingTransfers(), 0u);
  EXPECT_TRUE(fixture.KernelDriverBound()) << "the kernel's driver was not given the board back";
  return outcome;
}

const char* Name(Via via) {
  return via == Via::Emulated ? "emulated" : "usb";
}

// The frames of a whole stream of `bytes`: the start frame, then the data
// frames, the last one padded.
std::vector<Bytes> StreamFrames(const Bytes& bytes) {
  std::vector<Bytes> frames{Bytes(64, 0)};
  for (std::size_t at = 0;; at += 63) {
    Bytes frame(64, 0);
    frame[0] = 0x01;
    const std::size_t n = std::min<std::size_t>(63, bytes.size() - at);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + n), frame.begin() + 1);
    frames.push_back(frame);
    if (n < 63) break;
  }
  return frames;
}

// The stream frames of the log, cut at each start frame: how many times
// each file went whole, and how many parts are none of them.
std::vector<int> WholeStreams(const std::vector<Bytes>& log, const std::vector<Bytes>& files,
                              int* broken) {
  std::vector<std::vector<Bytes>> expected;
  for (const Bytes& file : files) expected.push_back(StreamFrames(file));
  std::vector<int> whole(files.size(), 0);
  *broken = 0;
  std::vector<Bytes> part;
  auto end = [&] {
    if (part.empty()) return;
    bool found = false;
    for (std::size_t f = 0; f < expected.size() && !found; ++f)
      if (expected[f] == part) {
        ++whole[f];
        found = true;
      }
    *broken += found ? 0 : 1;
    part.clear();
  };
  for (const Bytes& frame : log) {
    if (frame.size() != 64) continue;
    if (frame[0] == 0x00) end();
    part.push_back(frame);
  }
  end();
  return whole;
}

class TrameurCommands : public ::testing::TestWithParam<Via> {};

TEST_P(TrameurCommands, GiveTheResultsAndFramesOfTheEmulatedBoard) {
  const ImageFile file("image", 200, 7);
  auto body = [&] {
    Interp interp;
    return std::vector<std::string>{interp.Eval("trameur::write 0x0123 0xAB"),
                                    interp.Eval("trameur::read 0x0123"),
                                    interp.Eval("trameur::version"),
                                    interp.Eval("trameur::fpga"),
                                    interp.Eval("llength [trameur::boards]"),
                                    interp.Eval("trameur::configure " + file.path()),
                                    interp.Eval("LireUSB 291")};
  };
  const Outcome got = OnBoard(GetParam(), body);
  EXPECT_EQ(got.results,
            (std::vector<std::string>{"", "171", "18", "version 33 pins 144", "1", "200", "171"}));
  const Outcome emulated = OnBoard(Via::Emulated, body);
  EXPECT_TRUE(got.frames == emulated.frames) << "the board received other frames";
  ASSERT_GE(got.image.size(), file.bytes().size());
  EXPECT_TRUE(std::equal(file.bytes().begin(), file.bytes().end(), got.image.begin()));
}

// The progress command runs with the board held by the stream; it may use
// the board, through either kind of command, on every driver.
TEST_P(TrameurCommands, AProgressCommandThatReadsTheBoardGetsItsAnswers) {
  const ImageFile file("progress", 300, 3);
  auto body = [&] {
    Interp interp;
    std::vector<std::string> results;
    results.push_back(interp.Eval("EcrireUSB 291 171; trameur::write 292 205"));
    results.push_back(interp.Eval(
        "set ::seen {}; trameur::configure " + file.path() +
        " -progress {apply {{sent total} {lappend ::seen [trameur::read 291] [LireUSB 292]}}}"));
    results.push_back(interp.Eval("lsort -unique $::seen"));
    results.push_back(interp.Eval("expr {[llength $::seen] >= 6}"));
    results.push_back(interp.Eval("trameur::read 292"));
    return results;
  };
  const Outcome got = OnBoard(GetParam(), body);
  EXPECT_EQ(got.results, (std::vector<std::string>{"", "300", "171 205", "1", "205"}))
      << Name(GetParam());
  int broken = 0;
  EXPECT_EQ(WholeStreams(got.frames, {file.bytes()}, &broken), std::vector<int>{1});
  EXPECT_EQ(broken, 0);
  ASSERT_GE(got.image.size(), file.bytes().size());
  EXPECT_TRUE(std::equal(file.bytes().begin(), file.bytes().end(), got.image.begin()));
}

// Threads, each with an interpreter of its own: round trips through the six
// commands and through the ::trameur ones, reads of a fixed register, and
// a stream of each kind; every read right, every stream whole.
TEST_P(TrameurCommands, ThreadsMixingTheSixAndTheTrameurCommandsEachGetTheirOwn) {
  const ImageFile first("first", 2000, 1);
  const ImageFile second("second", 2003, 9);
  constexpr int kRounds = 100;
  const std::string six = "set wrong 0; for {set i 0} {$i < " + std::to_string(kRounds) +
                          "} {incr i} {set v [expr {($i * 8 + 1) & 0xFF}]; EcrireUSB 5001 $v;"
                          " if {[LireUSB 5001] != $v} {incr wrong}}; set wrong";
  const std::string named =
      "set wrong 0; for {set i 0} {$i < " + std::to_string(kRounds) +
      "} {incr i} {set v [expr {($i * 8 + 2) & 0xFF}]; trameur::write 5002 $v;"
      " if {[trameur::read 5002] != $v} {incr wrong}}; set wrong";
  const std::string fixed =
      "set wrong 0; for {set i 0} {$i < " + std::to_string(kRounds) +
      "} {incr i} {if {[trameur::read 5003] != 77 || [LireUSB 5003] != 77} {incr wrong}};"
      " set wrong";
  const std::vector<std::string> scripts = {
      six, named, fixed, "lmap i {1 2} {trameur::configure " + first.path() + "}",
      "lmap i {1 2} {Configuration_PS " + second.path() + "}"};
  auto body = [&] {
    {
      Interp interp;
      interp.Eval("EcrireUSB 5003 77");
    }
    std::vector<std::string> results(scripts.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < scripts.size(); ++t) {
      threads.emplace_back([&, t] {
        {
          Interp interp;
          results[t] = interp.Eval(scripts[t]);
        }
        Tcl_FinalizeThread();
      });
    }
    for (std::thread& thread : threads) thread.join();
    return results;
  };
  const Outcome got = OnBoard(GetParam(), body);
  EXPECT_EQ(got.results, (std::vector<std::string>{"0", "0", "0", "2000 2000", "0 0"}))
      << Name(GetParam());
  int broken = 0;
  EXPECT_EQ(WholeStreams(got.frames, {first.bytes(), second.bytes()}, &broken),
            (std::vector<int>{2, 2}));
  EXPECT_EQ(broken, 0);
}

// A background stream's final call, made before the script ends, so that
// its thread is joined and its token gone.
const char kWaited[] =
    "set r [trameur::wait $::t]; while {$::t ni $::ended} {vwait ::ended}; set r";

// A stream in the background (-command, then trameur::wait), byte for byte
// on every driver; and one cancelled from its progress command part-way,
// which names the bytes that reached the board: those, and only those,
// are on it.
TEST_P(TrameurCommands, ABackgroundStreamIsWholeAndACancelledOneStopsWhereItSays) {
  const ImageFile whole("background", 2000, 5);
  auto body = [&] {
    Interp interp;
    return std::vector<std::string>{
        interp.Eval("set ::ended {}; set ::t [trameur::configure " + whole.path() +
                    " -command {lappend ::ended}]; " + kWaited),
        interp.Eval("catch {trameur::status $::t}")};
  };
  const Outcome got = OnBoard(GetParam(), body);
  EXPECT_EQ(got.results, (std::vector<std::string>{"2000", "1"})) << Name(GetParam());
  int broken = 0;
  EXPECT_EQ(WholeStreams(got.frames, {whole.bytes()}, &broken), std::vector<int>{1});
  EXPECT_EQ(broken, 0);
  ASSERT_GE(got.image.size(), whole.bytes().size());
  EXPECT_TRUE(std::equal(whole.bytes().begin(), whole.bytes().end(), got.image.begin()));

  // The emulated board takes the whole file before the progress command's
  // third call comes round, now and then: part-way needs the bus's pace.
  if (GetParam() != Via::Usb) return;
  const ImageFile cut("cancelled", 256 * 1024, 11);
  std::string message;
  auto cancelled = [&] {
    Interp interp;
    std::vector<std::string> results{interp.Eval(
        "set ::ended {}; set ::calls 0\n"
        "proc cut {sent total} {if {[incr ::calls] == 3} {trameur::cancel $::t}}\n"
        "set ::t [trameur::configure " +
        cut.path() + " -frames 1 -progress cut -command {lappend ::ended}]\n" + kWaited)};
    results.push_back(interp.Eval("lrange $::errorCode 0 1"));
    results.push_back(interp.Eval("lindex $::errorCode 2"));
    results.push_back(interp.Eval("lindex $::errorCode 3"));
    return results;
  };
  const Outcome stopped = OnBoard(GetParam(), cancelled);
  ASSERT_EQ(stopped.results.size(), 4u);
  EXPECT_EQ(stopped.results[1], "TRAMEUR CANCELLED") << stopped.results[0];
  EXPECT_EQ(stopped.results[3], std::to_string(cut.bytes().size()));
  const std::size_t sent = std::stoul(stopped.results[2]);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, cut.bytes().size());
  EXPECT_EQ(sent % 63, 0u) << "a cancel between two frames";
  const std::vector<Bytes> frames = StreamFrames(cut.bytes());
  EXPECT_TRUE(stopped.frames ==
              std::vector<Bytes>(frames.begin(),
                                 frames.begin() + static_cast<std::ptrdiff_t>(1 + sent / 63)))
      << "the board got other frames than the " << sent << " bytes said to reach it";
  ASSERT_GE(stopped.image.size(), sent);
  EXPECT_TRUE(std::equal(cut.bytes().begin(),
                         cut.bytes().begin() + static_cast<std::ptrdiff_t>(sent),
                         stopped.image.begin()));
}

std::string DriverName(const ::testing::TestParamInfo<Via>& param) {
  return Name(param.param);
}

// A board the user may not open is listed with its error and what keeps the
// user off it: the device node and the rule that would give it.
TEST(TrameurBoardsAccess, ABoardTheUserMayNotOpenSaysWhy) {
  usbtest::UsbBoardFixture fixture;
  usbhost::Options options;
  options.ids = {{sim::kDefaultVendorId, sim::kDefaultProductId}};
  options.rules = {fs::temp_directory_path() / "trameur-no-such-rule"};
  usbhost::LibusbDriver driver(options);
  support::DriverScope scope(&driver);
  fixture.SetNodeAccess(65534, 46, 0660);
  Interp interp;
  std::string listed;
  {
    usbtest::UserFileAccess user;
    listed =
        interp.Eval("set b [lindex [trameur::boards] 0]; list [dict keys $b] [dict get $b error]");
  }
  EXPECT_EQ(listed, "{index path error access} ERROR_ACCESS_DENIED");
  const std::string access = interp.Eval("dict get $b access");
  EXPECT_EQ(access.rfind("no read-write access to /dev/bus/usb/001/002 for user root: the node is"
                         " nobody:plugdev, mode 0660",
                         0),
            0u)
      << access;
  EXPECT_NE(access.find("install usbhost/70-trameur.rules as /etc/udev/rules.d/70-trameur.rules"),
            std::string::npos)
      << access;
  // Once the user may, the board is listed whole, with no such key.
  EXPECT_EQ(interp.Eval("dict exists [lindex [trameur::boards] 0] access"), "0");
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TrameurCommands, ::testing::Values(Via::Emulated, Via::Usb),
                         DriverName);

}  // namespace
