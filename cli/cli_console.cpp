#include "cli/cli_console.h"

#include <algorithm>

#include "link/flash_chip.h"

namespace vellumin::cli {
namespace {

constexpr std::int64_t kFlashBytes = kFlashSize;
constexpr int kBarWidth = 30;

}  // namespace

std::string ProgressLine(std::int64_t bytes, std::int64_t total, int percent, int width) {
    percent = std::clamp(percent, 0, 100);
    const int filled = percent * width / 100;
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%6lld/%lld bytes %3d%%", static_cast<long long>(bytes),
                  static_cast<long long>(total), percent);
    return line + numbers;
}

CliConsole::CliConsole(std::string chosenPath, std::FILE* out, std::FILE* err, bool progressBar)
    : m_chosenPath(std::move(chosenPath)), m_out(out), m_err(err), m_progressBar(progressBar) {}

void CliConsole::Finish() {
    if (m_barOpen) {
        std::fputc('\n', m_err);
        std::fflush(m_err);
        m_barOpen = false;
    }
}

void CliConsole::SetStatus(std::string_view text) {
    Finish();
    std::fprintf(m_out, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(m_out);
}

void CliConsole::ShowError(std::string_view text) {
    Finish();
    std::fprintf(m_err, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(m_err);
}

void CliConsole::SetByteCount(std::int32_t count) {
    m_bytes = count;
    DrawBar();
}

void CliConsole::SetProgressRange(int upper) {
    m_range = std::max(upper, 1);
    m_position = 0;
    m_bytes = -1;
}

void CliConsole::SetProgress(int position) {
    m_position = position;
    DrawBar();
}

void CliConsole::DrawBar() {
    if (!m_progressBar)
        return;
    const std::int64_t bytes = m_bytes >= 0 ? m_bytes : kFlashBytes * m_position / m_range;
    const int percent = static_cast<int>(bytes * 100 / kFlashBytes);
    const std::string line = ProgressLine(bytes, kFlashBytes, percent, kBarWidth);
    std::fprintf(m_err, "\r%s", line.c_str());
    std::fflush(m_err);
    m_barOpen = true;
}

FileChoice CliConsole::ChooseFile(FileKind, std::string_view, std::string_view) {
    if (m_chosenPath.empty())
        return {false, {}};
    return {true, m_chosenPath};
}

}  // namespace vellumin::cli
