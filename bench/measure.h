// A measure is a function that adds rows to the benchmark's table; each
// lives in a file of its own and registers itself with a rank that orders
// the table.
#pragma once

#include <tcl.h>

#include <string>
#include <vector>

#include "sim/emulated_driver.h"

namespace bench {

// What a run measures; --quick shrinks it to a smoke run (sanitizer builds).
struct Sizes {
  int rounds = 61;
  int commandsPerRound = 2000;
  std::size_t streamPerRound = 128 << 10;
  std::size_t smallPeak = std::size_t{1} << 20;
  std::size_t largePeak = std::size_t{16} << 20;
};

struct Row {
  std::string measure;
  std::string package;
  std::string standIn;  // floor: the stand-in
  std::string driver;   // floor: the emulated driver
  std::string ratios;
};

// The one emulated driver installed, an interpreter with the package's
// commands, and the board's interface path.
struct Context {
  sim::EmulatedDriver& driver;
  Tcl_Interp* interp;
  std::string path;
  Sizes sizes;
};

using Measure = void (*)(Context& context, std::vector<Row>& rows);

struct Registration {
  Registration(int rank, Measure measure);
};

// The registered measures, by rank.
std::vector<Measure> Measures();

}  // namespace bench
