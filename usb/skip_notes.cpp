// The bounded list of skip notes, and their log lines.
#include "usb/skip_notes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "usb/usb_limits.h"

namespace usb {

void SkipNotes::Add(std::string note) {
  if (notes_.size() < kSkipNoteLimit) {
    notes_.push_back(std::move(note));
  } else {
    ++more_;
  }
}

void SkipNotes::Append(const SkipNotes& other, const std::string& prefix) {
  // Going through Add holds the merged list to the same limit: with room for one more, an `other`
  // with three notes and a count of 2 adds one note and raises more_ by 4.
  for (const std::string& note : other.notes_) Add(prefix + note);
  more_ += other.more_;
}

void SkipNotes::Clear() {
  notes_.clear();
  more_ = 0;
}

std::vector<std::string> SkipNotes::Lines() const {
  std::vector<std::string> lines = notes_;
  // Goes into the copy only, so the count line takes no place in notes_.
  if (more_ > 0) lines.push_back("and " + std::to_string(more_) + " more");
  return lines;
}

void LogSkipNotes(const SkipNotes& notes, const char* path) {
  if (notes.empty()) return;
  const char* log = std::getenv("TRAMEUR_USB_LOG");
  // The null test comes first because the other two read the string.
  if (log == nullptr || *log == '\0' || std::strcmp(log, "0") == 0) return;
  for (const std::string& line : notes.Lines())
    std::fprintf(stderr, "trameur-usb: %s: %s\n", path, line.c_str());
}

}  // namespace usb
