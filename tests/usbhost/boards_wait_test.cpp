// trameur::boards -wait through the libusb driver under umockdev: a board
// added to the testbed after the call, and one whose device node refuses the
// user's open for a while.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sim/board.h"
#include "tcl/hosted/stubs.h"
#include "tcl/trameur_ns.h"
#include "tests/support/scripted_driver.h"
#include "tests/usbhost/board_rig.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usbhost/libusb_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An interpreter with the ::trameur commands, made and used on one thread.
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
    RegisterTrameurNamespace(interp_);
  }
  ~Interp() { Tcl_DeleteInterp(interp_); }
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // The result, or "error: " and the message.
  std::string Eval(const std::string& script) {
    const int status = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
    return (status == TCL_OK ? "" : "error: ") + std::string(Tcl_GetStringResult(interp_));
  }

 private:
  Tcl_Interp* interp_;
};

using usbtest::BoardIds;

long long Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(TrameurBoardsWait, ABoardAddedToTheTestbedAfterTheCallIsWaitedFor) {
  // The testbed comes first: libusb listens to the events of the one it finds.
  usbtest::Testbed testbed;
  std::unique_ptr<usbtest::UsbBoardFixture> fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  Interp interp;
  ASSERT_EQ(interp.Eval("trameur::boards"), "");
  const Clock::time_point start = Clock::now();
  std::thread plug([&] {
    std::this_thread::sleep_for(milliseconds(300));
    fixture = std::make_unique<usbtest::UsbBoardFixture>(sim::BoardConfig(), 2, &testbed);
  });
  const std::string serial = interp.Eval("dict get [lindex [trameur::boards -wait 5000] 0] serial");
  const long long elapsed = Since(start);
  plug.join();
  EXPECT_EQ(serial, "0001");
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 2000);
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

TEST(TrameurBoardsWait, ABoardWhoseNodeTheUserMayNotOpenYetIsWaitedFor) {
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  fixture.SetNodeAccess(65534, 46, 0660);
  Interp interp;
  std::string refused, serial;
  long long elapsed = 0;
  {
    usbtest::UserFileAccess user;
    refused = interp.Eval("dict get [lindex [trameur::boards] 0] error");
    const Clock::time_point start = Clock::now();
    // As udev gives the node to the user a moment after the board came.
    std::thread allow([&] {
      std::this_thread::sleep_for(milliseconds(200));
      fixture.SetNodeAccess(65534, 46, 0666);
    });
    serial = interp.Eval("dict get [lindex [trameur::boards -wait 5000 -board 0] 0] serial");
    elapsed = Since(start);
    allow.join();
  }
  EXPECT_EQ(refused, "ERROR_ACCESS_DENIED");
  EXPECT_EQ(serial, "0001");
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 2000);
  EXPECT_EQ(driver.OpenFiles(), 0u);
}

TEST(TrameurBoardsWait, ABoardThatNeverComesFailsOnceTheBoundHasPassed) {
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  Interp interp;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(interp.Eval("trameur::boards -wait 200"),
            "error: no board could be opened within 200 ms: no board present");
  const long long elapsed = Since(start);
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 300);
}

}  // namespace
