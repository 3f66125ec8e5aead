// The command line's console: status texts to standard output, one per line; error messages to
// standard error; on a terminal, a progress bar on standard error. When several modules run at
// once, every line carries the module's serial ("[KVX0002] Program Complete") and each module
// has its own bar under the lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/job_console.h"

namespace vellumin::cli {

// How much the command line tells: Quiet only what a command exists to print (and the errors),
// Normal the status texts too, Verbose also what was opened and at which clock (on standard
// error), and each status text once, led by the time its step began ("1.042 s: Port Closed",
// seconds since the console was made), so that the steps' lengths can be read off.
enum class Verbosity { Quiet, Normal, Verbose };

// Where every console of one run writes. Lines are written whole, one at a time, whichever
// thread writes them; the progress bars are kept below the lines.
class Terminal {
  public:
    // `out` takes the status texts, `err` the error messages and the bars (drawn only when
    // `bars`, i.e. when `err` is a terminal).
    Terminal(std::FILE* out, std::FILE* err, bool bars, Verbosity verbosity = Verbosity::Normal);

    Verbosity verbosity() const { return m_verbosity; }

    // A progress bar for one module; several bars are drawn as a block of lines, one per module,
    // each led by its label. Returns the bar's slot.
    int AddBar(std::string label);
    // One line of text to `out` (toError false) or to `err`.
    void WriteLine(bool toError, std::string_view text);
    // One line of data (what info found, a JSON object) to standard output, whatever `out` is.
    void WriteData(std::string_view text);
    // Replaces the text of one bar and draws it.
    void DrawBar(int slot, const std::string& text);
    // Leaves the bars where they are; what is written afterwards goes below them, and no bar is
    // drawn again.
    void Finish();

  private:
    void EraseBlock();
    void DrawBlock();

    std::mutex m_mutex;
    std::FILE* m_out;
    std::FILE* m_err;
    bool m_bars;
    Verbosity m_verbosity;
    struct Bar {
        std::string label;
        std::string text;
    };
    std::vector<Bar> m_slots;
    bool m_lineOpen = false;  // one bar, drawn on a line that is not ended yet
    int m_blockLines = 0;     // several bars: lines of the block now on screen
    bool m_finished = false;
};

class CliConsole final : public jobs::JobConsole {
  public:
    // `chosenPath` answers every chooser (the file named on the command line); empty: cancelled.
    // `prefix` leads every line ("[KVX0002] "); `bar` is the console's slot on the terminal, or
    // -1 for none.
    CliConsole(std::string chosenPath, Terminal& terminal, std::string prefix, int bar);

    void SetStatus(std::string_view text) override;
    void SetByteCount(std::int32_t count) override;
    // During an erase: moves the bar on with the time elapsed.
    void RefreshConsole() override;
    void SetProgressRange(int upper) override;
    void SetProgress(int position) override;
    void RepaintNow() override {}
    void ShowError(std::string_view text) override;
    FileChoice ChooseFile(FileKind kind, std::string_view key, std::string_view title) override;
    void DispatchPendingEvent() override {}
    // The erase's bar: the time elapsed against the typical time, held at 99% until EraseDone()
    // shows 100%.
    void EraseStarted(std::int32_t bytes, std::chrono::nanoseconds typical) override;
    void EraseDone() override;

    // A line that the command exists to print (what info found): shown whatever the verbosity,
    // on standard output even where the status texts go to standard error.
    void Print(std::string_view text) override;
    // A line of data that names its module itself (a JSON object): shown whatever the
    // verbosity, and without the module's label.
    void PrintData(std::string_view text) override;
    // A line for --verbose only, on standard error.
    void Note(std::string_view text) override;

    // Every error message shown, in order, and the last status text.
    const std::vector<std::string>& errors() const { return m_errors; }
    const std::string& lastStatus() const { return m_lastStatus; }

  private:
    void DrawBar();
    void DrawPercent(int percent, std::int64_t bytes, std::int64_t total);

    std::string m_chosenPath;
    Terminal& m_terminal;
    std::string m_prefix;
    int m_bar;
    std::vector<std::string> m_errors;
    std::string m_lastStatus;
    int m_range = 100;
    int m_position = 0;
    std::int32_t m_bytes = -1;  // -1 while the operation reports no byte count
    int m_drawnPercent = -1;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    // The erase in progress, if any: what it erases, when it began and how long it typically
    // takes.
    bool m_erasing = false;
    std::int32_t m_eraseBytes = 0;
    std::chrono::steady_clock::time_point m_eraseStart;
    std::chrono::nanoseconds m_eraseTypical{};
};

// The text bar itself: "[#####.....]  131072/262144 bytes  50%", `width` marks wide.
std::string ProgressLine(std::int64_t bytes, std::int64_t total, int percent, int width);

}  // namespace vellumin::cli
