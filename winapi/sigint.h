// Catching SIGINT (Ctrl-C) for a while, then giving back whatever the process
// had before, whole. Catches nest and may overlap on several threads: the
// first takes the process's disposition, the last gives it back. A process
// that ignores SIGINT keeps ignoring it: nothing is caught then.
#pragma once

namespace winapi {

// Called on each SIGINT while caught, from a signal handler or, on Windows,
// a thread of the system's: it must be async-signal-safe.
using SigintNote = void (*)();

// Whether SIGINT now calls `note`; false when the process ignores SIGINT or
// the disposition could not be changed. Each true is ended by ReleaseSigint.
bool CatchSigint(SigintNote note);

// Ends one catch. The last gives back the disposition that the first found,
// unless something else replaced the catching one in between.
void ReleaseSigint();

}  // namespace winapi
