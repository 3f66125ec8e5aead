// The command line's commands as one table: the name and help of each, what it takes after its
// name, what it does to the flash and which modes it runs in. The command line asks this table,
// never a command's name: a new command is one row here (and its operation in module_run.cpp).
//
//   const cli::Command* command = cli::FindCommand("verify");  // null for an unknown name
//   if (command->argument == cli::CommandArgument::BitFile) ...
//   switch (command->id) { case cli::CommandId::Verify: ... }
#pragma once

#include <span>
#include <string_view>

namespace vellumin::jobs {

// One value per command, for a switch that runs the operation behind it.
enum class CommandId {
    Program,
    Write,
    Verify,
    Erase,
    EraseSector,
    BlankCheck,
    Read,
    Protect,
    Unprotect,
    Info,
    List
};

// Which part of the flash the command can be given (--offset, --length).
enum class CommandRange {
    None,
    Offset,           // --offset: where a raw file goes in the flash
    OffsetAndLength,  // --offset and --length: the range it works on (default: the whole flash)
};

// What follows the command's name.
enum class CommandArgument {
    None,
    BitFile,  // FILE: a .bit, Intel HEX (.mcs, .hex) or raw (.bin) file, as --format or its name
              // says; loaded and checked before any module is opened
    OutFile,  // OUT_FILE, where the dump is saved ("-": standard output); with --all one file
              // per module
};

struct Command {
    CommandId id;
    std::string_view name;  // as typed: "erase-sector"
    std::string_view help;  // one line for --help
    CommandArgument argument;
    std::string_view argumentName;  // "FILE", "OUT_FILE"; empty for CommandArgument::None
    std::string_view argumentHelp;  // what the argument is, for the command's --help
    CommandRange range;
    // False for list, which only asks the driver for its modules: no module is chosen or opened,
    // so --serial, --bus-path and --all do not apply.
    bool opensModule;
    // Reads the flash's contents (READ), in at least one of its modes: the fast program reads
    // before it writes and verifies after. Bounds a fast SCK by the flash's read limit.
    bool readsFlash;
    // Erases or programs the flash. Without it the emulated flash files are opened read-only.
    bool writesFlash;
    bool fastMode;     // runs with --fast (and --sck)
    bool everyModule;  // runs with --all
    // What it finds is its product (info's lines, list's table): that alone goes to standard
    // output, its status texts to standard error, so that `info > FILE` holds the data alone.
    bool productToStdout;
};

// Every command, in the order --help lists them.
std::span<const Command> Commands();

// The command named `name`, or null.
const Command* FindCommand(std::string_view name);

// The row of `id`.
const Command& CommandFor(CommandId id);

}  // namespace vellumin::jobs
