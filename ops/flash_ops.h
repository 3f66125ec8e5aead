// The flash operations: read & save, erase, sector erase, program, verify and blank check. Each
// opens the module when it starts and closes it on every path by which it ends, reports only
// through the console, and returns how it ended.
//
// One FlashOperations is the session of one module: it owns the link, the image buffer and the
// read-back buffer. Several may run at once on different threads, each with its own Console and
// Clock, sharing one Driver; one object is used by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/bitfile.h"
#include "link/clock.h"
#include "link/console.h"
#include "link/d2xx.h"
#include "link/flash_chip.h"
#include "link/module.h"

namespace vellumin {

using ReadBackBuffer = std::array<std::uint8_t, kFlashSize>;

// Remembered-path keys and chooser titles.
inline constexpr const char* kKeyBitFile = "KVXBitFile";
inline constexpr const char* kKeyVerifyFile = "KVXVerifyFile";
inline constexpr const char* kTitleSave = "Select a directory and bit file.";
inline constexpr const char* kTitleOpen = "Select a bit file to verify against.";

// Fixed pauses.
inline constexpr Nanos kHoldPause = std::chrono::milliseconds(40);
inline constexpr Nanos kSectorHoldPause = std::chrono::milliseconds(5);
inline constexpr Nanos kAfterBulkErasePause = std::chrono::milliseconds(10);

// Status waits end by these deadlines, well above the datasheet maxima (bulk erase 6 s, sector
// erase 3 s, page program 5 ms).
inline constexpr Nanos kBulkEraseDeadline = std::chrono::seconds(20);
inline constexpr Nanos kSectorEraseDeadline = std::chrono::seconds(10);
inline constexpr Nanos kPageProgramDeadline = std::chrono::milliseconds(250);

enum class Outcome {
    Success,      // ended with the operation's success text (or, for Read & Save, a dump written)
    Failure,      // ended on a failure: link, file, difference, non-blank byte; or any error shown
    Cancelled,    // the operator cancelled a chooser that ends the operation
    Interrupted,  // the interrupt flag was raised: stopped at the next safe point, module closed
};

// A console that passes everything on to the operator's console and counts the failures shown,
// so that no operation shows its success text after one.
class ErrorWatch final : public Console {
  public:
    explicit ErrorWatch(Console& inner) : m_inner(inner) {}

    int shown = 0;

    void SetStatus(std::string_view text) override { m_inner.SetStatus(text); }
    void SetByteCount(std::int32_t count) override { m_inner.SetByteCount(count); }
    void RefreshConsole() override { m_inner.RefreshConsole(); }
    void SetProgressRange(int upper) override { m_inner.SetProgressRange(upper); }
    void SetProgress(int position) override { m_inner.SetProgress(position); }
    void RepaintNow() override { m_inner.RepaintNow(); }
    void ShowError(std::string_view text) override {
        ++shown;
        m_inner.ShowError(text);
    }
    FileChoice ChooseFile(FileKind kind, std::string_view key, std::string_view title) override {
        return m_inner.ChooseFile(kind, key, title);
    }
    void DispatchPendingEvent() override { m_inner.DispatchPendingEvent(); }

  private:
    Console& m_inner;
};

// The message that refuses a loaded bit file (no valid header, or too large for the flash) for
// Program or for Verify (which names the file); empty when the file is fit.
std::string ProgramFileRefusal(const BitFileLoad& load);
std::string VerifyFileRefusal(const std::string& path, const BitFileLoad& load);

// Reads the flash's JEDEC identification on an open link and fails ("SPI Flash is too small for
// the image.") when it names a flash smaller than the image; a part that gives no identification,
// or one known by its identification, passes.
LinkStatus CheckFlashLargeEnough(ModuleLink& link);

// What an operation that ends early sends on an open link (frames::CleanUpFrame): the flash
// deselected and write-disabled, the control lines released. Nothing when MPSSE mode could not
// be set; no message of its own after an earlier failure.
void SendCleanUp(ModuleLink& link);

class FlashOperations {
  public:
    FlashOperations(Console& console, Driver& driver, Clock& clock)
        : m_console(console), m_link(m_console, driver, clock) {}

    // Chooses the module that the operations open (see ModuleTarget).
    void SetTarget(ModuleTarget target) { m_link.SetTarget(std::move(target)); }

    // A flag that another thread (a signal handler's watcher) raises to stop the operation.
    // Program and erase finish the page or step in flight, leave the flash deselected and
    // write-disabled, close the module and return Interrupted; read, verify and blank check stop
    // at the next chunk. Null (the default): never interrupted. The flag must outlive the runs.
    void SetInterruptFlag(const std::atomic<bool>* flag) { m_interrupt = flag; }

    Outcome OnReadSave();
    Outcome OnErase();
    Outcome OnEraseSector();
    Outcome OnProgram();
    Outcome OnVerify();
    Outcome OnVerifyBlank();

    // Reads the whole flash into the read-back buffer with the module already open. Success when
    // every chunk arrived; Failure after a failure (shown); Interrupted when the interrupt flag
    // stopped it between chunks. Leaves the module open.
    Outcome ReadFlashToBuffer();

    // The flash image of the last load (its first kFlashSize bytes are what Program writes and
    // Verify compares), the last read of the flash, and how many bytes that read placed there.
    const ImageBuffer& Image() const { return *image; }
    const ReadBackBuffer& ReadBack() const { return *readBack; }
    std::int32_t BytesRead() const { return bytesRead; }

    // Opens the module, reads the flash's JEDEC identification and status register, and closes
    // it again. Nothing is shown on success: the caller prints what it found.
    struct ModuleInfo {
        std::array<std::uint8_t, 3> jedecId{};
        std::uint8_t status = 0;
        std::string chipName;  // empty when the identification is not known
    };
    Outcome ReadModuleInfo(ModuleInfo& info);

  private:
    bool Open(const char* terminatedText);
    // Sends the clean-up frame when the link still takes frames.
    void CleanUp();
    // Ends on a failure: cleans up, closes the module and shows the terminated status.
    Outcome Terminate(const char* terminatedText);
    // Ends on the interrupt flag: cleans up, closes the module and shows `interruptedText`.
    Outcome Interrupt(const char* interruptedText);
    bool InterruptRaised() const {
        return m_interrupt != nullptr && m_interrupt->load(std::memory_order_relaxed);
    }
    // Ends on a judgement (a refused file, a difference): the message, then the close.
    Outcome Reject(std::string_view text);
    // Ends a run whose work is done: closes the module and shows `successText` (none when null);
    // a failing close ends it on `terminatedText` instead.
    Outcome Finish(const char* successText, const char* terminatedText);
    // Ends on a cancelled chooser: closes the module; a failing close ends on `terminatedText`.
    Outcome Cancel(const char* terminatedText);
    Outcome Erase(bool wholeFlash);
    // Refuses a flash that names itself (a real manufacturer byte) as too small for the image.
    LinkStatus FlashLargeEnough();
    // Polls the status register while the flash is busy; the last status, or nothing after a
    // failure or when the deadline passed.
    LinkResult<std::uint8_t> WaitWhileBusy(Nanos deadline);
    LinkStatus FlashPresentAndIdle();

    ErrorWatch m_console;
    ModuleLink m_link;
    const std::atomic<bool>* m_interrupt = nullptr;
    // On the heap: together over half a megabyte, too much for a thread's stack.
    std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
    std::unique_ptr<ReadBackBuffer> readBack = std::make_unique<ReadBackBuffer>();
    std::int32_t bytesRead = 0;
};

}  // namespace vellumin
