#include "startup/startup_options.h"

#include "startup/help_text.h"

#include <algorithm>
#include <sstream>

#include <CLI/CLI.hpp>

namespace vellumin {

namespace {

constexpr const char* kEmulate = "--emulate";

// "--report=" -> "--report"; anything else (no '=' or a value after it) -> "".
std::string_view EmptyAssignment(std::string_view arg) {
    // The first '=' must also be the last character: "--serial=" passes, while "--serial=a=" has
    // its first '=' earlier and counts as an ordinary value.
    if (!arg.starts_with("--") || !arg.ends_with('=') || arg.find('=') != arg.size() - 1)
        return {};
    return arg.substr(0, arg.size() - 1);
}

}  // namespace

std::vector<std::string> SplitCommaList(std::string_view list) {
    std::vector<std::string> entries;
    if (list.empty())
        return entries;
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        // On the last entry comma is npos, and npos - start is still more than what is left, so
        // substr() takes the rest. For "a," the second round starts at the very end of the list
        // and adds the empty entry.
        entries.emplace_back(list.substr(start, comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return entries;
}

StartupOptions::StartupOptions(CLI::App& app) : m_app(&app) {
    Declare(app, true);
    m_emulate = app.get_option(kEmulate);
    // One app alone: the parser keeps the rules between the options.
    app.get_option("--emulate-fault")->needs(m_emulate);
    app.get_option("--emulate-timing")->needs(m_emulate);
    app.get_option("--emulate-plugged")->needs(m_emulate);
    app.get_option("--emulate-trace")->needs(m_emulate);
    app.get_option("--bus-path")->excludes(app.get_option("--serial"));
    m_needs = {{"--emulate-fault", "a fault name"},
               {"--emulate-timing", "a timing profile (typical, max or instant)"},
               {"--emulate-plugged", "a file name"},
               {"--emulate-trace", "a file name"},
               {"--serial", "a serial number"},
               {"--bus-path", "a bus path"}};
}

void StartupOptions::Declare(CLI::App& app, bool choosesModule) {
    app.add_option(kEmulate, m_flashFiles,
                   "Use the emulated module instead of the hardware; its flash is kept in "
                   "FLASH_FILE (262144 raw bytes, created erased). Without a file: a fresh erased "
                   "flash. Several files, separated by commas, make as many modules (serials "
                   "EMU0001, EMU0002...).")
        ->expected(0, 1)
        ->type_name("[=FLASH_FILE[,FLASH_FILE...]]");
    app.add_option(
           "--emulate-fault", m_fault,
           "Make the emulated module fail as a real one can (vellumin-cli --help-faults "
           "lists the faults); SERIAL=FAULT for one module only, several separated by commas")
        ->type_name("FAULT");
    app.add_option("--emulate-timing", m_timing,
                   "Busy times of the emulated flash: typical (default), max or instant")
        ->type_name("PROFILE");
    app.add_option("--emulate-plugged", m_pluggedFile,
                   "Present emulated module N only while PLUG_FILE holds its serial (EMU000N; "
                   "words separated by white space, read again every 50 ms): rewrite the file to "
                   "plug boards in and out. A module plugged in again is a fresh chip on its "
                   "flash file.")
        ->type_name("PLUG_FILE");
    app.add_option("--emulate-trace", m_traceFile,
                   "Write the emulated flash's SPI lines (CS#, SCK, MOSI, MISO) to TRACE.vcd as a "
                   "Value Change Dump on the emulated times, for PulseView or sigrok-cli; with "
                   "several modules, each one opened to TRACE-SERIAL.vcd")
        ->type_name("TRACE.vcd");
    const std::string group = choosesModule ? "Options" : "";
    app.add_option("--serial", m_serial,
                   "Use the module with this USB serial number (as vellumin-cli list shows it); "
                   "without it, the first module found")
        ->type_name("SERIAL")
        ->group(group);
    app.add_option("--bus-path", m_busPath,
                   "Use the module plugged in at this USB bus path (as vellumin-cli list shows "
                   "it), whatever its serial number")
        ->type_name("PATH")
        ->group(group);
}

void StartupOptions::DeclareOn(CLI::App& command, bool choosesModule) {
    if (m_commands.empty()) {
        // The rules now span several parsers: Choice() keeps them.
        m_app->get_option("--emulate-fault")->remove_needs(m_emulate);
        m_app->get_option("--emulate-timing")->remove_needs(m_emulate);
        m_app->get_option("--emulate-plugged")->remove_needs(m_emulate);
        m_app->get_option("--emulate-trace")->remove_needs(m_emulate);
        CLI::Option* serial = m_app->get_option("--serial");
        CLI::Option* busPath = m_app->get_option("--bus-path");
        busPath->remove_excludes(serial);
        serial->remove_excludes(busPath);
    }
    Declare(command, choosesModule);
    m_commands.push_back(&command);
}

std::size_t StartupOptions::Count(const std::string& name) const {
    std::size_t count = 0;
    // CLI11 throws for an undeclared name, so the name must exist on the app and on each command
    // added here.
    for (const CLI::App* app : m_commands)
        count += app->count(name);
    return count + m_app->count(name);
}

void StartupOptions::RefuseEmptyValue(std::string option, std::string needs) {
    m_needs.emplace_back(std::move(option), std::move(needs));
}

std::optional<std::string> StartupOptions::EmptyValueRefusal(
    const std::vector<std::string>& args) const {
    const auto needs = [this](std::string_view option) -> const std::string* {
        for (const auto& [name, what] : m_needs) {
            if (name == option)
                return &what;
        }
        return nullptr;
    };
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        const std::string_view arg = args[i];
        if (const std::string_view option = EmptyAssignment(arg); !option.empty()) {
            // Bare --emulate is one fresh erased flash; "--emulate=" with nothing after it is
            // what an empty variable makes, and would hide a file that was meant to be kept.
            if (option == kEmulate)
                return std::string(kEmulate) +
                       " needs a flash file name after '=' (without '=': one fresh erased flash).";
            if (const std::string* what = needs(option))
                return std::string(option) + " needs " + *what + ".";
            continue;
        }
        if (i + 1 == args.size()) {
            // The value is missing: said in the program's words rather than the parser's.
            if (const std::string* what = needs(arg))
                return std::string(arg) + " needs " + *what + ".";
            continue;
        }
        const std::string& next = args[i + 1];
        if (arg == kEmulate && next.empty())
            return std::string(kEmulate) + " needs a flash file name, not an empty one.";
        // The parser takes whatever follows as the value, even the next option: "--report $LOG
        // --fast" with an empty LOG would write the report to a file "--fast".
        if (const std::string* what = needs(arg); what && (next.empty() || next[0] == '-'))
            return std::string(arg) + " needs " + *what + ".";
    }
    return std::nullopt;
}

Checked<ModuleChoice> StartupOptions::Choice() const {
    ModuleChoice choice;
    choice.emulate = Count(kEmulate) > 0;
    // The parser's own words for the same rules on one app.
    for (const char* option :
         {"--emulate-fault", "--emulate-timing", "--emulate-plugged", "--emulate-trace"}) {
        if (Count(option) > 0 && !choice.emulate)
            return UsageRefusal(std::string(option) + " requires " + kEmulate);
    }
    if (Count("--serial") > 0 && Count("--bus-path") > 0)
        return UsageRefusal("--serial excludes --bus-path");
    choice.emulator.flashFiles = SplitCommaList(m_flashFiles);
    // Each entry is a module: an empty one would be a module on a throwaway flash, counted with
    // the others as if it had been kept.
    if (std::any_of(choice.emulator.flashFiles.begin(), choice.emulator.flashFiles.end(),
                    [](const std::string& file) { return file.empty(); }))
        return UsageRefusal(std::string(kEmulate) + " has an empty flash file name in \"" +
                            m_flashFiles + "\"; each module needs one.");
    choice.emulator.fault = m_fault;
    choice.emulator.pluggedFile = m_pluggedFile;
    // Read here rather than by the parser, so that a refusal is in the program's words.
    const std::optional<emu::TimingProfile> timing = emu::ParseTimingProfile(m_timing);
    if (!timing)
        return UsageRefusal("--emulate-timing needs typical, max or instant, not \"" + m_timing +
                            "\".");
    choice.emulator.timing = *timing;
    choice.emulator.traceFile = m_traceFile;
    choice.serial = m_serial;
    choice.busPath = m_busPath;
    return choice;
}

std::optional<int> StartupOptions::Parse(CLI::App& app, const std::vector<std::string>& args,
                                         const std::string& name, std::string& out,
                                         std::string& err) const {
    const std::vector<std::string> given(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (const std::optional<std::string> refusal = EmptyValueRefusal(given)) {
        err = name + ": " + *refusal + "\n";
        return 2;
    }
    // CLI11 takes the arguments last first.
    std::vector<std::string> rest(given.rbegin(), given.rend());
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& error) {
        std::ostringstream outText;
        std::ostringstream errText;
        const int status = app.exit(error, outText, errText);
        out = outText.str();
        if (status == 0) {
            err = errText.str();
            return 0;
        }
        // One line that names the program, as every other refusal does, and where the help is.
        err = name + ": " + ParseErrorInWords(error) + " (see " + app.get_name() + " --help)\n";
        return 2;
    }
    return std::nullopt;
}

}  // namespace vellumin
