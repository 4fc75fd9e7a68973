/*
 * Turns the words of a Tcl command into C++ values and refuses bad ones by throwing, so a caller
 * gets either a whole value or an exception. A command wraps its arguments in Words, takes off a
 * leading board choice, checks how many words remain, then parses them singly or as name and value
 * pairs. A refusal carries a message quoting the offending text and a short list of words naming
 * the kind of error.
 */
#include "trameursim/arguments.h"

#include <cctype>

#include "driverside/request_decoding.h"
#include "winapi/error_table.h"

namespace trameursim {

namespace {

struct NamedError {
  const char* name;
  DWORD value;
  bool fault;
};

// Every error of the table, of which a fault takes by name those marked so.
#define TRAMEUR_NAMED_ERROR(name, value, fault) {#name, value, fault != 0},
// The names are the table macro's own spellings turned into strings, so a word must match them
// exactly, case included.
constexpr NamedError kErrors[] = {TRAMEUR_WIN32_ERRORS(TRAMEUR_NAMED_ERROR)};
#undef TRAMEUR_NAMED_ERROR

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits of `text` from `at` into `value`.
bool ReadHexField(const std::string& text, std::size_t at, std::size_t digits,
                  std::uint32_t* value) {
  // Checked before any indexing; a text that is too short leaves value untouched, while a bad
  // digit leaves it partly filled.
  if (text.size() < at + digits) return false;
  *value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = HexDigit(text[at + i]);
    if (digit < 0) return false;
    *value = (*value << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

}  // namespace

Words::Words(const char* usage, int objc, Tcl_Obj* const objv[]) : usage_(usage) {
  // Starts at 1 because objv[0] is the command's own name, so index 0 is the first argument.
  for (int i = 1; i < objc; ++i) words_.push_back(objv[i]);
}

std::string Words::Text(std::size_t i) const {
  return trameursim::Text(words_[i]);
}

void Words::Expect(std::size_t min, std::size_t max) const {
  if (words_.size() < min || words_.size() > max) WrongCount();
}

void Words::WrongCount() const {
  throw tclshare::WrongCount(usage_);
}

// Removes the option and its value, so later indexes and Expect count only what follows: "-board 3
// 0x10" returns 3 and leaves "0x10" at index 0. Without the option it returns 0, the same as for
// an explicit 0, and removes nothing.
unsigned Words::TakeBoard() {
  if (words_.empty() || Text(0) != "-board") return 0;
  if (words_.size() < 2) WrongCount();
  const auto board = Parse<unsigned>(words_[1], "-board");
  words_.erase(words_.begin(), words_.begin() + 2);
  return board;
}

std::uint64_t ParseUnsigned(Tcl_Obj* word, const std::string& what, std::uint64_t max) {
  const std::string text = Text(word);
  // A bare "0x" is not taken as hex and then fails on its 'x'. A leading zero alone does not
  // change the base: "010" is ten.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::size_t start = hex ? 2 : 0;
  bool good = text.size() > start;
  std::uint64_t value = 0;
  for (std::size_t i = start; good && i < text.size(); ++i) {
    const int digit =
        hex ? HexDigit(text[i])
            : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
    const std::uint64_t base = hex ? 16 : 10;
    // The limit is tested before multiplying. With a max of 255, "255" passes at its last digit
    // since 25 <= (255 - 5) / 10 = 25, but "256" stops since 25 > (255 - 6) / 10 = 24.
    good = digit >= 0 && value <= (max - static_cast<std::uint64_t>(digit)) / base;
    if (good) value = value * base + static_cast<std::uint64_t>(digit);
  }
  if (!good)
    throw Failure("expected an integer from 0 to " + std::to_string(max) + " for " + what +
                      " but got \"" + text + "\"",
                  {"NUMBER"});
  return value;
}

sim::Bytes ParseHex(Tcl_Obj* word, const std::string& what) {
  const std::string text = Text(word);
  sim::Bytes bytes;
  // An odd length is refused before the loop, which keeps text[i + 1] in range. An empty word
  // gives an empty vector.
  bool good = text.size() % 2 == 0;
  for (std::size_t i = 0; good && i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    good = high >= 0 && low >= 0;
    if (good) bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  if (!good)
    throw Failure("expected hexadecimal bytes (two digits a byte, no separators) for " + what +
                      " but got \"" + text + "\"",
                  {"HEX"});
  return bytes;
}

Tcl_Obj* HexObj(const sim::Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  // The new object has a reference count of zero; whoever receives it must hand it to Tcl or
  // release it.
  return Tcl_NewStringObj(text.data(), static_cast<Tcl_Size>(text.size()));
}

std::vector<Tcl_Obj*> ParseList(Tcl_Obj* word, const std::string& what) {
  Tcl_Size count = 0;
  Tcl_Obj** elements = nullptr;
  // The null interpreter keeps Tcl from leaving a message of its own, as the exception carries it.
  if (Tcl_ListObjGetElements(nullptr, word, &count, &elements) != TCL_OK)
    throw Failure("expected a list for " + what + " but got \"" + Text(word) + "\"", {"LIST"});
  // Copies the pointers out of the list's own array, but takes no reference on the elements: they
  // last only as long as something else holds them.
  return std::vector<Tcl_Obj*>(elements, elements + count);
}

bool ParseBoolean(Tcl_Obj* word, const std::string& what) {
  int value = 0;
  if (Tcl_GetBooleanFromObj(nullptr, word, &value) != TCL_OK)
    throw Failure("expected a boolean for " + what + " but got \"" + Text(word) + "\"",
                  {"BOOLEAN"});
  return value != 0;
}

GUID ParseGuid(Tcl_Obj* word, const std::string& what) {
  std::string text = Text(word);
  // Braces are accepted only as a pair around the 36 characters of the plain form.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  GUID guid{};
  std::uint32_t field = 0;
  // The length comes first so that the hyphen positions can be indexed; each later step runs only
  // while good holds.
  bool good =
      text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
  good = good && ReadHexField(text, 0, 8, &field);
  guid.Data1 = field;
  good = good && ReadHexField(text, 9, 4, &field);
  guid.Data2 = static_cast<std::uint16_t>(field);
  good = good && ReadHexField(text, 14, 4, &field);
  guid.Data3 = static_cast<std::uint16_t>(field);
  // Where the last eight bytes' digit pairs start; the jump from 21 to 24 steps over the hyphen at
  // 23.
  static constexpr std::size_t kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; good && i < 8; ++i) {
    good = ReadHexField(text, kByteAt[i], 2, &field);
    guid.Data4[i] = static_cast<std::uint8_t>(field);
  }
  if (!good)
    throw Failure("expected a GUID xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx for " + what +
                      " but got \"" + Text(word) + "\"",
                  {"GUID"});
  return guid;
}

DWORD ParseError(Tcl_Obj* word, const std::string& what) {
  const std::string text = Text(word);
  // An error that is in the table but not marked for faults is refused by name, though its number
  // can still be given.
  for (const NamedError& error : kErrors)
    if (error.fault && text == error.name) return error.value;
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
    return Parse<DWORD>(word, what);
  std::vector<std::string> names = {"a number"};
  for (const NamedError& error : kErrors)
    if (error.fault) names.push_back(error.name);
  throw Failure("bad error \"" + text + "\" for " + what + ": must be " + tclshare::OneOf(names),
                {"CHOICE", text});
}

DWORD ParseCode(Tcl_Obj* word, const std::string& what) {
  const std::string text = Text(word);
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
    return Parse<DWORD>(word, what);
  // Zero stands for an unknown name here. A numeric code takes the branch above and is not
  // compared with the known operations.
  const DWORD code = driverside::CodeNamed(text);
  if (code != 0) return code;
  throw Failure("bad request code \"" + text + "\" for " + what +
                    ": must be a number or an operation such as DirectTransfer",
                {"CHOICE", text});
}

std::size_t ParseChoice(Tcl_Obj* word, const std::string& what,
                        const std::vector<std::string>& choices) {
  const std::string text = Text(word);
  // The index returned is the position in choices, so callers depend on the order of their list.
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (text == choices[i]) return i;
  throw Failure("bad " + what + " \"" + text + "\": must be " + tclshare::OneOf(choices),
                {"CHOICE", text});
}

// Options take effect one by one as they are read: when a later one is refused, the earlier ones
// have already been applied. A repeated option is applied each time, in order.
void ApplyOptions(const Words& words, std::size_t from, const std::vector<Option>& options) {
  for (std::size_t i = from; i < words.size(); i += 2) {
    const std::string name = words.Text(i);
    const Option* option = nullptr;
    for (const Option& candidate : options)
      if (name == candidate.name) option = &candidate;
    if (option == nullptr) {
      std::vector<std::string> names;
      for (const Option& candidate : options) names.push_back(candidate.name);
      throw Failure("bad option \"" + name + "\": must be " + tclshare::OneOf(names),
                    {"OPTION", name});
    }
    // Tested before words[i + 1] is read: with from = 1 and four words, index 3 is a name with
    // nothing after it.
    if (i + 1 == words.size())
      throw Failure("option \"" + name + "\" needs a value", {"VALUE", name});
    option->apply(words[i + 1]);
  }
}

}  // namespace trameursim
