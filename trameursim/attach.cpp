// trameursim::attach: a board made from the default one and the options.
#include <algorithm>

#include "driverside/request_decoding.h"
#include "trameursim/commands.h"

namespace trameursim {

namespace {

// What the options build before the board is made.
struct Draft {
  // Options change this in place from the defaults of sim::BoardConfig. AttachCmd moves it into
  // Attach at the end, so the draft is spent after that.
  sim::BoardConfig config;
  sim::DeviceFields device;  // the device descriptor's fields unless -device gives its bytes
  // Set by -device. AttachCmd then leaves the descriptor bytes as given and does not build them
  // from `device`.
  bool rawDevice = false;
  // Set by -vendor and -product, and checked against rawDevice once all options have run.
  bool fieldsGiven = false;
};

// Replaces the whole string table, with the raw descriptor bytes given as hex. A -string or
// -languages before it on the command line is therefore lost, while one after it adds to the new
// table. An index given twice keeps its last value.
void SetStrings(Draft& draft, Tcl_Obj* value, const char* option) {
  const std::vector<Tcl_Obj*> pairs = ParseList(value, option);
  // The loop below reads pairs[i + 1], so an odd count would run past the end of the list.
  if (pairs.size() % 2 != 0)
    throw Failure(std::string("expected {INDEX HEX ...} pairs for ") + option, {"LIST"});
  // Clearing before the values are parsed is harmless: a bad pair throws out of AttachCmd, and the
  // half-filled draft is dropped with it.
  draft.config.strings.clear();
  for (std::size_t i = 0; i < pairs.size(); i += 2)
    draft.config.strings[Parse<std::uint8_t>(pairs[i], std::string(option) + " index")] =
        ParseHex(pairs[i + 1], option);
}

// Sets one entry and keeps the others. It takes plain text and has the descriptor built from it,
// where SetStrings takes finished bytes. The index has to fit a byte, 0 to 255.
void SetString(Draft& draft, Tcl_Obj* value) {
  const std::vector<Tcl_Obj*> pair = ParseList(value, "-string");
  if (pair.size() != 2) throw Failure("expected {INDEX TEXT} for -string", {"LIST"});
  draft.config.strings[Parse<std::uint8_t>(pair[0], "-string index")] =
      sim::MakeStringDescriptor(Text(pair[1]));
}

// In USB, string index 0 holds the table of language ids and not a text, so this writes entry 0.
// Each id is 16 bits wide, as in 0x0409 for US English. All ids are parsed before the entry
// changes.
void SetLanguages(Draft& draft, Tcl_Obj* value) {
  std::vector<std::uint16_t> languages;
  for (Tcl_Obj* language : ParseList(value, "-languages"))
    languages.push_back(Parse<std::uint16_t>(language, "-languages"));
  draft.config.strings[0] = sim::MakeLanguageTable(languages);
}

// The word "fail" stores the same entry as -fail {AlternateSetting ERROR_GEN_FAILURE}. Any other
// word has to be a number from 0 to 255, and it leaves the table of errors alone.
void SetAlternate(Draft& draft, Tcl_Obj* value) {
  if (Text(value) == "fail") {
    draft.config.answers.errors[driverside::CodeNamed("AlternateSetting")] = ERROR_GEN_FAILURE;
    return;
  }
  draft.config.answers.alternateSetting = Parse<std::uint8_t>(value, "-alternate");
}

// Adds to the errors already set, so several -fail options build up. For a code that is given
// twice, the last error stands.
void SetFailures(Draft& draft, Tcl_Obj* value) {
  const std::vector<Tcl_Obj*> pairs = ParseList(value, "-fail");
  if (pairs.size() % 2 != 0) throw Failure("expected {CODE ERROR ...} pairs for -fail", {"LIST"});
  for (std::size_t i = 0; i < pairs.size(); i += 2)
    draft.config.answers.errors[ParseCode(pairs[i], "-fail")] = ParseError(pairs[i + 1], "-fail");
}

// The boards the emulator can play: the speed the driver answers and the
// bulk endpoints' packet size. USB 2.0 allows 8 to 64 bytes for a
// full-speed bulk endpoint and 512 bytes only at high speed: high64, the
// default board, is outside it.
void SetProfile(Draft& draft, Tcl_Obj* value) {
  static const struct {
    std::uint32_t speed;
    std::uint16_t packetSize;
  } kProfiles[] = {{1, 64}, {2, 512}, {2, 64}};
  // ParseChoice returns a position, so these names must keep the order of the rows in kProfiles:
  // "high512" is position 1 and picks {2, 512}.
  const auto& profile = kProfiles[ParseChoice(value, "profile", {"full64", "high512", "high64"})];
  // A later -speed changes this value alone, and the endpoints keep the packet size of the
  // profile.
  draft.config.answers.speed = profile.speed;
  sim::InterfaceFields in;
  // Bit 7 of a USB endpoint address marks the IN direction, so these are endpoint 1 OUT and
  // endpoint 1 IN. The 2 is the bulk transfer type.
  in.endpoints = {{0x01, 2, profile.packetSize, 0}, {0x81, 2, profile.packetSize, 0}};
  // An earlier -configurations with an empty list leaves no element 0 to assign to. Sets after the
  // first one are kept.
  if (draft.config.configurations.empty()) draft.config.configurations.emplace_back();
  draft.config.configurations[0] = sim::MakeConfiguration({in});
}

// The setters hold references into `draft`, so the returned list must not outlive it. Several
// options write the same place, such as -profile, -configuration and -configurations, and there
// the later one on the command line wins.
std::vector<Option> AttachOptions(Draft& draft) {
  sim::BoardConfig& c = draft.config;
  sim::DriverAnswers& a = c.answers;
  // Wraps a setter so that fieldsGiven is raised once its value has parsed. The setter is captured
  // by copy because the parameter is gone by the time the option runs.
  auto field = [&draft](auto setter) {
    return [&draft, setter](Tcl_Obj* value) {
      setter(value);
      draft.fieldsGiven = true;
    };
  };
  return {
      {"-address", [&a](Tcl_Obj* v) { a.address = Parse<std::uint8_t>(v, "-address"); }},
      {"-alternate", [&draft](Tcl_Obj* v) { SetAlternate(draft, v); }},
      {"-boardversion",
       [&c](Tcl_Obj* v) { c.boardVersion = Parse<std::uint8_t>(v, "-boardversion"); }},
      {"-configuration",
       [&c](Tcl_Obj* v) {
         if (c.configurations.empty()) c.configurations.emplace_back();
         c.configurations[0] = ParseHex(v, "-configuration");
       }},
      {"-configurations",
       [&c](Tcl_Obj* v) {
         // Clearing first means an empty list gives a board without configurations, which the
         // built device descriptor then announces as 0.
         c.configurations.clear();
         for (Tcl_Obj* set : ParseList(v, "-configurations"))
           c.configurations.push_back(ParseHex(set, "-configurations"));
       }},
      {"-device",
       [&draft](Tcl_Obj* v) {
         draft.config.deviceDescriptor = ParseHex(v, "-device");
         draft.rawDevice = true;
       }},
      {"-devicename", [&a](Tcl_Obj* v) { a.deviceName = Text(v); }},
      {"-driverversion",
       [&a](Tcl_Obj* v) { a.driverVersion = Parse<std::uint32_t>(v, "-driverversion"); }},
      {"-fail", [&draft](Tcl_Obj* v) { SetFailures(draft, v); }},
      {"-fpgaversion",
       [&c](Tcl_Obj* v) { c.fpgaVersion = Parse<std::uint8_t>(v, "-fpgaversion"); }},
      {"-friendlyname", [&a](Tcl_Obj* v) { a.friendlyName = Text(v); }},
      {"-guid", [&c](Tcl_Obj* v) { c.classGuid = ParseGuid(v, "-guid"); }},
      {"-languages", [&draft](Tcl_Obj* v) { SetLanguages(draft, v); }},
      {"-path", [&c](Tcl_Obj* v) { c.path = Text(v); }},
      {"-pins", [&c](Tcl_Obj* v) { c.pinCount = Parse<std::uint8_t>(v, "-pins"); }},
      {"-profile", [&draft](Tcl_Obj* v) { SetProfile(draft, v); }},
      {"-product", field([&draft](Tcl_Obj* v) {
         draft.device.idProduct = Parse<std::uint16_t>(v, "-product");
       })},
      {"-speed", [&a](Tcl_Obj* v) { a.speed = Parse<std::uint32_t>(v, "-speed"); }},
      {"-stackversion",
       [&a](Tcl_Obj* v) { a.stackVersion = Parse<std::uint32_t>(v, "-stackversion"); }},
      {"-string", [&draft](Tcl_Obj* v) { SetString(draft, v); }},
      {"-strings", [&draft](Tcl_Obj* v) { SetStrings(draft, v, "-strings"); }},
      {"-vendor",
       field([&draft](Tcl_Obj* v) { draft.device.idVendor = Parse<std::uint16_t>(v, "-vendor"); })},
  };
}

}  // namespace

// The options touch only the local draft, and the emulator is first called in the last line. A bad
// option or a refused combination therefore attaches nothing.
Tcl_Obj* AttachCmd(Words& words) {
  Draft draft;
  ApplyOptions(words, 0, AttachOptions(draft));
  // Tested after all options have run, so the pair is refused in whichever order it was given.
  if (draft.rawDevice && draft.fieldsGiven)
    throw Failure("-device gives the whole descriptor: -vendor and -product do not go with it",
                  {"OPTION", "-device"});
  // The count is taken here because -configurations may stand anywhere among the options. With
  // -device this is skipped, and the given bytes keep whatever count they state.
  if (!draft.rawDevice) {
    // The descriptor the host reads announces the sets the board has.
    draft.device.bNumConfigurations =
        static_cast<std::uint8_t>(std::min<std::size_t>(draft.config.configurations.size(), 255));
    // The count is one byte in the descriptor, hence the cap above: 300 sets are announced as 255,
    // where a bare cast would give 44.
    draft.config.deviceDescriptor = sim::MakeDeviceDescriptor(draft.device);
  }
  return NumberObj(Emulator().Attach(std::move(draft.config)));
}

}  // namespace trameursim
