// The commands as one table, and the only authority on them: each row holds the command's name
// and help, what it takes after its name, every rule that differs between commands as a named
// column, and its operation. Help, the checks before a module is opened, the completion and the
// dispatch read the columns; nothing outside commands.cpp compares a command's name, and a job
// holds its row. A new command is one row in commands.cpp and its operation (see
// command_handlers.h).
//
//   const jobs::Command* command = jobs::FindCommand("verify");  // null for an unknown name
//   if (command->takes.offset) ...
//   command->run(run);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"

namespace vellumin::jobs {

struct CommandRun;

// What follows the command's name.
enum class CommandArgument {
    None,
    BitFile,  // FILE: a .bit, Intel HEX (.mcs, .hex) or raw (.bin) file, as --format or its name
              // says; loaded and checked before any module is opened
    OutFile,  // OUT_FILE, where the dump is saved ("-": standard output); with --all one file
              // per module
};

// The options whose meaning depends on the command: true where the command takes it. The
// start-up options (the driver, the module) and --quiet, --verbose, --report apply to every
// command that opens a module.
struct CommandOptions {
    bool json = false;    // --json: JSON instead of text
    bool verify = false;  // --verify: the standard verify right after
    bool watch = false;   // --watch, --count: the production line
    // --stamp, --new-stamp, --stamp-counter: a stamp in each board's image (a command that
    // writes the flash numbers the boards; one that reads it checks the stamp each board holds)
    bool stamp = false;
    bool offset = false;  // --offset: where a raw file goes, or where the range starts
    bool length = false;  // --length: the range's length (default: to the end of the flash)
    bool format = false;  // --format: the file's format
    bool fast = false;    // --fast, --sck: fast mode
    bool all = false;     // --all: every attached module at once
    bool line = false;    // --line: the line's store (board numbers, a record of every board)
    // --board, --since, --failed, --summary, --flush: what is asked of the line's store
    bool query = false;
};

// What a command's file stands for: the flash it leaves (program: 0xFF where the file defines
// nothing), or only the bytes the file defines (write, verify).
enum class FileCovers { WholeFlash, DefinedBytes };

struct Command {
    std::string_view name = {};  // as typed: "erase-sector"
    std::string_view help = {};  // one line for --help
    CommandArgument argument = CommandArgument::None;
    std::string_view argumentName = {};  // "FILE", "OUT_FILE"; empty for CommandArgument::None
    std::string_view argumentHelp = {};  // what the argument is, for the command's --help
    CommandOptions takes = {};
    // False for list, which only asks the driver for its modules, and history, which asks the
    // line's store: no module is chosen or opened, so --serial, --bus-path and --all do not
    // apply.
    bool opensModule = true;
    // Its work is the line's store (--line), not a module (history): the front-end runs it
    // over the store, before any driver is started.
    bool readsLine = false;
    // Reads the flash's contents (READ), in at least one of its modes: the fast program reads
    // before it writes and verifies after. Bounds a fast SCK by the flash's read limit.
    bool readsFlash = false;
    // Erases or programs the flash. Without it the emulated flash files are opened read-only.
    bool writesFlash = false;
    // Reads the JEDEC ID itself (info): no identification is read ahead of it.
    bool identifies = false;
    // Its range (--offset/--length) must be whole 64 KiB sectors.
    bool wholeSectors = false;
    // Its file: the format of a name that says none, and what the file stands for.
    ImageFileFormat fileFormat = ImageFileFormat::Bit;
    FileCovers covers = FileCovers::DefinedBytes;
    // Set: a bit file is refused with these words (without the program's prefix).
    std::string_view bitFileRefused = {};
    // The range a record names when the command was given none; unset: none.
    std::optional<ImageRange> recordedRange = {};
    // Writes without reading back in the standard mode: the line follows it with the verify
    // command, so that a board passes only when its flash holds the image.
    bool lineVerifies = false;
    // What it finds is its product (info's lines, list's table): that alone goes to standard
    // output, its status texts to standard error, so that `info > FILE` holds the data alone.
    bool productToStdout = false;
    // The operation on one opened module (see command_handlers.h); null for list, which the
    // front-end runs over the driver's list, and history, which it runs over the line's store.
    void (*run)(CommandRun& run) = nullptr;
};

// Every command, in the order --help lists them.
std::span<const Command> Commands();

// The command named `name`, or null.
const Command* FindCommand(std::string_view name);

// The command that checks a board after a command with lineVerifies.
const Command& VerifyCommand();

// The options of CommandOptions that `command` takes, spelled as typed ("--json", "--watch",
// "--count", ...), in a fixed order; for help and the shell's completion.
std::vector<std::string_view> OptionsOf(const Command& command);

// The names of the commands that take `option` (a member of CommandOptions), in table order:
// "program, write and verify" for the help and the refusals.
std::string NamesTaking(bool CommandOptions::*option);

}  // namespace vellumin::jobs
