/*
 * Writes messages, data and progress bars so that they do not overwrite each other on the screen.
 * A CliConsole turns the calls of an operation into prefixed lines and percentages and passes them
 * to a Terminal, which several consoles can share because its mutex covers each write. A lone bar
 * is redrawn on its own line, while two or more form a block that is erased before each line of
 * text and drawn again below it. Finish ends the drawing of bars; text can still be written after
 * it.
 */
#include "cli/cli_console.h"

#include <algorithm>

#include "link/flash_chip.h"

namespace vellumin::cli {
namespace {

constexpr int kBarWidth = 30;

}  // namespace

std::string ProgressLine(std::int64_t bytes, std::int64_t total, int percent, int width) {
    // Keeps both string lengths below from going negative, which would turn into huge sizes. At 50
    // percent and width 30 the bar has 15 marks and 15 dots.
    percent = std::clamp(percent, 0, 100);
    const int filled = percent * width / 100;
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%6lld/%lld bytes %3d%%", static_cast<long long>(bytes),
                  static_cast<long long>(total), percent);
    return line + numbers;
}

Terminal::Terminal(std::FILE* out, std::FILE* err, bool bars, Verbosity verbosity)
    : m_out(out),
      m_err(err),
      m_bars(bars && verbosity != Verbosity::Quiet),
      m_verbosity(verbosity) {}

// The returned index is the slot that DrawBar expects. The number of bars added decides between a
// single line and a block.
int Terminal::AddBar(std::string label) {
    const std::lock_guard lock(m_mutex);
    m_slots.push_back({std::move(label), {}});
    return static_cast<int>(m_slots.size()) - 1;
}

// Takes no lock itself; its callers already hold m_mutex. It leaves the cursor at the start of a
// line, ready for text or a new block.
void Terminal::EraseBlock() {
    if (m_lineOpen) {
        // A lone bar stays on screen above the lines that follow it.
        std::fputc('\n', m_err);
        m_lineOpen = false;
    }
    // With three bars drawn, the cursor moves up three lines. The test matters because many
    // terminals take a count of 0 as 1 and would wipe a line of ordinary output.
    if (m_blockLines > 0) {
        // Up to the block's first line, then clear to the end of the screen.
        std::fprintf(m_err, "\x1b[%dA\x1b[J", m_blockLines);
        m_blockLines = 0;
    }
    std::fflush(m_err);
}

// Adds to m_blockLines as it draws, so EraseBlock must have reset the count first, or the next
// erase would reach too far up.
void Terminal::DrawBlock() {
    if (!m_bars || m_slots.size() < 2 || m_finished)
        return;
    for (const Bar& bar : m_slots) {
        std::fprintf(m_err, "%s%s\n", bar.label.c_str(), bar.text.c_str());
        ++m_blockLines;
    }
    std::fflush(m_err);
}

void Terminal::WriteLine(bool toError, std::string_view text) {
    const std::lock_guard lock(m_mutex);
    EraseBlock();
    std::FILE* stream = toError ? m_err : m_out;
    // A string_view need not end in a null character, so its length is passed along.
    std::fprintf(stream, "%.*s\n", static_cast<int>(text.size()), text.data());
    // Text and bars may go to different streams; flushing here puts the line on the screen before
    // the bars are drawn below it.
    std::fflush(stream);
    DrawBlock();
}

void Terminal::WriteData(std::string_view text) {
    const std::lock_guard lock(m_mutex);
    EraseBlock();
    // Data goes to the process's stdout, whichever stream was given as m_out.
    std::fprintf(stdout, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
    DrawBlock();
}

void Terminal::DrawBar(int slot, const std::string& text) {
    if (!m_bars)
        return;
    const std::lock_guard lock(m_mutex);
    if (m_finished)
        return;
    if (slot < 0 || static_cast<std::size_t>(slot) >= m_slots.size())
        return;
    // Stored before drawing, because each redraw of the block prints the latest text of all the
    // bars.
    m_slots[static_cast<std::size_t>(slot)].text = text;
    if (m_slots.size() == 1) {
        // The carriage return goes back to the line's start without clearing it, so the new text
        // has to cover the old. The padded numbers in ProgressLine help to keep the width steady.
        std::fprintf(m_err, "\r%s%s", m_slots.front().label.c_str(), text.c_str());
        std::fflush(m_err);
        m_lineOpen = true;
        return;
    }
    EraseBlock();
    DrawBlock();
}

void Terminal::Finish() {
    const std::lock_guard lock(m_mutex);
    if (m_lineOpen) {
        std::fputc('\n', m_err);
        std::fflush(m_err);
        m_lineOpen = false;
    }
    // The block stays as drawn, and lines that follow go below it.
    m_blockLines = 0;
    // From here on DrawBar and DrawBlock return without drawing, while WriteLine and WriteData go
    // on working.
    m_finished = true;
}

CliConsole::CliConsole(std::string chosenPath, Terminal& terminal, std::string prefix, int bar)
    : m_chosenPath(std::move(chosenPath)),
      m_terminal(terminal),
      m_prefix(std::move(prefix)),
      m_bar(bar) {}

void CliConsole::SetStatus(std::string_view text) {
    m_erasing = false;  // an erase that ended without EraseDone (a failure) draws no more
    // Kept even when quiet, where nothing is printed.
    m_lastStatus = text;
    if (m_terminal.verbosity() == Verbosity::Quiet)
        return;
    std::string line = m_prefix;
    if (m_terminal.verbosity() == Verbosity::Verbose) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        char began[48];
        std::snprintf(began, sizeof began, "%.3f s: ", seconds);
        line += began;
    }
    m_terminal.WriteLine(false, line + std::string(text));
}

