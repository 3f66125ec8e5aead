// vellumin-cli: the flash operations from a script, on the real module or the emulated one.
//
// Exit status: 0 when the operation ended with its success text, 1 when it ended on a failure
// (also a file or destination refused before the module was opened), 2 for a usage error, 130
// when Ctrl-C (SIGINT) or SIGTERM stopped it at a safe point.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_console.h"
#include "cli/options.h"
#include "cli/terminal_jobs.h"
#include "jobs/commands.h"
#include "jobs/history.h"
#include "jobs/line_keeper.h"
#include "jobs/module_choice.h"
#include "jobs/module_run.h"
#include "jobs/multi_run.h"
#include "jobs/printable.h"
#include "jobs/record.h"
#include "jobs/report.h"
#include "jobs/stamping.h"
#include "jobs/usb_arrivals.h"
#include "jobs/watch.h"
#include "link/clock.h"
#include "ops/dump_file.h"
#include "ops/flash_ops.h"
#include "startup/module_driver.h"

namespace {

using vellumin::Outcome;
namespace cli = vellumin::cli;
namespace jobs = vellumin::jobs;

using cli::Complain;
using cli::kExitUsage;
using cli::Options;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// The shell's status for a program ended by SIGINT (128 + 2), also used for SIGTERM: the
// operation was stopped at a safe point and the module closed.
constexpr int kExitInterrupted = 130;

// Raised by SIGINT and SIGTERM; the operations look at it between pages and chunks.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "stored from a signal handler");

extern "C" void OnInterruptSignal(int) {
    g_interrupted.store(true);
}

// Ctrl-C and a polite kill let the operation finish the page or step in flight and close the
// module cleanly, instead of leaving it mid-command with its control lines held.
void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterruptSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The exit status to end with when the run stops before it has begun; nothing to go on.
using Stop = std::optional<int>;

// A refusal told and turned into the exit status it means. A usage error carries the program's
// prefix, as every usage error does; a file refused is told in its own words.
Stop Refuse(const vellumin::Refusal& refusal) {
    if (refusal.status == kExitUsage)
        Complain(refusal.words);
    else
        std::fprintf(stderr, "%s\n", refusal.words.c_str());
    return refusal.status;
}

// "15000000" -> 15000000; nothing for anything but decimal digits (a sign, a fraction, "inf"),
// for 0 and for a number too large to be a rate.
std::optional<std::uint32_t> ParseSckHz(const std::string& text) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t hz = 0;
    for (const char c : text) {
        hz = hz * 10 + static_cast<std::uint64_t>(c - '0');
        if (hz > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    if (hz == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(hz);
}

constexpr const char* kIsFlashFile = "it is a flash file given to --emulate";

// A dump destination that can be written, or false with the path and the reason shown. A flash
// file of this very run would be replaced under the emulated module that holds it.
bool DumpDestinationWritable(const Options& o, const std::string& path) {
    std::string reason;
    if (vellumin::IsEmulatedFlashFile(o.module, path))
        reason = kIsFlashFile;
    else if (vellumin::CheckDumpDestination(path, reason))
        return true;
    Complain("Cannot write the file " + path + ": " + reason + ".");
    return false;
}

// --fast: the SCK for the command, or the exit status of a refusal.
Stop ChooseSck(const Options& o, std::optional<vellumin::fast::Sck>& sck) {
    if (!o.fast)
        return std::nullopt;
    if (!o.command->takes.fast) {
        Complain(std::string(o.command->name) + " has no fast mode");
        return kExitUsage;
    }
    std::uint32_t hz = vellumin::fast::kDefaultSckHz;
    if (!o.sck.empty()) {
        const std::optional<std::uint32_t> parsed = ParseSckHz(o.sck);
        if (!parsed) {
            Complain(std::string("--sck needs ") + cli::kSckNeeds + ".");
            return kExitUsage;
        }
        hz = *parsed;
    }
    const vellumin::SckChoice choice = vellumin::ChooseFastSck(hz, o.command->readsFlash);
    if (!choice.ok()) {
        Complain("--sck: " + choice.refusal);
        return kExitUsage;
    }
    sck = choice.sck;
    return std::nullopt;
}

bool DumpToStandardOutput(const Options& o) {
    return o.command->argument == jobs::CommandArgument::OutFile && o.file == "-";
}

// What the command's argument and the module options allow, before anything is loaded.
Stop CheckArgumentAndModules(const Options& o) {
    const jobs::Command& c = *o.command;
    const std::string name(c.name);
    if (c.argument != jobs::CommandArgument::None && o.file.empty()) {
        Complain(name + ": the file name is empty.");
        return kExitUsage;
    }
    if (DumpToStandardOutput(o) && o.all) {
        Complain(name + " -: with --all each module saves its own file; name one.");
        return kExitUsage;
    }
    if (!c.opensModule && (o.all || !o.module.serial.empty() || !o.module.busPath.empty())) {
        Complain(name + " takes no --all, --serial or --bus-path.");
        return kExitUsage;
    }
    if (o.all && !c.takes.all) {
        Complain(name + " does not run with --all.");
        return kExitUsage;
    }
    if (DumpToStandardOutput(o) && isatty(STDOUT_FILENO)) {
        Complain(name + " -: standard output is a terminal; send the dump to a file or a pipe.");
        return kExitUsage;
    }
    return std::nullopt;
}

// --watch, --stamp and --line for the command and its design.
Stop CheckWatch(const Options& o) {
    if (o.watch && !o.command->takes.watch) {
        Complain(std::string(o.command->name) + " does not run with --watch.");
        return kExitUsage;
    }
    return std::nullopt;
}

// `stampAddress`: the address of --stamp, when given and taken.
Stop CheckLine(const Options& o, const jobs::CheckedBitFile& bitFile,
               std::optional<std::int32_t>& stampAddress) {
    if (const Stop refused = CheckWatch(o))
        return refused;
    const bool line = !jobs::LineUrlFrom(o.line).empty();
    if (!o.stampCounter.empty() && line) {
        Complain(std::string("--stamp-counter excludes --line") +
                 (o.line.empty() ? " (VELLUMIN_LINE is set)" : "") +
                 ": the line's store numbers the boards.");
        return kExitUsage;
    }
    if (o.stamp.empty())
        return std::nullopt;
    if (!o.command->takes.stamp) {
        Complain("--stamp stamps the boards of " + jobs::NamesTaking(&jobs::CommandOptions::stamp) +
                 ".");
        return kExitUsage;
    }
    // A command that writes the flash numbers the boards; one that reads it checks their stamps.
    if (o.command->writesFlash && o.stampCounter.empty() && !line) {
        Complain(
            "--stamp needs the board numbers: --line=URL (or VELLUMIN_LINE), or "
            "--stamp-counter=FILE.");
        return kExitUsage;
    }
    const vellumin::Checked<std::int32_t> address = jobs::StampAddressFor(bitFile, o.stamp);
    if (!address) {
        Complain(address.refusal().words);
        return address.refusal().status;
    }
    stampAddress = *address;
    return std::nullopt;
}

// The checks that need no module: whatever fails here is refused before anything is sent. What
// the request loaded (and the address of --stamp) is what the run works on.
Stop CheckBeforeOpening(const Options& o, jobs::CheckedBitFile& bitFile,
                        std::optional<std::int32_t>& stampAddress) {
    if (const Stop refused = CheckArgumentAndModules(o))
        return refused;
    vellumin::Checked<jobs::CheckedBitFile> checked =
        jobs::CheckRequest(*o.command, {o.file, o.format, o.offset, o.length});
    if (!checked)
        return Refuse(checked.refusal());
    bitFile = std::move(*checked);
    // With --all each module's own file is checked once the modules are known.
    if (o.command->argument == jobs::CommandArgument::OutFile && !DumpToStandardOutput(o) &&
        !o.all && !DumpDestinationWritable(o, o.file))
        return kExitFailed;
    if (const Stop refused = CheckLine(o, bitFile, stampAddress))
        return refused;
    // Records appended to a flash file would spoil it for every run after this one.
    if (!o.report.empty() && vellumin::IsEmulatedFlashFile(o.module, o.report)) {
        Complain("Cannot write the report " + o.report + ": " + kIsFlashFile + ".");
        return kExitFailed;
    }
    return std::nullopt;
}

int ExitFor(Outcome outcome) {
    switch (outcome) {
        case Outcome::Success:
            return kExitOk;
        case Outcome::Interrupted:
            return kExitInterrupted;
        case Outcome::Failure:
        case Outcome::Cancelled:
            break;
    }
    return kExitFailed;
}

// The modules the driver can open, in the order it finds them; false with the reason shown.
bool ListModules(vellumin::ModuleDriver& module, std::vector<jobs::AttachedModule>& modules,
                 std::vector<vellumin::DeviceEntry>* entries = nullptr) {
    std::vector<vellumin::DeviceEntry> found;
    std::string error;
    if (!module.enumerator().ListDevices(found, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    for (const vellumin::DeviceEntry& entry : found)
        modules.push_back({entry.serial, entry.busPath});
    if (entries != nullptr)
        *entries = std::move(found);
    return true;
}

constexpr const char* kNoModule = "No KVX-FPGA module found.";

// list --json: [{"serial": "KVX0001" or null, "bus_path": "1-4.2", "description": "KVX-FPGA A"}].
std::string ListJson(const std::vector<vellumin::DeviceEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const vellumin::DeviceEntry& e : entries) {
        list.push_back({{"serial", e.serial.empty() ? nlohmann::json()
                                                    : nlohmann::json(jobs::ShownSerial(e.serial))},
                        {"bus_path", e.busPath},
                        {"description", e.description}});
    }
    // The serial is shown escaped (ShownSerial), as the text list shows it.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

int RunList(vellumin::ModuleDriver& module, bool json) {
    std::vector<jobs::AttachedModule> modules;
    std::vector<vellumin::DeviceEntry> entries;
    if (!ListModules(module, modules, &entries))
        return kExitFailed;
    if (json) {
        // Always a whole array for the parser; the exit status still says that none was found.
        std::printf("%s\n", ListJson(entries).c_str());
        if (entries.empty())
            std::fprintf(stderr, "%s\n", kNoModule);
        return entries.empty() ? kExitFailed : kExitOk;
    }
    if (entries.empty()) {
        std::fprintf(stderr, "%s\n", kNoModule);
        return kExitFailed;
    }
    std::size_t serialWidth = 0;
    std::size_t pathWidth = 0;
    for (const vellumin::DeviceEntry& e : entries) {
        serialWidth = std::max(serialWidth, jobs::PrintableSerial(e.serial).size());
        pathWidth = std::max(pathWidth, e.busPath.size());
    }
    for (const vellumin::DeviceEntry& e : entries) {
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(serialWidth),
                    jobs::PrintableSerial(e.serial).c_str(), static_cast<int>(pathWidth),
                    e.busPath.c_str(), e.description.c_str());
    }
    return kExitOk;
}

// The module that --serial or --bus-path names (see FindChosenModule), to be opened by its bus
// path; the exit status when none is. With neither option the first module is opened by its
// description, and only a report needs to know which one that is: then the first one listed is
// chosen (a list that cannot be had leaves the record without it, and the operation says what
// is wrong).
Stop ChooseModule(const Options& o, vellumin::ModuleDriver& module, bool forReport,
                  jobs::AttachedModule& chosen) {
    const std::string& serial = o.module.serial;
    const std::string& busPath = o.module.busPath;
    if (serial.empty() && busPath.empty()) {
        std::vector<vellumin::DeviceEntry> entries;
        std::string ignored;
        if (forReport && module.enumerator().ListDevices(entries, ignored) && !entries.empty())
            chosen = {entries.front().serial, entries.front().busPath};
        return std::nullopt;
    }
    std::vector<jobs::AttachedModule> modules;
    if (!ListModules(module, modules))
        return kExitFailed;
    const vellumin::Checked<jobs::AttachedModule> found =
        jobs::FindChosenModule(modules, serial, busPath);
    if (!found) {
        Complain(found.refusal().words);
        return found.refusal().status;
    }
    chosen = *found;
    return std::nullopt;
}

// Where this run keeps its records (--report, --line), and the stamp of --stamp.
struct Kept {
    jobs::LineReport records;
    const jobs::StampPlan* stamp = nullptr;

    bool any() const { return records.writer != nullptr || records.line != nullptr; }
};

// Keeps one module's record; false with the reason shown when it could not. A record that waits
// in the line's spool is told as a status.
bool Keep(const Kept& kept, const jobs::ReportRecord& record, vellumin::Console& console) {
    std::string waits;
    const vellumin::Checked<> done = jobs::KeepRecord(kept.records, record, &waits);
    if (!done)
        console.ShowError(done.refusal().words);
    else if (!waits.empty())
        console.SetStatus(waits);
    return done.ok();
}

int SaveEmulatedFlash(vellumin::ModuleDriver& module) {
    if (const vellumin::Checked<> saved = module.SaveEmulatedFlash(); !saved) {
        Complain(saved.refusal().words);
        return kExitFailed;
    }
    return kExitOk;
}

// What every module is to do; the caller names the module.
jobs::ModuleJob JobFor(const Options& o, const jobs::CheckedBitFile& bitFile, const Kept& kept,
                       const std::optional<vellumin::fast::Sck>& sck) {
    jobs::ModuleJob job;
    job.command = o.command;
    job.file = o.file;
    job.bitFile = &bitFile;
    // The record holds the JEDEC ID; --verbose tells it.
    job.readIdentification = kept.any() || o.verbose;
    job.verifyAfter = o.verify;
    job.json = o.json;
    job.hash = kept.any();
    job.stamp = kept.stamp;
    job.interrupt = &g_interrupted;
    job.fastSck = sck;
    return job;
}

int RunOne(const Options& o, vellumin::ModuleDriver& module, const jobs::CheckedBitFile& bitFile,
           const Kept& kept, const std::optional<vellumin::fast::Sck>& sck) {
    jobs::AttachedModule chosen;
    // The record, --verbose and info --json name the module even when neither option chose it.
    if (const Stop refused = ChooseModule(o, module, kept.any() || o.verbose || o.json, chosen))
        return *refused;
    // With the dump, the JSON or what info found on standard output, the texts go to standard
    // error.
    const bool dumpToStdout = DumpToStandardOutput(o);
    const bool textsToStderr = dumpToStdout || o.json || o.command->productToStdout;
    const bool bars = isatty(STDERR_FILENO) != 0 && !o.quiet;
    cli::Terminal terminal(textsToStderr ? stderr : stdout, stderr, bars, o.verbosity());
    const int bar = bars ? terminal.AddBar("") : -1;
    cli::CliConsole console(dumpToStdout ? std::string() : o.file, terminal, "", bar);
    jobs::ModuleJob job = JobFor(o, bitFile, kept, sck);
    job.serial = chosen.serial;
    job.busPath = chosen.busPath;
    const auto started = std::chrono::system_clock::now();
    jobs::NoteRun(console, job);
    const jobs::ModuleResult result = jobs::RunOnModule(module.driver(), job, console);
    terminal.Finish();
    int code = ExitFor(result.outcome);
    if (SaveEmulatedFlash(module) != kExitOk)
        code = kExitFailed;
    if (!Keep(kept, jobs::RecordOf(job, chosen, result, started), console) && code == kExitOk)
        code = kExitFailed;
    // Ctrl-C that cut a write of the dump or the record short stopped the run, failing nothing.
    if (code == kExitFailed && g_interrupted.load())
        code = kExitInterrupted;
    return code;
}

int RunAll(const Options& o, vellumin::ModuleDriver& module, const jobs::CheckedBitFile& bitFile,
           const Kept& kept, const std::optional<vellumin::fast::Sck>& sck) {
    std::vector<jobs::AttachedModule> modules;
    if (!ListModules(module, modules))
        return kExitFailed;
    if (modules.empty()) {
        std::fprintf(stderr, "%s\n", kNoModule);
        return kExitFailed;
    }
    if (o.command->argument == jobs::CommandArgument::OutFile) {
        for (const jobs::AttachedModule& m : modules) {
            if (!DumpDestinationWritable(o,
                                         jobs::PathForModule(o.file, jobs::ModuleName(m, modules))))
                return kExitFailed;
        }
    }
    const bool bars = isatty(STDERR_FILENO) != 0 && !o.quiet;
    // With the JSON or what info found on standard output, the texts and the summary go to
    // standard error.
    cli::Terminal terminal(o.json || o.command->productToStdout ? stderr : stdout, stderr, bars,
                           o.verbosity());
    cli::TerminalConsoles consoles(terminal, bars);
    const jobs::MultiOutcome outcome = jobs::RunOnEveryModule(
        module.driver(), modules, JobFor(o, bitFile, kept, sck), consoles,
        [&](const jobs::AttachedModule& m, const jobs::ModuleJob& job,
            const jobs::ModuleResult& result, std::chrono::system_clock::time_point started,
            jobs::JobConsole& console) {
            return Keep(kept, jobs::RecordOf(job, m, result, started), console);
        });
    terminal.Finish();
    int code = outcome.failed == 0 && !outcome.recordFailed ? kExitOk : kExitFailed;
    if (outcome.interrupted || (code == kExitFailed && g_interrupted.load()))
        code = kExitInterrupted;
    if (SaveEmulatedFlash(module) != kExitOk)
        code = kExitFailed;
    if (!o.quiet)
        terminal.WriteLine(false, jobs::SummaryLine(outcome.passed, outcome.failed));
    return code;
}

// --watch: every board as it is plugged in, until --count boards have ended or Ctrl-C.
int RunWatch(const Options& o, vellumin::ModuleDriver& module, const jobs::CheckedBitFile& bitFile,
             const Kept& kept, const std::optional<vellumin::fast::Sck>& sck) {
    cli::Terminal terminal(stdout, stderr, false);
    jobs::WatchSetup setup;
    setup.devices = &module.enumerator();
    setup.driver = &module.driver();
    setup.job = JobFor(o, bitFile, kept, sck);
    if (kept.stamp != nullptr)
        setup.stamp = *kept.stamp;
    if (o.count > 0)
        setup.count = o.count;
    setup.stop = &g_interrupted;
    // Real modules: libusb's hotplug events, where it has them, on top of the looks.
    const auto arrivals = module.emulator() == nullptr ? jobs::UsbArrivals::Start() : nullptr;
    if (arrivals)
        setup.changed = &arrivals->changed();
    cli::TerminalLine line(terminal);
    const jobs::MultiOutcome outcome = jobs::RunLine(setup, kept.records, line);
    int code = outcome.failed == 0 && !outcome.recordFailed ? kExitOk : kExitFailed;
    if (g_interrupted.load())
        code = kExitInterrupted;
    if (SaveEmulatedFlash(module) != kExitOk && code == kExitOk)
        code = kExitFailed;
    terminal.WriteLine(false, jobs::SummaryLine(outcome.passed, outcome.failed, "board", "boards"));
    return code;
}

// history: the line's records, without a module.
int RunHistoryCommand(const Options& o) {
    // --serial chooses the records; no module is chosen.
    if (o.all || !o.module.busPath.empty() || !o.report.empty() || !o.stamp.empty()) {
        Complain(std::string(o.command->name) +
                 " takes no --all, --bus-path, --report or --stamp: it reads the line's records.");
        return kExitUsage;
    }
    jobs::HistoryRequest request;
    request.url = jobs::LineUrlFrom(o.line);
    request.query.serial = o.module.serial;
    if (!o.board.empty()) {
        const std::optional<std::int32_t> board = jobs::ParseFlashNumber(o.board);
        if (!board) {
            Complain("--board needs a board number, not \"" + o.board + "\".");
            return kExitUsage;
        }
        request.query.boardNumber = static_cast<std::uint32_t>(*board);
    }
    if (!o.since.empty()) {
        request.query.since = jobs::ParseIsoTimeUtc(o.since);
        if (!request.query.since) {
            Complain(
                "--since needs a UTC time: 2027-01-03, 2027-01-03T10:00 or "
                "2027-01-03T10:00:00, not \"" +
                o.since + "\".");
            return kExitUsage;
        }
    }
    request.query.failedOnly = o.failed;
    request.json = o.json;
    request.summary = o.summary;
    request.flush = o.flush;
    return jobs::RunHistory(request, stdout, stderr);
}

int Run(const Options& o) {
    std::optional<vellumin::fast::Sck> sck;
    if (const Stop refused = ChooseSck(o, sck))
        return *refused;
    if (o.command->readsLine) {
        if (const Stop refused = CheckWatch(o))
            return *refused;
        return RunHistoryCommand(o);
    }
    jobs::CheckedBitFile bitFile;
    std::optional<std::int32_t> stampAddress;
    if (const Stop refused = CheckBeforeOpening(o, bitFile, stampAddress))
        return *refused;
    jobs::ReportWriter report;
    if (!o.report.empty()) {
        if (const vellumin::Checked<> opened = jobs::OpenReport(report, o.report); !opened) {
            Complain(opened.refusal().words);
            return opened.refusal().status;
        }
    }
    Kept kept;
    kept.records = {o.report.empty() ? nullptr : &report, o.report, nullptr};
    // The line: its spool flushed, its schema checked, before any board is started.
    std::unique_ptr<jobs::LineKeeper> line;
    if (const std::string url = jobs::LineUrlFrom(o.line); !url.empty() && o.command->takes.line) {
        vellumin::Checked<std::unique_ptr<jobs::LineKeeper>> opened = jobs::LineKeeper::Open(url);
        if (!opened) {
            Complain(opened.refusal().words);
            return opened.refusal().status;
        }
        line = std::move(*opened);
        kept.records.line = line.get();
    }
    std::optional<jobs::StampPlan> stamp;
    if (stampAddress) {
        stamp = jobs::StampPlan{*stampAddress, o.stampCounter, kept.records.line, o.newStamp};
        kept.stamp = &*stamp;
    }
    vellumin::RealClock clock;
    vellumin::ModuleChoice choice = o.module;
    choice.emulator.readOnly = !o.command->writesFlash;
    auto started = vellumin::StartModuleDriver(clock, choice);
    if (!started) {
        // A flash file in use or that may not be written is a failure; a wrong one (or a bad
        // fault name) a usage error.
        Complain(started.refusal().words);
        return started.refusal().status;
    }
    vellumin::ModuleDriver& module = **started;
    if (!o.command->opensModule)
        return RunList(module, o.json);
    if (o.watch)
        return RunWatch(o, module, bitFile, kept, sck);
    return o.all ? RunAll(o, module, bitFile, kept, sck) : RunOne(o, module, bitFile, kept, sck);
}

}  // namespace

int main(int argc, char** argv) {
    std::variant<Options, int> parsed = cli::ParseOptions(argc, argv);
    if (const int* ended = std::get_if<int>(&parsed))
        return *ended;
    // A reader of standard output that goes away is reported as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    CatchInterrupts();
    return Run(std::get<Options>(parsed));
}
