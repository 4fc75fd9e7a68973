/*
 * Formats class GUIDs as text and compares interface paths byte by byte, ignoring case.
 */
#include "driverside/interface_paths.h"

#include <cctype>
#include <cstdio>

namespace driverside {

const GUID kDefaultClassGuid = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

std::string GuidText(const GUID& g) {
  // The text takes 38 characters and its NUL, so 40 bytes hold it uncut.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool SamePath(const std::string& given, const std::string& published) {
  if (given.size() != published.size()) return false;
  // tolower is undefined for negative values other than EOF, hence the conversion of each byte to
  // unsigned char.
  for (std::size_t i = 0; i < given.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(given[i])) !=
        std::tolower(static_cast<unsigned char>(published[i])))
      return false;
  return true;
}

}  // namespace driverside
