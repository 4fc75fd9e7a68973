// What the model parser skipped or cut, in words ("interface 1 endpoint 2:
// bLength 5, skipped"), kept to a few notes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace usb {

class SkipNotes {
 public:
  // Keeps the first kSkipNoteLimit notes and counts the others.
  void Add(std::string note);
  // The notes of `other`, each behind `prefix`, with its count of the rest.
  void Append(const SkipNotes& other, const std::string& prefix);
  void Clear();
  bool empty() const { return notes_.empty(); }
  // The kept notes, then "and N more" when some were only counted.
  std::vector<std::string> Lines() const;

 private:
  std::vector<std::string> notes_;
  std::size_t more_ = 0;
};

// Writes each line of `notes` to standard error as "trameur-usb: PATH: LINE"
// when TRAMEUR_USB_LOG is set to anything but "" or "0".
void LogSkipNotes(const SkipNotes& notes, const char* path);

}  // namespace usb
