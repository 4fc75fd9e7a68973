// What the boards received, what the driver was asked, and what the stand-in
// still holds.
#include "driverside/request_decoding.h"
#include "trameursim/commands.h"

namespace trameursim {

namespace {

Tcl_Obj* RequestObj(const sim::LoggedRequest& entry) {
  Tcl_Obj* dict = Tcl_NewDictObj();
  PutKey(dict, "sequence", NumberObj(entry.sequence));
  PutKey(dict, "board", NumberObj(entry.boardId));
  PutKey(dict, "code", NumberObj(entry.code));
  PutKey(dict, "operation",
         Tcl_NewStringObj(driverside::OperationName(driverside::DecodeCode(entry.code)), -1));
  PutKey(dict, "in", HexObj(entry.input));
  PutKey(dict, "out", NumberObj(entry.outputSize));
  PutKey(dict, "overlapped", Tcl_NewBooleanObj(entry.overlapped));
  PutKey(dict, "pending", Tcl_NewBooleanObj(entry.pending));
  PutKey(dict, "error", NumberObj(entry.error));
  PutKey(dict, "bytes", NumberObj(entry.bytes));
  PutKey(dict, "requeststatus", NumberObj(entry.requestStatus));
  PutKey(dict, "transferstatus", NumberObj(entry.transferStatus));
  return dict;
}

}  // namespace

Tcl_Obj* FramesCmd(Words& words) {
  const unsigned board = words.TakeBoard();
  words.Expect(0, 0);
  // Fetched before the list is made, so a missing board throws with no Tcl object left behind.
  const auto frames = OnBoard(board, [&] { return Emulator().Frames(board); });
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const sim::Bytes& frame : frames) Tcl_ListObjAppendElement(nullptr, list, HexObj(frame));
  return list;
}

Tcl_Obj* ImageCmd(Words& words) {
  const unsigned board = words.TakeBoard();
  words.Expect(0, 0);
  const sim::Bytes image = OnBoard(board, [&] { return Emulator().Image(board); });
  // Gives raw bytes, where FramesCmd gives hexadecimal digits. Tcl copies them into the new
  // object, so the local image may go out of scope.
  return Tcl_NewByteArrayObj(image.data(), static_cast<Tcl_Size>(image.size()));
}

// Here -board is an ordinary option that may come before or after -code, so TakeBoard is not used.
// Leaving it out means all boards and not the first one.
Tcl_Obj* RequestsCmd(Words& words) {
  DWORD code = 0;
  unsigned board = 0;
  ApplyOptions(words, 0,
               {{"-board", [&](Tcl_Obj* v) { board = Parse<unsigned>(v, "-board"); }},
                {"-code", [&](Tcl_Obj* v) { code = ParseCode(v, "-code"); }}});
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const sim::LoggedRequest& entry : Emulator().Requests()) {
    // A filter of 0 lets everything through, and two filters must both match. With board 2 and no
    // code, an entry of board 1 is skipped and those of board 2 stay, whatever their code. A board
    // with no entries gives an empty list, not a failure.
    if ((code != 0 && entry.code != code) || (board != 0 && entry.boardId != board)) continue;
    Tcl_ListObjAppendElement(nullptr, list, RequestObj(entry));
  }
  return list;
}

Tcl_Obj* ClearCmd(Words& words) {
  words.Expect(0, 0);
  Emulator().ClearLogs();
  return nullptr;
}

Tcl_Obj* CensusCmd(Words& words) {
  words.Expect(0, 0);
  const winapi::Census census = Emulator().Census();
  Tcl_Obj* dict = Tcl_NewDictObj();
  PutKey(dict, "handles", NumberObj(census.handles));
  PutKey(dict, "events", NumberObj(census.events));
  PutKey(dict, "registrations", NumberObj(census.registrations));
  PutKey(dict, "infosets", NumberObj(census.infoSets));
  PutKey(dict, "pending", NumberObj(census.pending));
  return dict;
}

}  // namespace trameursim
