// What the benchmark's measures share: failing loudly, an interpreter with
// the package's commands, scratch files and the figures' text.
#pragma once

#include <tcl.h>

#include <cstddef>
#include <string>

namespace bench {

constexpr std::size_t kMiB = std::size_t{1} << 20;

[[noreturn]] void Die(const std::string& why);
// Evaluates `script`; any error ends the program.
std::string Eval(Tcl_Interp* interp, const std::string& script);
// An interpreter with the six commands, registered as the package registers them.
Tcl_Interp* PackageInterp();
// A scratch file of `size` pattern bytes; the caller removes it.
std::string WriteFile(std::size_t size);
std::string Thousands(double value);
std::string Size(std::size_t bytes);
std::string Cpu();

}  // namespace bench
