/*
 * Holds the command line's commands as one constant table and answers questions about it. A row of
 * kCommands says what a command takes, what it does to the flash and which handler runs it;
 * kOptionNames ties the columns of CommandOptions to the spellings typed by the user. OptionsOf
 * and NamesTaking read the same columns in opposite directions, from a command to its options and
 * from an option to its commands. RowsAreWhole checks the rows at compile time, so a contradictory
 * row stops the build. Nothing here changes at run time, so pointers and views into the tables
 * stay valid.
 */
#include "jobs/commands.h"

#include <array>
#include <string>

#include "jobs/command_handlers.h"

namespace vellumin::jobs {

namespace {

using enum CommandArgument;

// Starts at address 0 and is kFlashSize bytes long; shared by the rows for erase, blank-check and
// read, while erase-sector spells out its own shorter range.
constexpr ImageRange kWholeFlashRange{0, kFlashSize};

// Designated initializers must follow the order in which Command declares its members, and a
// column that a row leaves out takes its default. The row order matters too: NamesTaking lists
// names in it, and VerifyCommand finds its row by position. The rows for list and history name no
// handler, and both set opensModule to false.
constexpr std::array kCommands{
    Command{
        .name = "program",
        .help = "Erase the flash, then program it from a .bit file, a HEX file (.mcs, .hex) or a "
                "raw image (--format=bin); 0xFF where the file defines nothing",
        .argument = BitFile,
        .argumentName = "FILE",
        .argumentHelp = "The bitstream, HEX file or raw image to program",
        .takes = {.verify = true,
                  .watch = true,
                  .stamp = true,
                  .format = true,
                  .fast = true,
                  .all = true,
                  .line = true},
        .readsFlash = true,
        .writesFlash = true,
        .covers = FileCovers::WholeFlash,
        .lineVerifies = true,
        .run = handlers::Program,
    },
    Command{
        .name = "write",
        .help = "Write a raw file at --offset, or the bytes a HEX file defines, keeping every "
                "other byte; then verify",
        .argument = BitFile,
        .argumentName = "FILE",
        .argumentHelp = "The raw file or HEX file to write",
        .takes = {.watch = true,
                  .offset = true,
                  .format = true,
                  .fast = true,
                  .all = true,
                  .line = true},
        .readsFlash = true,
        .writesFlash = true,
        .fileFormat = ImageFileFormat::Raw,
        .bitFileRefused = "write takes a raw (.bin) or HEX (.mcs, .hex) file; a .bit file is "
                          "programmed whole, with program (or written raw with --format=bin).",
        .run = handlers::Write,
    },
    Command{
        .name = "verify",
        .help = "Compare the flash with a .bit file, the bytes a HEX file defines, or a raw file "
                "at --offset",
        .argument = BitFile,
        .argumentName = "FILE",
        .argumentHelp = "The bitstream, HEX file or raw file to compare with",
        .takes = {.watch = true,
                  .stamp = true,
                  .offset = true,
                  .format = true,
                  .fast = true,
                  .all = true,
                  .line = true},
        .readsFlash = true,
        .run = handlers::Verify,
    },
    Command{
        .name = "erase",
        .help = "Erase the whole flash, or the 64 KiB sectors of --offset/--length",
        .takes = {.watch = true,
                  .offset = true,
                  .length = true,
                  .fast = true,
                  .all = true,
                  .line = true},
        .writesFlash = true,
        .wholeSectors = true,
        .recordedRange = kWholeFlashRange,
        .run = handlers::Erase,
    },
    Command{
        .name = "erase-sector",
        .help = "Erase the flash's first sector (64 KiB at address 0)",
        .takes = {.watch = true, .fast = true, .all = true, .line = true},
        .writesFlash = true,
        .recordedRange = ImageRange{0, kFlashSectorSize},
        .run = handlers::EraseSector,
    },
    Command{
        .name = "blank-check",
        .help = "Check that every byte of the flash (or of --offset/--length) is 0xFF",
        .takes = {.watch = true,
                  .offset = true,
                  .length = true,
                  .fast = true,
                  .all = true,
                  .line = true},
        .readsFlash = true,
        .recordedRange = kWholeFlashRange,
        .run = handlers::BlankCheck,
    },
    Command{
        .name = "read",
        .help = "Read the whole flash (or --offset/--length) and save it raw to OUT_FILE (\"-\": "
                "standard output)",
        .argument = OutFile,
        .argumentName = "OUT_FILE",
        .argumentHelp =
            "Where the dump is saved; - for standard output (a pipe or a file, not a terminal)",
        .takes = {.offset = true, .length = true, .fast = true, .all = true, .line = true},
        .readsFlash = true,
        .recordedRange = kWholeFlashRange,
        .run = handlers::Read,
    },
    Command{
        .name = "protect",
        .help = "Set the status register's block-protect bits: the whole flash",
        .takes = {.watch = true, .fast = true, .all = true, .line = true},
        .writesFlash = true,
        .run = handlers::Protect,
    },
    Command{
        .name = "unprotect",
        .help = "Clear the status register's block-protect bits and its write disable (SRWD)",
        .takes = {.watch = true, .fast = true, .all = true, .line = true},
        .writesFlash = true,
        .run = handlers::Unprotect,
    },
    Command{
        .name = "info",
        .help = "Show the flash's JEDEC ID, status register and what it protects",
        .takes = {.json = true, .all = true, .line = true},
        .identifies = true,
        .productToStdout = true,
        .run = handlers::Info,
    },
    Command{
        .name = "list",
        .help = "List the attached modules: serial number, USB bus path, description",
        .takes = {.json = true},
        .opensModule = false,
        .productToStdout = true,
    },
    Command{
        .name = "history",
        .help = "List the line's records, newest first (--line, --serial, --board, --since, "
                "--failed, --json); --summary: today's totals per station and design; --flush: "
                "send the records that wait in the spool",
        .takes = {.json = true, .line = true, .query = true},
        .opensModule = false,
        .readsLine = true,
        .productToStdout = true,
    },
};

// The options of CommandOptions as typed; the spellings after the first come with it.
struct OptionName {
    // A pointer to a member, so that one loop can test whichever column an entry stands for.
    bool CommandOptions::*column;
    // Entries with fewer than five spellings leave the remaining slots empty, and readers of the
    // array must skip those.
    std::array<std::string_view, 5> names;
};

// The order here is the order in which OptionsOf returns the names. A new column in CommandOptions
// needs an entry, or its options will be missing from that list.
constexpr std::array kOptionNames{
    OptionName{&CommandOptions::json, {"--json"}},
    OptionName{&CommandOptions::verify, {"--verify"}},
    OptionName{&CommandOptions::watch, {"--watch", "--count"}},
    OptionName{&CommandOptions::stamp, {"--stamp", "--new-stamp", "--stamp-counter"}},
    OptionName{&CommandOptions::offset, {"--offset"}},
    OptionName{&CommandOptions::length, {"--length"}},
    OptionName{&CommandOptions::format, {"--format"}},
    OptionName{&CommandOptions::fast, {"--fast", "--sck"}},
    OptionName{&CommandOptions::all, {"--all"}},
    OptionName{&CommandOptions::line, {"--line"}},
    OptionName{&CommandOptions::query, {"--board", "--since", "--failed", "--summary", "--flush"}},
};

// The rules between a row's columns (whether each row that opens a module has its operation is
// checked by the tests: a function's address is no constant under the sanitizers).
constexpr bool RowsAreWhole() {
    // Stops at the first broken row; the result does not say which row or rule it was.
    for (const Command& c : kCommands) {
        // Argument and name come together or not at all. The row for program has BitFile and
        // "FILE", so both sides are false and it passes; a row with "FILE" but no argument kind
        // would fail.
        if ((c.argument == None) != c.argumentName.empty())
            return false;
        // A length is accepted only alongside an offset. The reverse is allowed: write and verify
        // take an offset but no length.
        if (c.takes.length && !c.takes.offset)
            return false;
        // Stamping goes with watching: program and verify take both, while write watches without a
        // stamp.
        if (c.takes.stamp && !c.takes.watch)
            return false;
        // The line's store is what history asks; it opens no module.
        if (c.readsLine && (c.opensModule || !c.takes.line))
            return false;
        // The query options select among the line's records, so only a row that reads the line may
        // take them; at present that is history.
        if (c.takes.query && !c.readsLine)
            return false;
    }
    return true;
}
// The function has to stay constexpr for this check, so it can use only columns whose values are
// constants at compile time.
static_assert(RowsAreWhole(), "a row of kCommands breaks the table's rules");

}  // namespace

// Returns a view of the table itself, in row order, without a copy.
std::span<const Command> Commands() {
    return kCommands;
}

// Matches the whole name and its case exactly: neither "Erase" nor "eras" finds a row. Names are
// assumed to be unique, as the first match wins.
const Command* FindCommand(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name)
            return &command;
    }
    // Callers must test for null, which is the answer for an unknown or empty name.
    return nullptr;
}

