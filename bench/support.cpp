/*
 * Runs the measures' scripts, makes their input files and turns their figures into text. Failures
 * are not handed back: Eval, PackageInterp and WriteFile pass them to Die, which exits with status
 * 1, so callers use the results without checking. PackageInterp has to come first, since it
 * supplies the interpreter that Eval works on.
 */
#include "bench/support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "tcl/commands.h"
#include "tcl/hosted/stubs.h"
#include "tests/support/test_bytes.h"

namespace bench {

void Die(const std::string& why) {
  std::fprintf(stderr, "trameur_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string Eval(Tcl_Interp* interp, const std::string& script) {
  if (Tcl_Eval(interp, script.c_str()) != TCL_OK) Die(script + ": " + Tcl_GetStringResult(interp));
  // The return type copies the text, which the next command run in this interpreter would replace.
  return Tcl_GetStringResult(interp);
}

Tcl_Interp* PackageInterp() {
  struct {
    const char* name;
    Tcl_CmdProc* procedure;
  } const commands[] = {
      {"EcrireUSB", EcrireUSBCmd},           {"LireUSB", LireUSBCmd},
      {"LireVersion", LireVersionCmd},       {"LireVersionFPGA", LireVersionFPGACmd},
      {"LireNbrPinFPGA", LireNbrPinFPGACmd}, {"Configuration_PS", Configuration_PSCmd},
  };
  Tcl_Interp* interp = Tcl_CreateInterp();
  // The procedures reach Tcl through the stubs table, so it must be bound before a script calls
  // one.
  if (!BindTclStubs(interp)) Die("the Tcl stubs not bound");
  for (const auto& command : commands)
    Tcl_CreateCommand(interp, command.name, command.procedure, nullptr, nullptr);
  return interp;
}

std::string WriteFile(std::size_t size) {
  // mkstemp writes the chosen name over the Xs, hence a writable array rather than a literal.
  char path[] = "/tmp/trameur-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) Die("no scratch file");
  // The stream takes over the descriptor, so the fclose below closes both.
  std::FILE* file = fdopen(fd, "wb");
  // The pattern runs on unbroken from one block to the next: 64 Ki * 7 is a whole number of 256s.
  const support::Bytes block = support::Pattern(64 * 1024);
  // A size of 0 skips the loop and leaves an empty file, which Stream relies on for its recording.
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    std::fwrite(block.data(), 1, n, file);
    left -= n;
  }
  std::fclose(file);
  return path;
}

std::string Thousands(double value) {
  std::string digits = std::to_string(static_cast<long long>(value + 0.5));
  // Works from the right so that earlier insertions do not shift later ones: 1234567 becomes
  // 1234,567, then 1,234,567. Stopping at 0 keeps 123456 from gaining a leading comma.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

std::string Size(std::size_t bytes) {
  // Both divisions drop the remainder, so 1.5 MiB reads as 1 MiB.
  return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB"
                       : std::to_string(bytes >> 10) + " KiB";
}

std::string Cpu() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line))
    if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

}  // namespace bench
