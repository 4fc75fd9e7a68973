// How fast the package drives the emulated board, against two floors: the
// same driver requests, recorded from one healthy exchange, replayed through
// the stand-in without the package, and handed straight to the emulated
// driver. The package's command procedures (the package library's own, built
// with Tcl stubs) are linked into this program with the Tcl library, so that
// the commands, the emulated driver and both floors share one process and
// one driver. Each measure lives in a file of
// its own (measure.h); the package and its floors run in interleaved rounds
// (rounds.h).
//
//   cmake --build build --target trameur_bench && build/bench/trameur_bench
//
// --quick runs a small smoke version of every measure.
#include <tcl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bench/measure.h"
#include "bench/peak.h"
#include "bench/support.h"
#include "winapi/standin/control.h"

namespace bench {

namespace {

std::vector<std::pair<int, Measure>>& Registered() {
  static std::vector<std::pair<int, Measure>> measures;
  return measures;
}

int Table(const Sizes& sizes) {
  sim::EmulatedDriver driver;
  winapi::InstallDriver(&driver);
  Context context{driver, PackageInterp(),
                  driver.WithBoard(0, [](sim::Board& b) { return b.path(); }), sizes};
  std::vector<Row> rows;
  for (Measure measure : Measures()) measure(context, rows);
  const winapi::Census census = winapi::CurrentCensus();

  std::printf("Trameur benchmark, %s build, %s; %d interleaved rounds\n\n", TRAMEUR_BUILD_TYPE,
              Cpu().c_str(), sizes.rounds);
  std::printf(
      "| Measure | Package | Floor: stand-in | Floor: driver | Package / floors, median "
      "(quartiles) |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const Row& row : rows)
    std::printf("| %s | %s | %s | %s | %s |\n", row.measure.c_str(), row.package.c_str(),
                row.standIn.c_str(), row.driver.c_str(), row.ratios.c_str());
  std::printf("\nLeft open after the runs: %zu handles, %zu events, %zu pending requests.\n",
              census.handles, census.events, census.pending);
  return 0;
}

}  // namespace

Registration::Registration(int rank, Measure measure) {
  Registered().emplace_back(rank, measure);
}

std::vector<Measure> Measures() {
  std::vector<std::pair<int, Measure>> sorted = Registered();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Measure> measures;
  for (const auto& entry : sorted) measures.push_back(entry.second);
  return measures;
}

}  // namespace bench

int main(int argc, char** argv) {
  Tcl_FindExecutable(argv[0]);
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0)
    return bench::PeakChild(static_cast<std::size_t>(std::atoll(argv[2])),
                            std::strcmp(argv[3], "trim") == 0);
  bench::Sizes sizes;
  if (argc == 2 && std::strcmp(argv[1], "--quick") == 0) {
    sizes.rounds = 3;
    sizes.commandsPerRound = 100;
    sizes.streamPerRound = 16 << 10;
    sizes.smallPeak = 64 << 10;
    sizes.largePeak = 256 << 10;
  } else if (argc != 1) {
    bench::Die("usage: trameur_bench [--quick]");
  }
  return bench::Table(sizes);
}
