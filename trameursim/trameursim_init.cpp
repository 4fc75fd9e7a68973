// The Trameursim package: the interpreter calls Trameursim_Init when it loads
// the package's own library. It builds on the Trameur package, whose library
// holds the emulator.
#include <atomic>
#include <exception>

#include "tclshare/lowest_tcl.h"
#include "trameursim/commands.h"
#include "trameursim/connect.h"
#include "trameursim_export.h"

namespace trameursim {

// Registers the package's commands with an interpreter and carries each call into C++ and back.
// Trameursim_Init finds the emulator's control, checks its version, stores it in theControl and
// then creates one Tcl command per row of this table, with the row's address as client data.
// Dispatch gets the row back from that pointer, runs its function on the words and turns the
// result or the exception into a Tcl result. The commands reach the control through Emulator(), so
// it has to be stored before they can run. Tcl keeps the row pointers, so the table must last as
// long as the process.
const CommandEntry kCommands[] = {
    {"reset", "trameursim::reset", ResetCmd},
    {"attach", "trameursim::attach ?-option value ...?", AttachCmd},
    {"detach", "trameursim::detach ?ID?", DetachCmd},
    {"boards", "trameursim::boards", BoardsCmd},
    {"board", "trameursim::board ?ID?", BoardCmd},
    {"register", "trameursim::register ?-board ID? ADDRESS ?VALUE?", RegisterCmd},
    {"version", "trameursim::version ?-board ID? ?VALUE?", VersionCmd},
    {"fpga", "trameursim::fpga ?-board ID? ?-version V? ?-pins P?", FpgaCmd},
    {"queue", "trameursim::queue ?-board ID? ?-endpoint EP? HEX", QueueCmd},
    {"frames", "trameursim::frames ?-board ID?", FramesCmd},
    {"image", "trameursim::image ?-board ID?", ImageCmd},
    {"requests", "trameursim::requests ?-code CODE? ?-board ID?", RequestsCmd},
    {"clear", "trameursim::clear", ClearCmd},
    {"census", "trameursim::census", CensusCmd},
    {"fault", "trameursim::fault KIND ?arg ...?", FaultCmd},
    {"bustime", "trameursim::bustime ?-board ID? ?-reset?", BusTimeCmd},
};
// Computed from the table, so the loop in Trameursim_Init picks up an added row by itself.
const std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

namespace {

// One emulator per process, whichever interpreter connected first.
std::atomic<sim::Control*> theControl{nullptr};

// Sets both the message and the -errorcode list: the code {"BOARD", "3"} becomes TRAMEURSIM BOARD
// 3. It returns TCL_ERROR so that callers can return its result directly.
int Fail(Tcl_Interp* interp, const std::string& message, const std::vector<std::string>& code) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(message.c_str(), -1));
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("TRAMEURSIM", -1));
  for (const std::string& element : code)
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(element.c_str(), -1));
  Tcl_SetObjErrorCode(interp, list);
  return TCL_ERROR;
}

// No C++ exception may unwind through the interpreter's C frames.
int Dispatch(void* data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  const auto* entry = static_cast<const CommandEntry*>(data);
  try {
    Words words(entry->usage, objc, objv);
    Tcl_Obj* result = entry->run(words);
    // A null result needs no action, because Tcl empties the interpreter's result before it calls
    // a command.
    if (result != nullptr) Tcl_SetObjResult(interp, result);
    return TCL_OK;
  } catch (const Failure& failure) {
    return Fail(interp, failure.what(), failure.code());
  } catch (const sim::Busy& busy) {
    return Fail(interp, busy.what(), {"BUSY"});
  } catch (const sim::Refused& refused) {
    // A refusal brings its own code words, where Busy has one fixed word.
    return Fail(interp, refused.what(), refused.code());
  } catch (const std::exception& error) {
    // The first handler that matches is taken, so this general one has to stay last; ahead of the
    // others it would hide the codes of the exceptions derived from std::exception.
    return Fail(interp, error.what(), {"INTERNAL"});
  }
}

}  // namespace

// There is no null check: Trameursim_Init stores a control before it creates the commands, so code
// reached from a command finds one. Calling this earlier would dereference null.
sim::Control& Emulator() {
  return *theControl.load();
}

}  // namespace trameursim

extern "C" TRAMEURSIM_EXPORT int Trameursim_Init(Tcl_Interp* interp) {
  using namespace trameursim;
  // Has to be the first Tcl call, since the other functions are reached through the stubs table
  // that it fills in. That is why a failure here returns at once and does not go through Fail.
  if (Tcl_InitStubs(interp, tclshare::LowestTcl("8.5"), 0) == nullptr) return TCL_ERROR;
  // The Trameur package hands over the emulator that serves its library.
  void* trameurData = nullptr;
  // Loads the Trameur package if needed and fetches its client data. On failure Tcl has already
  // put the message in the interpreter.
  if (Tcl_PkgRequireEx(interp, "Trameur", "1.0", 0, &trameurData) == nullptr) return TCL_ERROR;
  std::string why;
  sim::Control* control = ConnectEmulator(trameurData, &why);
  if (control == nullptr) return Fail(interp, why, {"UNAVAILABLE"});
  // Checked before any other use of the control, which may come from a separately built library.
  if (control->Version() != sim::kControlVersion)
    return Fail(interp, "Trameursim and Trameur come from different builds", {"UNAVAILABLE"});
  // Stored only after the checks, so a failed load does not replace the control that other
  // interpreters are using.
  theControl.store(control);

  // The namespace may exist already, and creating it a second time would be an error, so it is
  // looked up first.
  Tcl_Namespace* space = Tcl_FindNamespace(interp, "::trameursim", nullptr, 0);
  if (space == nullptr) space = Tcl_CreateNamespace(interp, "::trameursim", nullptr, nullptr);
  if (space == nullptr) return TCL_ERROR;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const std::string name = std::string("::trameursim::") + kCommands[i].name;
    // Client data is a plain void*, hence the const_cast; Dispatch casts it back to const and does
    // not write to it. The rows are static, so no delete procedure is given.
    Tcl_CreateObjCommand(interp, name.c_str(), Dispatch, const_cast<CommandEntry*>(&kCommands[i]),
                         nullptr);
  }
  // Exports all the commands for "namespace import"; the 0 keeps export patterns that were set
  // before.
  Tcl_Export(interp, space, "*", 0);
  // Comes last, so the package counts as provided only once its commands exist.
  return Tcl_PkgProvide(interp, "Trameursim", "1.0");
}
