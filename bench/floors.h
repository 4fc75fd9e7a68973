// The floors: one healthy exchange's driver requests, recorded from the
// emulated driver's log, replayed without the package.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sim/emulated_driver.h"

namespace bench {

struct Recording {
  std::vector<std::vector<sim::LoggedRequest>> files;  // requests per open, in order
  sim::Bytes outFrame;  // the frame that the direct OUT transfer carries in the caller's buffer
};

// Runs `exchange` and keeps the requests of `fileCount` opens from `firstFile` on.
Recording Record(sim::EmulatedDriver& driver, const std::function<void()>& exchange,
                 std::size_t firstFile, std::size_t fileCount, sim::Bytes outFrame);

// Through the stand-in: the discovery that an exchange makes (three counts
// and two path lookups), the opens and closes, and every request issued
// overlapped, waited for and checked once more, as the library issues them.
void PlatformExchange(const Recording& recording);

// Straight into the emulated driver: its share of discovery, its opens and
// closes, and every request completed at once.
void DriverExchange(sim::EmulatedDriver& driver, const std::string& path,
                    const Recording& recording);

}  // namespace bench
