// vellumin-cli: the flash operations from a script, on the real module or the emulated one.
//
// Exit status: 0 when the operation ended with its success text, 1 when it ended on a failure,
// 2 for a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_console.h"
#include "emu/emulator.h"
#include "link/clock.h"
#include "ops/fast_ops.h"
#include "ops/flash_ops.h"
#include "startup/help_text.h"
#include "startup/module_driver.h"
#include "version/version.h"

namespace {

using vellumin::Outcome;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    bool emulate = false;
    std::string flashFile;
    std::string fault;
    std::string timing = "typical";
    std::string command;
    std::string file;
    bool fast = false;
    std::uint32_t sckHz = vellumin::fast::kDefaultSckHz;
};

// The command on either way of driving the flash (standard or fast); true when it succeeded.
template <typename Operations>
bool RunCommand(Operations& ops, const std::string& command, const std::string& file) {
    Outcome outcome = Outcome::Failure;
    if (command == "program")
        outcome = ops.OnProgram();
    if (command == "verify")
        outcome = ops.OnVerify();
    if (command == "erase")
        outcome = ops.OnErase();
    if (command == "erase-sector")
        outcome = ops.OnEraseSector();
    if (command == "blank-check")
        outcome = ops.OnVerifyBlank();
    if (command == "read")
        outcome = ops.OnReadSave();
    if (outcome == Outcome::Success && command == "read")
        std::fprintf(stdout, "Saved %d bytes to %s\n", ops.BytesRead(), file.c_str());
    return outcome == Outcome::Success;
}

int PrintInfo(vellumin::FlashOperations& ops, std::FILE* out) {
    vellumin::FlashOperations::ModuleInfo info;
    if (ops.ReadModuleInfo(info) != Outcome::Success)
        return kExitFailed;
    std::fprintf(out, "JEDEC ID: %02X %02X %02X (%s)\n", info.jedecId[0], info.jedecId[1],
                 info.jedecId[2], info.chipName.empty() ? "unknown chip" : info.chipName.c_str());
    std::fprintf(out, "Status register: 0x%02X (WIP %d, WEL %d, BP %d, SRWD %d)\n", info.status,
                 info.status & 0x01, (info.status >> 1) & 0x01, (info.status >> 2) & 0x03,
                 (info.status >> 7) & 0x01);
    return kExitOk;
}

int Run(const Options& o) {
    std::optional<vellumin::fast::Sck> sck;
    if (o.fast) {
        if (o.command == "info") {
            std::fprintf(stderr, "vellumin-cli: info has no fast mode\n");
            return kExitUsage;
        }
        // Erasing clocks no READ, so only fC bounds it.
        const bool readsFlash = o.command != "erase" && o.command != "erase-sector";
        std::string error;
        sck = vellumin::ChooseFastSck(o.sckHz, readsFlash, error);
        if (!sck) {
            std::fprintf(stderr, "vellumin-cli: --sck: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    vellumin::RealClock clock;
    std::unique_ptr<vellumin::ModuleDriver> module;
    if (o.emulate) {
        vellumin::emu::EmulatorOptions eo;
        if (!o.flashFile.empty())
            eo.flashFiles = {o.flashFile};
        eo.fault = o.fault;
        eo.timing = *vellumin::emu::ParseTimingProfile(o.timing);
        // Commands that only read never write the flash file.
        eo.readOnly = o.command == "verify" || o.command == "read" || o.command == "blank-check" ||
                      o.command == "info";
        std::string error;
        auto problem = vellumin::emu::FlashFileProblem::None;
        module = vellumin::ModuleDriver::Emulated(clock, eo, error, &problem);
        if (!module) {
            std::fprintf(stderr, "vellumin-cli: %s\n", error.c_str());
            // A flash file in use or that may not be written is a failure; a wrong one (or a
            // bad fault name) a usage error.
            const bool failed = problem == vellumin::emu::FlashFileProblem::InUse ||
                                problem == vellumin::emu::FlashFileProblem::Access;
            return failed ? kExitFailed : kExitUsage;
        }
    } else {
        module = vellumin::ModuleDriver::Hardware();
    }
    vellumin::cli::CliConsole console(o.file, stdout, stderr, isatty(STDERR_FILENO) != 0);
    vellumin::FlashOperations ops(console, module->driver(), clock);
    int code = kExitFailed;
    if (o.command == "info") {
        code = PrintInfo(ops, stdout);
    } else if (sck) {
        vellumin::FastOperations fast(console, module->driver(), clock, *sck);
        code = RunCommand(fast, o.command, o.file) ? kExitOk : kExitFailed;
    } else {
        code = RunCommand(ops, o.command, o.file) ? kExitOk : kExitFailed;
    }
    console.Finish();
    if (vellumin::emu::Emulator* emulator = module->emulator()) {
        std::string error;
        if (!emulator->SaveFlash(error)) {
            std::fprintf(stderr, "vellumin-cli: could not save the emulated flash: %s\n",
                         error.c_str());
            code = kExitFailed;
        }
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Vellumin " VELLUMIN_VERSION
                 ": read, erase, program and verify the SPI flash of the KVX-FPGA module.\n"
                 "Exit status: 0 success, 1 the operation failed, 2 usage error.",
                 "vellumin-cli"};
    app.require_subcommand(1);
    app.set_version_flag("--version", vellumin::VersionText());
    app.footer(vellumin::FaultsHelpSection());
    Options o;
    auto* emulate = app.add_option("--emulate", o.flashFile,
                                   "Use the emulated module; its flash is kept in FLASH_FILE "
                                   "(262144 raw bytes, created erased). Without a file: a fresh "
                                   "erased flash.")
                        ->expected(0, 1)
                        ->type_name("[=FLASH_FILE]");
    app.add_option("--emulate-fault", o.fault,
                   "Inject a fault into the emulated module (see the faults below)")
        ->type_name("FAULT")
        ->needs(emulate);
    app.add_option("--emulate-timing", o.timing,
                   "Busy times of the emulated flash: typical (default), max or instant")
        ->check(CLI::IsMember({"typical", "max", "instant"}))
        ->needs(emulate);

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
        {"read", "Read the whole flash and save it raw to OUT_FILE", "OUT_FILE"},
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
    o.emulate = emulate->count() > 0;
    return Run(o);
}
