// Help texts that the window and the command line share.
#pragma once

#include <string>

namespace vellumin {

// The closing section of --help: "Faults of --emulate-fault:" and one indented line per fault
// name with what it does. A section of its own (rather than part of the option's text) keeps the
// table readable on a terminal and lets a manual page generated from --help list it as items.
std::string FaultsHelpSection();

}  // namespace vellumin
