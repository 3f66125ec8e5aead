#include "startup/help_text.h"

#include <sstream>

#include "emu/emulator.h"
#include "emu/faults.h"
#include "emu/spi_flash.h"

namespace vellumin {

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
    if (!app->get_subcommands({}).empty())
        return usage + " COMMAND [FILE]\n";
    for (const CLI::Option* option : app->get_options({}))
        if (option->get_positional())
            usage += " " + option->get_name();
    return usage + "\n";
}

}  // namespace vellumin
