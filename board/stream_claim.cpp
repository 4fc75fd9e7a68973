#include "board/stream_claim.h"

#include <algorithm>
#include <vector>

namespace board {

namespace {

// Another thread cannot stream meanwhile: it waits for the board lock.
std::vector<std::string>& Claims() {
  thread_local std::vector<std::string> claims;
  return claims;
}

}  // namespace

StreamClaim::StreamClaim(const char* path) : path_(path) {
  if (Claimed(path)) return;
  Claims().push_back(path_);
  held_ = true;
}

StreamClaim::~StreamClaim() {
  if (!held_) return;
  std::vector<std::string>& claims = Claims();
  claims.erase(std::find(claims.begin(), claims.end(), path_));
}

bool StreamClaim::Claimed(const char* path) {
  const std::vector<std::string>& claims = Claims();
  return std::find(claims.begin(), claims.end(), path) != claims.end();
}

}  // namespace board
