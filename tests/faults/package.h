// The ::trameur commands as a script sees them: an interpreter of the Tcl
// library linked into the test, with the commands registered as the
// package's init registers them.
#pragma once

#include <string>
#include <vector>

#include "tcl/hosted/stubs.h"
#include "tcl/trameur_ns.h"
#include "tclshare/tcl_size.h"
#include "tests/support/interp.h"

namespace faults {

struct Evaluation {
  int code = TCL_OK;
  std::string result;
  std::vector<std::string> errorCode;  // the elements of -errorcode when it failed
};

class Package {
 public:
  Package() {
    static const bool found = [] {
      Tcl_FindExecutable(nullptr);
      return true;
    }();
    (void)found;
    interp_ = Tcl_CreateInterp();
    if (!BindTclStubs(interp_) || RegisterTrameurNamespace(interp_) != TCL_OK) interp_ = nullptr;
  }
  ~Package() {
    if (interp_ != nullptr) Tcl_DeleteInterp(interp_);
  }
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  bool ready() const { return interp_ != nullptr; }
  Tcl_Interp* interp() { return interp_; }

  Evaluation Eval(const std::string& script) {
    Evaluation evaluation;
    evaluation.code = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
    evaluation.result = Tcl_GetStringResult(interp_);
    if (evaluation.code == TCL_ERROR)
      evaluation.errorCode = support::ErrorCode(interp_, evaluation.code);
    return evaluation;
  }

  std::vector<std::string> ListOf(const std::string& text) {
    Tcl_Obj* list = Tcl_NewStringObj(text.c_str(), -1);
    Tcl_IncrRefCount(list);
    std::vector<std::string> words = support::Elements(list);
    Tcl_DecrRefCount(list);
    return words;
  }

 private:
  Tcl_Interp* interp_ = nullptr;
};

}  // namespace faults
