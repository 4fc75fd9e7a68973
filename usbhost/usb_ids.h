// Which USB devices are boards: vendor:product pairs in hexadecimal, as in
// "6666:4e01,1234:5678".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbhost {

struct UsbId {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  bool operator==(const UsbId& o) const { return vendor == o.vendor && product == o.product; }
};

// The pairs of `text` (null or empty: none). An entry that is not two
// hexadecimal numbers of at most four digits around a colon is left out and
// named in `rejected`.
std::vector<UsbId> ParseUsbIds(const char* text, std::vector<std::string>* rejected = nullptr);

}  // namespace usbhost
