// The production-line figure: programming several modules at once with vellumin-cli --all,
// against programming one, on the in-process emulator and through the virtual FT2232H.
#pragma once

#include <string>

namespace vellumin::bench {

// Runs vellumin-cli as a child process for 1 and for `modules` modules on each back end, with
// typical busy times on the real clock, and prints the wall times and their ratio (the target is
// at most 1.15). False when a run failed.
bool RunMultiModuleBench(bool csv, const std::string& bitFile, int modules);

}  // namespace vellumin::bench
