// One command on every attached module at once (--all): each module on its own thread with its
// own operations, console and clock, over the one shared driver.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_console.h"
#include "cli/module_run.h"
#include "link/d2xx.h"

namespace vellumin::cli {

struct AttachedModule {
    std::string serial;
    std::string busPath;
};

// Where "read OUT" saves one module's flash with --all: OUT with "-SERIAL" before the extension
// ("dump.bin" -> "dump-KVX0002.bin"). A character of the serial that could leave the folder or
// mislead a shell is replaced by '_'.
std::string PathForModule(const std::string& path, const std::string& serial);

// "3 modules: 2 passed, 1 failed".
std::string SummaryLine(int passed, int failed);

// The label that leads every line of a module: "[KVX0002] ", or its bus path when it has no
// serial.
std::string ModuleLabel(const AttachedModule& module);

struct MultiOutcome {
    int passed = 0;
    int failed = 0;
    bool interrupted = false;   // at least one module stopped on the interrupt
    bool recordFailed = false;  // at least one record could not be kept
};

// Called on the module's thread when its operation has ended; false when the record could not
// be kept (the reason already shown).
using RecordModule =
    std::function<bool(const AttachedModule& module, const ModuleResult& result,
                       std::chrono::system_clock::time_point started, CliConsole& console)>;

// Runs `job` on every module in `modules` at once and waits for all of them. `job.file` is the
// bit file, or the OUT that PathForModule turns into each module's own file. A module whose
// serial is missing or shared with another (or, for "read", whose file another module would
// also write) is not opened: it could be confused with another board, so it fails with a message
// and the others go on. One module failing never stops the others.
MultiOutcome RunOnEveryModule(Driver& driver, const std::vector<AttachedModule>& modules,
                              const ModuleJob& job, Terminal& terminal, bool bars,
                              const RecordModule& record);

}  // namespace vellumin::cli
