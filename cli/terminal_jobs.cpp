/*
 * Connects the jobs to one shared Terminal, both for runs over several modules and for the watch
 * mode. The consoles handed out belong to the caller but write through that Terminal, which must
 * outlive them.
 */
#include "cli/terminal_jobs.h"

namespace vellumin::cli {

std::unique_ptr<jobs::JobConsole> TerminalConsoles::ForModule(const std::string& label,
                                                              const std::string& chosenPath) {
    // -1 tells the console that it has no bar.
    const int bar = m_bars ? m_terminal.AddBar(label) : -1;
    return std::make_unique<CliConsole>(chosenPath, m_terminal, label, bar);
}

void TerminalLine::ListingFailed(const std::string& error) {
    m_terminal.WriteLine(true, error);
}

std::unique_ptr<jobs::JobConsole> TerminalLine::BoardConsole(const jobs::WatchBoard& board,
                                                             const std::string& file) {
    return std::make_unique<CliConsole>(file, m_terminal, board.label, -1);
}

// The label is joined without a separator, so it must bring its own trailing space. The outcome
// and the keeping of the record are independent: a board that passed can still be followed by an
// error.
void TerminalLine::BoardDone(const jobs::WatchBoard& board, const jobs::ModuleResult& result,
                             const Checked<>& recorded) {
    if (result.outcome == Outcome::Success)
        m_terminal.WriteLine(false, board.label + "passed");
    else
        m_terminal.WriteLine(false, board.label + "failed: " + result.failure);
    if (!recorded) {
        CliConsole console(std::string(), m_terminal, board.label, -1);
        console.ShowError(recorded.refusal().words);
    }
}

void TerminalLine::RecordWaits(const jobs::WatchBoard& board, const std::string& words) {
    m_terminal.WriteLine(false, board.label + words);
}

}  // namespace vellumin::cli
