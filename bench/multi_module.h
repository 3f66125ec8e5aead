// The production-line figure: programming several modules at once with vellumin-cli --fast,
// against programming one, on the in-process emulator and through the virtual FT2232H; the
// modules driven by one process with --all, and by one process each, all started together.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vellumin::bench {

// A child process of the bench: its arguments (the program first) and its environment.
struct Command {
    std::vector<std::string> args;
    std::vector<std::string> env;  // added to (or replacing in) the bench's own environment
};

// Starts `command` with its output going to `log`; -1 when it cannot be started.
pid_t Start(const Command& command, const std::filesystem::path& log);

// Runs vellumin-cli as child processes for 1 and for `modules` modules on each back end and in
// each shape, with typical busy times on the real clock and erased flash files, and prints the
// wall times and their ratio (the target is at most 1.15). False when a run failed.
bool RunMultiModuleBench(bool csv, const std::string& bitFile, int modules);

}  // namespace vellumin::bench
