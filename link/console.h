// The operation console: everything the flash operations and the module link tell the operator
// goes through this interface. The window and the command line each implement it; the core never
// prints. All calls come from the one thread that runs the operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellumin {

enum class FileKind { Save, Open };

struct FileChoice {
    bool accepted = false;
    // The chosen full path when accepted; otherwise the remembered path, unchanged.
    std::string path;
};

class Console {
  public:
    virtual ~Console() = default;

    // Replaces the status line (pull, set, push, repaint at once).
    virtual void SetStatus(std::string_view text) = 0;
    // Replaces the byte counter (pull, set, push, repaint at once).
    virtual void SetByteCount(std::int32_t count) = 0;
    // Pull, push and repaint with nothing changed: keeps a window painted during long waits.
    virtual void RefreshConsole() = 0;
    // Progress bar range becomes 0..upper (upper 0 to 65535).
    virtual void SetProgressRange(int upper) = 0;
    // Progress bar position; does not repaint by itself.
    virtual void SetProgress(int position) = 0;
    // Repaints at once, handling no other event.
    virtual void RepaintNow() = 0;
    // A failure for the operator; returns when the operator has acknowledged it.
    virtual void ShowError(std::string_view text) = 0;

    // Asks for a file of the given kind. `key` names the remembered path the chooser starts from
    // and, when the operator accepts, the path is remembered under it before this returns.
    virtual FileChoice ChooseFile(FileKind kind, std::string_view key, std::string_view title) = 0;
    // An erase of `bytes` bytes was sent; it cannot report its progress and typically takes
    // `typical`. Its wait calls RefreshConsole() between status reads, and EraseDone() once the
    // flash says it is done (a failure ends the operation instead). A console that shows no
    // progress for it (the window) ignores both.
    virtual void EraseStarted(std::int32_t /*bytes*/, std::chrono::nanoseconds /*typical*/) {}
    virtual void EraseDone() {}
    // Handles the window events that are pending, without waiting for more (programming calls it
    // after every status poll so that the window stays alive). A console without events does
    // nothing.
    virtual void DispatchPendingEvent() = 0;
};

// A console that shows nothing and cancels every chooser. A console that keeps only some of what
// it is told derives from it and overrides that.
class NullConsole : public Console {
  public:
    void SetStatus(std::string_view) override {}
    void SetByteCount(std::int32_t) override {}
    void RefreshConsole() override {}
    void SetProgressRange(int) override {}
    void SetProgress(int) override {}
    void RepaintNow() override {}
    void ShowError(std::string_view) override {}
    FileChoice ChooseFile(FileKind, std::string_view, std::string_view) override { return {}; }
    void DispatchPendingEvent() override {}
};

}  // namespace vellumin
