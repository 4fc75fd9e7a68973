#include "tcl/trameur_integer.h"

#include "board/hex.h"

namespace trameur {

namespace {

// The C locale's white space, whatever locale the interpreter runs in.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of `c` as a digit of `base`, or -1.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Accumulates the digits of `base`; false when one is not a digit of it or
// there is none.
bool Accumulate(const std::string& digits, int base, std::uint64_t& magnitude, bool& tooLarge) {
  if (digits.empty()) return false;
  magnitude = 0;
  tooLarge = false;
  for (char c : digits) {
    int digit = DigitValue(c, base);
    if (digit < 0) return false;
    auto b = static_cast<std::uint64_t>(base);
    auto d = static_cast<std::uint64_t>(digit);
    if (magnitude > (UINT64_MAX - d) / b) tooLarge = true;
    magnitude = magnitude * b + d;
  }
  return true;
}

int PrefixBase(char c) {
  switch (c) {
    case 'x':
    case 'X':
      return 16;
    case 'b':
    case 'B':
      return 2;
    case 'o':
    case 'O':
      return 8;
    default:
      return 0;
  }
}

// What a decimal with leading zeros means in each Tcl, and how to write each
// meaning in a form that every Tcl reads alike.
std::string Advice(const std::string& sign, const std::string& digits) {
  std::size_t first = digits.find_first_not_of('0');
  std::string decimal = first == std::string::npos ? "0" : digits.substr(first);
  std::uint64_t octal = 0;
  bool tooLarge = false;
  if (!Accumulate(digits, 8, octal, tooLarge))
    return "(an error in Tcl 8, decimal in Tcl 9); write " + sign + decimal;
  std::string advice = "(octal in Tcl 8, decimal in Tcl 9); write " + sign + decimal;
  if (tooLarge) return advice + " or " + sign + "0o" + decimal;
  return advice + ", " + sign + "0o" + decimal + " or " + sign + board::Hex(octal);
}

}  // namespace

IntegerText ReadIntegerText(const std::string& text) {
  IntegerText result;
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  std::string sign;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    result.negative = text[begin] == '-';
    if (result.negative) sign = "-";
    ++begin;
  }
  std::string body = text.substr(begin, end - begin);
  int base = body.size() > 1 && body[0] == '0' ? PrefixBase(body[1]) : 0;
  if (base != 0) {
    if (Accumulate(body.substr(2), base, result.magnitude, result.tooLarge))
      result.form = IntegerText::Form::Integer;
    return result;
  }
  if (!Accumulate(body, 10, result.magnitude, result.tooLarge)) return result;
  if (body.size() > 1 && body[0] == '0') {
    result.form = IntegerText::Form::LeadingZero;
    result.advice = Advice(sign, body);
    return result;
  }
  result.form = IntegerText::Form::Integer;
  return result;
}

}  // namespace trameur
