// Where a driver request stands in a ::trameur command's run, and what a
// fault on it must do to the command, worked out from how a session opens
// the board once (a reset and one more open when that open fails, for every
// command but the listing), sends its frames on that one file, reads each
// answer and closes: the -errorcode the command ends with, the frames that
// reach the board, what the progress command is told.
#pragma once

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/faults/oracle.h"

namespace faults {

// ConfigureReading: a stream whose progress command reads a register each
// time, in a session of its own inside the stream's.
enum class TclCommand { Read, Write, Fpga, Boards, Configure, ConfigureReading };

inline const char* Name(TclCommand command) {
  static const char* const names[] = {"read",   "write",     "fpga",
                                      "boards", "configure", "configure_reading"};
  return names[static_cast<int>(command)];
}

// The frames a command sends, and whether each one is a question.
inline bool AsksBack(TclCommand command) {
  return command == TclCommand::Read || command == TclCommand::Fpga;
}

enum class Step { Open, Reset, Reopen, Out, In, Abort };

inline const char* Name(Step step) {
  static const char* const names[] = {"open",         "reset",       "open after the reset",
                                      "OUT transfer", "IN transfer", "abort"};
  return names[static_cast<int>(step)];
}

struct SessionPosition {
  Step step = Step::Open;
  faults::Asks asks = faults::Asks::OtherQuery;
  std::size_t frame = 0;  // transfers: the frame carried or answered, from 0
  bool nested = false;    // in a read of the progress command
  std::size_t read = 0;   // which of those reads, from 0
};

// The session's first file is its open (and the reset, when that open
// fails); a second file is the open after the reset. Every transfer is on
// the file that ends the open.
inline std::vector<SessionPosition> ClassifySession(const std::vector<sim::LoggedRequest>& log) {
  std::vector<SessionPosition> positions;
  const winapi::FileId first = log.empty() ? 0 : log.front().file;
  winapi::FileId file = first;
  std::set<std::uint8_t> heads;
  std::size_t frames = 0;
  for (const sim::LoggedRequest& request : log) {
    if (request.file != file) {
      file = request.file;
      heads.clear();
    }
    SessionPosition position;
    position.asks = WhatItAsks(request, heads);
    position.step = request.file == first ? Step::Open : Step::Reopen;
    if (position.asks == faults::Asks::Transfer) {
      const bool in = (TransferOf(request).endpoint & 0x80) != 0;
      position.step = in ? Step::In : Step::Out;
      if (!in) ++frames;
      position.frame = frames == 0 ? 0 : frames - 1;
    } else if (position.asks == faults::Asks::Abort) {
      position.step = Step::Abort;
    } else if (position.asks == faults::Asks::Reset) {
      position.step = Step::Reset;
    }
    positions.push_back(position);
  }
  return positions;
}

// A stream whose progress command reads the board: the stream's requests
// are on its own file, each read's on a file of its own.
inline std::vector<SessionPosition> ClassifyNested(const std::vector<sim::LoggedRequest>& log) {
  std::vector<winapi::FileId> files;
  for (const sim::LoggedRequest& request : log)
    if (std::find(files.begin(), files.end(), request.file) == files.end())
      files.push_back(request.file);
  std::vector<SessionPosition> positions(log.size());
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::vector<sim::LoggedRequest> own;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].file != files[f]) continue;
      own.push_back(log[i]);
      at.push_back(i);
    }
    const std::vector<SessionPosition> classified = ClassifySession(own);
    for (std::size_t i = 0; i < at.size(); ++i) {
      positions[at[i]] = classified[i];
      positions[at[i]].nested = f > 0;
      positions[at[i]].read = f > 0 ? f - 1 : 0;
    }
  }
  return positions;
}

// What the listing of a faulted open shows, beside a healthy one.
enum class Listing {
  Same,           // as healthy
  NoInterface,    // the entry carries error NOINTERFACE
  NoRoles,        // no endpoint has a role
  VersionZero,    // driverversion 0x00000000
  SameEndpoints,  // a string or a short query was lost: the configurations are the same
};

struct SessionHealthy {
  std::string result;
  std::size_t frames = 0;
  unsigned resets = 0;
  std::vector<std::uint64_t> told;      // configure: what the progress command was told, in order
  std::vector<std::size_t> frameBytes;  // configure: the file bytes in each frame
  std::vector<SessionPosition> positions;
  // ConfigureReading: where in the frame log each stream frame and each
  // read's frame stands.
  std::vector<std::size_t> streamAt;
  std::vector<std::size_t> readAt;
};

struct SessionPrediction {
  std::vector<std::string> errorCode;  // empty: the command succeeds with the healthy result
  Listing listing = Listing::Same;
  std::size_t frames = 0;  // the healthy run's first frames that reach the board
  unsigned resets = 0;
  std::size_t aborts = 0;
  std::size_t answersLeft = 0;
  std::vector<std::uint64_t> told;
};

inline std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

inline std::vector<std::string> TransferCode(Step step, FaultOutcome outcome,
                                             std::size_t frameLength) {
  const std::string direction = step == Step::Out ? "OUT" : "IN";
  switch (outcome) {
    case FaultOutcome::Fail:
      return {direction, "ERROR_GEN_FAILURE"};
    case FaultOutcome::Status:
      return {direction, "STATUS", Hex32(driverside::kRequestStatusFailed),
              Hex32(driverside::kTransferStatusStall)};
    case FaultOutcome::ZeroBytes:
      // The frame went whole but was reported as none of it; an answer
      // reported as none is no answer.
      if (step == Step::Out) return {"OUT", "SHORT", "0", std::to_string(frameLength)};
      return {"NOANSWER"};
    case FaultOutcome::PendUntilAbort:
    case FaultOutcome::Never:
      return {direction, "TIMEOUT"};
    case FaultOutcome::Late:
    case FaultOutcome::AfterPackets:  // not swept: no frame of these commands is two packets
      break;
  }
  return {};
}

