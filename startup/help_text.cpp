#include "startup/help_text.h"

#include <sstream>
#include <string_view>

#include "emu/emulator.h"
#include "emu/faults.h"
#include "emu/spi_flash.h"

namespace vellumin {

std::string ParseErrorInWords(const CLI::ParseError& error) {
    const std::string text = error.what();
    // "--report: At Most 1 required but received 2"
    if (const std::size_t at = text.find(": At Most 1 required but received ");
        at != std::string::npos && dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr)
        return text.substr(0, at) + " may be given once, not " +
               text.substr(at + std::string_view(": At Most 1 required but received ").size()) +
               " times";
    // "Could not convert: --json = x": the options that take no value are the flags.
    if (constexpr std::string_view kConvert = "Could not convert: ";
        text.starts_with(kConvert) &&
        dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        const std::string rest = text.substr(kConvert.size());
        if (const std::size_t eq = rest.find(" = "); eq != std::string::npos)
            return rest.substr(0, eq) + " takes no value, not \"" + rest.substr(eq + 3) + "\"";
    }
    // "The following argument was not expected: x"
    if (const std::size_t at = text.find(" not expected: ");
        at != std::string::npos && dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        const std::string extra = text.substr(at + std::string_view(" not expected: ").size());
        return extra.starts_with("-") ? "unknown option '" + extra + "'"
                                      : "'" + extra + "' is not expected here";
    }
    return text;
}

std::vector<EmulateFaultWord> EmulateFaultWords() {
    std::vector<EmulateFaultWord> words;
    for (const emu::FaultInfo& fault : emu::Faults()) {
        if (fault.OnDoor(emu::FaultDoor::InProcess))
            words.push_back({fault.name, fault.help, fault.takesN()});
    }
    return words;
}

std::vector<std::string_view> EmulateTimingNames() {
    std::vector<std::string_view> names;
    for (const std::string_view name : {"typical", "max", "instant"}) {
        if (emu::ParseTimingProfile(name))
            names.push_back(name);
    }
    return names;
}

std::string FaultsHelpSection() {
    std::string section = "Faults of --emulate-fault:\n";
    // The fault table arrives as one text; splitting it at newlines lets each line get its own
    // indent of two blanks.
    std::istringstream lines(emu::FaultHelp());
    for (std::string line; std::getline(lines, line);)
        section += "  " + line + "\n";
    return section;
}

HelpFormatter::HelpFormatter() {
    label("Positionals", "Arguments");
    column_width(32);
}

std::string HelpFormatter::make_option_name(const CLI::Option* option, bool positional) const {
    if (positional)
        return option->get_name();
    std::string names;
    for (const std::string& name : option->get_snames())
        names += (names.empty() ? "-" : ", -") + name;
    for (const std::string& name : option->get_lnames())
        names += (names.empty() ? "--" : ", --") + name;
    return names;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
    const std::string value = option->get_type_name();
    // A flag has no value to name.
    if (option->get_positional() || value.empty())
        return {};
    // An optional value shows its own brackets: "--emulate[=FLASH_FILE]".
    return value.starts_with("[") ? value : "=" + value;
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    std::string usage = "Usage: " + name + " [OPTIONS]";
    // An empty filter makes CLI11 return every declared subcommand, not just the parsed ones, so
    // the usage is right before any parse.
    if (!app->get_subcommands({}).empty())
        return usage + " COMMAND [FILE]\n";
    for (const CLI::Option* option : app->get_options({}))
        if (option->get_positional())
            usage += " " + option->get_name();
    return usage + "\n";
}

}  // namespace vellumin
