// What the -errorcode of a failed configuration stream says of its frames:
// the failed transfer's frames and the bytes the driver reported done of
// it, and, when transfers queued behind it were withdrawn, how many of the
// frames behind it reached the board, may have, and did not
// (TRAMEUR FRAME F ... QUEUED NEXT REACHED MAYHAVE NOTSENT).
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace faults
