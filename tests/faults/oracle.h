// Where a driver request stands in a command's run, and what a fault on it
// must do to the command, worked out from how an exchange opens the board
// (construction, a second open, a reset and a third open when that fails),
// sends its frame, reads the answer and closes.
#pragma once

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/faults/harness.h"

namespace faults {

using sim::FaultOutcome;

enum class Phase { FirstOpen, SecondOpen, Reset, ThirdOpen, Out, In, Abort };

// What a request asks the driver for.
enum class Asks {
  DeviceDescriptor,
  LanguageTable,
  String,
  ConfigurationHead,
  ConfigurationWhole,
  DriverVersion,
  AlternateSetting,
  OtherQuery,  // address, names, stack version, speed
  Reset,
  Transfer,
  Abort,
};

struct Position {
  std::size_t exchange = 0;  // which exchange of the command
  Phase phase = Phase::FirstOpen;
  Asks asks = Asks::OtherQuery;
};

inline const char* Name(Phase phase) {
  static const char* const names[] = {"first open",   "second open", "reset", "third open",
                                      "OUT transfer", "IN transfer", "abort"};
  return names[static_cast<int>(phase)];
}

inline const char* Name(Asks asks) {
  static const char* const names[] = {"device descriptor",
                                      "language table",
                                      "string",
                                      "configuration head",
                                      "configuration body",
                                      "driver version",
                                      "alternate setting",
                                      "short query",
                                      "reset",
                                      "transfer",
                                      "abort"};
  return names[static_cast<int>(asks)];
}

inline const char* Name(FaultOutcome outcome) {
  static const char* const names[] = {
      "failing",         "with status words",     "reporting 0 bytes",
      "completing late", "pending until aborted", "never completing"};
  return names[static_cast<int>(outcome)];
}

// Descriptor reads are told apart by the setup packet in their record:
// wValue's high byte is the descriptor type, its low byte the index.
inline Asks WhatItAsks(const sim::LoggedRequest& request, std::set<std::uint8_t>& headsSeen) {
  switch (request.code) {
    case usb::ControlRequest: {
      if (request.input.size() < 4) return Asks::OtherQuery;
      const std::uint8_t index = request.input[2];
      const std::uint8_t type = request.input[3];
      if (type == 1) return Asks::DeviceDescriptor;
      if (type == 3) return index == 0 ? Asks::LanguageTable : Asks::String;
      // The first read of a configuration on a file is its 9-byte head.
      if (type == 2)
        return headsSeen.insert(index).second ? Asks::ConfigurationHead : Asks::ConfigurationWhole;
      return Asks::OtherQuery;
    }
    case usb::DriverVersion:
      return Asks::DriverVersion;
    case usb::AlternateSetting:
      return Asks::AlternateSetting;
    case usb::ResetDevice:
      return Asks::Reset;
    case usb::AbortEndpoint:
      return Asks::Abort;
    case usb::DirectTransfer:
    case usb::BufferedTransfer:
      return Asks::Transfer;
    default:
      return Asks::OtherQuery;
  }
}

// Each open gets a file of its own. An exchange's first file is the
// constructor's open, the second the open after the count, the third the
// open after a reset; the file that carried transfers ends the exchange.
inline std::vector<Position> Classify(const std::vector<sim::LoggedRequest>& log) {
  static const Phase opens[] = {Phase::FirstOpen, Phase::SecondOpen, Phase::ThirdOpen};
  std::vector<Position> positions;
  std::size_t exchange = 0;
  std::size_t opening = 0;
  winapi::FileId file = 0;
  bool transferred = false;
  std::set<std::uint8_t> headsSeen;
  for (const sim::LoggedRequest& request : log) {
    if (request.file != file) {
      if (file != 0) ++opening;
      if (transferred) {
        ++exchange;
        opening = 0;
        transferred = false;
      }
      file = request.file;
      headsSeen.clear();
    }
    Position position;
    position.exchange = exchange;
    position.asks = WhatItAsks(request, headsSeen);
    position.phase = opens[opening < 3 ? opening : 2];
    if (position.asks == Asks::Transfer) {
      const bool in = (TransferOf(request).endpoint & 0x80) != 0;
      position.phase = in ? Phase::In : Phase::Out;
      transferred = true;
    } else if (position.asks == Asks::Abort) {
      position.phase = Phase::Abort;
    } else if (position.asks == Asks::Reset) {
      position.phase = Phase::Reset;
    }
    positions.push_back(position);
  }
  return positions;
}

// What one faulted request does to the open it belongs to.
enum class OpenEffect { None, Fails, NoRoles, Buffered };

inline OpenEffect EffectOnOpen(Asks asks, FaultOutcome outcome) {
  // A late answer is waited for.
  if (outcome == FaultOutcome::Late) return OpenEffect::None;
  switch (asks) {
    case Asks::DeviceDescriptor:    // no configuration count: nothing is built
    case Asks::ConfigurationHead:   // no length: no copy
    case Asks::ConfigurationWhole:  // no copy, or a copy of zeros without an interface
      return OpenEffect::Fails;
    // The short queries carry no record, so status words cannot reach them.
    case Asks::DriverVersion:  // version 0 lies below the threshold of direct transfers
      return outcome == FaultOutcome::Status ? OpenEffect::None : OpenEffect::Buffered;
    case Asks::AlternateSetting:  // 0xFF matches no interface object: no roles
      return outcome == FaultOutcome::Status ? OpenEffect::None : OpenEffect::NoRoles;
    default:
      return OpenEffect::None;
  }
}

// What the fault does to the exchange it hits.
struct Fate {
  bool endpoints = true;  // the exchange found its bulk endpoints and transfers
  bool sends = true;      // the frame reaches the board
  bool delivers = true;   // the read brings the answer back
  bool consumes = true;   // the read takes the answer off the board
  bool buffered = false;  // the transfers went buffered
  int resets = 0;         // reset requests the board serves, beside a healthy run's
  unsigned aborts = 0;
};

inline Fate FateOf(const Position& position, FaultOutcome outcome) {
  Fate fate;
  // Failed, refused with status words, or aborted: the driver carried nothing out.
  const bool lost = outcome == FaultOutcome::Fail || outcome == FaultOutcome::Status ||
                    outcome == FaultOutcome::PendUntilAbort;
  switch (position.phase) {
    case Phase::FirstOpen:  // the exchange opens again anyway
    case Phase::Abort:
      break;
    case Phase::SecondOpen:
    case Phase::ThirdOpen: {
      const OpenEffect effect = EffectOnOpen(position.asks, outcome);
      if (effect == OpenEffect::Fails && position.phase == Phase::SecondOpen) {
        fate.resets = 1;  // reset, and the third open goes well
      } else if (effect == OpenEffect::Fails || effect == OpenEffect::NoRoles) {
        // The handle stays open with no endpoint roles: nothing sent or read.
        fate.endpoints = fate.sends = fate.delivers = fate.consumes = false;
      }
      fate.buffered = effect == OpenEffect::Buffered;
      break;
    }
    case Phase::Reset:  // its result is not looked at
      fate.resets = outcome == FaultOutcome::Fail ? -1 : 0;
      break;
    case Phase::Out:
      fate.sends = !lost;
      break;
    case Phase::In:
      fate.delivers = !lost && outcome != FaultOutcome::ZeroBytes;
      fate.consumes = !lost;
      break;
  }
  if (outcome == FaultOutcome::PendUntilAbort &&
      (position.phase == Phase::Out || position.phase == Phase::In))
    fate.aborts = 1;
  return fate;
}

// A healthy run of a command: its result, frames and transfers, each
// transfer with the exchange it belongs to.
struct Healthy {
  int result = 0;
  std::vector<Bytes> frames;
  std::vector<Transfer> transfers;
  std::vector<std::size_t> transferExchanges;
  unsigned resets = 0;
  std::vector<Position> positions;
};

// What a run gave, or must give.
struct Run {
  int result = 0;
  std::vector<Bytes> frames;
  std::vector<Transfer> transfers;
  unsigned resets = 0;
  std::size_t aborts = 0;
  std::size_t answersLeft = 0;  // bytes still queued on bulk IN
};

struct Expectation {
  Run run;
  bool stray = false;  // the read would wait for an answer that was never asked for
};

inline Expectation Expect(Command command, const Healthy& healthy, const Position& position,
                          FaultOutcome outcome) {
  const Fate fate = FateOf(position, outcome);
  Expectation expected;
  Run& run = expected.run;
  // A configuration frame that did not reach the board ends the stream there.
  const bool streamStops = command == Command::ConfigurationPS && (!fate.endpoints || !fate.sends);
  auto ran = [&](std::size_t exchange) { return !streamStops || exchange <= position.exchange; };

  for (std::size_t i = 0; i < healthy.frames.size(); ++i)
    if ((i != position.exchange || fate.sends) && ran(i)) run.frames.push_back(healthy.frames[i]);

  for (std::size_t i = 0; i < healthy.transfers.size(); ++i) {
    if (!ran(healthy.transferExchanges[i])) continue;
    Transfer transfer = healthy.transfers[i];
    if (healthy.transferExchanges[i] == position.exchange) {
      if (!fate.endpoints) continue;
      if (fate.buffered) transfer.code = usb::BufferedTransfer;
    }
    run.transfers.push_back(transfer);
  }

  run.resets = static_cast<unsigned>(static_cast<int>(healthy.resets) + fate.resets);
  run.aborts = fate.aborts;
  switch (command) {
    case Command::LireUSB:
    case Command::LireVersion:
      // A frame that never arrived queued no answer: the read takes the stray byte.
      expected.stray = fate.endpoints && !fate.sends;
      if (!fate.endpoints)
        run.result = 0;
      else if (!fate.sends)
        run.result = kStray;
      else
        run.result = fate.delivers ? healthy.result : 0;
      run.answersLeft = fate.endpoints && fate.sends && !fate.consumes ? 1 : 0;
      break;
    case Command::EcrireUSB:
      run.result = 1;  // the device was open, whatever the transfer did
      break;
    case Command::ConfigurationPS:
      run.result = streamStops ? 1 : 0;
      break;
  }
  return expected;
}

inline std::string Describe(Command command, Mode mode, std::size_t index, const Position& position,
                            FaultOutcome outcome) {
  std::ostringstream text;
  text << Name(command) << " (" << Name(mode) << "), request " << index + 1 << " (exchange "
       << position.exchange << ", " << Name(position.phase) << ", " << Name(position.asks) << ") "
       << Name(outcome);
  return text.str();
}

}  // namespace faults
