// The integers of the ::trameur commands, read from their text so that a
// script means the same number in every Tcl: Tcl 8 reads "010" as octal and
// Tcl 9 as decimal, Tcl 9 takes "1_6", and Tcl 8.4 has no 0b or 0o forms.
#pragma once

#include <cstdint>
#include <string>

namespace trameur {

// Optional white space, an optional sign, then decimal digits, or 0x, 0b or
// 0o (either case) and digits of that base, then optional white space. A
// decimal of more than one digit may not start with 0.
struct IntegerText {
  enum class Form {
    Integer,      // `negative` and `magnitude` hold it (`tooLarge` past 64 bits)
    NotInteger,   // not of the form above
    LeadingZero,  // decimal digits after a 0: "010", "08"
  };
  Form form = Form::NotInteger;
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  // LeadingZero: what to write instead, e.g. "write 10, 0o10 or 0x8".
  std::string advice;
};

IntegerText ReadIntegerText(const std::string& text);

}  // namespace trameur
