// The terminal as a front-end of the jobs: a console per module of --all (each with its bar when
// bars are drawn), and the production line's lines for --watch.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cli/cli_console.h"
#include "jobs/job_console.h"
#include "jobs/watch.h"

namespace vellumin::cli {

// Consoles on one terminal, each led by its module's label, with a bar of its own when `bars`.
class TerminalConsoles final : public jobs::JobConsoles {
  public:
    TerminalConsoles(Terminal& terminal, bool bars) : m_terminal(terminal), m_bars(bars) {}

    std::unique_ptr<jobs::JobConsole> ForModule(const std::string& label,
                                                const std::string& chosenPath) override;

  private:
    Terminal& m_terminal;
    bool m_bars;
};

// --watch on the terminal: every board's lines led by its name, each board ended by "[NAME]
// passed" or "[NAME] failed: <the first failure text>", then a record that could not be kept
// told on standard error.
class TerminalLine final : public jobs::LineFrontEnd {
  public:
    explicit TerminalLine(Terminal& terminal) : m_terminal(terminal) {}

    void ListingFailed(const std::string& error) override;
    std::unique_ptr<jobs::JobConsole> BoardConsole(const jobs::WatchBoard& board,
                                                   const std::string& file) override;
    void BoardDone(const jobs::WatchBoard& board, const jobs::ModuleResult& result,
                   const Checked<>& recorded) override;
    void RecordWaits(const jobs::WatchBoard& board, const std::string& words) override;

  private:
    Terminal& m_terminal;
};

}  // namespace vellumin::cli
