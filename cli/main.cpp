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
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_console.h"
#include "cli/commands.h"
#include "cli/module_choice.h"
#include "cli/module_run.h"
#include "cli/multi_run.h"
#include "cli/printable.h"
#include "cli/report.h"
#include "emu/emulator.h"
#include "emu/flash_store.h"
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

// Everything the command line was told. New global options add a field here and one line in
// AddGlobalOptions.
struct Options {
    vellumin::ModuleChoice module;  // the driver and the module, from the shared start-up options
    bool all = false;
    std::string report;
    const cli::Command* command = nullptr;
    std::string file;
    bool fast = false;
    std::string sck;  // --sck as given; empty: the default SCK
    // --format, --offset and --length as given; empty: not given (see cli::CheckRequest).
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
Stop CheckBeforeOpening(const Options& o, cli::CheckedBitFile& bitFile) {
    const cli::Command& c = *o.command;
    const std::string name(c.name);
    const bool toStdout = c.argument == cli::CommandArgument::OutFile && o.file == "-";
    if (c.argument != cli::CommandArgument::None && o.file.empty()) {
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
                cli::CheckRequest(c, {o.file, o.format, o.offset, o.length}, bitFile, message)) {
            std::fprintf(stderr, "%s\n", message.c_str());
            return refused;
        }
    }
    // With --all each module's own file is checked once the modules are known.
    if (c.argument == cli::CommandArgument::OutFile && !toStdout && !o.all &&
        !DumpDestinationWritable(o, o.file))
        return kExitFailed;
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

cli::ReportRecord RecordOf(const Options& o, const std::string& file,
                           const cli::AttachedModule& module, const cli::ModuleResult& result,
                           std::chrono::system_clock::time_point started) {
    cli::ReportRecord record;
    record.time = started;
    record.host = cli::HostName();
    record.serial = module.serial;
    record.busPath = module.busPath;
    record.jedecId = result.jedecId;
    record.operation = std::string(o.command->name);
    if (o.command->argument == cli::CommandArgument::BitFile)
        record.bitFile = std::filesystem::absolute(file).string();
    if (o.command->argument == cli::CommandArgument::OutFile)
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
bool ListModules(vellumin::ModuleDriver& module, std::vector<cli::AttachedModule>& modules,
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

int RunList(vellumin::ModuleDriver& module) {
    std::vector<cli::AttachedModule> modules;
    std::vector<vellumin::DeviceEntry> entries;
    if (!ListModules(module, modules, &entries))
        return kExitFailed;
    if (entries.empty()) {
        std::fprintf(stderr, "%s\n", kNoModule);
        return kExitFailed;
    }
    std::size_t serialWidth = 0;
    std::size_t pathWidth = 0;
    for (const vellumin::DeviceEntry& e : entries) {
        serialWidth = std::max(serialWidth, cli::PrintableSerial(e.serial).size());
        pathWidth = std::max(pathWidth, e.busPath.size());
    }
    for (const vellumin::DeviceEntry& e : entries) {
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(serialWidth),
                    cli::PrintableSerial(e.serial).c_str(), static_cast<int>(pathWidth),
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
                  cli::AttachedModule& chosen) {
    const std::string& serial = o.module.serial;
    const std::string& busPath = o.module.busPath;
    if (serial.empty() && busPath.empty()) {
        std::vector<vellumin::DeviceEntry> entries;
        std::string ignored;
        if (forReport && module.enumerator().ListDevices(entries, ignored) && !entries.empty())
            chosen = {entries.front().serial, entries.front().busPath};
        return std::nullopt;
    }
    std::vector<cli::AttachedModule> modules;
    if (!ListModules(module, modules))
        return kExitFailed;
    std::string message;
    const std::optional<cli::AttachedModule> found =
        cli::FindChosenModule(modules, serial, busPath, message);
    if (!found) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return kExitFailed;
    }
    chosen = *found;
    return std::nullopt;
}

// Keeps one module's record; false with the reason shown when it could not.
bool Keep(cli::ReportWriter* report, const std::string& path, const cli::ReportRecord& record,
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
cli::ModuleJob JobFor(const Options& o, const cli::CheckedBitFile& bitFile,
                      const cli::ReportWriter* report,
                      const std::optional<vellumin::fast::Sck>& sck) {
    cli::ModuleJob job;
    job.command = std::string(o.command->name);
    job.file = o.file;
    job.bitFile = &bitFile;
    job.readIdentification = report != nullptr;
    job.interrupt = &g_interrupted;
    job.fastSck = sck;
    return job;
}

int RunOne(const Options& o, vellumin::ModuleDriver& module, const cli::CheckedBitFile& bitFile,
           cli::ReportWriter* report, const std::optional<vellumin::fast::Sck>& sck) {
    cli::AttachedModule chosen;
    if (const Stop refused = ChooseModule(o, module, report != nullptr, chosen))
        return *refused;
    // With the dump on standard output, the texts go to standard error.
    const bool dumpToStdout = o.command->argument == cli::CommandArgument::OutFile && o.file == "-";
    const bool bars = isatty(STDERR_FILENO) != 0;
    cli::Terminal terminal(dumpToStdout ? stderr : stdout, stderr, bars);
    const int bar = bars ? terminal.AddBar("") : -1;
    cli::CliConsole console(dumpToStdout ? std::string() : o.file, terminal, "", bar);
    cli::ModuleJob job = JobFor(o, bitFile, report, sck);
    job.serial = chosen.serial;
    job.busPath = chosen.busPath;
    const auto started = std::chrono::system_clock::now();
    const cli::ModuleResult result = cli::RunOnModule(module.driver(), job, console);
    terminal.Finish();
    int code = ExitFor(result.outcome);
    if (SaveEmulatedFlash(module) != kExitOk)
        code = kExitFailed;
    if (!Keep(report, o.report, RecordOf(o, o.file, chosen, result, started), console) &&
        code == kExitOk)
        code = kExitFailed;
    return code;
}

int RunAll(const Options& o, vellumin::ModuleDriver& module, const cli::CheckedBitFile& bitFile,
           cli::ReportWriter* report, const std::optional<vellumin::fast::Sck>& sck) {
    std::vector<cli::AttachedModule> modules;
    if (!ListModules(module, modules))
        return kExitFailed;
    if (modules.empty()) {
        std::fprintf(stderr, "%s\n", kNoModule);
        return kExitFailed;
    }
    const bool savesDumps = o.command->argument == cli::CommandArgument::OutFile;
    if (savesDumps) {
        for (const cli::AttachedModule& m : modules) {
            if (!DumpDestinationWritable(o,
                                         cli::PathForModule(o.file, cli::ModuleName(m, modules))))
                return kExitFailed;
        }
    }
    const bool bars = isatty(STDERR_FILENO) != 0;
    cli::Terminal terminal(stdout, stderr, bars);
    const cli::ModuleJob job = JobFor(o, bitFile, report, sck);
    const cli::MultiOutcome outcome = cli::RunOnEveryModule(
        module.driver(), modules, job, terminal, bars,
        [&](const cli::AttachedModule& m, const cli::ModuleResult& result,
            std::chrono::system_clock::time_point started, cli::CliConsole& console) {
            const std::string file =
                savesDumps ? cli::PathForModule(o.file, cli::ModuleName(m, modules)) : o.file;
            return Keep(report, o.report, RecordOf(o, file, m, result, started), console);
        });
    terminal.Finish();
    int code = outcome.failed == 0 && !outcome.recordFailed ? kExitOk : kExitFailed;
    if (outcome.interrupted)
        code = kExitInterrupted;
    if (SaveEmulatedFlash(module) != kExitOk)
        code = kExitFailed;
    terminal.WriteLine(false, cli::SummaryLine(outcome.passed, outcome.failed));
    return code;
}

int Run(const Options& o) {
    std::optional<vellumin::fast::Sck> sck;
    if (const Stop refused = ChooseSck(o, sck))
        return *refused;
    cli::CheckedBitFile bitFile;
    if (const Stop refused = CheckBeforeOpening(o, bitFile))
        return *refused;
    cli::ReportWriter report;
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
        return RunList(*module);
    cli::ReportWriter* kept = o.report.empty() ? nullptr : &report;
    return o.all ? RunAll(o, *module, bitFile, kept, sck) : RunOne(o, *module, bitFile, kept, sck);
}

// The command line's own options; the shared start-up options (the driver and the module) are
// declared by `startup`.
void AddGlobalOptions(CLI::App& app, Options& o, vellumin::StartupOptions& startup) {
    app.add_flag("--all", o.all,
                 "Run the command on every attached module at once; each line starts with the "
                 "module's serial, and read OUT_FILE saves one file per module "
                 "(OUT-SERIAL.bin)")
        ->excludes("--serial")
        ->excludes("--bus-path");
    app.add_option("--report", o.report,
                   "Append one JSON line per module and operation to REPORT_FILE (time, host, "
                   "serial, JEDEC ID, bit file, SHA-256 of the image, outcome, seconds)")
        ->type_name("REPORT_FILE");
    startup.RefuseEmptyValue("--report", "a file name");
    std::string fastCommands;
    for (const cli::Command& c : cli::Commands()) {
        if (c.fastMode)
            fastCommands += (fastCommands.empty() ? "" : ", ") + std::string(c.name);
    }
    auto* fastFlag = app.add_flag("--fast", o.fast,
                                  "Drive the flash at its own pace (" + fastCommands +
                                      "): SCK 15 MHz, only what must be erased erased, only the "
                                      "pages that change written; program verifies at the end");
    app.add_option("--sck", o.sck,
                   "SCK for --fast in Hz, rounded down to a rate the chip makes (at most the "
                   "flash's limit: 20 MHz when reading, 25 MHz for erasing)")
        ->type_name("HZ")
        ->needs(fastFlag);
    startup.RefuseEmptyValue("--sck", kSckNeeds);
    // Where in the flash, and what kind of file (write, verify, read, erase, blank-check).
    app.add_option("--offset", o.offset,
                   "Flash address (decimal or 0x-hex) where write puts a raw file and verify "
                   "compares one, or where read, erase and blank-check start")
        ->type_name("ADDR");
    startup.RefuseEmptyValue("--offset", "a flash address");
    app.add_option("--length", o.length,
                   "Bytes that read, erase and blank-check work on from --offset (default: to "
                   "the end of the flash); erase takes whole 64 KiB sectors")
        ->type_name("N");
    startup.RefuseEmptyValue("--length", "a number of bytes");
    app.add_option(
           "--format", o.format,
           "The file's format for program, write and verify: bit, hex (Intel HEX / "
           "PROM) or bin (raw); default: by its name: .mcs and .hex are HEX, .bit a bit file; "
           "program and verify take any other name as a bit file (a .bin as raw with "
           "--offset), write as raw")
        ->type_name("FORMAT");
    startup.RefuseEmptyValue("--format", "bit, hex or bin");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Vellumin " VELLUMIN_VERSION
                 ": read, erase, program and verify the SPI flash of the KVX-FPGA module.\n"
                 "Exit status: 0 success, 1 the operation failed (or a file was refused before "
                 "the module was opened), 2 usage error, 130 interrupted (Ctrl-C).",
                 "vellumin-cli"};
    app.require_subcommand(1);
    app.set_version_flag("--version", vellumin::VersionText());
    app.footer(vellumin::FaultsHelpSection());
    Options o;
    vellumin::StartupOptions startup(app);
    AddGlobalOptions(app, o, startup);
    for (const cli::Command& c : cli::Commands()) {
        CLI::App* sub = app.add_subcommand(std::string(c.name), std::string(c.help));
        sub->callback([&o, &c] { o.command = &c; });
        if (c.argument != cli::CommandArgument::None)
            sub->add_option("file", o.file, std::string(c.argumentName))->required();
    }

    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (const std::optional<std::string> refusal = startup.EmptyValueRefusal(args)) {
        Complain(*refusal);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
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
