// The boards: which are attached, and what their registers hold.
#include "trameursim/commands.h"

namespace trameursim {

// Carries out the commands that list, inspect and change the attached boards, and supplies the
// result helpers that the other command files share. A command parses its words and then calls the
// control that Emulator() returns. Where a board may be left out, 0 stands for the first one, and
// the calls run inside OnBoard so that a missing board becomes a Tcl failure. Detaching is
// different: it learns of a missing board from a return value. The register, version and fpga
// commands write first and then read back, so their result is what the board holds afterwards.
Tcl_Obj* NumberObj(std::uint64_t value) {
  return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value));
}

// Tcl changes a dict in place only while it is unshared, so call this on a new dict, before it is
// handed to the interpreter. A key already present gets the new value.
void PutKey(Tcl_Obj* dict, const char* key, Tcl_Obj* value) {
  Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

Tcl_Obj* ResetCmd(Words& words) {
  words.Expect(0, 0);
  Emulator().Reset();  // the stand-in's faults too
  return nullptr;
}

// Without an ID this detaches every board, unlike the other commands, where a missing ID means the
// first board.
Tcl_Obj* DetachCmd(Words& words) {
  words.Expect(0, 1);
  if (words.size() == 0) {
    Emulator().DetachAll();
    return nullptr;
  }
  const auto board = Parse<unsigned>(words[0], "board id");
  // Since 0 means "the first board" elsewhere, it is refused here before Detach sees it: "detach
  // 0" fails with the code BOARD 0.
  if (board == 0 || !Emulator().Detach(board))
    throw Failure("no board " + std::to_string(board) + " attached",
                  {"BOARD", std::to_string(board)});
  return nullptr;
}

Tcl_Obj* BoardsCmd(Words& words) {
  words.Expect(0, 0);
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (unsigned board : Emulator().Boards())
    Tcl_ListObjAppendElement(nullptr, list, NumberObj(board));
  return list;
}

Tcl_Obj* BoardCmd(Words& words) {
  words.Expect(0, 1);
  const unsigned board = words.size() == 0 ? 0 : Parse<unsigned>(words[0], "board id");
  return OnBoard(board, [&] {
    // Fetched before the dict is made, so a missing board throws while there is no Tcl object to
    // leave behind.
    const sim::BoardSummary b = Emulator().Summary(board);
    Tcl_Obj* dict = Tcl_NewDictObj();
    PutKey(dict, "id", NumberObj(b.id));
    PutKey(dict, "path", Tcl_NewStringObj(b.path.c_str(), -1));
    // Without its braces, as -guid takes it.
    const std::string guid = driverside::GuidText(b.classGuid);
    // The registry form of a GUID has 38 characters with its braces; starting at 1 and taking 36
    // drops both.
    PutKey(dict, "guid", Tcl_NewStringObj(guid.substr(1, guid.size() - 2).c_str(), -1));
    PutKey(dict, "alternate", NumberObj(b.alternateSetting));
    PutKey(dict, "resets", NumberObj(b.resets));
    return dict;
  });
}

// TakeBoard has to come before Expect, which counts what is left: "-board 2 0x10 5" leaves two
// words, an address and a value.
Tcl_Obj* RegisterCmd(Words& words) {
  const unsigned board = words.TakeBoard();
  words.Expect(1, 2);
  const auto address = Parse<std::uint16_t>(words[0], "address");
  sim::Control& driver = Emulator();
  if (words.size() == 2) {
    // Parsed before the write, so a value above 255 leaves the register as it was.
    const auto value = Parse<std::uint8_t>(words[1], "value");
    OnBoard(board, [&] { driver.SetRegister(board, address, value); });
  }
  return NumberObj(OnBoard(board, [&] { return driver.Register(board, address); }));
}

Tcl_Obj* VersionCmd(Words& words) {
  const unsigned board = words.TakeBoard();
  words.Expect(0, 1);
  sim::Control& driver = Emulator();
  if (words.size() == 1) {
    const auto version = Parse<std::uint8_t>(words[0], "version");
    OnBoard(board, [&] { driver.SetBoardVersion(board, version); });
  }
  return NumberObj(OnBoard(board, [&] { return driver.BoardVersion(board); }));
}

Tcl_Obj* FpgaCmd(Words& words) {
  const unsigned board = words.TakeBoard();
  sim::Control& driver = Emulator();
  // Check the board and every option before setting anything.
  OnBoard(board, [&] { return driver.Register(board, sim::kFpgaVersionRegister); });
  // Writes are collected and not yet made, so a bad second option cannot leave the first one
  // applied. A repeated option is written twice, in order, and its last value stays.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
  ApplyOptions(words, 0,
               {{"-pins",
                 [&](Tcl_Obj* v) {
                   writes.emplace_back(sim::kPinCountRegister, Parse<std::uint8_t>(v, "-pins"));
                 }},
                {"-version", [&](Tcl_Obj* v) {
                   writes.emplace_back(sim::kFpgaVersionRegister,
                                       Parse<std::uint8_t>(v, "-version"));
                 }}});
  for (const auto& write : writes)
    OnBoard(board, [&] { driver.SetRegister(board, write.first, write.second); });
  Tcl_Obj* dict = Tcl_NewDictObj();
  PutKey(
      dict, "version",
      NumberObj(OnBoard(board, [&] { return driver.Register(board, sim::kFpgaVersionRegister); })));
  PutKey(dict, "pins",
         NumberObj(OnBoard(board, [&] { return driver.Register(board, sim::kPinCountRegister); })));
  return dict;
}

// After the board is taken off, either one word is left (the bytes) or three: "-endpoint", its
// number and the bytes.
Tcl_Obj* QueueCmd(Words& words) {
  const unsigned board = words.TakeBoard();
  std::uint8_t endpoint = 0;
  bool endpointGiven = false;
  // The size is tested first so that Text(0) is not read from an empty list.
  if (words.size() == 3 && words.Text(0) == "-endpoint") {
    endpoint = Parse<std::uint8_t>(words[1], "-endpoint");
    endpointGiven = true;
  } else if (words.size() != 1) {
    // This does not return, so below here there are one or three words and size() - 1 is a valid
    // index.
    words.WrongCount();
  }
  const sim::Bytes bytes = ParseHex(words[words.size() - 1], "bytes");
  sim::Control& driver = Emulator();
  OnBoard(board, [&] {
    // Looked up inside OnBoard because Summary, too, fails when the board is missing.
    if (!endpointGiven) endpoint = driver.Summary(board).answerEndpoint;
    driver.QueueIn(board, endpoint, bytes);
  });
  return nullptr;
}

}  // namespace trameursim
