/*
 * Turns a comma-separated list into vendor and product numbers, in the order of the text and with
 * duplicates kept.
 */
#include "usbhost/usb_ids.h"

#include <cctype>
#include <sstream>

namespace usbhost {

namespace {

bool ParseHex16(const std::string& text, std::uint16_t* value) {
  if (text.empty() || text.size() > 4) return false;
  unsigned result = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // Four digits at most keep the result within 16 bits: "4e01" runs through 4, 78 and 1248 to
    // 19969.
    result = result * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
  }
  *value = static_cast<std::uint16_t>(result);
  return true;
}

}  // namespace

std::vector<UsbId> ParseUsbIds(const char* text, std::vector<std::string>* rejected) {
  std::vector<UsbId> ids;
  if (text == nullptr) return ids;
  std::stringstream list(text);
  std::string entry;
  while (std::getline(list, entry, ',')) {
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    UsbId id;
    // Splitting at the first colon leaves a second one in the product half, where the digit check
    // refuses it: "1:2:3" is rejected whole.
    if (colon != std::string::npos && ParseHex16(entry.substr(0, colon), &id.vendor) &&
        ParseHex16(entry.substr(colon + 1), &id.product))
      ids.push_back(id);
    else if (rejected != nullptr)
      rejected->push_back(entry);
  }
  return ids;
}

}  // namespace usbhost
