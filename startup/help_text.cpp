#include "startup/help_text.h"

#include <sstream>

#include "emu/emulator.h"

namespace vellumin {

std::string FaultsHelpSection() {
    std::string section = "Faults of --emulate-fault:\n";
    std::istringstream lines(emu::FaultHelp());
    for (std::string line; std::getline(lines, line);)
        section += "  " + line + "\n";
    return section;
}

}  // namespace vellumin
