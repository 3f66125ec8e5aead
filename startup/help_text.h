// Help texts that the window and the command line share.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vellumin {

// "Faults of --emulate-fault:" and one indented line per fault name with what the user sees of
// it. A section of its own (rather than part of the option's text) keeps the table readable on
// a terminal and lets a manual page generated from it list it as items.
std::string FaultsHelpSection();

// A refusal of the option parser in the program's words, without the program's name: an option
// given twice, a value given to a flag, an option or argument not expected. Texts the parser
// already says well ("--quiet excludes --verbose") stand as they are.
std::string ParseErrorInWords(const CLI::ParseError& error);

// The words of the emulate options, for the shell completions: each fault that --emulate-fault
// takes (in the fault table's order) and each name --emulate-timing takes.
struct EmulateFaultWord {
    std::string_view name;
    std::string_view help;
    bool takesN;  // written NAME:N
};
std::vector<EmulateFaultWord> EmulateFaultWords();
std::vector<std::string_view> EmulateTimingNames();

// The help in the user's words, and in the shape help2man reads: "-q, --quiet",
// "--report=REPORT_FILE", a positional by its name alone ("FILE.bit"), and no notes of the
// parser's rules ("Needs:", "REQUIRED"), which the options' own texts say in words.
class HelpFormatter : public CLI::Formatter {
  public:
    HelpFormatter();
    std::string make_option_name(const CLI::Option* option, bool positional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;
    // "Usage: vellumin-cli [OPTIONS] COMMAND [FILE]" for an app with commands; a command's own:
    // "Usage: vellumin-cli program [OPTIONS] FILE.bit".
    std::string make_usage(const CLI::App* app, std::string name) const override;
};

}  // namespace vellumin
