// trameur::read, write, version and fpga: register frames in one session.
#include "board/frames.h"
#include "tcl/trameur_commands.h"

namespace trameur {

namespace {

// The upper bounds are the largest values of the uint16_t and uint8_t that the checked integers
// are cast to, so the casts lose nothing.
constexpr std::int64_t kLastAddress = 0xFFFF;
constexpr std::int64_t kLastValue = 0xFF;

// A failed exchange leaves as an exception, which skips the caller's Close and lets unwinding
// destroy the session; the fault is read before that.
std::uint8_t Ask(board::Session& session, const board::RegisterFrame& frame) {
  std::uint8_t answer = 0;
  if (!session.Ask(frame, answer)) throw FaultFailure(session.fault(), session);
  return answer;
}

// Callers check the words and build the frame first, so a bad argument fails before a board is
// opened. Close comes before the result object is made, so a release error is reported in place of
// the answer.
Tcl_Obj* AskOne(Words& words, const board::RegisterFrame& frame) {
  std::unique_ptr<board::Session> session = OpenBoard(words);
  std::uint8_t answer = Ask(*session, frame);
  session->Close();
  return IntegerObj(answer);
}

}  // namespace

Tcl_Obj* ReadCmd(Tcl_Interp*, Words& words) {
  words.Expect(1);
  auto address = ParseInteger(words.positional()[0], "address", 0, kLastAddress);
  return AskOne(words, board::ReadFrame(static_cast<std::uint16_t>(address)));
}

Tcl_Obj* WriteCmd(Tcl_Interp*, Words& words) {
  words.Expect(2);
  auto address = ParseInteger(words.positional()[0], "address", 0, kLastAddress);
  auto value = ParseInteger(words.positional()[1], "value", 0, kLastValue);
  board::RegisterFrame frame =
      board::WriteFrame(static_cast<std::uint16_t>(address), static_cast<std::uint8_t>(value));
  // Both words are parsed by now, so a bad value opens no board.
  std::unique_ptr<board::Session> session = OpenBoard(words);
  if (!session->Send(frame.data(), static_cast<std::int32_t>(frame.size())))
    throw FaultFailure(session->fault(), *session);
  session->Close();
  // Guard sets no result for a null.
  return nullptr;
}

Tcl_Obj* VersionCmd(Tcl_Interp*, Words& words) {
  words.Expect(0);
  return AskOne(words, board::VersionFrame());
}

Tcl_Obj* FpgaCmd(Tcl_Interp*, Words& words) {
  words.Expect(0);
  std::unique_ptr<board::Session> session = OpenBoard(words);
  std::uint8_t version = Ask(*session, board::ReadFrame(board::FpgaVersionRegister));
  std::uint8_t pins = Ask(*session, board::ReadFrame(board::FpgaPinCountRegister));
  session->Close();
  return Pairs().Put("version", version).Put("pins", pins).obj();
}

}  // namespace trameur
