// vellumin-cli: the flash operations from a script, on the real module or the emulated one.
//
// Exit status: 0 when the operation ended with its success text, 1 when it ended on a failure
// (also a file or destination refused before the module was opened), 2 for a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/cli_console.h"
#include "cli/module_run.h"
#include "cli/report.h"
#include "emu/emulator.h"
#include "link/clock.h"
#include "ops/dump_file.h"
#include "ops/flash_ops.h"
#include "startup/module_driver.h"
#include "version/version.h"

namespace {

using vellumin::Outcome;
namespace cli = vellumin::cli;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Everything the command line was told. New global options add a field here and one line in
// AddGlobalOptions.
struct Options {
    bool emulate = false;
    std::string flashFile;
    std::string fault;
    std::string timing = "typical";
    std::string report;
    std::string command;
    std::string file;
};

bool TakesBitFile(const std::string& command) {
    return command == "program" || command == "verify";
}

void Complain(const std::string& text) {
    std::fprintf(stderr, "vellumin-cli: %s\n", text.c_str());
}

// The checks that need no module: whatever fails here is refused before anything is sent.
// Returns the exit status to end with, or -1 to go on.
int CheckBeforeOpening(const Options& o, cli::CheckedBitFile& bitFile) {
    const bool takesFile = TakesBitFile(o.command) || o.command == "read";
    if (takesFile && o.file.empty()) {
        Complain(o.command + ": the file name is empty.");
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
    if (o.command == "read" && o.file != "-") {
        std::string reason;
        if (!vellumin::CheckDumpDestination(o.file, reason)) {
            Complain("Cannot write the file " + o.file + ": " + reason + ".");
            return kExitFailed;
        }
    }
    return -1;
}

int ExitFor(Outcome outcome) {
    return outcome == Outcome::Success ? kExitOk : kExitFailed;
}

cli::ReportRecord RecordOf(const Options& o, const cli::ModuleResult& result,
                           std::chrono::system_clock::time_point started) {
    cli::ReportRecord record;
    record.time = started;
    record.host = cli::HostName();
    record.jedecId = result.jedecId;
    record.operation = o.command;
    if (TakesBitFile(o.command))
        record.bitFile = std::filesystem::absolute(o.file).string();
    if (o.command == "read")
        record.dumpFile = o.file == "-" ? o.file : std::filesystem::absolute(o.file).string();
    record.sha256 = result.sha256;
    record.success = result.outcome == Outcome::Success;
    record.failure = result.failure;
    record.seconds = result.seconds;
    record.firstDifference = result.firstDifference;
    return record;
}

int Run(const Options& o) {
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
    std::unique_ptr<vellumin::ModuleDriver> module;
    if (o.emulate) {
        vellumin::emu::EmulatorOptions eo;
        eo.flashFile = o.flashFile;
        eo.fault = o.fault;
        eo.timing = *vellumin::emu::ParseTimingProfile(o.timing);
        std::string error;
        module = vellumin::ModuleDriver::Emulated(clock, eo, error);
        if (!module) {
            Complain(error);
            return kExitUsage;
        }
    } else {
        module = vellumin::ModuleDriver::Hardware();
    }

    // With the dump on standard output, the texts go to standard error.
    const bool dumpToStdout = o.command == "read" && o.file == "-";
    const bool bars = isatty(STDERR_FILENO) != 0;
    cli::Terminal terminal(dumpToStdout ? stderr : stdout, stderr, bars);
    const int bar = bars ? terminal.AddBar("") : -1;
    cli::CliConsole console(dumpToStdout ? std::string() : o.file, terminal, "", bar);
    cli::ModuleJob job;
    job.command = o.command;
    job.file = o.file;
    job.bitFile = &bitFile;
    job.readIdentification = !o.report.empty();
    const auto started = std::chrono::system_clock::now();
    const cli::ModuleResult result = cli::RunOnModule(module->driver(), job, console);
    terminal.Finish();
    int code = ExitFor(result.outcome);
    if (vellumin::emu::Emulator* emulator = module->emulator()) {
        std::string error;
        if (!emulator->SaveFlash(error)) {
            Complain("could not save the emulated flash: " + error);
            code = kExitFailed;
        }
    }
    if (!o.report.empty()) {
        std::string reason;
        if (!report.Append(RecordOf(o, result, started), reason)) {
            Complain("Could not write the report " + o.report + ": " + reason + ".");
            code = code == kExitOk ? kExitFailed : code;
        }
    }
    return code;
}

void AddGlobalOptions(CLI::App& app, Options& o) {
    auto* emulate = app.add_option("--emulate", o.flashFile,
                                   "Use the emulated module; its flash is kept in FLASH_FILE "
                                   "(262144 raw bytes, created erased). Without a file: a fresh "
                                   "erased flash.")
                        ->expected(0, 1)
                        ->type_name("[=FLASH_FILE]");
    app.add_option("--emulate-fault", o.fault,
                   "Inject a fault into the emulated module:\n" + vellumin::emu::FaultHelp())
        ->type_name("FAULT")
        ->needs(emulate);
    app.add_option("--emulate-timing", o.timing,
                   "Busy times of the emulated flash: typical (default), max or instant")
        ->check(CLI::IsMember({"typical", "max", "instant"}))
        ->needs(emulate);
    app.add_option("--report", o.report,
                   "Append one JSON line per module and operation to REPORT_FILE (time, host, "
                   "serial, JEDEC ID, bit file, SHA-256 of the image, outcome, seconds)")
        ->type_name("REPORT_FILE");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Vellumin " VELLUMIN_VERSION
                 ": read, erase, program and verify the SPI flash of the KVX-FPGA module.\n"
                 "Exit status: 0 success, 1 the operation failed, 2 usage error.",
                 "vellumin-cli"};
    app.require_subcommand(1);
    app.set_version_flag("--version", vellumin::VersionText());
    Options o;
    AddGlobalOptions(app, o);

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
    return Run(o);
}