void CliConsole::Print(std::string_view text) {
    m_terminal.WriteData(m_prefix + std::string(text));
}

void CliConsole::PrintData(std::string_view text) {
    m_terminal.WriteData(text);
}

void CliConsole::Note(std::string_view text) {
    if (m_terminal.verbosity() == Verbosity::Verbose)
        m_terminal.WriteLine(true, m_prefix + std::string(text));
}

// Shown at every verbosity, quiet included, and also kept in m_errors.
void CliConsole::ShowError(std::string_view text) {
    m_erasing = false;
    m_errors.emplace_back(text);
    m_terminal.WriteLine(true, m_prefix + std::string(text));
}

void CliConsole::SetByteCount(std::int32_t count) {
    m_bytes = count;
    DrawBar();
}

void CliConsole::SetProgressRange(int upper) {
    m_erasing = false;
    // At least 1, because DrawBar divides by it.
    m_range = std::max(upper, 1);
    m_position = 0;
    // A negative count means that none was reported, so DrawBar works from the position. Once
    // SetByteCount supplies one, the position has no effect until the next call here.
    m_bytes = -1;
    // Matches no real percentage, so the first draw is not skipped as unchanged.
    m_drawnPercent = -1;
}

void CliConsole::SetProgress(int position) {
    m_position = position;
    DrawBar();
}

void CliConsole::DrawBar() {
    // Position 50 in a range of 200 stands for a quarter of the flash. The 64-bit arithmetic keeps
    // the products from overflowing.
    const std::int64_t bytes =
        m_bytes >= 0 ? m_bytes : std::int64_t{kFlashSize} * m_position / m_range;
    DrawPercent(static_cast<int>(bytes * 100 / kFlashSize), bytes, kFlashSize);
}

void CliConsole::DrawPercent(int percent, std::int64_t bytes, std::int64_t total) {
    // A bar is redrawn when it moves by a percent, not on every page or status read.
    if (m_bar < 0 || percent == m_drawnPercent)
        return;
    m_drawnPercent = percent;
    m_terminal.DrawBar(m_bar, ProgressLine(bytes, total, percent, kBarWidth));
}

void CliConsole::EraseStarted(std::int32_t bytes, std::chrono::nanoseconds typical) {
    m_erasing = true;
    m_eraseBytes = std::max(bytes, 1);
    m_eraseStart = std::chrono::steady_clock::now();
    // At least one nanosecond, because RefreshConsole divides by it.
    m_eraseTypical = std::max(typical, std::chrono::nanoseconds{1});
    m_drawnPercent = -1;
    DrawPercent(0, 0, m_eraseBytes);
}

// Estimates the erase from elapsed time, so the bar moves only as often as this is called. With a
// typical time of 2 s, 0.5 s gives 25 percent, while 3 s would give 150 and is held at 99.
void CliConsole::RefreshConsole() {
    if (!m_erasing)
        return;
    const auto elapsed = std::chrono::steady_clock::now() - m_eraseStart;
    // Not done until the flash says so, however long it takes.
    const int percent = static_cast<int>(std::min<std::int64_t>(
        99, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * 100 /
                m_eraseTypical.count()));
    DrawPercent(percent, std::int64_t{m_eraseBytes} * percent / 100, m_eraseBytes);
}

void CliConsole::EraseDone() {
    // An erase already ended by a status line or an error must not jump to 100 percent.
    if (!m_erasing)
        return;
    m_erasing = false;
    DrawPercent(100, m_eraseBytes, m_eraseBytes);
}

// Asks nothing and ignores its arguments: the answer is the path given at construction, or a
// refusal when that is empty.
FileChoice CliConsole::ChooseFile(FileKind, std::string_view, std::string_view) {
    if (m_chosenPath.empty())
        return {false, {}};
    return {true, m_chosenPath};
}

}  // namespace vellumin::cli
