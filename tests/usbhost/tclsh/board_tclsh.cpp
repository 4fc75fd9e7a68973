// A tclsh with the board played at the USB level plugged in for its whole
// life: a script run with TRAMEUR_DRIVER=usb reaches it through the package's
// own libusb driver, as on a real board. Runs under umockdev-wrapper.
//
// Two commands plug further boards in and out at run time, in the same
// testbed: "usbtest::plug N" adds a board as device N of bus 1 (port N - 1,
// N from 3) and returns its path, "usbtest::unplug N" removes it. Others
// steer and read the first board: "usbtest::stall COUNT ?AFTER?" stalls the
// COUNT bulk OUT transfers after the next AFTER, "usbtest::holdin AFTER"
// answers AFTER more bulk INs and holds the rest (-1: none held),
// "usbtest::frames ?FROM?" gives the frames it got from the FROMth (from
// 0) on as one byte string, "usbtest::framecount" their count, "usbtest::image"
// its image, "usbtest::ioctls" the usbfs requests it answered.
#include <tcl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <vector>

#include "tests/usbhost/usb_board_fixture.h"

namespace {

usbtest::Testbed* testbed = nullptr;
usbtest::UsbBoardFixture* first = nullptr;
// Never destroyed, so that the boards stay reachable to the process's end.
auto& plugged = *new std::map<unsigned, usbtest::UsbBoardFixture*>;
auto& unplugged = *new std::vector<usbtest::UsbBoardFixture*>;

bool Number(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], unsigned* number) {
  int value = 0;
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "number");
    return false;
  }
  if (Tcl_GetIntFromObj(interp, objv[1], &value) != TCL_OK) return false;
  if (value < 3 || value > 127) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("a device number from 3 to 127", -1));
    return false;
  }
  *number = static_cast<unsigned>(value);
  return true;
}

int Plug(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  unsigned number = 0;
  if (!Number(interp, objc, objv, &number)) return TCL_ERROR;
  if (plugged.count(number) != 0) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("plugged already", -1));
    return TCL_ERROR;
  }
  try {
    plugged[number] = new usbtest::UsbBoardFixture(sim::BoardConfig(), number, testbed);
  } catch (const std::exception& error) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(error.what(), -1));
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj(plugged[number]->Path().c_str(), -1));
  return TCL_OK;
}

int Unplug(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  unsigned number = 0;
  if (!Number(interp, objc, objv, &number)) return TCL_ERROR;
  auto found = plugged.find(number);
  if (found == plugged.end()) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("not plugged", -1));
    return TCL_ERROR;
  }
  // The sysfs entry goes; the fixture stays, as a node still open may be
  // answered until the driver lets it go.
  found->second->RemoveAfter(0);
  unplugged.push_back(found->second);
  plugged.erase(found);
  return TCL_OK;
}

bool Counts(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], int least, int most,
            std::vector<int>* counts) {
  if (objc - 1 < least || objc - 1 > most) {
    Tcl_WrongNumArgs(interp, 1, objv, "?number ...?");
    return false;
  }
  for (int i = 1; i < objc; ++i) {
    int value = 0;
    if (Tcl_GetIntFromObj(interp, objv[i], &value) != TCL_OK) return false;
    counts->push_back(value);
  }
  return true;
}

int Stall(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  std::vector<int> counts;
  if (!Counts(interp, objc, objv, 1, 2, &counts)) return TCL_ERROR;
  first->StallOut(static_cast<unsigned>(counts[0]),
                  counts.size() > 1 ? static_cast<unsigned>(counts[1]) : 0);
  return TCL_OK;
}

int HoldIn(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  std::vector<int> counts;
  if (!Counts(interp, objc, objv, 1, 1, &counts)) return TCL_ERROR;
  if (counts[0] < 0)
    first->HoldIn(false);
  else
    first->HoldInAfter(static_cast<unsigned>(counts[0]));
  return TCL_OK;
}

int Frames(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  std::vector<int> counts;
  if (!Counts(interp, objc, objv, 0, 1, &counts)) return TCL_ERROR;
  const std::vector<sim::Bytes> frames = first->Frames();
  const std::size_t from =
      counts.empty() ? 0
                     : std::min(frames.size(), static_cast<std::size_t>(std::max(0, counts[0])));
  sim::Bytes bytes;
  for (std::size_t i = from; i < frames.size(); ++i)
    bytes.insert(bytes.end(), frames[i].begin(), frames[i].end());
  Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(bytes.data(), static_cast<int>(bytes.size())));
  return TCL_OK;
}

int FrameCount(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const*) {
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(first->Frames().size())));
  return TCL_OK;
}

int Image(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const*) {
  const sim::Bytes image = first->Image();
  Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(image.data(), static_cast<int>(image.size())));
  return TCL_OK;
}

int Ioctls(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const*) {
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(first->Ioctls()));
  return TCL_OK;
}

int AppInit(Tcl_Interp* interp) {
  if (Tcl_Init(interp) != TCL_OK) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "usbtest::stall", Stall, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "usbtest::holdin", HoldIn, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "usbtest::frames", Frames, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "usbtest::framecount", FrameCount, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "usbtest::image", Image, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "usbtest::ioctls", Ioctls, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "usbtest::plug", Plug, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "usbtest::unplug", Unplug, nullptr, nullptr);
  return TCL_OK;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Before the package's libusb, which hears the uevents of this testbed.
    testbed = new usbtest::Testbed;
    static usbtest::UsbBoardFixture fixture(sim::BoardConfig(), 2, testbed);
    first = &fixture;
    Tcl_Main(argc, argv, AppInit);  // exits
  } catch (const std::exception& error) {
    std::fprintf(stderr, "no board: %s\n", error.what());
  }
  return 1;
}
