// trameursim::fault: faults of the driver and of the stand-in, on demand.
#include "trameursim/commands.h"

namespace trameursim {

namespace {

// Plain arrays: another thread may still read them while the process exits.
constexpr const char* kKinds[] = {"request", "classdevs",  "enumeration", "detail", "open",
                                  "close",   "unregister", "createevent", "clear"};
// The position of a word here picks its value in kOutcomeValues, so both lists must change
// together: "pend" is position 4 and gives PendUntilAbort.
constexpr const char* kOutcomes[] = {"fail", "status", "zerobytes",   "late",
                                     "pend", "never",  "afterpackets"};

// The length N is deduced from the array's type, so a word added to a list needs no count changed.
// The copy gives ParseChoice the vector of strings it takes.
template <std::size_t N>
std::vector<std::string> Choices(const char* const (&names)[N]) {
  return std::vector<std::string>(names, names + N);
}
const sim::FaultOutcome kOutcomeValues[] = {
    sim::FaultOutcome::Fail,        sim::FaultOutcome::Status,         sim::FaultOutcome::ZeroBytes,
    sim::FaultOutcome::Late,        sim::FaultOutcome::PendUntilAbort, sim::FaultOutcome::Never,
    sim::FaultOutcome::AfterPackets};

// Set on every request fault, though only the outcome "late" offers -delay to change it.
constexpr unsigned kDefaultDelayMs = 20;

// For the forms that depend on the kind of fault; WrongCount on the words can only show the
// general usage of the command.
[[noreturn]] void Usage(const std::string& form) {
  throw Failure("wrong # args: should be \"trameursim::fault " + form + "\"", {"USAGE"});
}

// A count of calls: N from 1 on, or "all" (given back as `all`).
unsigned ParseCount(Tcl_Obj* value, unsigned all) {
  // The callers mark "all" differently: RequestFault passes 0 and CountedFault passes sim::kEvery.
  // A typed 0 is refused below, so it cannot be taken for the 0 that means "all".
  if (Text(value) == "all") return all;
  const auto count = Parse<unsigned>(value, "-count");
  if (count == 0) throw Failure("expected a count from 1 or \"all\" for -count", {"NUMBER"});
  return count;
}

// Fills in the whole fault first and hands it to the emulator in the last line, so a bad option
// installs nothing.
void RequestFault(const Words& words) {
  const std::string form =
      "request OUTCOME ?-code CODE? ?-board ID? ?-ordinal N? ?-count N|all? ?-option value ...?";
  if (words.size() < 2) Usage(form);
  sim::RequestFault fault;
  fault.outcome = kOutcomeValues[ParseChoice(words[1], "outcome", Choices(kOutcomes))];
  fault.delayMs = kDefaultDelayMs;
  // These go with every outcome. The switch below adds the ones that only some outcomes use, which
  // is why the list is not const.
  std::vector<Option> options = {
      {"-board", [&](Tcl_Obj* v) { fault.boardId = Parse<unsigned>(v, "-board"); }},
      {"-code", [&](Tcl_Obj* v) { fault.code = ParseCode(v, "-code"); }},
      {"-count", [&](Tcl_Obj* v) { fault.count = ParseCount(v, 0); }},
      {"-ordinal",
       [&](Tcl_Obj* v) {
         fault.ordinal = Parse<unsigned>(v, "-ordinal");
         // Ordinals count from 1, so 0 names no request. The value is already stored at this
         // point, but the throw abandons the whole fault.
         if (fault.ordinal == 0)
           throw Failure("expected an ordinal from 1 for -ordinal", {"NUMBER"});
       }},
  };
  const Option error = {"-error", [&](Tcl_Obj* v) { fault.error = ParseError(v, "-error"); }};
  const Option requestStatus = {"-requeststatus", [&](Tcl_Obj* v) {
                                  fault.requestStatus = Parse<std::uint32_t>(v, "-requeststatus");
                                }};
  const Option transferStatus = {
      "-transferstatus",
      [&](Tcl_Obj* v) { fault.transferStatus = Parse<std::uint32_t>(v, "-transferstatus"); }};
  // The outcome must be parsed before the options, because it decides which of them exist: -delay
  // is offered for "late" and -packets for "afterpackets".
  switch (fault.outcome) {
    case sim::FaultOutcome::Fail:
      options.push_back(error);
      break;
    case sim::FaultOutcome::Status:
      options.push_back(requestStatus);
      options.push_back(transferStatus);
      break;
    case sim::FaultOutcome::AfterPackets:
      // The packets that reach the board before the transfer fails.
      options.push_back(
          {"-packets", [&](Tcl_Obj* v) { fault.packets = Parse<unsigned>(v, "-packets"); }});
      options.push_back(error);
      options.push_back(requestStatus);
      options.push_back(transferStatus);
      break;
    case sim::FaultOutcome::Late:
      options.push_back(
          {"-delay", [&](Tcl_Obj* v) { fault.delayMs = Parse<unsigned>(v, "-delay"); }});
      break;
    // ZeroBytes, PendUntilAbort and Never take just the common options.
    default:
      break;
  }
  // Options start at word 2, after the word "request" and the outcome.
  ApplyOptions(words, 2, options);
  Emulator().AddRequestFault(fault);
}

// classdevs, open, close, unregister, createevent: ?-error E? ?-count N|all?
// (open also ?-for MS?)
void CountedFault(const Words& words, const std::string& kind) {
  // With no options, every call of this kind fails with ERROR_GEN_FAILURE.
  DWORD error = ERROR_GEN_FAILURE;
  unsigned count = sim::kEvery;
  // Kept apart from `ms` so that "-for 0" still counts as a given time.
  bool timed = false;
  unsigned ms = 0;
  std::vector<Option> options = {
      {"-count", [&](Tcl_Obj* v) { count = ParseCount(v, sim::kEvery); }},
      {"-error", [&](Tcl_Obj* v) { error = ParseError(v, "-error"); }}};
  if (kind == "open")
    options.push_back({"-for", [&](Tcl_Obj* v) {
                         ms = Parse<unsigned>(v, "-for");
                         timed = true;
                       }});
  ApplyOptions(words, 1, options);
  sim::Control& driver = Emulator();
  // Only "open" offers -for, so a timed fault is always one of opening, and it replaces the
  // FailCalls below.
  if (timed) {
    driver.FailOpenFor(error, count, ms);
    return;
  }
  // FaultCmd sends just these five kinds here, so exactly one line matches. A kind added to kKinds
  // needs its own line, or its command would succeed and set nothing.
  if (kind == "classdevs") driver.FailCalls(sim::CallFault::ClassDevs, error, count);
  if (kind == "open") driver.FailCalls(sim::CallFault::Open, error, count);
  if (kind == "close") driver.FailCalls(sim::CallFault::Close, error, count);
  if (kind == "unregister") driver.FailCalls(sim::CallFault::Unregister, error, count);
  if (kind == "createevent") driver.FailCalls(sim::CallFault::CreateEvent, error, count);
}

// enumeration and detail: INDEX ?-error E? (enumeration also ?-onward BOOL?)
void IndexFault(const Words& words, const std::string& kind) {
  const bool enumeration = kind == "enumeration";
  // Word 0 is the kind itself, so two words are the least that include an index.
  if (words.size() < 2)
    Usage(kind + (enumeration ? " INDEX ?-error E? ?-onward BOOL?" : " INDEX ?-error E?"));
  const auto index = Parse<unsigned>(words[1], "index");
  DWORD error = ERROR_GEN_FAILURE;
  // Used for enumeration alone; FailDetail takes no such flag.
  bool onward = true;
  std::vector<Option> options = {{"-error", [&](Tcl_Obj* v) { error = ParseError(v, "-error"); }}};
  if (enumeration)
    options.push_back({"-onward", [&](Tcl_Obj* v) { onward = ParseBoolean(v, "-onward"); }});
  ApplyOptions(words, 2, options);
  if (enumeration)
    Emulator().FailEnumeration(index, error, onward);
  else
    Emulator().FailDetail(index, error);
}

}  // namespace

// Picks the handler by the first word but leaves that word in the list, so the helpers read their
// own arguments from word 1 on.
Tcl_Obj* FaultCmd(Words& words) {
  if (words.size() == 0) words.WrongCount();
  const std::string kind = kKinds[ParseChoice(words[0], "fault", Choices(kKinds))];
  if (kind == "clear") {
    // The count includes the word "clear", so this allows nothing after it.
    words.Expect(1, 1);
    Emulator().ClearFaults();
  } else if (kind == "request") {
    RequestFault(words);
  } else if (kind == "enumeration" || kind == "detail") {
    IndexFault(words, kind);
  } else {
    CountedFault(words, kind);
  }
  return nullptr;
}

}  // namespace trameursim
