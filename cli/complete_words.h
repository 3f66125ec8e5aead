// The words that the shell completions of vellumin-cli offer, asked of the program itself
// (`vellumin-cli --complete-words=KIND`, an option that no help shows), so that no shell script
// keeps a list of commands, options, faults or formats of its own.
//
// One word a line, then a tab and what the word is, where there is something to say:
//   commands         NAME<TAB>FILES<TAB>help; FILES is what its argument takes: "image" (a file
//                    whose name chooses its format), "any" (any file), "" (none)
//   options          --NAME<TAB>VALUE<TAB>help, for the options before a command; VALUE is what
//                    the option takes ("FILE", "SERIAL"; "" for a flag)
//   options:COMMAND  the same for the options that COMMAND's help shows
//   faults           NAME<TAB>help (a name the help writes NAME:N takes a number)
//   timings          NAME
//   formats          NAME<TAB>.ext .ext (the extensions that choose the format without --format)
//   serials          the attached modules' serials, as `vellumin-cli list` shows them (none for
//                    a module without one)
//   bus-paths        the attached modules' bus paths
// Every word is one line whatever it holds: a serial is shown with its control characters (and
// any byte outside printable ASCII) as \xNN.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "startup/module_driver.h"

namespace vellumin::cli {

// Declares the hidden option on `app`; its value lands in `kind`.
void AddCompleteWordsOption(CLI::App& app, std::string& kind);

// Writes the words of `kind` to `out`; `app` is the program's parser with its commands, `modules`
// the start-up options' choice of driver (null: none could be made, so no module is listed).
// Listing modules creates no flash file. Returns the exit status: 0, or 2 for an unknown kind.
int PrintCompleteWords(const std::string& kind, const CLI::App& app, const ModuleChoice* modules,
                       std::FILE* out);

}  // namespace vellumin::cli
