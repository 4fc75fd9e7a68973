// What the driver fuzz target's runs share: the hostile driver installed
// under the wait-time divisor, the stream files, and the checks that hold whatever
// command ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/hostile_driver.h"

namespace fuzzcheck {

using hostile::Bytes;
using hostile::Call;
using hostile::Event;

constexpr std::size_t kPathCapacity = 255;
const char kCloseFailed[] = "Failed to close handle to driver.";

// Stream files of a few sizes, around the frame boundaries.
constexpr std::size_t kFileSizes[] = {0, 1, 62, 63, 64, 130};
constexpr std::size_t kFiles = sizeof kFileSizes / sizeof kFileSizes[0];

[[noreturn]] void Fail(const char* what);
void Require(bool condition, const char* what);

hostile::HostileDriver& Driver();
const std::string& StreamFile(std::size_t which);
// The frames of a whole stream: the start frame, then one data frame per
// 63 file bytes, and one more, padded, that meets the end of the file.
std::vector<Bytes> StreamFrames(std::size_t size);

// The package opens only the path that the last enumeration gave for
// interface 0 (for any interface, with `anyBoard`), and only when it fits
// its buffer.
void CheckOpens(const std::vector<Event>& events, bool anyBoard = false);
// Transfers go only to the file opened last, while it is open; a command
// sends its frames in order, each at most once, and reads at most `reads`
// times.
void CheckFrames(const std::vector<Bytes>& expected, int reads, const std::vector<Event>& events);
// Whether the command's device was open when its exchange ended: the last
// thing the driver saw is then that device's close.
bool EndedOpen(const std::vector<Event>& events);
// The frames that reached the board: OUT transfers whose answer took them,
// unless their wait ran out (an abort follows them then).
std::size_t FramesTaken(const std::vector<Event>& events);
// Whether the package gave a request up to the driver (and may park it).
bool Abandoned(const std::vector<Event>& events);
void CheckNothingLeft(const hostile::HostileDriver& driver, bool abandoned);
// With DRIVER_FUZZ_TRACE set, a replayed input prints what the driver saw.
void Trace(const std::string& run, const std::vector<Event>& events);

}  // namespace fuzzcheck
