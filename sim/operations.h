// Trameursim's operations: the one list from which the sim::Control
// interface, the relay that runs each call under a host's guard
// (sim/relay.h), the channel's client and the channel's dispatch
// (sim/channel/) are all built.
//
// Each entry is X(Name, Result, (parameters), (arguments)): the method's
// name, its result type (no commas: name a type alias instead), its
// parameters as declared, and the same names again as a call passes them.
// Types are named in full, as the list is read in other namespaces.
// The channel numbers the operations in this order, so add new ones at the
// end of the list and bump sim::kControlVersion.
//
// Adding an operation: one entry here; the steering that serves it
// (sim/emulator_steering.h, and a host's own steering where that host plays
// it otherwise); the byte form of any new record type (sim/channel/records.h);
// the Trameursim command that calls it.
#pragma once

// clang-format off
#define TRAMEURSIM_OPERATIONS(X)                                                                  \
  /* Boards. */                                                                                   \
  X(Reset, void, (), ())                                                                          \
  X(Attach, unsigned, (const sim::BoardConfig& config), (config))                                 \
  X(Detach, bool, (unsigned boardId), (boardId))                                                      \
  X(DetachAll, void, (), ())                                                                      \
  X(Boards, std::vector<unsigned>, (), ())                                                        \
  X(Summary, sim::BoardSummary, (unsigned boardId), (boardId))                                        \
  X(Register, std::uint8_t, (unsigned boardId, std::uint16_t address), (boardId, address))            \
  X(SetRegister, void, (unsigned boardId, std::uint16_t address, std::uint8_t value),               \
    (boardId, address, value))                                                                      \
  X(BoardVersion, std::uint8_t, (unsigned boardId), (boardId))                                        \
  X(SetBoardVersion, void, (unsigned boardId, std::uint8_t version), (boardId, version))              \
  X(QueueIn, void, (unsigned boardId, std::uint8_t endpoint, const sim::Bytes& bytes),              \
    (boardId, endpoint, bytes))                                                                     \
  /* Logs and census. */                                                                          \
  X(Frames, std::vector<sim::Bytes>, (unsigned boardId), (boardId))                                   \
  X(Image, sim::Bytes, (unsigned boardId), (boardId))                                                 \
  X(Requests, std::vector<sim::LoggedRequest>, (), ())                                            \
  X(ClearLogs, void, (), ())                                                                      \
  X(Census, winapi::Census, (), ())                                                               \
  /* Faults. */                                                                                   \
  X(AddRequestFault, void, (const sim::RequestFault& fault), (fault))                             \
  X(FailCalls, void, (sim::CallFault kind, DWORD error, unsigned times), (kind, error, times))    \
  X(FailEnumeration, void, (unsigned index, DWORD error, bool onward), (index, error, onward))    \
  X(FailDetail, void, (unsigned index, DWORD error), (index, error))                              \
  X(ClearFaults, void, (), ())                                                                    \
  /* What the driver holds: files open on it, requests not yet completed. */                      \
  X(OpenFiles, unsigned, (), ())                                                                  \
  X(PendingRequests, unsigned, (), ())                                                            \
  /* The modelled bus time of a board (sim/bus_time.h), reset after reading if asked. */          \
  X(BusTime, sim::BusFigures, (unsigned boardId, bool reset), (boardId, reset))                  \
  /* Opens that fail for a time from now (and at most `times` of them). */                        \
  X(FailOpenFor, void, (DWORD error, unsigned times, unsigned ms), (error, times, ms))
// clang-format on