SessionPrediction PredictNested(const SessionHealthy& healthy, const SessionPosition& position,
                                FaultOutcome outcome);

inline SessionPrediction PredictSession(TclCommand command, const SessionHealthy& healthy,
                                        const SessionPosition& position, FaultOutcome outcome) {
  SessionPrediction expected;
  expected.frames = healthy.frames;
  expected.resets = healthy.resets;
  expected.told = healthy.told;
  const bool lost = outcome == FaultOutcome::Fail || outcome == FaultOutcome::Status ||
                    outcome == FaultOutcome::PendUntilAbort;
  const std::size_t frameLength = command == TclCommand::Configure ? 64 : 4;
  if (command == TclCommand::ConfigureReading) return PredictNested(healthy, position, outcome);
  // A frame that failed stops the command there; configure names the frame.
  auto failAt = [&](std::size_t frame, std::vector<std::string> code) {
    if (command == TclCommand::Configure) {
      code.insert(code.begin(), {"FRAME", std::to_string(frame + 1)});
      expected.told.clear();
      std::uint64_t sent = 0;
      // Told before each data frame: the bytes of the frames sent before it.
      for (std::size_t f = 0; f < frame; ++f) {
        sent += healthy.frameBytes[f];
        expected.told.push_back(sent);
      }
    }
    code.insert(code.begin(), "TRAMEUR");
    expected.errorCode = code;
  };
  auto noRoles = [&] {
    expected.listing = Listing::NoRoles;
    if (command == TclCommand::Boards) return;  // a listing sends nothing
    expected.frames = 0;
    // A question is not sent when nothing could answer it.
    failAt(0, {"ENDPOINT", AsksBack(command) ? "IN" : "OUT"});
  };

  switch (position.step) {
    case Step::Open:
    case Step::Reopen: {
      const OpenEffect effect = EffectOnOpen(position.asks, outcome);
      if (effect == OpenEffect::Fails) {
        if (command == TclCommand::Boards) {
          expected.listing = Listing::NoInterface;
        } else if (position.step == Step::Open) {
          expected.resets += 1;  // reset, and the open after it goes well
        } else {
          expected.frames = 0;
          expected.told.clear();
          expected.errorCode = {"TRAMEUR", "OPEN", "NOINTERFACE"};
        }
      } else if (effect == OpenEffect::NoRoles) {
        noRoles();
      } else if (effect == OpenEffect::Buffered) {
        expected.listing = Listing::VersionZero;
      } else if (outcome != FaultOutcome::Late && (position.asks == faults::Asks::String ||
                                                   position.asks == faults::Asks::LanguageTable ||
                                                   position.asks == faults::Asks::OtherQuery)) {
        expected.listing = Listing::SameEndpoints;
      }
      break;
    }
    case Step::Reset:  // its result is not looked at; it carries no record for status words
      if (outcome == FaultOutcome::Fail || outcome == FaultOutcome::PendUntilAbort)
        expected.resets -= 1;
      break;
    case Step::Out:
    case Step::In: {
      if (outcome == FaultOutcome::Late) break;
      const bool carried = position.step == Step::In || outcome == FaultOutcome::ZeroBytes;
      expected.frames = position.frame + (carried ? 1 : 0);
      // A question's answer is asked for while the question is pending: an
      // aborted question takes that IN's abort with it.
      if (outcome == FaultOutcome::PendUntilAbort)
        expected.aborts = AsksBack(command) && position.step == Step::Out ? 2 : 1;
      // An answer not taken off the board stays there: a lost IN, or a
      // question that reached the board but was reported as not sent.
      if (AsksBack(command) && (position.step == Step::In ? lost : carried))
        expected.answersLeft = 1;
      failAt(position.frame, TransferCode(position.step, outcome, frameLength));
      break;
    }
    case Step::Abort:
      break;
  }
  return expected;
}

// The stream's own requests go as a stream's do, with the reads made before
// the frame that failed on the board; a read that fails is the progress
// command's error, under the bytes it was told, and the stream stops there.
inline SessionPrediction PredictNested(const SessionHealthy& healthy,
                                       const SessionPosition& position, FaultOutcome outcome) {
  const std::uint64_t total = healthy.told.empty() ? 0 : healthy.told.back();
  if (!position.nested) {
    SessionHealthy stream = healthy;
    stream.frames = healthy.streamAt.size();
    SessionPrediction expected = PredictSession(TclCommand::Configure, stream, position, outcome);
    if (expected.errorCode.empty()) {
      expected.frames = healthy.frames;
    } else if (position.step == Step::Out || position.step == Step::In) {
      expected.frames = healthy.streamAt[position.frame] + (expected.frames - position.frame);
    } else {
      expected.frames = 0;
    }
    return expected;
  }
  SessionHealthy read;
  read.frames = 1;
  SessionPrediction inner = PredictSession(TclCommand::Read, read, position, outcome);
  SessionPrediction expected;
  expected.frames = healthy.frames;
  expected.told = healthy.told;
  expected.resets = healthy.resets + inner.resets;
  if (inner.errorCode.empty()) return expected;
  std::string own;
  for (const std::string& word : inner.errorCode) own += (own.empty() ? "" : " ") + word;
  expected.errorCode = {"TRAMEUR", "PROGRESS", std::to_string(healthy.told[position.read]),
                        std::to_string(total), own};
  expected.frames = healthy.readAt[position.read] + inner.frames;
  expected.told.resize(position.read + 1);
  expected.aborts = inner.aborts;
  expected.answersLeft = inner.answersLeft;
  return expected;
}

}  // namespace faults
