/*
 * Runs one job on several modules in parallel and adds up the results. RunOnEveryModule first
 * counts serials and dump files, then prepares one Run per module with its own job, console and,
 * where needed, a refusal, and only then starts one thread for each. A thread writes to its own
 * Run alone, and the totals are read after all threads are joined, so the runs need no lock. The
 * driver, the terminal and the record callback are shared.
 */
#include "cli/multi_run.h"

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

namespace vellumin::cli {

std::string PathForModule(const std::string& path, const std::string& serial) {
    std::string safe = serial;
    // Letters, digits, '-', '_' and '.' stay; any other byte becomes '_', so the serial cannot add
    // a folder to the path.
    for (char& c : safe) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain)
            c = '_';
    }
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    // += joins text without a separator, where / would start a new path component. "out/dump.bin"
    // with the serial "A/B" gives "out/dump-A_B.bin"; a path without an extension just ends with
    // the serial.
    name += "-" + safe;
    name += p.extension();
    return (p.parent_path() / name).string();
}

std::string SummaryLine(int passed, int failed) {
    const int total = passed + failed;
    return std::to_string(total) + (total == 1 ? " module: " : " modules: ") +
           std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
}

std::string ModuleLabel(const AttachedModule& module) {
    return "[" + (module.serial.empty() ? module.busPath : module.serial) + "] ";
}

MultiOutcome RunOnEveryModule(Driver& driver, const std::vector<AttachedModule>& modules,
                              const ModuleJob& job, Terminal& terminal, bool bars,
                              const RecordModule& record) {
    std::map<std::string, int> bySerial;
    // The serials "A/B" and "A_B", for example, both give "dump-A_B.bin".
    std::map<std::string, int> byDumpFile;  // serials that differ may still name one file
    for (const AttachedModule& m : modules) {
        ++bySerial[m.serial];
        if (job.command == "read")
            ++byDumpFile[PathForModule(job.file, m.serial)];
    }

    struct Run {
        AttachedModule module;
        ModuleJob job;
        std::unique_ptr<CliConsole> console;
        ModuleResult result;
        bool recorded = true;
        std::string refusal;  // set: the module is not opened
    };
    // Sized once and never grown: the threads hold references to the elements, and a reallocation
    // would leave them dangling.
    std::vector<Run> runs(modules.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        Run& run = runs[i];
        run.module = modules[i];
        run.job = job;
        run.job.serial = modules[i].serial;
        if (job.command == "read")
            run.job.file = PathForModule(job.file, modules[i].serial);
        const std::string label = ModuleLabel(modules[i]);
        const int bar = bars ? terminal.AddBar(label) : -1;
        run.console = std::make_unique<CliConsole>(run.job.file, terminal, label, bar);
        // The first reason that fits is kept. The counts include the module itself, so more than
        // one means that it has a rival, and every module of such a group is refused, not just the
        // later ones.
        if (modules[i].serial.empty())
            run.refusal =
                "This module has no serial number, so it cannot be told apart from "
                "the others.";
        else if (bySerial[modules[i].serial] > 1)
            run.refusal =
                "Another module has the same serial number; the two cannot be told "
                "apart.";
        else if (job.command == "read" && byDumpFile[run.job.file] > 1)
            run.refusal = "Another module would save to the same file " + run.job.file + ".";
    }

    std::vector<std::thread> threads;
    threads.reserve(runs.size());
    for (Run& run : runs) {
        // `record` is called from several threads at once, so it has to allow that. A refused
        // module never reaches RunOnModule: its result keeps the default outcome, Failure, and is
        // recorded like the others.
        threads.emplace_back([&driver, &record, &run] {
            const auto started = std::chrono::system_clock::now();
            if (run.refusal.empty()) {
                run.result = RunOnModule(driver, run.job, *run.console);
            } else {
                run.console->ShowError(run.refusal);
                run.result.failure = run.refusal;
            }
            run.recorded = record(run.module, run.result, started, *run.console);
        });
    }
    // Joining must come before the totals are read and before `runs` goes out of scope, as the
    // threads write to its elements.
    for (std::thread& t : threads)
        t.join();

    MultiOutcome outcome;
    for (const Run& run : runs) {
        if (run.result.outcome == Outcome::Success)
            ++outcome.passed;
        else
            ++outcome.failed;
        outcome.interrupted = outcome.interrupted || run.result.outcome == Outcome::Interrupted;
        outcome.recordFailed = outcome.recordFailed || !run.recorded;
    }
    return outcome;
}

}  // namespace vellumin::cli
