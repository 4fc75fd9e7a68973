/*
 * Turns a command's words into checked values and an open board, and what goes wrong into Failure
 * exceptions. Words first sorts the arguments into positional words and option values; the Parse
 * functions convert them, and OpenChoice or OpenBoard picks a session from the value of -board. A
 * session's failure goes through FailureOf, which pairs a readable message with a list of code
 * words that scripts can test. Those words are also read within the program: the wait of
 * trameur::boards tries again only when the first is NOBOARD or BOARD. Pairs and the Obj functions
 * build results for the way back.
 */
#include "tcl/trameur_args.h"

#include <cstdio>

#include "board/board_lock.h"
#include "board/error_names.h"
#include "board/frames.h"
#include "board/hex.h"
#include "tcl/trameur_integer.h"

namespace trameur {

namespace {

// What a user checks when no board shows: the same on every platform, as
// the class is the one the board's driver publishes everywhere.
std::string NoBoardText() {
  const GUID& g = board::InterfaceClass();
  char guid[48];
  // The text takes 38 characters and its NUL, so 48 bytes hold it. The cast gives %lX the type it
  // expects whatever integer type Data1 has on the platform.
  std::snprintf(guid, sizeof guid, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::string(
             "no board found: check that the board is plugged in and that its driver is "
             "installed (device interface class ") +
         guid + ")";
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// "0 (serial "0001"), 1 (cannot open: ERROR_ACCESS_DENIED)", with each
// board's location where the driver tells it: "0 (serial "0001", location "1-2")"
std::string DescribePresent() {
  std::string text;
  for (const board::Presence& present : board::ListPresent()) {
    if (!text.empty()) text += ", ";
    text += std::to_string(present.index);
    const std::string location =
        present.location.empty() ? "" : ", location " + Quoted(present.location);
    // Only a failed open shows an error name; a board with another problem, such as no interface,
    // is still listed by its serial.
    if (present.failure.problem == board::Problem::OpenFailed) {
      text += " (cannot open: " + board::Win32ErrorName(present.failure.error) + location + ")";
    } else {
      text += " (serial " + Quoted(present.serial) + location + ")";
    }
  }
  return text;
}

// An option or "--": a word that starts with "-" and is not a negative
// number, which stays a positional word and is checked as one.
bool IsOptionWord(const std::string& word) {
  // The size test leaves a lone "-" positional, and "-5" is positional by its digit; "--" does
  // pass as an option word, and the Words constructor tells it apart.
  return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

const char* DirectionName(board::Direction direction) {
  return direction == board::Direction::Out ? "OUT" : "IN";
}

std::string BoardName(const board::Session& session) {
  return "board " + std::to_string(session.index());
}

// The first cause that applies wins: timeout, system error, driver statuses, then byte counts. A
// transfer that timed out is therefore reported as TIMEOUT even if its error or statuses are set
// too. The code gains the direction and then the cause, for example OUT TIMEOUT, or IN COUNT 3 4
// when 3 of 4 bytes were reported.
Failure TransferFailure(const board::Failure& failure, const std::string& prefix,
                        std::vector<std::string> code) {
  std::string direction = DirectionName(failure.direction);
  std::string what = prefix + "the " + direction + " transfer ";
  code.push_back(direction);
  if (failure.timedOut) {
    code.push_back("TIMEOUT");
    return Failure(what + "did not complete in time and was aborted", code);
  }
  if (failure.error != 0) {
    std::string name = board::Win32ErrorName(failure.error);
    code.push_back(name);
    return Failure(what + "failed: " + name, code);
  }
  if (failure.requestStatus != 0 || failure.transferStatus != 0) {
    code.insert(code.end(), {"STATUS", board::Hex(failure.requestStatus, 8),
                             board::Hex(failure.transferStatus, 8)});
    return Failure(what + "failed with request status " + board::Hex(failure.requestStatus, 8) +
                       " and transfer status " + board::Hex(failure.transferStatus, 8),
                   code);
  }
  code.insert(code.end(),
              {"COUNT", std::to_string(failure.transferred), std::to_string(failure.requested)});
  return Failure(what + "failed, reporting " + std::to_string(failure.transferred) + " of " +
                     std::to_string(failure.requested) + " bytes",
                 code);
}

}  // namespace

std::vector<std::string> OptionNames::list() const {
  std::vector<std::string> list;
  for (const char* name : names)
    if (name != nullptr) list.push_back(name);
  return list;
}

// Starts at 1 to pass over the command's name. With "-board 1 -5 -- -x" the option -board gets 1,
// and -5 and -x are positional. The object pointers are kept without taking a reference, so a
// Words must not outlive the arguments it was built from.
Words::Words(const char* usage, int objc, Tcl_Obj* const objv[], std::vector<std::string> options)
    : usage_(usage) {
  bool ended = false;
  for (int i = 1; i < objc; ++i) {
    std::string word = Text(objv[i]);
    if (ended || !IsOptionWord(word)) {
      positional_.push_back(objv[i]);
      continue;
    }
    if (word == "--") {
      ended = true;
      continue;
    }
    bool known = false;
    for (const std::string& option : options) known = known || option == word;
    // A command without options gets its own message, as there are no names to list after "must
    // be".
    if (!known && options.empty())
      throw Failure("bad option " + Quoted(word) + ": " + Quoted(usage_) + " takes no options",
                    {"USAGE", word});
    if (!known)
      throw Failure("bad option " + Quoted(word) + ": must be " + tclshare::OneOf(options),
                    {"USAGE", word});
    if (i + 1 >= objc) {
      throw Failure("option " + word + " needs a value: should be \"" + usage_ + "\"",
                    {"USAGE", word});
    }
    // The word after an option is its value unseen, even if it starts with "-" or is "--"; the
    // increment keeps the loop from sorting it again.
    options_.emplace_back(word, objv[++i]);
  }
}

Tcl_Obj* Words::Option(const std::string& name) const {
  Tcl_Obj* value = nullptr;
  // The last one given counts, as with Tcl's own options.
  for (const auto& option : options_) {
    if (option.first == name) value = option.second;
  }
  return value;
}

void Words::Expect(std::size_t count) const {
  if (positional_.size() != count) throw tclshare::WrongCount(usage_);
}

// Form is checked before range, so text that is no integer gives a VALUE code and an integer
// outside the bounds gives RANGE. Both bounds are inclusive.
std::int64_t ParseInteger(Tcl_Obj* word, const char* what, std::int64_t min, std::int64_t max) {
  std::string text = Text(word);
  std::string range = std::to_string(min) + " to " + std::to_string(max);
  IntegerText integer = ReadIntegerText(text);
  if (integer.form != IntegerText::Form::Integer) {
    std::string why;
    if (integer.form == IntegerText::Form::LeadingZero)
      why = ": a leading zero is ambiguous " + integer.advice;
    throw Failure(std::string("expected an integer ") + what + " from " + range + " but got " +
                      Quoted(text) + why,
                  {"VALUE", what, text});
  }
  // Compared as magnitudes: the value itself may lie past 64 bits.
  auto limit = [](std::int64_t bound) {
    // Negating after the cast to unsigned is defined even for the lowest 64-bit value, whose
    // magnitude, 2^63, has no signed counterpart.
    return bound < 0 ? 0 - static_cast<std::uint64_t>(bound) : static_cast<std::uint64_t>(bound);
  };
  bool inRange = !integer.tooLarge;
  // Negative zero takes the other branch and counts as plain 0. For negative numbers the order of
  // magnitudes is reversed: with a range of -5 to -2, -3 passes because 3 is at most 5 and at
  // least 2, while -1 fails the second test.
  if (integer.negative && integer.magnitude != 0) {
    inRange = inRange && min < 0 && integer.magnitude <= limit(min);
    inRange = inRange && (max >= 0 || integer.magnitude >= limit(max));
  } else {
    inRange = inRange && max >= 0 && integer.magnitude <= limit(max) &&
              (min <= 0 || integer.magnitude >= limit(min));
  }
  if (!inRange) {
    throw Failure(std::string(what) + " " + text + " is out of range: " + range,
                  {"RANGE", what, text});
  }
  if (!integer.negative) return static_cast<std::int64_t>(integer.magnitude);
  // The unsigned subtraction wraps to the bit pattern of the negative number, which also works for
  // a magnitude of 2^63.
  return static_cast<std::int64_t>(0 - integer.magnitude);
}

// The range check comes before the narrowing cast, so an address that is too large is an error
// here, not wrapped to its low bits as ParseNumber does.
std::uint16_t ParseAddress(Tcl_Obj* word) {
  return static_cast<std::uint16_t>(ParseInteger(word, "address", 0, board::LastRegisterAddress));
}

std::uint8_t ParseByte(Tcl_Obj* word, const char* what) {
  return static_cast<std::uint8_t>(ParseInteger(word, what, 0, board::LastRegisterValue));
}

board::Choice ParseChoice(Tcl_Obj* word) {
  board::Choice choice;
  std::string text = Text(word);
  // Empty text and digits after a leading zero are not an index: "0" and "12" pick by index,
  // "0001" is matched as text, so that a serial made of digits can still be named.
  bool digits = !text.empty() && (text == "0" || text[0] != '0');
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    choice.bySerial = true;
    choice.serial = text;
    return choice;
  }
  // Past the last index a board can have, every index matches none alike.
  choice.index = 0;
  for (char c : text) {
    choice.index = choice.index * 10 + static_cast<unsigned>(c - '0');
    // Stopping at the limit also keeps a very long row of digits from wrapping round to the index
    // of a real board.
    if (choice.index > board::kNoIndex) {
      choice.index = board::kNoIndex;
      break;
    }
  }
  return choice;
}

std::unique_ptr<board::Session> OpenChoice(const Words& words, bool recover) {
  board::Choice choice;
  Tcl_Obj* word = words.Option("-board");
  if (word != nullptr) choice = ParseChoice(word);
  return OpenChoiceOf(choice, word != nullptr ? Text(word) : "0", recover);
}

// Throws for a board that is missing or busy, but returns the session for other failures, which
// the caller must look at. The boards listing needs this, since it describes a board that would
// not open instead of failing.
std::unique_ptr<board::Session> OpenChoiceOf(const board::Choice& choice, const std::string& key,
                                             bool recover) {
  std::unique_ptr<board::Session> session = board::OpenChosen(choice, recover);
  const board::Failure& failure = session->failure();
  if (failure.problem == board::Problem::NoSuchBoard) {
    std::string wanted = choice.bySerial ? "with serial " + Quoted(key) : key;
    // TryListing in trameur_boards.cpp cuts this message at "; " to keep only the list of boards
    // as its reason, so the separator must stay.
    throw Failure("no board " + wanted + "; the boards are " + DescribePresent(), {"BOARD", key});
  }
  if (failure.problem == board::Problem::Busy || failure.problem == board::Problem::NoBoard)
    throw FailureOf(failure, *session);
  return session;
}

// Stricter than OpenChoice: any failure left in the session is thrown, so the caller gets a board
// that opened without one.
std::unique_ptr<board::Session> OpenBoard(const Words& words) {
  std::unique_ptr<board::Session> session = OpenChoice(words, true);
  const board::Failure& failure = session->failure();
  if (failure.failed()) throw FailureOf(failure, *session);
  return session;
}

std::unique_ptr<board::Session> OpenBoardOf(const board::Choice& choice, const std::string& key) {
  std::unique_ptr<board::Session> session = OpenChoiceOf(choice, key, true);
  const board::Failure& failure = session->failure();
  if (failure.failed()) throw FailureOf(failure, *session);
  return session;
}

// The caller's prefix goes before the message and its code words before those added here, which is
// how a batch puts its position ahead of the cause: BATCH READ 2 {17 34} followed by OUT TIMEOUT.
// The other cases return; only a failure of None reaches the INTERNAL code at the end.
Failure FailureOf(const board::Failure& failure, const board::Session& session,
                  const std::string& prefix, std::vector<std::string> code) {
  switch (failure.problem) {
    case board::Problem::None:
      break;
    case board::Problem::Busy: {
      Failure busy = BusyFailure();
      code.insert(code.end(), busy.code().begin(), busy.code().end());
      return Failure(prefix + busy.what(), code);
    }
    case board::Problem::NoBoard:
      code.push_back("NOBOARD");
      return Failure(prefix + NoBoardText(), code);
    case board::Problem::NoSuchBoard:
      code.insert(code.end(), {"BOARD", std::to_string(session.index())});
      return Failure(prefix + "no " + BoardName(session), code);
    case board::Problem::OpenFailed: {
      std::string name = board::Win32ErrorName(failure.error);
      code.insert(code.end(), {"OPEN", name});
      // The path is added only when the device has one, so that the message never shows empty
      // parentheses.
      std::string path = session.device().devicePath;
      if (!path.empty()) path = " (" + path + ")";
      return Failure(prefix + "cannot open " + BoardName(session) + path + ": " + name, code);
    }
    case board::Problem::NoInterface:
      code.insert(code.end(), {"OPEN", "NOINTERFACE"});
      return Failure(prefix + BoardName(session) + " has no configuration with an interface", code);
    case board::Problem::NoEndpoint:
      code.insert(code.end(), {"ENDPOINT", DirectionName(failure.direction)});
      return Failure(prefix + BoardName(session) + " has no bulk " +
                         DirectionName(failure.direction) + " endpoint",
                     code);
    case board::Problem::TransferFailed:
      return TransferFailure(failure, prefix, code);
    case board::Problem::OutOfTime:
      code.insert(code.end(), {DirectionName(failure.direction), "TIMEOUT"});
      return Failure(prefix + "the " + DirectionName(failure.direction) +
                         " transfer was not sent: the command's time with the driver ran out",
                     code);
    case board::Problem::ShortTransfer:
      code.insert(code.end(), {"OUT", "SHORT", std::to_string(failure.transferred),
                               std::to_string(failure.requested)});
      return Failure(prefix + "the OUT transfer carried " + std::to_string(failure.transferred) +
                         " of " + std::to_string(failure.requested) + " bytes",
                     code);
    case board::Problem::NoAnswer:
      code.push_back("NOANSWER");
      return Failure(prefix + "no byte came back from " + BoardName(session), code);
  }
  code.push_back("INTERNAL");
  return Failure(prefix + "no fault", code);
}

Failure BusyFailure() {
  return Failure(board::BusyMessage(), {"BUSY"});
}

// Appending needs an unshared list, which Tcl enforces with a panic, so finish the Puts before
// handing obj() to anything that keeps it. Pairs takes no reference of its own and frees nothing.
Pairs& Pairs::Put(const char* key, Tcl_Obj* value) {
  Tcl_ListObjAppendElement(nullptr, list_, Tcl_NewStringObj(key, -1));
  Tcl_ListObjAppendElement(nullptr, list_, value);
  return *this;
}

Pairs& Pairs::Put(const char* key, const std::string& value) {
  return Put(key, StringObj(value));
}

// Narrower integers widen into this overload, but a literal 0 would be ambiguous with the Tcl_Obj*
// one.
Pairs& Pairs::Put(const char* key, std::int64_t value) {
  return Put(key, IntegerObj(value));
}

// The length is passed, not found by a NUL, and the bytes are taken as UTF-8.
Tcl_Obj* StringObj(const std::string& text) {
  return Tcl_NewStringObj(text.data(), static_cast<Tcl_Size>(text.size()));
}

Tcl_Obj* IntegerObj(std::int64_t value) {
  return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value));
}

// The result is a string object, so the leading zeros asked for with digits are kept.
Tcl_Obj* HexObj(std::uint64_t value, int digits) {
  return StringObj(board::Hex(value, digits));
}

}  // namespace trameur
