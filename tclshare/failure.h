// What the two packages' commands share of raising their errors: a command
// throws Failure, and its dispatcher turns it into the interpreter's result
// and an -errorcode list headed by the package's own word.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "tclshare/tcl_size.h"

namespace tclshare {

class Failure : public std::runtime_error {
 public:
  // `code` follows the package's word in the -errorcode list, e.g. {"USAGE"}.
  Failure(const std::string& message, std::vector<std::string> code)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::vector<std::string>& code() const { return code_; }

 private:
  std::vector<std::string> code_;
};

// "-a", "-a or -b", "-a, -b, or -c", as Tcl lists the words it takes.
std::string OneOf(const std::vector<std::string>& words);

// The "wrong # args" failure of a command with this usage.
Failure WrongCount(const std::string& usage);

// A word's text, embedded NULs and all.
std::string Text(Tcl_Obj* word);

}  // namespace tclshare
