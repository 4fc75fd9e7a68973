// String descriptors made from text: UTF-16LE of what Tcl hands over.
#include "sim/descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Units = std::vector<std::uint16_t>;

// Each position is decoded by itself: a well-formed sequence is taken whole, otherwise one byte
// becomes one unit and decoding goes on behind it. So E6 97, lacking its third byte, gives 0xE6
// and 0x97. C0 80 is the one overlong form accepted. U+1F600 less 0x10000 is 0xF600, whose upper
// ten bits 0x3D give D83D and lower ten 0x200 give DE00.
TEST(StringDescriptors, TextBecomesUtf16InEveryFormTclKeepsIt) {
  struct Case {
    const char* what;
    std::string text;
    Units units;
  };
  const Case cases[] = {
      {"ASCII", "FPGA 1", {'F', 'P', 'G', 'A', ' ', '1'}},
      {"two- and three-byte characters",
       "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC",
       {0xE9, 0x65E5, 0x672C}},
      {"past U+FFFF: a surrogate pair", "\xF0\x9F\x98\x80!", {0xD83D, 0xDE00, '!'}},
      {"Tcl 8's form of U+1F600: two encoded surrogates",
       "\xED\xA0\xBD\xED\xB8\x80",
       {0xD83D, 0xDE00}},
      {"Tcl's NUL",
       std::string("a\xC0\x80"
                   "b"),
       {'a', 0, 'b'}},
      {"bytes that start no sequence stand for themselves", "\xFF\x80", {0xFF, 0x80}},
      {"a sequence cut short", "\xE6\x97", {0xE6, 0x97}},
      {"an overlong form", "\xE0\x80\xAF", {0xE0, 0x80, 0xAF}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::Utf16Units(c.text), c.units) << c.what;
}

// Length 8 is two header bytes plus three units of two bytes, and 3 is USB's string descriptor
// type.
TEST(StringDescriptors, TheDescriptorHoldsTheUnitsLittleEndian) {
  EXPECT_EQ(sim::MakeStringDescriptor("\xC3\xA9\xF0\x9F\x98\x80"),
            (sim::Bytes{8, 3, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
}

// One letter below the limit, a pair would need limit + 1 units, so it goes entirely.
TEST(StringDescriptors, ALongTextIsCutAtTheLimitButNeverInsideAPair) {
  const std::string smiley = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::size_t units;
  };
  const Case cases[] = {
      {std::string(sim::kStringUnitLimit + 1, 'a'), sim::kStringUnitLimit},
      {std::string(sim::kStringUnitLimit - 1, 'a') + smiley, sim::kStringUnitLimit - 1},
      {std::string(sim::kStringUnitLimit - 2, 'a') + smiley, sim::kStringUnitLimit},
  };
  for (const Case& c : cases) {
    const sim::Bytes descriptor = sim::MakeStringDescriptor(c.text);
    EXPECT_EQ(descriptor.size(), 2 + 2 * c.units);
    // The length is a single byte, which bounds the limit.
    EXPECT_EQ(descriptor[0], descriptor.size());
  }
}

}  // namespace
