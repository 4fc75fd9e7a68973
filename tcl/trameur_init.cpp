// The package entry: the interpreter calls Trameur_Init when it loads the
// library. The package's client data is what the packages built on it need.
#include <tcl.h>

#include <string>

#include "board/board_lock.h"
#include "tcl/commands.h"
#include "tcl/companion.h"
#include "tcl/trameur_ns.h"
#include "tclshare/lowest_tcl.h"
#include "trameur_export.h"

namespace {

// The runtime sets up its thread-local storage at the first touch of any
// thread-local and keeps two semaphores for the process from then on; the
// package makes that at load, not within a command that counts its handles.
thread_local volatile int threadLocalsSetUp = 0;

}  // namespace

extern "C" TRAMEUR_EXPORT int Trameur_Init(Tcl_Interp* interp) {
  if (Tcl_InitStubs(interp, tclshare::LowestTcl("8.4"), 0) == nullptr) return TCL_ERROR;
  threadLocalsSetUp = 1;
  // The six commands could only act on a bound they cannot use; the package
  // refuses to load instead.
  std::string text;
  std::string waitError = board::BoardWaitError(&text);
  if (!waitError.empty()) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(waitError.c_str(), -1));
    Tcl_SetErrorCode(interp, "TRAMEUR", "ENVIRONMENT", "TRAMEUR_BOARD_WAIT_MS", text.c_str(),
                     static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  Tcl_CreateCommand(interp, "EcrireUSB", EcrireUSBCmd, nullptr, nullptr);
  Tcl_CreateCommand(interp, "LireUSB", LireUSBCmd, nullptr, nullptr);
  Tcl_CreateCommand(interp, "LireVersion", LireVersionCmd, nullptr, nullptr);
  Tcl_CreateCommand(interp, "LireVersionFPGA", LireVersionFPGACmd, nullptr, nullptr);
  Tcl_CreateCommand(interp, "LireNbrPinFPGA", LireNbrPinFPGACmd, nullptr, nullptr);
  Tcl_CreateCommand(interp, "Configuration_PS", Configuration_PSCmd, nullptr, nullptr);
  if (RegisterTrameurNamespace(interp) != TCL_OK) return TCL_ERROR;
  return Tcl_PkgProvideEx(interp, "Trameur", "1.0", CompanionData());
}
