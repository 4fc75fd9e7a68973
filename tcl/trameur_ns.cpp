#include "tcl/trameur_ns.h"

#include <exception>

#include "board/release_error.h"
#include "tcl/background.h"
#include "tcl/trameur_commands.h"
#include "tcl/trameur_watch.h"

namespace trameur {

namespace {

// Constant-initialized and without destructors: the threads of a process
// that exits may still be reading it.
constexpr CommandEntry kCommands[] = {
    {"boards", "?-wait MS?", {{"-wait"}}, BoardsCmd},
    {"read", "ADDRESS", {}, ReadCmd},
    {"write", "ADDRESS VALUE", {}, WriteCmd},
    {"version", "", {}, VersionCmd},
    {"fpga", "", {}, FpgaCmd},
    {"configure", kStreamWords, kStreamOptions, ConfigureCmd},
    {"open", "", {}, OpenCmd},
    {"status", "TOKEN", {}, StatusCmd, false},
    {"wait", "TOKEN", {}, WaitCmd, false},
    {"cancel", "TOKEN", {}, CancelCmd, false},
    {"watch", "PREFIX", {}, WatchCmd, false},
    {"unwatch", "ID", {}, UnwatchCmd, false},
};

int Fail(Tcl_Interp* interp, const std::string& message, const std::vector<std::string>& code) {
  Tcl_SetObjResult(interp, StringObj(message));
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj("TRAMEUR", -1));
  for (const std::string& element : code)
    Tcl_ListObjAppendElement(nullptr, list, StringObj(element));
  Tcl_SetObjErrorCode(interp, list);
  return TCL_ERROR;
}

int Dispatch(void* data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  const auto* entry = static_cast<const CommandEntry*>(data);
  return Guard(interp, [&] {
    std::string usage = Usage(std::string("trameur::") + entry->name, entry->words);
    std::vector<std::string> options = entry->options.list();
    if (entry->board) {
      usage += " ?-board N|SERIAL?";
      options.insert(options.begin(), "-board");
    }
    Words words(usage.c_str(), objc, objv, options);
    return entry->run(interp, words);
  });
}

}  // namespace

std::string Usage(const std::string& name, const char* words) {
  return *words == '\0' ? name : name + " " + words;
}

// No C++ exception may unwind through the interpreter's C frames.
int Guard(Tcl_Interp* interp, const std::function<Tcl_Obj*()>& body) {
  try {
    Tcl_Obj* result = body();
    if (result != nullptr) Tcl_SetObjResult(interp, result);
    return TCL_OK;
  } catch (const Failure& failure) {
    return Fail(interp, failure.what(), failure.code());
  } catch (const Raised&) {
    return TCL_ERROR;
  } catch (const board::ReleaseError& error) {
    // The device layer's failed release of the driver handle.
    return Fail(interp, error.what(), {"RELEASE", error.what()});
  } catch (const std::exception& error) {
    return Fail(interp, error.what(), {"INTERNAL"});
  }
}

}  // namespace trameur

int RegisterTrameurNamespace(Tcl_Interp* interp) {
  // The commands by name, not a pattern: the open boards' commands live in
  // the namespace too, and an import must not take them along.
  std::string exported = "namespace eval ::trameur {namespace export";
  for (const trameur::CommandEntry& entry : trameur::kCommands) {
    std::string name = std::string("::trameur::") + entry.name;
    // The table is constant: the command keeps a pointer into it.
    auto* data = const_cast<trameur::CommandEntry*>(&entry);
    Tcl_CreateObjCommand(interp, name.c_str(), trameur::Dispatch, data, nullptr);
    exported += std::string(" ") + entry.name;
  }
  exported += "}";
  // Namespaces have no public C interface in Tcl 8.4: the export is a script.
  return Tcl_EvalEx(interp, exported.c_str(), -1, TCL_EVAL_GLOBAL);
}
