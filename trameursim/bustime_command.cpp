// The modelled bus time of a board: what its requests would have cost on a
// real USB 2.0 bus (sim/bus_time.h).
#include "trameursim/commands.h"

namespace trameursim {

namespace {

Tcl_Obj* Microseconds(std::uint64_t nanoseconds) {
  return Tcl_NewDoubleObj(static_cast<double>(nanoseconds) / 1000.0);
}

}  // namespace

Tcl_Obj* BusTimeCmd(Words& words) {
  const unsigned board = words.TakeBoard();
  words.Expect(0, 1);
  bool reset = false;
  if (words.size() == 1) {
    if (words.Text(0) != "-reset")
      throw Failure("bad option \"" + words.Text(0) + "\": must be -board or -reset",
                    {"OPTION", words.Text(0)});
    reset = true;
  }
  const sim::BusFigures f = OnBoard(board, [&] { return Emulator().BusTime(board, reset); });
  Tcl_Obj* dict = Tcl_NewDictObj();
  PutKey(
      dict, "speed",
      Tcl_NewStringObj(sim::ModelledSpeed(f.speed) == sim::BusSpeed::High ? "high" : "full", -1));
  PutKey(dict, "microseconds", Microseconds(f.nanoseconds));
  PutKey(dict, "nanoseconds", NumberObj(f.nanoseconds));
  PutKey(dict, "waited", Microseconds(f.waitedNanoseconds));
  PutKey(dict, "frame", Microseconds(f.frameNanoseconds));
  PutKey(dict, "perframe", NumberObj(f.bulkPacketsPerFrame));
  // What a bulk packet of any size takes of a (micro)frame: its bytes and
  // the overhead, out of framebytes.
  const bool high = sim::ModelledSpeed(f.speed) == sim::BusSpeed::High;
  PutKey(dict, "framebytes", NumberObj(sim::bus::FrameBytes(high)));
  PutKey(dict, "overhead", NumberObj(sim::bus::BulkOverheadBytes(high)));
  PutKey(dict, "enumerations", NumberObj(f.enumerations));
  PutKey(dict, "opens", NumberObj(f.opens));
  PutKey(dict, "queries", NumberObj(f.queries));
  PutKey(dict, "controls", NumberObj(f.controls));
  PutKey(dict, "transfers", NumberObj(f.transfers));
  PutKey(dict, "bulk", NumberObj(f.bulkPackets));
  PutKey(dict, "interrupt", NumberObj(f.interruptPackets));
  PutKey(dict, "isochronous", NumberObj(f.isochronousPackets));
  return dict;
}

}  // namespace trameursim
