/*
 * Turns the command line into an Options value, or into the exit status with which the program
 * should end. ParseOptions declares the options twice, on the program and on each command, bound
 * to the same variables, so that their position does not matter. The parser is told to let unknown
 * words through; they are judged afterwards, then the rules between options, the board count and
 * last the choice of module. Each refusal goes to standard error through Complain and ends the
 * parse at the first problem found.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/complete_words.h"
#include "startup/help_text.h"
#include "startup/startup_options.h"
#include "version/version.h"

namespace vellumin::cli {

// Standard error, so that a refusal never mixes with data on standard output. The line break is
// added here.
void Complain(const std::string& text) {
    std::fprintf(stderr, "vellumin-cli: %s\n", text.c_str());
}

namespace {

// "12" -> 12; nothing for anything but decimal digits, for 0 and for a number past int.
std::optional<int> ReadCount(const std::string& text) {
    // The test for empty text is needed because all_of is true for no characters at all. Signs,
    // spaces and hex are refused with everything else that is not a digit.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
        // Checked after each digit, so `value` cannot overflow however long the text is: a row of
        // nines is refused at the tenth digit, once it has passed 2147483647.
        if (value > std::numeric_limits<int>::max())
            return std::nullopt;
    }
    // Tested on the value and not on the text: "000" is refused, while "007" gives 7.
    if (value == 0)
        return std::nullopt;
    return static_cast<int>(value);
}

// Which options apply to a command; null: the app itself, which takes all of them. Every command
// takes every option, so that an option may stand before or after the command's name, but its
// help shows only those that apply; the others are refused in words once the command is known.
struct OptionScope {
    bool choosesModule = true;   // --serial, --bus-path, --report
    jobs::CommandOptions takes;  // the command's own column of each option
};

// The null case must name every column that a command can take. One left out here keeps its
// default, and if that is false, the program's own help hides the option and OptionConflict takes
// it as not applying.
OptionScope ScopeOf(const jobs::Command* c) {
    if (c == nullptr)
        return {true,
                {.json = true,
                 .verify = true,
                 .watch = true,
                 .stamp = true,
                 .offset = true,
                 .length = true,
                 .format = true,
                 .fast = true,
                 .all = true,
                 .line = true,
                 .query = true}};
    return {c->opensModule, c->takes};
}

// The command line's own options on `app` (the program or one of its commands); the shared
// start-up options (the driver and the module) are declared by `startup`.
void AddOptions(CLI::App& app, Options& o, std::string& countText, const jobs::Command* c) {
    // Called once for the program and once for each command, with the same `o` and `countText`.
    // CLI11 writes a bound variable only when its option was given, so a command's copy that was
    // not used does not undo a value set before the command.
    const OptionScope scope = ScopeOf(c);
    // CLI11 leaves an option with an empty group out of the help but still parses it. ShownOptions
    // goes by the same empty group, so a hidden option is not suggested either.
    const auto shown = [](bool applies) {
        return applies ? std::string("Options") : std::string();
    };
    // No group is set for --quiet and --verbose, so they appear in the help of every command.
    app.add_flag("-q,--quiet", o.quiet,
                 "Print nothing but what the command exists to print (the lines of list and "
                 "info, the dump of read -) and the errors; the exit status is the answer");
    app.add_flag("-v,--verbose", o.verbose,
                 "Also tell, on standard error, the module opened (serial, bus path) and the "
                 "SCK, and lead each status text with the time its step began (seconds since "
                 "the start)");
    app.add_flag("--all", o.all,
                 "Run the command on every attached module at once; each line starts with the "
                 "module's name (its serial, or its bus path where the serial is missing or "
                 "shared), and read OUT_FILE saves one file per module (OUT-NAME.bin)")
        ->group(shown(scope.takes.all));
    app.add_option("--report", o.report,
                   "Append one JSON line per module and operation to REPORT_FILE (time, host, "
                   "serial, JEDEC ID, bit file, SHA-256 of the image, outcome, seconds)")
        ->type_name("REPORT_FILE")
        ->group(shown(scope.choosesModule));
    // The list of commands comes from the jobs table, so the help follows when a command gains or
    // loses the option. Only the program's help needs it; a command's own help speaks of itself.
    const std::string fastCommands = jobs::NamesTaking(&jobs::CommandOptions::fast);
    app.add_flag("--fast", o.fast,
                 (c == nullptr ? "Drive the flash at its own pace (" + fastCommands + "): "
                               : std::string("Drive the flash at its own pace: ")) +
                     "SCK 15 MHz, only what must be erased erased, only the pages that change "
                     "written; program verifies at the end")
        ->group(shown(scope.takes.fast));
    app.add_option("--sck", o.sck,
                   "With --fast: the SCK in Hz, rounded down to a rate the chip makes (at most the "
                   "flash's limit: 20 MHz when reading, 25 MHz for erasing)")
        ->type_name("HZ")
        ->group(shown(scope.takes.fast));
    app.add_flag("--json", o.json,
                 c == nullptr ? jobs::NamesTaking(&jobs::CommandOptions::json) +
                                    ": print JSON instead of text (see the README)"
                              : "Print JSON instead of text (see the README)")
        ->group(shown(scope.takes.json));
    app.add_flag("--verify", o.verify,
                 (c == nullptr ? jobs::NamesTaking(&jobs::CommandOptions::verify) + ": verify"
                               : std::string("Verify")) +
                     " the flash against the file right after programming it, in the same "
                     "run; the exit status is 0 only with \"Pass!\" (--fast verifies anyway)")
        ->group(shown(scope.takes.verify));
    app.add_flag("--watch", o.watch,
                 "Wait for modules and run the command" +
                     (c == nullptr ? " (" + jobs::NamesTaking(&jobs::CommandOptions::watch) + ")"
                                   : std::string()) +
                     " on each board as it is plugged in, each on its own thread; every board ends "
                     "with \"[SERIAL] passed\" or \"[SERIAL] "
                     "failed: ...\". Ctrl-C takes no new boards, lets the boards in progress end, "
                     "and prints the totals")
        ->group(shown(scope.takes.watch));
    // Taken as text and read by ReadCount, so that a refusal is in the program's words.
    app.add_option("--count", countText, "With --watch: end after N boards (exit 0 if all passed)")
        ->type_name("N")
        ->group(shown(scope.takes.watch));
    // Named only in the program's help, as for --fast; the rest of the text is the same in both.
    const std::string stampCommands = jobs::NamesTaking(&jobs::CommandOptions::stamp);
    app.add_option("--stamp", o.stamp,
                   (c == nullptr ? stampCommands + ": write" : std::string("Write")) +
                       " a 64-byte board stamp (number, UTC time, serial, CRC-32) into each "
                       "board's image at ADDR, a page boundary outside the design, on one module, "
                       "--all or --watch; a board whose flash holds a valid stamp there keeps its "
                       "number. A command that only reads the flash (verify) checks the design "
                       "and the board's stamp")
        ->type_name("ADDR")
        ->group(shown(scope.takes.stamp));
    app.add_flag("--new-stamp", o.newStamp,
                 "With --stamp: give every board a new number, also one that holds a valid stamp")
        ->group(shown(scope.takes.stamp));
    app.add_option("--stamp-counter", o.stampCounter,
                   "The board numbers of --stamp from a counter file of this host (the next "
                   "number as decimal text, created holding 1 when missing), for a station "
                   "without --line")
        ->type_name("FILE")
        ->group(shown(scope.takes.stamp));
    app.add_option("--line", o.line,
                   "The line's record store, for the board numbers of --stamp and a record of "
                   "every board: sqlite:PATH or a postgresql:// URL (default: $VELLUMIN_LINE)")
        ->type_name("URL")
        ->group(shown(scope.takes.line));
    app.add_option("--board", o.board, "history: the records of this board number")
        ->type_name("N")
        ->group(shown(scope.takes.query));
    app.add_option("--since", o.since,
                   "history: the records from this UTC time on (2027-01-03, 2027-01-03T10:00)")
        ->type_name("TIME")
        ->group(shown(scope.takes.query));
    app.add_flag("--failed", o.failed, "history: only the records of failed boards")
        ->group(shown(scope.takes.query));
    app.add_flag("--summary", o.summary,
                 "history: today's boards, passed, failed and boards per hour, per station and "
                 "design")
        ->group(shown(scope.takes.query));
    app.add_flag("--flush", o.flush,
                 "history: send the records that wait in the spool to the line's store now")
        ->group(shown(scope.takes.query));
    app.add_option("--offset", o.offset,
                   "Flash address (decimal or 0x-hex) where write puts a raw file and verify "
                   "compares one, or where read, erase and blank-check start")
        ->type_name("ADDR")
        ->group(shown(scope.takes.offset));
    app.add_option("--length", o.length,
                   "Bytes that read, erase and blank-check work on from --offset (default: to "
                   "the end of the flash); erase takes whole 64 KiB sectors")
        ->type_name("N")
        ->group(shown(scope.takes.length));
    app.add_option("--format", o.format,
                   "The file's format for program, write and verify: bit, hex (Intel HEX / "
                   "PROM) or bin (raw); default: by its name: .mcs and .hex are HEX, .bit a bit "
                   "file; program and verify take any other name as a bit file (a .bin as raw "
                   "with --offset), write as raw")
        ->type_name("FORMAT")
        ->group(shown(scope.takes.format));
}

// How many times the option `name` was given, before the command or after it.
std::size_t Given(const CLI::App& app, const CLI::App* command, const std::string& name) {
    // CLI11 throws when asked to count an option that was never declared, so `name` must exist on
    // the program and on every command. AddOptions and the start-up options declare theirs on
    // both.
    return app.count(name) + (command != nullptr ? command->count(name) : 0);
}

// The rules between options, wherever each one stood; a usage error's text, or nothing.
std::optional<std::string> OptionConflict(const Options& o, const CLI::App& app,
                                          const CLI::App* command) {
    // The rules are tried in this order and the first one broken is the one reported. `o.command`
    // must be set by now, as several messages use its name.
    if (o.quiet && o.verbose)
        return "--quiet excludes --verbose";
    if (Given(app, command, "--sck") > 0 && !o.fast)
        return "--sck requires --fast";
    // These two name a single module, which contradicts a run on all of them. Their presence is
    // counted, so the rule does not depend on the value given.
    for (const char* option : {"--serial", "--bus-path"}) {
        if (o.all && Given(app, command, option) > 0)
            return std::string("--all excludes ") + option;
    }
    if (o.json && !ScopeOf(o.command).takes.json)
        return std::string(o.command->name) + " has no --json (only " +
               jobs::NamesTaking(&jobs::CommandOptions::json) + ")";
    if (o.verify && !ScopeOf(o.command).takes.verify)
        return std::string(o.command->name) + " has no --verify (only " +
               jobs::NamesTaking(&jobs::CommandOptions::verify) + ")";
    if (o.watch) {
        if (o.all)
            return "--watch excludes --all";
        for (const char* option : {"--serial", "--bus-path"}) {
            if (Given(app, command, option) > 0)
                return std::string("--watch excludes ") + option;
        }
    }
    // Only the presence is judged here; ParseOptions checks the number itself after these rules.
    if (Given(app, command, "--count") > 0 && !o.watch)
        return "--count requires --watch";
    // Both only change how --stamp numbers the boards, so without it they would have no effect.
    for (const char* option : {"--stamp-counter", "--new-stamp"}) {
        if (Given(app, command, option) > 0 && Given(app, command, "--stamp") == 0)
            return std::string(option) + " requires --stamp";
    }
    // Both are sources of board numbers, and only one may be in charge. The count sees only a
    // --line typed by the operator, not a store named in the environment.
    if (Given(app, command, "--stamp-counter") > 0 && Given(app, command, "--line") > 0)
        return "--stamp-counter excludes --line";
    if (Given(app, command, "--line") > 0 && !ScopeOf(o.command).takes.line)
        return std::string(o.command->name) + " has no --line";
    for (const char* option : {"--board", "--since", "--failed", "--summary", "--flush"}) {
        if (Given(app, command, option) > 0 && !ScopeOf(o.command).takes.query)
            return std::string(option) + " is an option of " +
                   jobs::NamesTaking(&jobs::CommandOptions::query);
    }
    return std::nullopt;
}

// Edits needed to turn `a` into `b` (insert, delete or replace one character).
std::size_t EditDistance(std::string_view a, std::string_view b) {
    // One row of the usual table is enough: before step i, row[j] is the distance from the first i
    // - 1 characters of `a` to the first j of `b`. It starts with the distances from empty text,
    // which are j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Kept before it is overwritten, because the next column needs it as its diagonal.
            const std::size_t above = row[j];
            // The three choices are to drop a character of `a`, to insert one of `b`, or to go on
            // from the diagonal, free when the characters match. Two swapped letters therefore
            // cost 2: "--fsat" to "--fast" takes two replacements.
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
    // One past the greatest distance allowed, because the test below is strict. Up to 8 characters
    // typed allow 2 edits, and 12 allow 4. Among equally near names the first one wins.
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
        // CLI11 keeps long names without their dashes; they are put back so that the names compare
        // with what was typed.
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
    // A lone "-" is not an option but a word, since read uses it for standard output.
    if (word.size() > 1 && word[0] == '-') {
        // Cut at '=' so that a value does not count as typing errors in the name. Without a '='
        // find gives npos, and substr keeps the whole word.
        const std::string name = word.substr(0, word.find('='));
        // A word after a command is compared with that command's visible options only, so the hint
        // never names one that does not apply there.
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
    // The command's own argument, if it has one, was already taken by the parser, so this word is
    // one too many.
    return command->get_name() + " takes no argument '" + word + "'" + see;
}

}  // namespace

// An int in the result is an exit status: the caller has nothing to run and should end with it. It
// is 0 after help or version, and kExitUsage for most refusals.
std::variant<Options, int> ParseOptions(int argc, char** argv) {
    CLI::App app{"Vellumin " VELLUMIN_VERSION
                 ": read, erase, program and verify the SPI flash of the KVX-FPGA module.\n"
                 "Options may stand before or after the command; -- ends them.\n"
                 "Exit status: 0 success, 1 the operation failed (or a file was refused before "
                 "the module was opened), 2 usage error, 130 interrupted (Ctrl-C).",
                 "vellumin-cli"};
    // The formatter and the help flag are set before any command is added, because a CLI11
    // subcommand takes them over from its parent when it is created. Set later, they would not
    // reach the commands.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "Show this help and end (after a command: that command's help)");
    app.set_version_flag("-V,--version", VersionText(), "Show the version and end");
    // Throwing Success ends the parse at once and leads to the first catch below, where app.exit
    // turns it into status 0. The text is therefore printed here, before the throw.
    app.add_flag_callback(
        "--help-faults",
        [] {
            std::printf("%s", FaultsHelpSection().c_str());
            throw CLI::Success();
        },
        "List the faults that --emulate-fault makes the emulated module show, and end");
    // No more than one command; none is said in words below.
    app.require_subcommand(0, 1);
    // Words the parser does not know are collected instead of thrown as an error, so that Unplaced
    // can answer with a suggestion.
    app.allow_extras();
    Options o;
    std::string countText;
    StartupOptions startup(app);
    AddOptions(app, o, countText, nullptr);
    std::string completeWords;
    AddCompleteWordsOption(app, completeWords);
    // These calls only register what each option needs; the arguments are looked at by
    // EmptyValueRefusal further down, before the parse.
    startup.RefuseEmptyValue("--report", "a file name");
    startup.RefuseEmptyValue("--sck", kSckNeeds);
    startup.RefuseEmptyValue("--count", "a number of boards");
    startup.RefuseEmptyValue("--stamp", "an address");
    startup.RefuseEmptyValue("--stamp-counter", "a file name");
    startup.RefuseEmptyValue("--line", "sqlite:PATH or a postgresql:// URL");
    startup.RefuseEmptyValue("--board", "a board number");
    startup.RefuseEmptyValue("--since", "a UTC time");
    startup.RefuseEmptyValue("--offset", "a flash address");
    startup.RefuseEmptyValue("--length", "a number of bytes");
    startup.RefuseEmptyValue("--format", "bit, hex or bin");
    std::vector<std::pair<CLI::App*, const jobs::Command*>> commands;
    // Taken by reference, because the address of `c` is kept in `commands` and later handed to the
    // caller in `o.command`. The table must outlive both.
    for (const jobs::Command& c : jobs::Commands()) {
        CLI::App* sub = app.add_subcommand(std::string(c.name), std::string(c.help));
        sub->allow_extras();
        sub->group("Commands");
        // Must come before get_option below, which throws if --serial has not been declared on the
        // command.
        startup.DeclareOn(*sub, c.opensModule);
        // A query of the line's store takes --serial for the records of one module.
        if (c.takes.query)
            sub->get_option("--serial")
                ->description("history: the records of the module with this USB serial number")
                ->group("Options");
        AddOptions(*sub, o, countText, &c);
        // Required only within its command: CLI11 checks it when that command was given, so the
        // other commands are not affected.
        if (c.argument != jobs::CommandArgument::None)
            sub->add_option(std::string(c.argumentName), o.file, std::string(c.argumentHelp))
                ->required();
        commands.emplace_back(sub, &c);
    }

    // The program's name is skipped. std::min keeps the range valid when argc is 0, where argv + 1
    // would lie past the end.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (const std::optional<std::string> refusal = startup.EmptyValueRefusal(args)) {
        Complain(*refusal);
        return kExitUsage;
    }
    try {
        // CLI::Success derives from CLI::ParseError, so its catch must stay first; the other way
        // round, --help would be reported as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // --help (of the program or of a command), --version, --help-faults.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string help = "vellumin-cli ";
        const jobs::Command* given = nullptr;
        // A command counts as parsed once its name was recognised, even if an error followed, so
        // the message can point to that command's help. If no command was reached, it points to
        // the program's.
        for (const auto& [sub, c] : commands) {
            if (sub->parsed()) {
                help += sub->get_name() + " ";
                given = c;
            }
        }
        // The only thing required is a command's argument: said in the program's words.
        const bool argumentMissing = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
                                     given != nullptr && !given->argumentName.empty();
        // The command's name and its argument's name come from the table, so the text matches the
        // help. Other errors are worded by ParseErrorInWords.
        Complain((argumentMissing
                      ? std::string(given->name) + " needs its " + std::string(given->argumentName)
                      : ParseErrorInWords(e)) +
                 " (see " + help + "--help)");
        return kExitUsage;
    }
    // Answered before the checks below, so a line that has no command yet or breaks a rule can
    // still be completed.
    if (!completeWords.empty()) {
        // A module choice that would be refused is passed on as null here, not reported:
        // completion goes on without it.
        const Checked<ModuleChoice> choice = startup.Choice();
        return PrintCompleteWords(completeWords, app, choice ? &*choice : nullptr, stdout);
    }
    const CLI::App* command = nullptr;
    // At most one entry can match, because require_subcommand allows no second command.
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
    // remaining() without an argument leaves out the words of subcommands, so no word appears in
    // both lists and each keeps the place where it stood.
    if (command != nullptr)
        unplaced.emplace_back(command, command->remaining());
    for (auto& [where, words] : unplaced) {
        // The marker is dropped before the test, so a "--" alone is not an error. Of several words
        // left over, only the first is reported.
        std::erase(words, std::string("--"));
        if (!words.empty()) {
            Complain(Unplaced(words.front(), app, where));
            return kExitUsage;
        }
    }
    // Tested after the words left over, so that a mistyped command is answered with "unknown
    // command" and not with the less helpful "no command given".
    if (command == nullptr) {
        Complain("no command given (see vellumin-cli --help)");
        return kExitUsage;
    }
    if (const std::optional<std::string> conflict = OptionConflict(o, app, command)) {
        Complain(*conflict);
        return kExitUsage;
    }
    // Read only when --count was given: `countText` is empty otherwise, and ReadCount would refuse
    // it. Without the option `o.count` keeps its default.
    if (Given(app, command, "--count") > 0) {
        const std::optional<int> count = ReadCount(countText);
        if (!count) {
            Complain("--count needs a whole number from 1 to " +
                     std::to_string(std::numeric_limits<int>::max()) + ".");
            return kExitUsage;
        }
        o.count = *count;
    }
    const Checked<ModuleChoice> choice = startup.Choice();
    // This refusal brings its own exit status, which is passed on as it is instead of kExitUsage.
    if (!choice) {
        Complain(choice.refusal().words);
        return choice.refusal().status;
    }
    o.module = *choice;
    return o;
}

}  // namespace vellumin::cli
