// Reading the words of a Trameursim command and raising its errors: its
// Failure's -errorcode list starts with TRAMEURSIM.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/descriptors.h"
#include "tclshare/failure.h"
#include "winapi/winapi.h"

namespace trameursim {

using tclshare::Failure;
using tclshare::Text;

// The words after the command's name, and its usage for the count error.
class Words {
 public:
  Words(const char* usage, int objc, Tcl_Obj* const objv[]);

  std::size_t size() const { return words_.size(); }
  Tcl_Obj* operator[](std::size_t i) const { return words_[i]; }
  std::string Text(std::size_t i) const;
  // Throws the "wrong # args" failure unless min <= size() <= max.
  void Expect(std::size_t min, std::size_t max) const;
  [[noreturn]] void WrongCount() const;
  // Takes a leading "-board ID" off the words; 0 (the first board) without one.
  unsigned TakeBoard();

 private:
  std::string usage_;
  std::vector<Tcl_Obj*> words_;
};

// An unsigned integer, decimal or 0x hexadecimal, at most `max`.
std::uint64_t ParseUnsigned(Tcl_Obj* word, const std::string& what, std::uint64_t max);
template <class T>
T Parse(Tcl_Obj* word, const std::string& what) {
  return static_cast<T>(ParseUnsigned(word, what, std::numeric_limits<T>::max()));
}

// Bytes as hexadecimal digits, two a byte, upper or lower case, no separators.
sim::Bytes ParseHex(Tcl_Obj* word, const std::string& what);
Tcl_Obj* HexObj(const sim::Bytes& bytes);

std::vector<Tcl_Obj*> ParseList(Tcl_Obj* word, const std::string& what);
bool ParseBoolean(Tcl_Obj* word, const std::string& what);
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, braces optional.
GUID ParseGuid(Tcl_Obj* word, const std::string& what);
// A Win32 error: a number or a name such as ERROR_GEN_FAILURE.
DWORD ParseError(Tcl_Obj* word, const std::string& what);
// An I/O control code: a number or the operation's name such as DirectTransfer.
DWORD ParseCode(Tcl_Obj* word, const std::string& what);
// One of `choices`; returns its index.
std::size_t ParseChoice(Tcl_Obj* word, const std::string& what,
                        const std::vector<std::string>& choices);

// "-name value" pairs from words[from] on, applied in the order given.
struct Option {
  const char* name;
  std::function<void(Tcl_Obj* value)> apply;
};
void ApplyOptions(const Words& words, std::size_t from, const std::vector<Option>& options);

// Runs `access` on the board, turning a missing board into a failure.
template <class F>
auto OnBoard(unsigned board, F&& access) -> decltype(access()) {
  try {
    return access();
  } catch (const std::invalid_argument&) {
    if (board == 0) throw Failure("no board attached", {"BOARD"});
    throw Failure("no board " + std::to_string(board) + " attached",
                  {"BOARD", std::to_string(board)});
  }
}

}  // namespace trameursim
