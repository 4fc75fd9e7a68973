// trameur::read, write, version and fpga, and the same operations on an open
// board: the register operations of board::Session.
#include "tcl/trameur_commands.h"

namespace trameur {

namespace {

using Operation = Tcl_Obj* (*)(Words& words, const SessionOf& session);

// On the board of -board, opened for the one operation and closed after it.
Tcl_Obj* OneShot(Words& words, Operation operation) {
  // Declared out here so that the session outlives the operation that opens it. If the operation
  // throws, unwinding destroys the session and Close is skipped.
  std::unique_ptr<board::Session> session;
  // Called by the operation only after its own words are parsed, so a bad address or value fails
  // without a board being opened.
  Tcl_Obj* result = operation(words, [&]() -> board::Session& {
    session = OpenBoard(words);
    return *session;
  });
  // Closed explicitly so that a failed release reaches Guard as a ReleaseError and fails the
  // command.
  session->Close();
  return result;
}

}  // namespace

// Throws what the session recorded of its last failure, so the callers can read their results
// without testing for one.
void Check(const board::Session& session, bool ok) {
  if (!ok) throw FailureOf(session.failure(), session);
}

Tcl_Obj* ReadOn(Words& words, const SessionOf& session) {
  words.Expect(1);
  std::uint16_t address = ParseAddress(words.positional()[0]);
  board::Session& live = session();
  std::uint8_t value = 0;
  Check(live, live.Read(address, value));
  return IntegerObj(value);
}

// Gives null, for which Guard leaves the interpreter's result as it is.
Tcl_Obj* WriteOn(Words& words, const SessionOf& session) {
  words.Expect(2);
  std::uint16_t address = ParseAddress(words.positional()[0]);
  std::uint8_t value = ParseByte(words.positional()[1], "value");
  board::Session& live = session();
  Check(live, live.Write(address, value));
  return nullptr;
}

// On an open board, `session` is LiveOf, which throws when the board is closed or removed.
Tcl_Obj* VersionOn(Words& words, const SessionOf& session) {
  words.Expect(0);
  board::Session& live = session();
  std::uint8_t version = 0;
  Check(live, live.Version(version));
  return IntegerObj(version);
}

Tcl_Obj* FpgaOn(Words& words, const SessionOf& session) {
  words.Expect(0);
  board::Session& live = session();
  std::uint8_t version = 0;
  std::uint8_t pins = 0;
  Check(live, live.Fpga(version, pins));
  return Pairs().Put("version", version).Put("pins", pins).obj();
}

Tcl_Obj* ReadCmd(Tcl_Interp*, Words& words) {
  return OneShot(words, ReadOn);
}

Tcl_Obj* WriteCmd(Tcl_Interp*, Words& words) {
  return OneShot(words, WriteOn);
}

Tcl_Obj* VersionCmd(Tcl_Interp*, Words& words) {
  return OneShot(words, VersionOn);
}

Tcl_Obj* FpgaCmd(Tcl_Interp*, Words& words) {
  return OneShot(words, FpgaOn);
}

}  // namespace trameur
