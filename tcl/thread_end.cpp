#include "tcl/thread_end.h"

#include <tcl.h>

#include <utility>

namespace trameur {

OnThreadEnd::OnThreadEnd(std::function<void()> release) : release_(std::move(release)) {
  Tcl_CreateThreadExitHandler(Run, this);
}

OnThreadEnd::~OnThreadEnd() {
  if (!ran_) Tcl_DeleteThreadExitHandler(Run, this);
}

void OnThreadEnd::Run(void* data) {
  auto* self = static_cast<OnThreadEnd*>(data);
  self->ran_ = true;
  try {
    self->release_();
  } catch (...) {
    // A failed release has no one left to tell.
  }
}

}  // namespace trameur
