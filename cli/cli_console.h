// The command line's console: status texts to standard output, one per line; error messages to
// standard error; on a terminal, a progress bar on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "link/console.h"

namespace vellumin::cli {

class CliConsole final : public Console {
  public:
    // `chosenPath` answers every chooser (the file named on the command line); empty: cancelled.
    CliConsole(std::string chosenPath, std::FILE* out, std::FILE* err, bool progressBar);

    void SetStatus(std::string_view text) override;
    void SetByteCount(std::int32_t count) override;
    void RefreshConsole() override {}
    void SetProgressRange(int upper) override;
    void SetProgress(int position) override;
    void RepaintNow() override {}
    void ShowError(std::string_view text) override;
    FileChoice ChooseFile(FileKind kind, std::string_view key, std::string_view title) override;
    void DispatchPendingEvent() override {}

    // Ends a progress bar line that is still open.
    void Finish();

  private:
    void DrawBar();

    std::string m_chosenPath;
    std::FILE* m_out;
    std::FILE* m_err;
    bool m_progressBar;
    bool m_barOpen = false;
    int m_range = 100;
    int m_position = 0;
    std::int32_t m_bytes = -1;  // -1 while the operation reports no byte count
};

// The text bar itself: "[#####.....]  131072/262144 bytes  50%", `width` marks wide.
std::string ProgressLine(std::int64_t bytes, std::int64_t total, int percent, int width);

}  // namespace vellumin::cli
