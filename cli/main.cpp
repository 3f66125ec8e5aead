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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_console.h"
#include "cli/module_run.h"
#include "cli/multi_run.h"
#include "cli/report.h"
#include "emu/emulator.h"
#include "link/clock.h"
#include "ops/dump_file.h"
#include "ops/flash_ops.h"
#include "startup/help_text.h"
#include "startup/module_driver.h"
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
    bool emulate = false;
    std::string flashFiles;  // --emulate's value: FLASH_FILE[,FLASH_FILE...]
    std::string fault;
    std::string timing = "typical";
    std::string serial;
    bool all = false;
    std::string report;
    std::string command;
    std::string file;
    bool fast = false;
    std::uint32_t sckHz = vellumin::fast::kDefaultSckHz;
};

// "a.bin,b.bin" -> {"a.bin", "b.bin"}; "" -> {} (one fresh flash).
std::vector<std::string> SplitFlashFiles(const std::string& list) {
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start <= list.size() && !list.empty()) {
        const std::size_t comma = list.find(',', start);
        files.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return files;
}

bool TakesBitFile(const std::string& command) {
    return command == "program" || command == "verify";
}

void Complain(const std::string& text) {
    std::fprintf(stderr, "vellumin-cli: %s\n", text.c_str());
}

// A dump destination that can be written, or false with the path and the reason shown.
bool DumpDestinationWritable(const std::string& path) {
    std::string reason;
    if (vellumin::CheckDumpDestination(path, reason))
        return true;
    Complain("Cannot write the file " + path + ": " + reason + ".");
    return false;
}

// --fast: the SCK for the command, or the exit status of a refusal.
int ChooseSck(const Options& o, std::optional<vellumin::fast::Sck>& sck) {
    if (!o.fast)
        return -1;
    if (o.command == "info" || o.command == "list") {
        Complain(o.command + " has no fast mode");
        return kExitUsage;
    }
    // Erasing clocks no READ, so only fC bounds it.
    const bool readsFlash = o.command != "erase" && o.command != "erase-sector";
    const vellumin::SckChoice choice = vellumin::ChooseFastSck(o.sckHz, readsFlash);
    if (!choice.ok()) {
        Complain("--sck: " + choice.refusal);
        return kExitUsage;
    }
    sck = choice.sck;
    return -1;
}

// The checks that need no module: whatever fails here is refused before anything is sent.
// Returns the exit status to end with, or -1 to go on.
int CheckBeforeOpening(const Options& o, cli::CheckedBitFile& bitFile) {
    const bool takesFile = TakesBitFile(o.command) || o.command == "read";
    if (takesFile && o.file.empty()) {
        Complain(o.command + ": the file name is empty.");
        return kExitUsage;
    }
    if (o.command == "read" && o.file == "-" && o.all) {
        Complain("read -: with --all each module saves its own file; name one.");
        return kExitUsage;
    }
    if (o.command == "list" && (o.all || !o.serial.empty())) {
        Complain("list takes neither --all nor --serial.");
        return kExitUsage;
    }
    if (o.command == "read" && o.file == "-" && isatty(STDOUT_FILENO)) {
        Complain("read -: standard output is a terminal; send the dump to a file or a pipe.");
        return kExitUsage;
    }
    if (TakesBitFile(o.command)) {
        std::string message;
        if (!cli::CheckBitFile(o.file, o.command, bitFile, message)) {
            std::fprintf(stderr, "%s\n", message.c_str());
            return kExitFailed;
        }
    }
    if (o.command == "read" && o.file != "-" && !o.all && !DumpDestinationWritable(o.file))
        return kExitFailed;
    return -1;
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
    record.operation = o.command;
    if (TakesBitFile(o.command))
        record.bitFile = std::filesystem::absolute(file).string();
    if (o.command == "read")
        record.dumpFile = file == "-" ? file : std::filesystem::absolute(file).string();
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
        serialWidth = std::max(serialWidth, e.serial.size());
        pathWidth = std::max(pathWidth, e.busPath.size());
    }
    for (const vellumin::DeviceEntry& e : entries) {
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(serialWidth), e.serial.c_str(),
                    static_cast<int>(pathWidth), e.busPath.c_str(), e.description.c_str());
    }
    return kExitOk;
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
    job.command = o.command;
    job.file = o.file;
    job.bitFile = &bitFile;
    job.readIdentification = report != nullptr;
    job.interrupt = &g_interrupted;
    job.fastSck = sck;
    return job;
}

