// Reading the words of a ::trameur command and raising its errors: its
// Failure's -errorcode list starts with TRAMEUR.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/session.h"
#include "tclshare/failure.h"

namespace trameur {

using tclshare::Failure;
using tclshare::Text;

// An error already set in the interpreter (a POSIX error, a progress
// command's own): the dispatcher leaves result and -errorcode as they are.
struct Raised {};

// The words of a command: positional words, and the values of the options
// it knows, which may stand anywhere after the command's name. A word that
// starts with "-" is an option unless a digit follows (a negative number is
// a positional word); an unknown one fails as Tcl's commands do; after "--"
// every word is positional.
// The option names of a command table's entry, unused places null: a plain
// array, so that a table that other threads read has nothing to destroy
// when the process exits.
constexpr std::size_t kMaxOptions = 12;
struct OptionNames {
  const char* names[kMaxOptions];
  std::vector<std::string> list() const;
};

class Words {
 public:
  Words(const char* usage, int objc, Tcl_Obj* const objv[], std::vector<std::string> options);

  const std::vector<Tcl_Obj*>& positional() const { return positional_; }
  // The value of the option, or null when it was not given.
  Tcl_Obj* Option(const std::string& name) const;
  // Throws the "wrong # args" failure unless the count of positional words is `count`.
  void Expect(std::size_t count) const;

 private:
  std::string usage_;
  std::vector<Tcl_Obj*> positional_;
  std::vector<std::pair<std::string, Tcl_Obj*>> options_;
};

// An integer from `min` to `max`, in the forms of trameur_integer.h.
std::int64_t ParseInteger(Tcl_Obj* word, const char* what, std::int64_t min, std::int64_t max);

// A register address, and a byte named `what` ("value", "mask").
std::uint16_t ParseAddress(Tcl_Obj* word);
std::uint8_t ParseByte(Tcl_Obj* word, const char* what);

// -board: decimal digits without a leading zero pick by index, whatever
// their value; any other text is a path, a location or a serial string.
board::Choice ParseChoice(Tcl_Obj* word);

// The session of the board of -board (the first without it); throws when
// the board is busy, when there is none, or when -board matches none. An
// open that failed is in the session's failure.
std::unique_ptr<board::Session> OpenChoice(const Words& words, bool recover);

// Opens the board of -board (the first without it), or throws why not.
std::unique_ptr<board::Session> OpenBoard(const Words& words);

// The same for a choice read beforehand, on any thread (no Tcl): `key` is
// -board's text, "0" without it.
std::unique_ptr<board::Session> OpenChoiceOf(const board::Choice& choice, const std::string& key,
                                             bool recover);
std::unique_ptr<board::Session> OpenBoardOf(const board::Choice& choice, const std::string& key);

// The Tcl error that a session's failure makes, for the board of `session`.
Failure FailureOf(const board::Failure& failure, const board::Session& session,
                  const std::string& prefix = "", std::vector<std::string> code = {});

// Another thread held the board past the bounded wait.
Failure BusyFailure();

// A dict in its string form: key, value, key, value... (what an 8.4
// interpreter without dicts can hold as well).
class Pairs {
 public:
  Pairs() : list_(Tcl_NewListObj(0, nullptr)) {}
  Pairs& Put(const char* key, Tcl_Obj* value);
  Pairs& Put(const char* key, const std::string& value);
  Pairs& Put(const char* key, std::int64_t value);
  Tcl_Obj* obj() const { return list_; }

 private:
  Tcl_Obj* list_;
};

Tcl_Obj* StringObj(const std::string& text);
Tcl_Obj* IntegerObj(std::int64_t value);
// "0x6666": four hexadecimal digits (or `digits`).
Tcl_Obj* HexObj(std::uint64_t value, int digits);

}  // namespace trameur
