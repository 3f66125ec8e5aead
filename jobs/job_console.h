// The console of one job: the operation console (link/console.h) and the few lines a command
// prints of its own (what info found, the JSON of info --json, what --verbose adds). The jobs
// report only through it; each front-end implements it: the terminal with its lines and bars, the
// station with a board's tile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "link/console.h"

namespace vellumin::jobs {

class JobConsole : public Console {
  public:
    // A line that the command exists to print (what info found): shown whatever the verbosity.
    virtual void Print(std::string_view text) = 0;
    // A line of data that names its module itself (a JSON object): shown whatever the verbosity,
    // and without the module's label.
    virtual void PrintData(std::string_view text) = 0;
    // A line for the operator who asked for more (--verbose); a console may drop it.
    virtual void Note(std::string_view text) = 0;
};

// Where the consoles of a run of several modules come from (--all): the front-end makes one per
// module, so that its lines carry the module's label and its progress has a place of its own.
class JobConsoles {
  public:
    virtual ~JobConsoles() = default;
    // The console of one module, its lines led by `label` ("[KVX0002] "); every chooser is
    // answered with `chosenPath` (empty: cancelled). Called before the modules' threads start.
    virtual std::unique_ptr<JobConsole> ForModule(const std::string& label,
                                                  const std::string& chosenPath) = 0;
};

}  // namespace vellumin::jobs
