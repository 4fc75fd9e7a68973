// A tclsh with the board played at the USB level plugged in for its whole
// life: a script run with TRAMEUR_DRIVER=usb reaches it through the package's
// own libusb driver, as on a real board. Runs under umockdev-wrapper.
#include <tcl.h>

#include <cstdio>
#include <exception>

#include "tests/usbhost/usb_board_fixture.h"

int main(int argc, char** argv) {
  try {
    static usbtest::UsbBoardFixture fixture;
    Tcl_Main(argc, argv, Tcl_Init);  // exits
  } catch (const std::exception& error) {
    std::fprintf(stderr, "no board: %s\n", error.what());
  }
  return 1;
}
