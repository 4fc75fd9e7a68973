#include "sim/descriptors.h"

#include <algorithm>
#include <set>

namespace sim {

namespace {

void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

Bytes MakeDeviceDescriptor(const DeviceFields& f) {
  Bytes out = {18, 1};
  Put16(out, f.bcdUSB);
  out.insert(out.end(), {f.bDeviceClass, f.bDeviceSubClass, f.bDeviceProtocol, f.bMaxPacketSize0});
  Put16(out, f.idVendor);
  Put16(out, f.idProduct);
  Put16(out, f.bcdDevice);
  out.insert(out.end(), {f.iManufacturer, f.iProduct, f.iSerialNumber, f.bNumConfigurations});
  return out;
}

namespace {

// The length of the UTF-8 sequence that `lead` starts, with the bits it
// carries in `bits`; 0 for a byte that starts none.
std::size_t SequenceLength(std::uint8_t lead, std::uint32_t* bits) {
  struct Form {
    std::uint8_t from, to, mask;
    std::size_t length;
  };
  static constexpr Form kForms[] = {
      {0x00, 0x7F, 0x7F, 1}, {0xC0, 0xDF, 0x1F, 2}, {0xE0, 0xEF, 0x0F, 3}, {0xF0, 0xF4, 0x07, 4}};
  for (const Form& form : kForms) {
    if (lead < form.from || lead > form.to) continue;
    *bits = lead & form.mask;
    return form.length;
  }
  return 0;
}

// The smallest code point that needs a sequence of each length.
constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};

}  // namespace

std::vector<std::uint16_t> Utf16Units(const std::string& text) {
  std::vector<std::uint16_t> units;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::uint32_t code = 0;
    std::size_t length = SequenceLength(lead, &code);
    bool good = length > 0 && at + length <= text.size();
    for (std::size_t i = 1; good && i < length; ++i) {
      const auto next = static_cast<std::uint8_t>(text[at + i]);
      good = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3Fu);
    }
    // Overlong forms are refused, except C0 80: the interpreter's NUL.
    good = good && (code >= kShortest[length] || (length == 2 && code == 0)) && code <= 0x10FFFF;
    if (!good) {
      // A byte that starts no sequence stands for itself, as the interpreter reads it.
      code = lead;
      length = 1;
    }
    if (code >= 0x10000) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      // A surrogate written on its own (the interpreter's form of a
      // character past U+FFFF in Tcl 8) goes as the unit it is.
      units.push_back(static_cast<std::uint16_t>(code));
    }
    at += length;
  }
  return units;
}

Bytes MakeStringDescriptor(const std::string& text) {
  std::vector<std::uint16_t> units = Utf16Units(text);
  std::size_t count = std::min<std::size_t>(units.size(), kStringUnitLimit);
  // A pair is never cut in two.
  if (count < units.size() && count > 0 && units[count - 1] >= 0xD800 && units[count - 1] < 0xDC00)
    --count;
  Bytes out = {static_cast<std::uint8_t>(2 + 2 * count), 3};
  for (std::size_t i = 0; i < count; ++i) Put16(out, units[i]);
  return out;
}

Bytes MakeLanguageTable(const std::vector<std::uint16_t>& languages) {
  const std::size_t count = std::min<std::size_t>(languages.size(), 126);
  Bytes out = {static_cast<std::uint8_t>(2 + 2 * count), 3};
  for (std::size_t i = 0; i < count; ++i) Put16(out, languages[i]);
  return out;
}

Bytes MakeConfiguration(const std::vector<InterfaceFields>& interfaces,
                        std::uint8_t bConfigurationValue) {
  std::set<std::uint8_t> numbers;
  Bytes body;
  for (const auto& in : interfaces) {
    numbers.insert(in.bInterfaceNumber);
    body.insert(body.end(),
                {9, 4, in.bInterfaceNumber, in.bAlternateSetting,
                 static_cast<std::uint8_t>(in.endpoints.size()), in.bInterfaceClass, 0, 0, 0});
    for (const auto& ep : in.endpoints) {
      body.insert(body.end(), {7, 5, ep.bEndpointAddress, ep.bmAttributes});
      Put16(body, ep.wMaxPacketSize);
      body.push_back(ep.bInterval);
    }
  }
  Bytes out = {9, 2};
  Put16(out, static_cast<std::uint16_t>(9 + body.size()));
  out.insert(out.end(),
             {static_cast<std::uint8_t>(numbers.size()), bConfigurationValue, 0, 0x80, 50});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes DefaultConfiguration() {
  InterfaceFields in;
  in.endpoints = {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}};
  return MakeConfiguration({in});
}

}  // namespace sim
