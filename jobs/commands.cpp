#include "jobs/commands.h"

#include <array>
#include <cstddef>

namespace vellumin::jobs {

namespace {

using enum CommandArgument;

constexpr std::array<Command, 11> kCommands{{
    // id, name, help, argument, argumentName, argumentHelp, range, opensModule, readsFlash,
    // writesFlash, fastMode, everyModule, productToStdout
    {CommandId::Program, "program",
     "Erase the flash, then program it from a .bit file, a HEX file (.mcs, .hex) or a raw image "
     "(--format=bin); 0xFF where the file defines nothing",
     BitFile, "FILE", "The bitstream, HEX file or raw image to program", CommandRange::None, true,
     true, true, true, true, false},
    {CommandId::Write, "write",
     "Write a raw file at --offset, or the bytes a HEX file defines, keeping every other byte; "
     "then verify",
     BitFile, "FILE", "The raw file or HEX file to write", CommandRange::Offset, true, true, true,
     true, true, false},
    {CommandId::Verify, "verify",
     "Compare the flash with a .bit file, the bytes a HEX file defines, or a raw file at --offset",
     BitFile, "FILE", "The bitstream, HEX file or raw file to compare with", CommandRange::Offset,
     true, true, false, true, true, false},
    {CommandId::Erase, "erase", "Erase the whole flash, or the 64 KiB sectors of --offset/--length",
     None, "", "", CommandRange::OffsetAndLength, true, false, true, true, true, false},
    {CommandId::EraseSector, "erase-sector", "Erase the flash's first sector (64 KiB at address 0)",
     None, "", "", CommandRange::None, true, false, true, true, true, false},
    {CommandId::BlankCheck, "blank-check",
     "Check that every byte of the flash (or of --offset/--length) is 0xFF", None, "", "",
     CommandRange::OffsetAndLength, true, true, false, true, true, false},
    {CommandId::Read, "read",
     "Read the whole flash (or --offset/--length) and save it raw to OUT_FILE (\"-\": standard "
     "output)",
     OutFile, "OUT_FILE",
     "Where the dump is saved; - for standard output (a pipe or a file, not a terminal)",
     CommandRange::OffsetAndLength, true, true, false, true, true, false},
    {CommandId::Protect, "protect", "Set the status register's block-protect bits: the whole flash",
     None, "", "", CommandRange::None, true, false, true, true, true, false},
    {CommandId::Unprotect, "unprotect",
     "Clear the status register's block-protect bits and its write disable (SRWD)", None, "", "",
     CommandRange::None, true, false, true, true, true, false},
    {CommandId::Info, "info", "Show the flash's JEDEC ID, status register and what it protects",
     None, "", "", CommandRange::None, true, false, false, false, true, true},
    {CommandId::List, "list", "List the attached modules: serial number, USB bus path, description",
     None, "", "", CommandRange::None, false, false, false, false, false, true},
}};

// CommandFor finds a row by its id's value.
constexpr bool InIdOrder() {
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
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

const Command* FindCommand(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

const Command& CommandFor(CommandId id) {
    return kCommands[static_cast<std::size_t>(id)];
}

}  // namespace vellumin::jobs
