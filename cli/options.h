// The command line's options: what each means, which commands take it (read from the command
// table), the rules between them, and the words for what the parser could not place, with the
// spelling it probably meant.
#pragma once

#include <string>
#include <variant>

#include "cli/cli_console.h"
#include "jobs/commands.h"
#include "startup/module_driver.h"

namespace vellumin::cli {

inline constexpr int kExitUsage = 2;

inline constexpr const char* kSckNeeds = "a whole number of Hz from 458 to 30000000";

// "vellumin-cli: TEXT" on standard error.
void Complain(const std::string& text);

// Everything the command line was told. New options add a field here and their lines in
// AddOptions (options.cpp).
struct Options {
    ModuleChoice module;  // the driver and the module, from the shared start-up options
    bool all = false;
    std::string report;
    const jobs::Command* command = nullptr;
    std::string file;
    bool fast = false;
    std::string sck;  // --sck as given; empty: the default SCK
    bool quiet = false;
    bool verbose = false;
    bool json = false;    // see CommandOptions::json
    bool verify = false;  // see CommandOptions::verify
    Verbosity verbosity() const {
        return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
    }
    // The production line: --watch [--count=N]; the stamps: --stamp=ADDR [--new-stamp]
    // [--stamp-counter=FILE]; the line's store: --line=URL (empty: $VELLUMIN_LINE, else none).
    bool watch = false;
    int count = 0;  // 0: until Ctrl-C
    std::string stamp;
    std::string stampCounter;
    bool newStamp = false;
    std::string line;
    // history: --board, --since, --failed, --summary, --flush (--serial is the module option's).
    std::string board;
    std::string since;
    bool failed = false;
    bool summary = false;
    bool flush = false;
    // --format, --offset and --length as given; empty: not given (see jobs::CheckRequest).
    std::string format;
    std::string offset;
    std::string length;
};

// Parses the command line (argv[0] is the program): the options, or the exit status to end with
// at once: 0 after --help, --version or --help-faults (their text printed), 2 for a usage error
// (its words on standard error).
std::variant<Options, int> ParseOptions(int argc, char** argv);

}  // namespace vellumin::cli