int RunOne(const Options& o, vellumin::ModuleDriver& module, const cli::CheckedBitFile& bitFile,
           cli::ReportWriter* report, const std::optional<vellumin::fast::Sck>& sck) {
    cli::AttachedModule chosen{o.serial, {}};
    if (report != nullptr) {
        // So that the record names the board that was used: the module that would be opened
        // first is opened by its serial.
        // A list that cannot be had leaves the record without them; the operation itself then
        // says what is wrong.
        std::vector<vellumin::DeviceEntry> entries;
        std::string ignored;
        if (module.enumerator().ListDevices(entries, ignored)) {
            for (const vellumin::DeviceEntry& e : entries) {
                if (o.serial.empty() || e.serial == o.serial) {
                    chosen = {e.serial, e.busPath};
                    break;
                }
            }
        }
    }
    // With the dump on standard output, the texts go to standard error.
    const bool dumpToStdout = o.command == "read" && o.file == "-";
    const bool bars = isatty(STDERR_FILENO) != 0;
    cli::Terminal terminal(dumpToStdout ? stderr : stdout, stderr, bars);
    const int bar = bars ? terminal.AddBar("") : -1;
    cli::CliConsole console(dumpToStdout ? std::string() : o.file, terminal, "", bar);
    cli::ModuleJob job = JobFor(o, bitFile, report, sck);
    job.serial = chosen.serial;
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
    if (o.command == "read") {
        for (const cli::AttachedModule& m : modules) {
            if (!DumpDestinationWritable(cli::PathForModule(o.file, m.serial)))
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
                o.command == "read" ? cli::PathForModule(o.file, m.serial) : o.file;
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
    if (const int refused = ChooseSck(o, sck); refused >= 0)
        return refused;
    cli::CheckedBitFile bitFile;
    if (const int refused = CheckBeforeOpening(o, bitFile); refused >= 0)
        return refused;
    cli::ReportWriter report;
    if (!o.report.empty()) {
        std::string reason;
        if (!report.Open(o.report, reason)) {
            Complain("Cannot write the report " + o.report + ": " + reason + ".");
            return kExitFailed;
        }
    }
    vellumin::RealClock clock;
    vellumin::ModuleChoice choice;
    choice.emulate = o.emulate;
    choice.emulator.flashFiles = SplitFlashFiles(o.flashFiles);
    choice.emulator.fault = o.fault;
    choice.emulator.timing = *vellumin::emu::ParseTimingProfile(o.timing);
    // Commands that only read never write the flash file.
    choice.emulator.readOnly = o.command == "verify" || o.command == "read" ||
                               o.command == "blank-check" || o.command == "info" ||
                               o.command == "list";
    choice.serial = o.serial;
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
    if (o.command == "list")
        return RunList(*module);
    cli::ReportWriter* kept = o.report.empty() ? nullptr : &report;
    return o.all ? RunAll(o, *module, bitFile, kept, sck) : RunOne(o, *module, bitFile, kept, sck);
}

void AddGlobalOptions(CLI::App& app, Options& o) {
    auto* emulate = app.add_option("--emulate", o.flashFiles,
                                   "Use the emulated module; its flash is kept in FLASH_FILE "
                                   "(262144 raw bytes, created erased). Without a file: a fresh "
                                   "erased flash. Several files, separated by commas, make as "
                                   "many modules (serials EMU0001, EMU0002...).")
                        ->expected(0, 1)
                        ->type_name("[=FLASH_FILE[,FLASH_FILE...]]");
    app.add_option("--emulate-fault", o.fault,
                   "Inject a fault into the emulated module (see the faults below); "
                   "SERIAL=FAULT for one module only, several separated by commas")
        ->type_name("FAULT")
        ->needs(emulate);
    app.add_option("--emulate-timing", o.timing,
                   "Busy times of the emulated flash: typical (default), max or instant")
        ->check(CLI::IsMember({"typical", "max", "instant"}))
        ->needs(emulate);
    app.add_option("--serial", o.serial,
                   "Run the command on the module with this USB serial number (see list); "
                   "without it, on the first module found")
        ->type_name("SERIAL");
    app.add_flag("--all", o.all,
                 "Run the command on every attached module at once; each line starts with the "
                 "module's serial, and read OUT_FILE saves one file per module "
                 "(OUT-SERIAL.bin)")
        ->excludes("--serial");
    app.add_option("--report", o.report,
                   "Append one JSON line per module and operation to REPORT_FILE (time, host, "
                   "serial, JEDEC ID, bit file, SHA-256 of the image, outcome, seconds)")
        ->type_name("REPORT_FILE");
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
    AddGlobalOptions(app, o);

    auto* fastFlag = app.add_flag(
        "--fast", o.fast,
        "Drive the flash at its own pace (program, verify, read, blank-check, erase, "
        "erase-sector): SCK 15 MHz, only what must be erased erased, only the pages that "
        "change written; program verifies at the end");
    app.add_option("--sck", o.sckHz,
                   "SCK for --fast in Hz, rounded down to a rate the chip makes (at most the "
                   "flash's limit: 20 MHz when reading, 25 MHz for erasing)")
        ->type_name("HZ")
        ->check(CLI::PositiveNumber)
        ->needs(fastFlag);

    struct Command {
        const char* name;
        const char* help;
        const char* fileHelp;  // nullptr: takes no file
    };
    const Command commands[] = {
        {"program", "Erase the flash, then program it from a .bit file", "FILE.bit"},
        {"verify", "Compare the flash with a .bit file", "FILE.bit"},
        {"erase", "Erase the whole flash", nullptr},
        {"erase-sector", "Erase the flash's first sector (64 KiB at address 0)", nullptr},
        {"blank-check", "Check that every byte of the flash is 0xFF", nullptr},
        {"read", "Read the whole flash and save it raw to OUT_FILE (\"-\": standard output)",
         "OUT_FILE"},
        {"info", "Show the flash's JEDEC ID and status register", nullptr},
        {"list", "List the attached modules: serial number, USB bus path, description", nullptr},
    };
    for (const Command& c : commands) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        sub->callback([&o, name = std::string(c.name)] { o.command = name; });
        if (c.fileHelp != nullptr)
            sub->add_option("file", o.file, c.fileHelp)->required();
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
    o.emulate = app.get_option("--emulate")->count() > 0;
    // A reader of standard output that goes away is reported as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    CatchInterrupts();
    return Run(o);
}
