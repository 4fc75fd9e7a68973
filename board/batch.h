// Register batches on an open session: many reads or writes with several
// questions in flight, so that the bus does not wait for the host between
// two of them. The board receives each 4-byte register frame as a transfer
// of its own, the frames that single reads and writes would send, in the
// same order, and answers each read as it answers one alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "board/session.h"
#include "usb/transfer_queue.h"

namespace board {

// Questions in flight in a batch. A host hears of completions only at the
// end of a (micro)frame, so what it has in flight is what a (micro)frame
// carries of the batch: 32 reads (a 4-byte question and a 1-byte answer,
// 31 bytes of bulk transactions each, 992 of a full-speed frame's 1500)
// fit one even at full speed. Modelled, 100 reads take 4 ms at full speed
// and 0.5 ms at high speed against 100 ms and 12.5 ms one at a time (25
// times; 16 in flight give 14 times).
constexpr unsigned kBatchDepth = 32;

// How a batch ended. On failure, `failed` is the position (from 0) whose
// failure the session's failure() tells.
struct BatchOutcome {
  std::size_t failed = 0;
  // Reads: the answers of positions 0 to values.size() - 1, each that
  // position's own; on failure, values.size() == failed.
  std::vector<std::uint8_t> values;
  // Writes: how far each position's frame got, NotSent for those never sent.
  std::vector<usb::Reach> reach;
};

// Reads the registers at `addresses`, in order, under one hold of the board:
// a firmware must not see another thread's frame between a question and its
// answer, and in a batch some question always awaits its answer. An answer
// that did not come back (in any session of the process) is taken away
// first, and a batch that fails marks the board as holding one
// (held_answers.h). False, with the session's failure() set, when a
// question or an answer failed: every answer after it is dropped, since the
// board's answers would no longer be the questions' own.
bool ReadRegisters(Session& session, const std::vector<std::uint16_t>& addresses,
                   BatchOutcome& outcome);

// Writes `writes` ({address, value}), in order, under one hold. False, with
// the session's failure() set, at the first frame that failed; the frames
// queued behind it are withdrawn, and outcome.reach says of every position
// whether its frame reached the board, may have, or was not sent.
bool WriteRegisters(Session& session,
                    const std::vector<std::pair<std::uint16_t, std::uint8_t>>& writes,
                    BatchOutcome& outcome);

}  // namespace board
