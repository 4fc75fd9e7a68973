// What the -errorcode of a failed configuration stream says of its frames:
// the failed transfer's frames and the bytes the driver reported done of
// it, and, when transfers queued behind it were withdrawn, how many of the
// frames behind it reached the board, may have, and did not
// (TRAMEUR FRAME F ... QUEUED NEXT REACHED MAYHAVE NOTSENT).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace faults {

struct QueueClaims {
  bool read = false;  // the code has that form
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t done = 0;  // FRAMES: the bytes the driver reported done
  std::string direction;   // OUT, IN
  std::string reason;      // the transfer's own first word after the direction
  bool queued = false;     // QUEUED and its four numbers end the code
  std::uint64_t next = 0;  // the first frame behind the failed transfer
  std::uint64_t reachedBehind = 0;
  std::uint64_t mayHaveBehind = 0;
  std::uint64_t notSentBehind = 0;

  std::uint64_t queuedBehind() const { return reachedBehind + mayHaveBehind + notSentBehind; }
};

inline bool ReadNumber(const std::string& word, std::uint64_t& number) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
  number = std::stoull(word);
  return true;
}

inline QueueClaims ReadQueueClaims(const std::vector<std::string>& code) {
  QueueClaims claims;
  if (code.size() < 5 || code[0] != "TRAMEUR") return claims;
  std::size_t at = 0;
  if (code[1] == "FRAME") {
    if (!ReadNumber(code[2], claims.first)) return claims;
    claims.last = claims.first;
    at = 3;
  } else if (code[1] == "FRAMES") {
    if (code.size() < 7 || !ReadNumber(code[2], claims.first) ||
        !ReadNumber(code[3], claims.last) || !ReadNumber(code[4], claims.done))
      return claims;
    at = 5;
  } else {
    return claims;
  }
  if (code.size() < at + 2) return claims;
  claims.direction = code[at];
  claims.reason = code[at + 1];
  std::size_t end = code.size();
  if (end >= at + 2 + 5 && code[end - 5] == "QUEUED") {
    if (!ReadNumber(code[end - 4], claims.next) ||
        !ReadNumber(code[end - 3], claims.reachedBehind) ||
        !ReadNumber(code[end - 2], claims.mayHaveBehind) ||
        !ReadNumber(code[end - 1], claims.notSentBehind) || claims.next != claims.last + 1)
      return claims;
    claims.queued = true;
  }
  claims.read = true;
  return claims;
}

// The clause the message ends with when transfers were queued behind the
// failed one, as the manual gives it: each run that is not empty, in order.
inline std::string QueuedClause(const QueueClaims& claims) {
  auto frames = [](std::uint64_t first, std::uint64_t count) {
    return count == 1
               ? "frame " + std::to_string(first)
               : "frames " + std::to_string(first) + " to " + std::to_string(first + count - 1);
  };
  const std::pair<std::uint64_t, const char*> runs[] = {
      {claims.reachedBehind, " reached the board"},
      {claims.mayHaveBehind, " may have reached the board"},
      {claims.notSentBehind, " did not reach the board"}};
  std::vector<std::string> told;
  std::uint64_t first = claims.next;
  for (const auto& run : runs) {
    if (run.first > 0) told.push_back(frames(first, run.first) + run.second);
    first += run.first;
  }
  std::string clause = "; of the frames queued behind it, ";
  for (std::size_t i = 0; i < told.size(); ++i)
    clause += (i == 0 ? "" : i + 1 == told.size() ? " and " : ", ") + told[i];
  return clause;
}

}  // namespace faults
