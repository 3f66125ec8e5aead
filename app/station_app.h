// `vellumin --station [options] FILE.bit`: the station window of a production line (see
// app/station_window.h), started from the command line with the options of the command line's
// --watch.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "jobs/commands.h"
#include "startup/module_driver.h"

namespace vellumin::app {

struct StationOptions {
    ModuleChoice module;
    const jobs::Command* command = nullptr;  // program, or verify (--verify)
    std::string file;                        // the design
    bool fast = false;
    int count = 0;  // 0: until the window is closed (or Ctrl-C)
    std::string report;
    std::string stamp;
    std::string stampCounter;
    bool newStamp = false;  // --new-stamp
    // --line: the line's store (numbers, records, the footer's totals); empty: $VELLUMIN_LINE,
    // else none.
    std::string line;
    // Set: once --count boards have ended, render the window into this PNG file and end.
    std::string screenshot;
};

// The station's part of `vellumin --help`: what it is and its own options, in the help's shape.
std::string StationHelpSection();

// Whether the command line asks for the station window (holds "--station").
bool AsksForStation(const std::vector<std::string>& args);

// The options (args[0] is the executable), or the exit status when the program ends at once
// (--help: 0, a bad option: 2; the text for the operator in `out` or `err`).
std::variant<StationOptions, int> ParseStationOptions(const std::vector<std::string>& args,
                                                      std::string& out, std::string& err);

// Checks the design (and the stamp's address) and opens the line's store before any module is
// opened, builds the driver and runs the window until it is closed, or the line has done --count
// boards. Needs the QApplication. Returns the exit status: 0 every board passed, 1 a board failed
// or something was refused, 2 a usage error, 130 stopped while boards were in progress.
int RunStation(const StationOptions& options);

}  // namespace vellumin::app
