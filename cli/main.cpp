// vellumin-cli: the flash operations from a script, on the real module or the emulated one.
//
// Exit status: 0 when the operation ended with its success text, 1 when it ended on a failure
// (also a file or destination refused before the module was opened), 2 for a usage error, 130
// when Ctrl-C (SIGINT) or SIGTERM stopped it at a safe point.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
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
#include <vector>

#include "cli/cli_console.h"
#include "cli/complete_words.h"
#include "emu/emulator.h"
#include "emu/flash_store.h"
#include "jobs/commands.h"
#include "jobs/module_choice.h"
#include "jobs/module_run.h"
#include "jobs/multi_run.h"
#include "jobs/printable.h"
#include "jobs/report.h"
#include "jobs/usb_arrivals.h"
#include "jobs/watch.h"
#include "link/clock.h"
#include "ops/dump_file.h"
#include "ops/flash_ops.h"
#include "startup/help_text.h"
#include "startup/module_driver.h"
#include "startup/startup_options.h"
#include "version/version.h"

namespace {

using vellumin::Outcome;
namespace cli = vellumin::cli;
namespace jobs = vellumin::jobs;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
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

// Everything the command line was told. New options add a field here and their lines in
// AddOptions.
struct Options {
    vellumin::ModuleChoice module;  // the driver and the module, from the shared start-up options
    bool all = false;
    std::string report;
    const jobs::Command* command = nullptr;
    std::string file;
    bool fast = false;
    std::string sck;  // --sck as given; empty: the default SCK
    bool quiet = false;
    bool verbose = false;
    bool json = false;    // list and info
    bool verify = false;  // program: verify right after
    cli::Verbosity verbosity() const {
        return quiet     ? cli::Verbosity::Quiet
               : verbose ? cli::Verbosity::Verbose
                         : cli::Verbosity::Normal;
    }
    // The production line: --watch [--count=N] [--stamp=ADDR --stamp-counter=FILE].
    bool watch = false;
    int count = 0;  // 0: until Ctrl-C
    std::string stamp;
    std::string stampCounter;
    // --format, --offset and --length as given; empty: not given (see jobs::CheckRequest).
    std::string format;
    std::string offset;
    std::string length;
};

// The exit status to end with when the run stops before it has begun; nothing to go on.
using Stop = std::optional<int>;

constexpr const char* kSckNeeds = "a whole number of Hz from 458 to 30000000";

void Complain(const std::string& text) {
    std::fprintf(stderr, "vellumin-cli: %s\n", text.c_str());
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

// Whether `path` names one of the run's emulated flash files (also by another name for it).
bool IsFlashFile(const Options& o, const std::string& path) {
    const auto& files = o.module.emulator.flashFiles;
    return std::any_of(files.begin(), files.end(), [&path](const std::string& flash) {
        return vellumin::emu::SameFlashFile(path, flash);
    });
}

constexpr const char* kIsFlashFile = "it is a flash file given to --emulate";

// A dump destination that can be written, or false with the path and the reason shown. A flash
// file of this very run would be replaced under the emulated module that holds it.
bool DumpDestinationWritable(const Options& o, const std::string& path) {
    std::string reason;
    if (IsFlashFile(o, path))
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
    if (!o.command->fastMode) {
        Complain(std::string(o.command->name) + " has no fast mode");
        return kExitUsage;
    }
    std::uint32_t hz = vellumin::fast::kDefaultSckHz;
    if (!o.sck.empty()) {
        const std::optional<std::uint32_t> parsed = ParseSckHz(o.sck);
        if (!parsed) {
            Complain(std::string("--sck needs ") + kSckNeeds + ".");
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

// The checks that need no module: whatever fails here is refused before anything is sent.
Stop CheckBeforeOpening(const Options& o, jobs::CheckedBitFile& bitFile) {
    const jobs::Command& c = *o.command;
    const std::string name(c.name);
    const bool toStdout = c.argument == jobs::CommandArgument::OutFile && o.file == "-";
    if (c.argument != jobs::CommandArgument::None && o.file.empty()) {
        Complain(name + ": the file name is empty.");
        return kExitUsage;
    }
    if (toStdout && o.all) {
        Complain(name + " -: with --all each module saves its own file; name one.");
        return kExitUsage;
    }
    if (!c.opensModule && (o.all || !o.module.serial.empty() || !o.module.busPath.empty())) {
        Complain(name + " takes no --all, --serial or --bus-path.");
        return kExitUsage;
    }
    if (o.all && !c.everyModule) {
        Complain(name + " does not run with --all.");
        return kExitUsage;
    }
    if (toStdout && isatty(STDOUT_FILENO)) {
        Complain(name + " -: standard output is a terminal; send the dump to a file or a pipe.");
        return kExitUsage;
    }
    {
        std::string message;
        if (const int refused =
                jobs::CheckRequest(c, {o.file, o.format, o.offset, o.length}, bitFile, message)) {
            std::fprintf(stderr, "%s\n", message.c_str());
            return refused;
        }
    }
    // With --all each module's own file is checked once the modules are known.
    if (c.argument == jobs::CommandArgument::OutFile && !toStdout && !o.all &&
        !DumpDestinationWritable(o, o.file))
        return kExitFailed;
    if (o.watch && (!c.everyModule || c.argument == jobs::CommandArgument::OutFile)) {
        Complain(name + " does not run with --watch.");
        return kExitUsage;
    }
    if (!o.stamp.empty() && (!o.watch || c.id != jobs::CommandId::Program)) {
        Complain("--stamp stamps the boards of program --watch.");
        return kExitUsage;
    }
    if (!o.stamp.empty()) {
        const std::optional<std::int32_t> address = jobs::ParseStampAddress(o.stamp);
        if (!address) {
            Complain(jobs::kStampNeedsAddress);
            return kExitUsage;
        }
        if (const std::string refusal = jobs::StampAddressRefusal(bitFile, *address);
            !refusal.empty()) {
            Complain("--stamp=" + o.stamp + ": " + refusal);
            return kExitFailed;
        }
    }
    // Records appended to a flash file would spoil it for every run after this one.
    if (!o.report.empty() && IsFlashFile(o, o.report)) {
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

jobs::ReportRecord RecordOf(const Options& o, const std::string& file,
                            const jobs::AttachedModule& module, const jobs::ModuleResult& result,
                            std::chrono::system_clock::time_point started) {
    jobs::ReportRecord record;
    record.time = started;
    record.host = jobs::HostName();
    record.serial = module.serial;
    record.busPath = module.busPath;
    record.jedecId = result.jedecId;
    record.operation = std::string(o.command->name);
    if (o.command->argument == jobs::CommandArgument::BitFile)
        record.bitFile = std::filesystem::absolute(file).string();
    if (o.command->argument == jobs::CommandArgument::OutFile)
        record.dumpFile = file == "-" ? file : std::filesystem::absolute(file).string();
    if (result.range) {
        record.offset = result.range->address;
        record.length = result.range->length;
    }
    record.sha256 = result.sha256;
    record.success = result.outcome == Outcome::Success;
    record.failure = result.failure;
    record.seconds = result.seconds;
    record.firstDifference = result.firstDifference;
    return record;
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
    std::string message;
    const std::optional<jobs::AttachedModule> found =
        jobs::FindChosenModule(modules, serial, busPath, message);
    if (!found) {
        Complain(message);
        return kExitFailed;
    }
    chosen = *found;
    return std::nullopt;
}

// Keeps one module's record; false with the reason shown when it could not.
bool Keep(jobs::ReportWriter* report, const std::string& path, const jobs::ReportRecord& record,
          vellumin::Console& console) {
    if (report == nullptr)
        return true;
    std::string reason;
    if (report->Append(record, reason))
        return true;
    console.ShowError("Could not write the report " + path + ": " + reason + ".");
    return false;
}

int SaveEmulatedFlash(vellumin::ModuleDriver& module) {
    if (vellumin::emu::Emulator* emulator = module.emulator()) {
        std::string error;
        if (!emulator->SaveFlash(error)) {
            Complain("could not save the emulated flash: " + error);
            return kExitFailed;
        }
    }
    return kExitOk;
}

// What every module is to do; the caller names the module.
jobs::ModuleJob JobFor(const Options& o, const jobs::CheckedBitFile& bitFile,
                       const jobs::ReportWriter* report,
                       const std::optional<vellumin::fast::Sck>& sck) {
    jobs::ModuleJob job;
    job.command = std::string(o.command->name);
    job.file = o.file;
    job.bitFile = &bitFile;
    // The report records the JEDEC ID; --verbose tells it.
    job.readIdentification = report != nullptr || o.verbose;
    job.verifyAfter = o.verify;
    job.json = o.json;
    job.hash = report != nullptr;
    job.interrupt = &g_interrupted;
    job.fastSck = sck;
    return job;
}

int RunOne(const Options& o, vellumin::ModuleDriver& module, const jobs::CheckedBitFile& bitFile,
           jobs::ReportWriter* report, const std::optional<vellumin::fast::Sck>& sck) {
    jobs::AttachedModule chosen;
    // The report, --verbose and info --json name the module even when neither option chose it.
    if (const Stop refused =
            ChooseModule(o, module, report != nullptr || o.verbose || o.json, chosen))
        return *refused;
    // With the dump, the JSON or what info found on standard output, the texts go to standard
    // error.
    const bool dumpToStdout =
        o.command->argument == jobs::CommandArgument::OutFile && o.file == "-";
    const bool textsToStderr = dumpToStdout || o.json || o.command->productToStdout;
    const bool bars = isatty(STDERR_FILENO) != 0 && !o.quiet;
    cli::Terminal terminal(textsToStderr ? stderr : stdout, stderr, bars, o.verbosity());
    const int bar = bars ? terminal.AddBar("") : -1;
    cli::CliConsole console(dumpToStdout ? std::string() : o.file, terminal, "", bar);
    jobs::ModuleJob job = JobFor(o, bitFile, report, sck);
    job.serial = chosen.serial;
    job.busPath = chosen.busPath;
    const auto started = std::chrono::system_clock::now();
    jobs::NoteRun(console, job);
    const jobs::ModuleResult result = jobs::RunOnModule(module.driver(), job, console);
    terminal.Finish();
    int code = ExitFor(result.outcome);
    if (SaveEmulatedFlash(module) != kExitOk)
        code = kExitFailed;
    if (!Keep(report, o.report, RecordOf(o, o.file, chosen, result, started), console) &&
        code == kExitOk)
        code = kExitFailed;
    // Ctrl-C that cut a write of the dump or the record short stopped the run, failing nothing.
    if (code == kExitFailed && g_interrupted.load())
        code = kExitInterrupted;
    return code;
}

int RunAll(const Options& o, vellumin::ModuleDriver& module, const jobs::CheckedBitFile& bitFile,
           jobs::ReportWriter* report, const std::optional<vellumin::fast::Sck>& sck) {
    std::vector<jobs::AttachedModule> modules;
    if (!ListModules(module, modules))
        return kExitFailed;
    if (modules.empty()) {
        std::fprintf(stderr, "%s\n", kNoModule);
        return kExitFailed;
    }
    const bool savesDumps = o.command->argument == jobs::CommandArgument::OutFile;
    if (savesDumps) {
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
    const jobs::ModuleJob job = JobFor(o, bitFile, report, sck);
    const jobs::MultiOutcome outcome = jobs::RunOnEveryModule(
        module.driver(), modules, job, terminal, bars,
        [&](const jobs::AttachedModule& m, const jobs::ModuleResult& result,
            std::chrono::system_clock::time_point started, cli::CliConsole& console) {
            const std::string file =
                savesDumps ? jobs::PathForModule(o.file, jobs::ModuleName(m, modules)) : o.file;
            return Keep(report, o.report, RecordOf(o, file, m, result, started), console);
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
             jobs::ReportWriter* report, const std::optional<vellumin::fast::Sck>& sck) {
    cli::Terminal terminal(stdout, stderr, false);
    jobs::WatchSetup setup;
    setup.devices = &module.enumerator();
    setup.driver = &module.driver();
    setup.job = JobFor(o, bitFile, report, sck);
    if (!o.stamp.empty())
        setup.stamp = jobs::StampPlan{*jobs::ParseStampAddress(o.stamp), o.stampCounter};
    if (o.count > 0)
        setup.count = o.count;
    setup.stop = &g_interrupted;
    // Real modules: libusb's hotplug events, where it has them, on top of the looks.
    const auto arrivals = module.emulator() == nullptr ? jobs::UsbArrivals::Start() : nullptr;
    if (arrivals)
        setup.changed = &arrivals->changed();
    const jobs::MultiOutcome outcome = jobs::WatchOnTerminal(
        setup, terminal,
        [&](const jobs::WatchBoard& board, const jobs::ModuleResult& result,
            cli::CliConsole& console) {
            jobs::ReportRecord record = RecordOf(o, o.file, board.module, result, board.started);
            record.boardNumber = board.boardNumber;
            return Keep(report, o.report, record, console);
        });
    int code = outcome.failed == 0 && !outcome.recordFailed ? kExitOk : kExitFailed;
    if (g_interrupted.load())
        code = kExitInterrupted;
    if (SaveEmulatedFlash(module) != kExitOk && code == kExitOk)
        code = kExitFailed;
    terminal.WriteLine(false, jobs::SummaryLine(outcome.passed, outcome.failed, "board", "boards"));
    return code;
}

int Run(const Options& o) {
    std::optional<vellumin::fast::Sck> sck;
    if (const Stop refused = ChooseSck(o, sck))
        return *refused;
    jobs::CheckedBitFile bitFile;
    if (const Stop refused = CheckBeforeOpening(o, bitFile))
        return *refused;
    jobs::ReportWriter report;
    if (!o.report.empty()) {
        std::string reason;
        if (!report.Open(o.report, reason)) {
            Complain("Cannot write the report " + o.report + ": " + reason + ".");
            return kExitFailed;
        }
    }
    vellumin::RealClock clock;
    vellumin::ModuleChoice choice = o.module;
    choice.emulator.readOnly = !o.command->writesFlash;
    std::string error;
    auto problem = vellumin::emu::FlashFileProblem::None;
    const auto module = vellumin::ModuleDriver::Start(clock, choice, error, &problem);
    if (!module) {
        Complain(error);
        // A flash file in use or that may not be written is a failure; a wrong one (or a bad
        // fault name) a usage error.
        const bool failed = problem == vellumin::emu::FlashFileProblem::InUse ||
                            problem == vellumin::emu::FlashFileProblem::Access;
        return failed ? kExitFailed : kExitUsage;
    }
    if (!o.command->opensModule)
        return RunList(*module, o.json);
    jobs::ReportWriter* kept = o.report.empty() ? nullptr : &report;
    if (o.watch)
        return RunWatch(o, *module, bitFile, kept, sck);
    return o.all ? RunAll(o, *module, bitFile, kept, sck) : RunOne(o, *module, bitFile, kept, sck);
}

// Which options apply to a command; null: the app itself, which takes all of them. Every command
// takes every option, so that an option may stand before or after the command's name, but its
// help shows only those that apply; the others are refused in words once the command is known.
struct OptionScope {
    bool choosesModule;  // --serial, --bus-path, --report
    bool everyModule;    // --all
    bool fastMode;       // --fast, --sck
    bool json;           // --json
    bool verify;         // --verify
    bool watch;          // --watch, --count
    bool stamp;          // --stamp, --stamp-counter
    bool range;          // --offset, --length
    bool format;         // --format
};

OptionScope ScopeOf(const jobs::Command* c) {
    if (c == nullptr)
        return {true, true, true, true, true, true, true, true, true};
    const bool json = c->id == jobs::CommandId::List || c->id == jobs::CommandId::Info;
    const bool program = c->id == jobs::CommandId::Program;
    const bool watch =
        program || c->id == jobs::CommandId::Verify || c->id == jobs::CommandId::Erase;
    return {c->opensModule,
            c->everyModule,
            c->fastMode,
            json,
            program,
            watch,
            program,
            c->range != jobs::CommandRange::None,
            c->argument == jobs::CommandArgument::BitFile};
}

// The command line's own options on `app` (the program or one of its commands); the shared
// start-up options (the driver and the module) are declared by `startup`.
void AddOptions(CLI::App& app, Options& o, const jobs::Command* c) {
    const OptionScope scope = ScopeOf(c);
    const auto shown = [](bool applies) {
        return applies ? std::string("Options") : std::string();
    };
    app.add_flag("-q,--quiet", o.quiet,
                 "Print nothing but what the command exists to print (the lines of list and "
                 "info, the dump of read -) and the errors; the exit status is the answer");
    app.add_flag("-v,--verbose", o.verbose,
                 "Also tell, on standard error, the module opened (serial, bus path) and the "
                 "SCK, and lead each status text with the time its step began (seconds since "
                 "the start)");
    app.add_flag("--all", o.all,
                 "Run the command on every attached module at once; each line starts with the "
                 "module's serial, and read OUT_FILE saves one file per module "
                 "(OUT-SERIAL.bin)")
        ->group(shown(scope.everyModule));
    app.add_option("--report", o.report,
                   "Append one JSON line per module and operation to REPORT_FILE (time, host, "
                   "serial, JEDEC ID, bit file, SHA-256 of the image, outcome, seconds)")
        ->type_name("REPORT_FILE")
        ->group(shown(scope.choosesModule));
    std::string fastCommands;
    for (const jobs::Command& command : jobs::Commands()) {
        if (command.fastMode)
            fastCommands += (fastCommands.empty() ? "" : ", ") + std::string(command.name);
    }
    app.add_flag("--fast", o.fast,
                 (c == nullptr ? "Drive the flash at its own pace (" + fastCommands + "): "
                               : std::string("Drive the flash at its own pace: ")) +
                     "SCK 15 MHz, only what must be erased erased, only the pages that change "
                     "written; program verifies at the end")
        ->group(shown(scope.fastMode));
    app.add_option("--sck", o.sck,
                   "With --fast: the SCK in Hz, rounded down to a rate the chip makes (at most the "
                   "flash's limit: 20 MHz when reading, 25 MHz for erasing)")
        ->type_name("HZ")
        ->group(shown(scope.fastMode));
    app.add_flag("--json", o.json,
                 c == nullptr ? "list and info: print JSON instead of text (see the README)"
                              : "Print JSON instead of text (see the README)")
        ->group(shown(scope.json));
    app.add_flag("--verify", o.verify,
                 std::string(c == nullptr ? "program: " : "") +
                     "Verify the flash against the file right after programming it, in the same "
                     "run; the exit status is 0 only with \"Pass!\" (--fast verifies anyway)")
        ->group(shown(scope.verify));
    app.add_flag("--watch", o.watch,
                 "Wait for modules and run the command on each board as it is plugged in, each on "
                 "its own thread; every board ends with \"[SERIAL] passed\" or \"[SERIAL] "
                 "failed: ...\". Ctrl-C takes no new boards, lets the boards in progress stop, "
                 "and ends")
        ->group(shown(scope.watch));
    app.add_option("--count", o.count, "With --watch: end after N boards (exit 0 if all passed)")
        ->type_name("N")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()).description(""))
        ->group(shown(scope.watch));
    app.add_option("--stamp", o.stamp,
                   "With program --watch: write a 64-byte board stamp (number, UTC time, serial, "
                   "CRC-32) into each board's image at ADDR, a page boundary outside the design")
        ->type_name("ADDR")
        ->group(shown(scope.stamp));
    app.add_option("--stamp-counter", o.stampCounter,
                   "The counter file of --stamp: the next board number as decimal text (created "
                   "holding 1 when missing)")
        ->type_name("FILE")
        ->group(shown(scope.stamp));
    app.add_option("--offset", o.offset,
                   "Flash address (decimal or 0x-hex) where write puts a raw file and verify "
                   "compares one, or where read, erase and blank-check start")
        ->type_name("ADDR")
        ->group(shown(scope.range));
    app.add_option("--length", o.length,
                   "Bytes that read, erase and blank-check work on from --offset (default: to "
                   "the end of the flash); erase takes whole 64 KiB sectors")
        ->type_name("N")
        ->group(shown(scope.range));
    app.add_option("--format", o.format,
                   "The file's format for program, write and verify: bit, hex (Intel HEX / "
                   "PROM) or bin (raw); default: by its name: .mcs and .hex are HEX, .bit a bit "
                   "file; program and verify take any other name as a bit file (a .bin as raw "
                   "with --offset), write as raw")
        ->type_name("FORMAT")
        ->group(shown(scope.format));
}

// How many times the option `name` was given, before the command or after it.
std::size_t Given(const CLI::App& app, const CLI::App* command, const std::string& name) {
    return app.count(name) + (command != nullptr ? command->count(name) : 0);
}

// The rules between options, wherever each one stood; a usage error's text, or nothing.
std::optional<std::string> OptionConflict(const Options& o, const CLI::App& app,
                                          const CLI::App* command) {
    if (o.quiet && o.verbose)
        return "--quiet excludes --verbose";
    if (Given(app, command, "--sck") > 0 && !o.fast)
        return "--sck requires --fast";
    for (const char* option : {"--serial", "--bus-path"}) {
        if (o.all && Given(app, command, option) > 0)
            return std::string("--all excludes ") + option;
    }
    if (o.json && !ScopeOf(o.command).json)
        return std::string(o.command->name) + " has no --json (only list and info)";
    if (o.verify && !ScopeOf(o.command).verify)
        return std::string(o.command->name) + " has no --verify (only program)";
    if (o.watch) {
        if (o.all)
            return "--watch excludes --all";
        for (const char* option : {"--serial", "--bus-path"}) {
            if (Given(app, command, option) > 0)
                return std::string("--watch excludes ") + option;
        }
    }
    if (Given(app, command, "--count") > 0 && !o.watch)
        return "--count requires --watch";
    if (Given(app, command, "--stamp") > 0 && !o.watch)
        return "--stamp requires --watch";
    if ((Given(app, command, "--stamp") > 0) != (Given(app, command, "--stamp-counter") > 0))
        return "--stamp and --stamp-counter go together";
    return std::nullopt;
}

// Edits needed to turn `a` into `b` (insert, delete or replace one character).
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The name of `names` nearest to `typed`, when it is near enough to be what was meant.
std::optional<std::string> Nearest(std::string_view typed, const std::vector<std::string>& names) {
    std::optional<std::string> best;
    std::size_t bestDistance = std::max<std::size_t>(2, typed.size() / 3) + 1;
    for (const std::string& name : names) {
        const std::size_t distance = EditDistance(typed, name);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = name;
        }
    }
    return best;
}

// Every long option that `app` shows in its help ("--fast").
std::vector<std::string> ShownOptions(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options({})) {
        if (option->get_group().empty())
            continue;
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
    }
    return names;
}

// What the parser could not place: an unknown option, an unknown command, or a word too many.
// `command` is the command that the word stood after, or null for a word before any command.
std::string Unplaced(const std::string& word, const CLI::App& app, const CLI::App* command) {
    const std::string see =
        " (see vellumin-cli " + (command != nullptr ? command->get_name() + " " : "") + "--help)";
    if (word.size() > 1 && word[0] == '-') {
        const std::string name = word.substr(0, word.find('='));
        const std::optional<std::string> near =
            Nearest(name, ShownOptions(command != nullptr ? *command : app));
        return "unknown option '" + name + "'" + (near ? "; did you mean '" + *near + "'?" : see);
    }
    if (command == nullptr) {
        std::vector<std::string> names;
        for (const jobs::Command& c : jobs::Commands())
            names.emplace_back(c.name);
        const std::optional<std::string> near = Nearest(word, names);
        return "unknown command '" + word + "'" +
               (near ? "; did you mean '" + *near + "'?" : " (see vellumin-cli --help)");
    }
    return command->get_name() + " takes no argument '" + word + "'" + see;
}

// The production line's options.
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Vellumin " VELLUMIN_VERSION
                 ": read, erase, program and verify the SPI flash of the KVX-FPGA module.\n"
                 "Options may stand before or after the command; -- ends them.\n"
                 "Exit status: 0 success, 1 the operation failed (or a file was refused before "
                 "the module was opened), 2 usage error, 130 interrupted (Ctrl-C).",
                 "vellumin-cli"};
    app.formatter(std::make_shared<vellumin::HelpFormatter>());
    app.set_help_flag("-h,--help", "Show this help and end (after a command: that command's help)");
    app.set_version_flag("-V,--version", vellumin::VersionText(), "Show the version and end");
    app.add_flag_callback(
        "--help-faults",
        [] {
            std::printf("%s", vellumin::FaultsHelpSection().c_str());
            throw CLI::Success();
        },
        "List the faults that --emulate-fault makes the emulated module show, and end");
    // No more than one command; none is said in words below.
    app.require_subcommand(0, 1);
    app.allow_extras();
    Options o;
    vellumin::StartupOptions startup(app);
    AddOptions(app, o, nullptr);
    std::string completeWords;
    cli::AddCompleteWordsOption(app, completeWords);
    startup.RefuseEmptyValue("--report", "a file name");
    startup.RefuseEmptyValue("--sck", kSckNeeds);
    startup.RefuseEmptyValue("--count", "a number of boards");
    startup.RefuseEmptyValue("--stamp", "an address");
    startup.RefuseEmptyValue("--stamp-counter", "a file name");
    startup.RefuseEmptyValue("--offset", "a flash address");
    startup.RefuseEmptyValue("--length", "a number of bytes");
    startup.RefuseEmptyValue("--format", "bit, hex or bin");
    std::vector<std::pair<CLI::App*, const jobs::Command*>> commands;
    for (const jobs::Command& c : jobs::Commands()) {
        CLI::App* sub = app.add_subcommand(std::string(c.name), std::string(c.help));
        sub->allow_extras();
        sub->group("Commands");
        startup.DeclareOn(*sub, c.opensModule);
        AddOptions(*sub, o, &c);
        if (c.argument != jobs::CommandArgument::None)
            sub->add_option(std::string(c.argumentName), o.file, std::string(c.argumentHelp))
                ->required();
        commands.emplace_back(sub, &c);
    }

    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (const std::optional<std::string> refusal = startup.EmptyValueRefusal(args)) {
        Complain(*refusal);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // --help (of the program or of a command), --version, --help-faults.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string help = "vellumin-cli ";
        for (const auto& [sub, c] : commands) {
            if (sub->parsed())
                help += sub->get_name() + " ";
        }
        Complain(std::string(e.what()) + " (see " + help + "--help)");
        return kExitUsage;
    }
    if (!completeWords.empty()) {
        std::string ignored;
        const std::optional<vellumin::ModuleChoice> choice = startup.Choice(ignored);
        return cli::PrintCompleteWords(completeWords, app, choice ? &*choice : nullptr, stdout);
    }
    const CLI::App* command = nullptr;
    for (const auto& [sub, c] : commands) {
        if (sub->parsed()) {
            command = sub;
            o.command = c;
        }
    }
    // What stood before the command first; the parser keeps the "--" that ended the options
    // among what it did not place.
    std::vector<std::pair<const CLI::App*, std::vector<std::string>>> unplaced{
        {nullptr, app.remaining()}};
    if (command != nullptr)
        unplaced.emplace_back(command, command->remaining());
    for (auto& [where, words] : unplaced) {
        std::erase(words, std::string("--"));
        if (!words.empty()) {
            Complain(Unplaced(words.front(), app, where));
            return kExitUsage;
        }
    }
    if (command == nullptr) {
        Complain("no command given (see vellumin-cli --help)");
        return kExitUsage;
    }
    if (const std::optional<std::string> conflict = OptionConflict(o, app, command)) {
        Complain(*conflict);
        return kExitUsage;
    }
    std::string error;
    const std::optional<vellumin::ModuleChoice> choice = startup.Choice(error);
    if (!choice) {
        Complain(error);
        return kExitUsage;
    }
    o.module = *choice;
    // A reader of standard output that goes away is reported as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    CatchInterrupts();
    return Run(o);
}
