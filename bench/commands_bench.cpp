// The package's commands against the floors, in interleaved rounds:
// LireUSB in a compiled Tcl loop (also from the shipped library, a second copy
// of the whole stack), and Configuration_PS of a file.
#include <cstdio>
#include <string>

#include "bench/floors.h"
#include "bench/measure.h"
#include "bench/rounds.h"
#include "bench/support.h"

namespace bench {

namespace {

constexpr std::size_t kPayload = 63;

std::string Rate(double count, double seconds) {
  return Thousands(count / seconds);
}

std::string PerCommand(double seconds, int count) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", 1e6 * seconds / count);
  return text;
}

enum { kPackage, kStandIn, kDriver };

// Times one Tcl loop of n reads against n replays of a single recorded read, so a round covers the
// same number of exchanges for every contender.
void RegisterReads(Context& context, std::vector<Row>& rows) {
  const int n = context.sizes.commandsPerRound;
  const std::string loop = "for {set i 0} {$i < " + std::to_string(n) + "} {incr i} {LireUSB 291}";
  // The first two opens are kept as the exchange to replay. Register 291 is 0x0123, which is why
  // the frame ends in 0x01, 0x23: reading another register means changing both.
  const Recording read = Record(context.driver, [&] { Eval(context.interp, "LireUSB 291"); }, 0, 2,
                                {0xFE, 0x00, 0x01, 0x23});
  const auto package = [&] { Eval(context.interp, loop); };
  const Rounds rounds = Interleave({{"package", package},
                                    {"stand-in",
                                     [&] {
                                       for (int i = 0; i < n; ++i) PlatformExchange(read);
                                     }},
                                    {"driver",
                                     [&] {
                                       for (int i = 0; i < n; ++i)
                                         DriverExchange(context.driver, context.path, read);
                                     }}},
                                   context.sizes.rounds);
  // The shipped library brings a second copy of the whole stack: it runs in
  // rounds of its own, so that its code does not crowd the first copy's out
  // of the caches in the rounds above.
  Tcl_Interp* loaded = Tcl_CreateInterp();
  // A separate interpreter lets the library register the same command names without replacing
  // those in context.interp.
  Eval(loaded, std::string("load ") + TRAMEUR_MODULE + " Trameur");
  // The package runs again here so that the module's ratio comes from rounds the two shared. In
  // this result 0 is the package and 1 the module, not the enum's positions.
  const Rounds module = Interleave({{"package", package}, {"module", [&] { Eval(loaded, loop); }}},
                                   context.sizes.rounds);
  // The module's contender captures this interpreter by reference, so it can go only once the
  // rounds are over.
  Tcl_DeleteInterp(loaded);

  const double seconds = rounds.MedianSeconds(kPackage);
  const double standIn = rounds.MedianSeconds(kStandIn);
  const double driver = rounds.MedianSeconds(kDriver);
  // The ratios divide times, not rates: above 1 the package is slower than the floor. Each is a
  // median of per-round ratios, so it need not equal the quotient of the medians shown beside it.
  rows.push_back(
      {"LireUSB, commands/s", Rate(n, seconds), Rate(n, standIn), Rate(n, driver),
       Text(rounds.RatioOf(kPackage, kStandIn)) + " / " + Text(rounds.RatioOf(kPackage, kDriver))});
  rows.push_back({"LireUSB, µs per command", PerCommand(seconds, n), PerCommand(standIn, n),
                  PerCommand(driver, n), ""});
  rows.push_back({"LireUSB from libtrameur.so (stubs), commands/s",
                  Rate(n, module.MedianSeconds(1)), "", "",
                  "time " + Text(module.RatioOf(1, 0)) + " × the package's"});
}

void Stream(Context& context, std::vector<Row>& rows) {
  // For the default 131072 bytes, 131072 / 63 gives 2080 full frames with 32 bytes over; the start
  // frame and the short one bring the count to 2082.
  const std::size_t size = context.sizes.streamPerRound;
  // A start frame, a data frame per 63 bytes, and a last short one.
  const auto exchanges = static_cast<long>(size / kPayload + 2);
  const std::string image = WriteFile(size);
  const std::string empty = WriteFile(0);
  // An empty file is enough to record from: the stream's first two opens are skipped and the next
  // two become the model that the floors replay for every frame, whatever the image holds.
  const Recording frame = Record(
      context.driver, [&] { Eval(context.interp, "Configuration_PS " + empty); }, 2, 2,
      sim::Bytes(64, 0x01));
  // The path goes into the script unquoted, which works because WriteFile's names hold no spaces
  // or characters special to Tcl.
  const std::string command = "Configuration_PS " + image;

  const Rounds rounds = Interleave({{"package",
                                     [&] {
                                       // Eval stops only on a Tcl error. A stream can also report
                                       // failure through its result, and without this check a
                                       // round cut short would be timed as a fast one.
                                       if (Eval(context.interp, command) != "0")
                                         Die("the stream failed");
                                     }},
                                    {"stand-in",
                                     [&] {
                                       for (long i = 0; i < exchanges; ++i) PlatformExchange(frame);
                                     }},
                                    {"driver",
                                     [&] {
                                       for (long i = 0; i < exchanges; ++i)
                                         DriverExchange(context.driver, context.path, frame);
                                     }}},
                                   context.sizes.rounds);
  std::remove(image.c_str());
  std::remove(empty.c_str());

  const double package = rounds.MedianSeconds(kPackage);
  const double standIn = rounds.MedianSeconds(kStandIn);
  const double driver = rounds.MedianSeconds(kDriver);
  const auto bytes = static_cast<double>(size);
  const auto count = static_cast<double>(exchanges);
  const std::string name = "Configuration_PS " + Size(size);
  // The floors read no file; they are credited with its bytes because their replays stand for the
  // frames that would carry it.
  rows.push_back(
      {name + ", file bytes/s", Rate(bytes, package), Rate(bytes, standIn), Rate(bytes, driver),
       Text(rounds.RatioOf(kPackage, kStandIn)) + " / " + Text(rounds.RatioOf(kPackage, kDriver))});
  rows.push_back({name + ", exchanges/s", Rate(count, package), Rate(count, standIn),
                  Rate(count, driver), ""});
}

// Constructed before main runs, these put both measures in the table; the rank, not the order of
// construction, places reads before stream.
const Registration reads(10, RegisterReads);
const Registration stream(20, Stream);

}  // namespace

}  // namespace bench
