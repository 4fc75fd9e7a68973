// One-shot exchanges with the board: each creates a device object, opens
// device 0 of the default interface class, carries its frame on the bulk
// endpoints, closes the device and releases the object, holding the board
// lock (board_lock.h) throughout. When the lock's bound passes, an exchange
// acts as when no device is found.
//
// The device layer's release errors (board::ReleaseError) pass
// through unchanged, after the device object and the file have been released.
#pragma once

#include <cstdint>
#include <string>

#include "board/frames.h"

namespace board {

// Sends `length` bytes of `frame` on bulk OUT. Returns 1 when the device was
// open after the opening steps, whatever the transfer did; 0 when no device
// could be opened.
int EnvoyerTrame(std::uint8_t* frame, std::int32_t length);

// Sends a register frame on bulk OUT, then reads one byte from bulk IN.
// Returns that byte, or 0 when no byte arrived (no device, no bulk IN
// endpoint, or a read that failed or timed out).
std::uint8_t EnvoyerEtLire(RegisterFrame& frame);

// Streams the file at `path` (a name in the system encoding) as the frames
// of a frame reader (frame_reader.h), every frame in an exchange of its own,
// all under one hold of the board lock. Returns 0 when every frame reached
// the board; 1, stopping there, when the file cannot be opened (a name with
// a NUL included) or read, the lock's bound passed, a frame did not reach
// the board (no device, no bulk OUT endpoint, or a failed transfer), or this
// thread streams to the board already (the start frame is not sent).
int EnvoyerFichierPS(const std::string& path);

}  // namespace board