// Returns a reference without a search, so callers have no null to handle. The index counts from
// 0, after program and write.
const Command& VerifyCommand() {
    return kCommands[2];
}
// Guards the index above: a row inserted before verify, or a reordering, fails to compile instead
// of silently returning another command.
static_assert(kCommands[2].name == "verify");

// For erase-sector, which takes watch, fast, all and line, the result is --watch, --count, --fast,
// --sck, --all and --line. The views point at string literals, so they outlive the call.
std::vector<std::string_view> OptionsOf(const Command& command) {
    std::vector<std::string_view> names;
    for (const OptionName& option : kOptionNames) {
        // Applies the entry's member pointer to this command's options; a column that is false
        // drops all spellings of the entry at once.
        if (!(command.takes.*option.column))
            continue;
        for (const std::string_view name : option.names) {
            // Skips the unused slots, which would otherwise appear as empty option names.
            if (!name.empty())
                names.push_back(name);
        }
    }
    return names;
}

// The reverse of OptionsOf, worded for a sentence: for &CommandOptions::length the text is "erase,
// blank-check and read". The result is empty if no command takes the option.
std::string NamesTaking(bool CommandOptions::*option) {
    // Collected first, because the joining below has to know which name is the last.
    std::vector<std::string_view> names;
    for (const Command& command : kCommands) {
        if (command.takes.*option)
            names.push_back(command.name);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before a name, so the first has none. With two names only " and " is
        // used, as in "program and verify" for stamp; with one name there is no separator at all.
        if (i > 0)
            text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

}  // namespace vellumin::jobs
