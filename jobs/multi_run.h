// One command on every attached module at once (--all): each module on its own thread with its
// own operations, console and clock, over the one shared driver.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_console.h"
#include "jobs/module_run.h"
#include "link/d2xx.h"

namespace vellumin::jobs {

struct AttachedModule {
    std::string serial;
    std::string busPath;
};

// What tells `module` apart among `modules` (which holds it): its serial number when it has one
// that no other module shares, else its bus path, which is always unique.
std::string ModuleName(const AttachedModule& module, const std::vector<AttachedModule>& modules);

// Where "read OUT" saves one module's flash with --all: OUT with "-NAME" before the extension,
// NAME being the module's ModuleName ("dump.bin" -> "dump-KVX0002.bin", or "dump-1-4.2.bin"). A
// character of the name that could leave the folder or mislead a shell is replaced by '_'.
std::string PathForModule(const std::string& path, const std::string& name);

// With --verbose, before the run: the module that `job` opens (serial, bus path) and the SCK it
// runs at.
void NoteRun(JobConsole& console, const ModuleJob& job);

// "3 modules: 2 passed, 1 failed"; with `one` and `many` naming what was counted ("board",
// "boards"): "3 boards: 2 passed, 1 failed".
std::string SummaryLine(int passed, int failed, std::string_view one = "module",
                        std::string_view many = "modules");

// The label that leads every line of a module: "[KVX0002] " (the serial as PrintableSerial shows
// it), or "[1-4.2] " when the serial does not tell the module apart (see ModuleName).
std::string ModuleLabel(const AttachedModule& module, const std::vector<AttachedModule>& modules);

struct MultiOutcome {
    int passed = 0;
    int failed = 0;
    bool interrupted = false;   // at least one module stopped on the interrupt
    bool recordFailed = false;  // at least one record could not be kept
};

// Counts one module's result: passed only on success; an interrupted one is counted as failed.
void CountResult(MultiOutcome& outcome, const ModuleResult& result);

// Called on the module's thread when its operation has ended, with the module's own job (its
// file as PathForModule made it); false when the record could not be kept (the reason already
// shown).
using RecordModule = std::function<bool(
    const AttachedModule& module, const ModuleJob& job, const ModuleResult& result,
    std::chrono::system_clock::time_point started, JobConsole& console)>;

// Runs `job` on every module in `modules` at once and waits for all of them, each opened by its
// bus path, so that modules without a serial number, or sharing one, are run like any other.
// `job.file` is the bit file, or the OUT that PathForModule turns into each module's own file; a
// module whose file another module would also write is not opened: it fails with a message and
// the others go on. One module failing never stops the others. Each module's console comes from
// `consoles`, made before any module starts, in the order of `modules`.
MultiOutcome RunOnEveryModule(Driver& driver, const std::vector<AttachedModule>& modules,
                              const ModuleJob& job, JobConsoles& consoles,
                              const RecordModule& record);

}  // namespace vellumin::jobs
