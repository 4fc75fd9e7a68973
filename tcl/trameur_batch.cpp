// An open board's read of several addresses and write of a list of pairs:
// register batches (board/batch.h). One address, or one pair, is the
// single operation of trameur_registers.cpp, errors and all.
#include <string>
#include <utility>
#include <vector>

#include "board/batch.h"
#include "tcl/trameur_commands.h"

namespace trameur {

namespace {

// "0-2 4 6-7", or "none".
std::string Positions(const std::vector<std::size_t>& positions) {
  // Each turn takes one run of consecutive positions: from 0 1 2 4 6 7, last moves to 2 and gives
  // "0-2", then i jumps to the 4. The input must be in ascending order, as WriteFailure builds it.
  std::string text;
  for (std::size_t i = 0; i < positions.size();) {
    std::size_t last = i;
    while (last + 1 < positions.size() && positions[last + 1] == positions[last] + 1) ++last;
    if (!text.empty()) text += ' ';
    text += std::to_string(positions[i]);
    if (last > i) text += '-' + std::to_string(positions[last]);
    i = last + 1;
  }
  return text.empty() ? "none" : text;
}

// Spells out every position, so that a script can read the error code's element as a plain Tcl
// list; Positions is the shorter form for the message.
std::string ListOf(const std::vector<std::size_t>& positions) {
  std::string text;
  for (std::size_t position : positions) {
    if (!text.empty()) text += ' ';
    text += std::to_string(position);
  }
  return text;
}

std::string Where(const char* what, std::size_t failed, std::size_t count, std::uint16_t address) {
  return std::string("batch ") + what + " failed at position " + std::to_string(failed) + " of " +
         std::to_string(count) + " (address " + std::to_string(address) + ")";
}

// Positions count from 0, as outcome.failed indexes the addresses. If reading 5 6 7 fails at the
// last after values 17 and 34, the message says position 2 of 3 (address 7), after 2 read, and the
// code starts BATCH READ 2 {17 34}, so a script can still use what was read.
Failure ReadFailure(const board::Session& session, const std::vector<std::uint16_t>& addresses,
                    const board::BatchOutcome& outcome) {
  std::string values;
  for (std::uint8_t value : outcome.values) {
    if (!values.empty()) values += ' ';
    values += std::to_string(value);
  }
  const std::string prefix =
      Where("read", outcome.failed, addresses.size(), addresses[outcome.failed]) + ", after " +
      std::to_string(outcome.values.size()) + " read: ";
  return FailureOf(session.failure(), session, prefix,
                   {"BATCH", "READ", std::to_string(outcome.failed), values});
}

// Sorts the positions by how far each write got, since a script must know which registers may have
// changed before it tries again. Those not sent appear only in the message; the code carries the
// other two lists.
Failure WriteFailure(const board::Session& session,
                     const std::vector<std::pair<std::uint16_t, std::uint8_t>>& writes,
                     const board::BatchOutcome& outcome) {
  std::vector<std::size_t> reached;
  std::vector<std::size_t> mayHave;
  std::vector<std::size_t> notSent;
  for (std::size_t at = 0; at < outcome.reach.size(); ++at) {
    if (outcome.reach[at] == usb::Reach::Reached) {
      reached.push_back(at);
    } else if (outcome.reach[at] == usb::Reach::MayHave) {
      mayHave.push_back(at);
    } else {
      notSent.push_back(at);
    }
  }
  const std::string prefix =
      Where("write", outcome.failed, writes.size(), writes[outcome.failed].first) + ": ";
  // Built in two steps because FailureOf puts text only before the cause; the three lists are
  // added after it, with the code kept as it is.
  Failure cause = FailureOf(
      session.failure(), session, prefix,
      {"BATCH", "WRITE", std::to_string(outcome.failed), ListOf(reached), ListOf(mayHave)});
  return Failure(std::string(cause.what()) + "; written: " + Positions(reached) +
                     "; may have been written: " + Positions(mayHave) +
                     "; not written: " + Positions(notSent),
                 cause.code());
}

}  // namespace

Tcl_Obj* ReadBatchOn(Words& words, const SessionOf& session) {
  if (words.positional().size() <= 1) return ReadOn(words, session);
  std::vector<std::uint16_t> addresses;
  // All addresses are converted before session() is called, so a bad one fails before any register
  // is read.
  for (Tcl_Obj* word : words.positional()) addresses.push_back(ParseAddress(word));
  board::Session& live = session();
  board::BatchOutcome outcome;
  if (!board::ReadRegisters(live, addresses, outcome)) throw ReadFailure(live, addresses, outcome);
  // Created only once the read has succeeded, so that a throw above leaves no list behind.
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (std::uint8_t value : outcome.values)
    Tcl_ListObjAppendElement(nullptr, list, IntegerObj(value));
  return list;
}

// One word is a list of pairs; any other count, such as a separate address and value, goes to
// WriteOn.
Tcl_Obj* WriteBatchOn(Words& words, const SessionOf& session) {
  if (words.positional().size() != 1) return WriteOn(words, session);
  Tcl_Obj* pairs = words.positional()[0];
  Tcl_Size count = 0;
  Tcl_Obj** elements = nullptr;
  // If the text is not a valid list, count stays 0 and the general message below is used. An empty
  // list passes and goes on as a batch of no writes.
  if (Tcl_ListObjGetElements(nullptr, pairs, &count, &elements) != TCL_OK || count % 2 != 0) {
    // A single word is an address without its value, as before lists.
    if (count == 1) words.Expect(2);
    throw Failure("expected a list of address and value pairs but got \"" + Text(pairs) + "\"",
                  {"VALUE", "pairs", Text(pairs)});
  }
  // Every pair is checked and copied before session() is called, so a bad value late in the list
  // does not leave the earlier pairs written.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
  for (Tcl_Size i = 0; i < count; i += 2)
    writes.emplace_back(ParseAddress(elements[i]), ParseByte(elements[i + 1], "value"));
  board::Session& live = session();
  if (writes.size() == 1) {
    Check(live, live.Write(writes[0].first, writes[0].second));
    return nullptr;
  }
  board::BatchOutcome outcome;
  if (!board::WriteRegisters(live, writes, outcome)) throw WriteFailure(live, writes, outcome);
  return nullptr;
}

}  // namespace trameur
