/*
 * Keeps the commands in one constant table and hands it out whole, by name or by id. The name
 * lookup scans the rows, but the id lookup indexes straight into them, so the row order is checked
 * at compile time. Callers get views into static storage, valid for the whole run.
 */
#include "cli/commands.h"

#include <array>
#include <cstddef>

namespace vellumin::cli {

namespace {

using enum CommandArgument;

// The flags are positional, so two swapped ones still compile: verify's true, true, false sets
// opensModule and readsFlash but not writesFlash.
constexpr std::array<Command, 8> kCommands{{
    // id, name, help, argument, argumentName, argumentHelp, opensModule, readsFlash, writesFlash,
    // fastMode,
    // everyModule
    {CommandId::Program, "program", "Erase the flash, then program it from a .bit file", BitFile,
     "FILE.bit", "The bitstream to program", true, true, true, true, true},
    {CommandId::Verify, "verify", "Compare the flash with a .bit file", BitFile, "FILE.bit",
     "The bitstream to compare with", true, true, false, true, true},
    {CommandId::Erase, "erase", "Erase the whole flash", None, "", "", true, false, true, true,
     true},
    {CommandId::EraseSector, "erase-sector", "Erase the flash's first sector (64 KiB at address 0)",
     None, "", "", true, false, true, true, true},
    {CommandId::BlankCheck, "blank-check", "Check that every byte of the flash is 0xFF", None, "",
     "", true, true, false, true, true},
    {CommandId::Read, "read",
     "Read the whole flash and save it raw to OUT_FILE (\"-\": standard output)", OutFile,
     "OUT_FILE",
     "Where the dump is saved; - for standard output (a pipe or a file, not a terminal)", true,
     true, false, true, true},
    {CommandId::Info, "info", "Show the flash's JEDEC ID and status register", None, "", "", true,
     false, false, false, true},
    {CommandId::List, "list", "List the attached modules: serial number, USB bus path, description",
     None, "", "", false, false, false, false, false},
}};

// CommandFor finds a row by its id's value.
constexpr bool InIdOrder() {
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        // Verify's id is 1: with its row moved to index 0, 1 != 0 returns false and the build
        // stops.
        if (static_cast<std::size_t>(kCommands[i].id) != i)
            return false;
    }
    return true;
}
static_assert(InIdOrder(), "the rows of kCommands stand in the order of CommandId");

}  // namespace

std::span<const Command> Commands() {
    return kCommands;
}

// The match is exact and case-sensitive; an unknown or empty name gives null.
const Command* FindCommand(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

// Nothing checks the range at run time, so a new CommandId needs its row at the index equal to its
// value.
const Command& CommandFor(CommandId id) {
    return kCommands[static_cast<std::size_t>(id)];
}

}  // namespace vellumin::cli
