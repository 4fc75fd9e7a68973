/*
 * Carries out the script commands that write and read board registers and load a configuration
 * file. Each one checks its argument count, prepares its frame or file name, and then calls the
 * board layer inside Guarded, which turns a ReleaseError into a Tcl error. The commands that read
 * share ReadCommand, which sends a frame and returns the answering byte as decimal text.
 */
#include "tcl/commands.h"

#include <cstdio>
#include <string>

#include "board/exchanges.h"
#include "board/frames.h"
#include "board/release_error.h"
#include "tcl/native_name.h"
#include "tcl/number.h"

namespace {

// TCL_STATIC makes Tcl keep the pointer without copying, so the message must be a string literal
// or live as long.
int WrongArgs(Tcl_Interp* interp, const char* message) {
  Tcl_SetResult(interp, const_cast<char*>(message), TCL_STATIC);
  return TCL_ERROR;
}

// The device layer reports a failed release of the driver handle by throwing
// a ReleaseError; it must not unwind through the interpreter's C frames.
// The exchange has released its device object by the time it arrives here.
template <typename Exchange>
int Guarded(Tcl_Interp* interp, Exchange exchange) {
  try {
    return exchange();
  } catch (const board::ReleaseError& error) {
    // The text belongs to the exception, which ends with this handler; TCL_VOLATILE makes Tcl copy
    // it first.
    Tcl_SetResult(interp, const_cast<char*>(error.what()), TCL_VOLATILE);
    // Forms the errorCode list TRAMEUR, RELEASE, message. The cast matters because the function is
    // variadic and needs a null of pointer type to find the end.
    Tcl_SetErrorCode(interp, "TRAMEUR", "RELEASE", error.what(), static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
}

int SetByteResult(Tcl_Interp* interp, std::uint8_t byte) {
  // Four characters hold the longest case, "255", and its terminator.
  char text[4];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(byte));
  Tcl_SetResult(interp, text, TCL_VOLATILE);
  return TCL_OK;
}

int ReadCommand(Tcl_Interp* interp, board::RegisterFrame frame) {
  // When the exchange throws, SetByteResult is not reached and Guarded sets the error instead.
  return Guarded(interp, [&] { return SetByteResult(interp, board::EnvoyerEtLire(frame)); });
}

}  // namespace

int EcrireUSBCmd(void*, Tcl_Interp* interp, int argc, CONST84 char* argv[]) {
  if (argc != 3) return WrongArgs(interp, "Wrong # args. EcrireUSB adress value ");
  // ParseNumber rejects nothing: it reads leading decimal digits and stops, so "12abc" gives 12,
  // while "abc" and "0x10" give 0.
  std::int32_t address = ParseNumber(argv[1]);
  std::int32_t value = ParseNumber(argv[2]);
  board::RegisterFrame frame = board::WriteFrame(Low16(address), Low8(value));
  // The outcome stays with the board: the result is left empty.
  return Guarded(interp, [&] {
    board::EnvoyerTrame(frame.data(), static_cast<std::int32_t>(frame.size()));
    return TCL_OK;
  });
}

int LireUSBCmd(void*, Tcl_Interp* interp, int argc, CONST84 char* argv[]) {
  if (argc != 2) return WrongArgs(interp, "Wrong # args. LireUSB adress value ");
  std::int32_t address = ParseNumber(argv[1]);
  return ReadCommand(interp, board::ReadFrame(Low16(address)));
}

int LireVersionCmd(void*, Tcl_Interp* interp, int argc, CONST84 char*[]) {
  if (argc != 1) return WrongArgs(interp, "Wrong # args. LireVersion");
  return ReadCommand(interp, board::VersionFrame());
}

int LireVersionFPGACmd(void*, Tcl_Interp* interp, int argc, CONST84 char*[]) {
  if (argc != 1) return WrongArgs(interp, "Wrong # args. LireVersionFPGA");
  // Takes the same path as LireUSB, with a fixed register in place of a parsed address.
  return ReadCommand(interp, board::ReadFrame(board::FpgaVersionRegister));
}

int LireNbrPinFPGACmd(void*, Tcl_Interp* interp, int argc, CONST84 char*[]) {
  if (argc != 1) return WrongArgs(interp, "Wrong # args. LireNbrPin");
  return ReadCommand(interp, board::ReadFrame(board::FpgaPinCountRegister));
}

int Configuration_PSCmd(void*, Tcl_Interp* interp, int argc, CONST84 char* argv[]) {
  if (argc != 2) return WrongArgs(interp, "Wrong # args. Configuration_PS");
  // The -1 lets Tcl measure the text up to its terminating NUL.
  std::string path = NativeName(argv[1], -1);
  return Guarded(interp, [&] {
    int failed = board::EnvoyerFichierPS(path);
    // A failed load is not a Tcl error: the command returns TCL_OK with "1", so a script must test
    // the result. Both strings are literals, which TCL_STATIC requires.
    Tcl_SetResult(interp, const_cast<char*>(failed == 0 ? "0" : "1"), TCL_STATIC);
    return TCL_OK;
  });
}
