#include "jobs/multi_run.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "jobs/commands.h"
#include "jobs/printable.h"

namespace vellumin::jobs {

namespace {

bool SerialTellsApart(const AttachedModule& module, const std::vector<AttachedModule>& modules) {
    if (module.serial.empty())
        return false;
    const auto sharing =
        std::count_if(modules.begin(), modules.end(),
                      [&](const AttachedModule& m) { return m.serial == module.serial; });
    return sharing <= 1;
}

}  // namespace

std::string ModuleName(const AttachedModule& module, const std::vector<AttachedModule>& modules) {
    return SerialTellsApart(module, modules) ? module.serial : module.busPath;
}

std::string PathForModule(const std::string& path, const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain)
            c = '_';
    }
    const std::filesystem::path p(path);
    std::filesystem::path file = p.stem();
    file += "-" + safe;
    file += p.extension();
    return (p.parent_path() / file).string();
}

void NoteRun(JobConsole& console, const ModuleJob& job) {
    // The standard operations clock the flash at 3 MHz: divisor 1 with the clock divided by 5.
    constexpr std::uint32_t kStandardSckHz = 3'000'000;
    if (job.serial.empty() && job.busPath.empty())
        console.Note("Module: the first one found");
    else
        console.Note("Module: serial " + PrintableSerial(job.serial) +
                     (job.busPath.empty() ? std::string() : ", bus path " + job.busPath));
    if (!job.command->takes.fast)
        return;
    console.Note("SCK: " + std::to_string(job.fastSck ? job.fastSck->hz : kStandardSckHz) + " Hz" +
                 (job.fastSck ? " (fast mode)" : ""));
}

std::string SummaryLine(int passed, int failed, std::string_view one, std::string_view many) {
    const int total = passed + failed;
    return std::to_string(total) + " " + std::string(total == 1 ? one : many) + ": " +
           std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
}

void CountResult(MultiOutcome& outcome, const ModuleResult& result) {
    if (result.outcome == Outcome::Success)
        ++outcome.passed;
    else
        ++outcome.failed;
    outcome.interrupted = outcome.interrupted || result.outcome == Outcome::Interrupted;
}

std::string ModuleLabel(const AttachedModule& module, const std::vector<AttachedModule>& modules) {
    const std::string shown =
        SerialTellsApart(module, modules) ? PrintableSerial(module.serial) : module.busPath;
    return "[" + shown + "] ";
}

MultiOutcome RunOnEveryModule(Driver& driver, const std::vector<AttachedModule>& modules,
                              const ModuleJob& job, JobConsoles& consoles,
                              const RecordModule& record) {
    const bool savesDumps = job.command->argument == CommandArgument::OutFile;
    std::map<std::string, int> byDumpFile;  // names that differ may still make one file
    for (const AttachedModule& m : modules) {
        if (savesDumps)
            ++byDumpFile[PathForModule(job.file, ModuleName(m, modules))];
    }

    struct Run {
        AttachedModule module;
        ModuleJob job;
        std::unique_ptr<JobConsole> console;
        ModuleResult result;
        bool recorded = true;
        std::string refusal;  // set: the module is not opened
    };
    std::vector<Run> runs(modules.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        Run& run = runs[i];
        run.module = modules[i];
        run.job = job;
        run.job.serial = modules[i].serial;
        run.job.busPath = modules[i].busPath;
        if (savesDumps)
            run.job.file = PathForModule(job.file, ModuleName(modules[i], modules));
        run.console = consoles.ForModule(ModuleLabel(modules[i], modules), run.job.file);
        if (savesDumps && byDumpFile[run.job.file] > 1)
            run.refusal = "Another module would save to the same file " + run.job.file + ".";
    }

    std::vector<std::thread> threads;
    threads.reserve(runs.size());
    for (Run& run : runs) {
        threads.emplace_back([&driver, &record, &run] {
            const auto started = std::chrono::system_clock::now();
            if (run.refusal.empty()) {
                NoteRun(*run.console, run.job);
                run.result = RunOnModule(driver, run.job, *run.console);
            } else {
                run.console->ShowError(run.refusal);
                run.result.failure = run.refusal;
            }
            run.recorded = record(run.module, run.job, run.result, started, *run.console);
        });
    }
    for (std::thread& t : threads)
        t.join();

    MultiOutcome outcome;
    for (const Run& run : runs) {
        CountResult(outcome, run.result);
        outcome.recordFailed = outcome.recordFailed || !run.recorded;
    }
    return outcome;
}

}  // namespace vellumin::jobs
