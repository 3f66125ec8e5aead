// The flash operations: read & save, erase, sector erase, program, verify, blank check and the
// identification. Each opens the module when it starts and closes it on every path by which it
// ends, reports only through the console, and returns one result: how it ended and the first
// failure the operator was shown.
//
// Each operation is written once, over a bus (ops/flash_bus.h) that says how the bytes reach the
// flash. The standard mode sends the fixed frames at divisor 1; the fast mode (the command line's
// and the bench's --fast) drives the flash at its own pace:
//  - SCK at up to 30 MHz (15 MHz unless chosen otherwise), within the flash's limits: fR for
//    READ (0x03) and fC for every other instruction;
//  - bytes shifted with the MPSSE byte commands, many transactions to one USB write, and status
//    polls clocked back to back in one read-status command instead of one round trip each;
//  - and a plan of its own: Program reads the flash first and erases only the sectors that must be
//    erased (sector erases, or one bulk erase when all four must be), writes only the pages that
//    need it, and verifies at the end what Verify compares; Verify reads only what it compares;
//    Erase refuses a protected flash before it sends the erase. The flash afterwards holds what
//    the standard Program leaves in it, byte for byte.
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
#include "link/fast_frames.h"
#include "link/flash_chip.h"
#include "link/module.h"

namespace vellumin {

class FlashBus;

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

// What the first failure the operator was shown is about.
enum class FailureKind {
    None,    // nothing was shown (a success, a cancel, an interruption)
    Module,  // the module or its link: not found, not opened, a write, a read, a reply, the close
    Flash,   // the flash's own answer: absent, busy, too slow, too small, protected, not taken
    File,    // a bit file refused, or a dump that could not be written
    Difference,  // Verify or Blank Check found a byte that is not what it must be
};

// How an operation ended: the one thing the front-ends read of it.
struct OperationResult {
    Outcome outcome = Outcome::Failure;
    // The first message shown; when none was shown, the last status (for a failure that was only
    // a status, a cancel or an interruption). Empty after a success.
    std::string failure;
    FailureKind kind = FailureKind::None;
    // Verify: the first address where the flash differs from the file within the compare range,
    // when what was read covers it.
    std::optional<std::int32_t> firstDifference;
};

// The message that refuses a loaded bit file (no valid header, or too large for the flash) for
// Program or for Verify (which names the file); empty when the file is fit.
std::string ProgramFileRefusal(const BitFileLoad& load);
std::string VerifyFileRefusal(const std::string& path, const BitFileLoad& load);

// The SCK of fast mode for `requestedHz`, rounded down to a rate the chip makes; or the refusal:
// above the chip's 30 MHz, below its slowest rate, or above the flash's limit for the
// instructions used (fR when the operation reads the flash, else fC).
struct SckChoice {
    fast::Sck sck;
    std::string refusal;  // empty when the rate is fit
    bool ok() const { return refusal.empty(); }
};
SckChoice ChooseFastSck(std::uint32_t requestedHz, bool readsFlash);

class FlashOperations {
  public:
    // The standard mode, or with `fastSck` the fast mode at that SCK.
    FlashOperations(Console& console, Driver& driver, Clock& clock,
                    std::optional<fast::Sck> fastSck = std::nullopt);
    ~FlashOperations();
    FlashOperations(const FlashOperations&) = delete;
    FlashOperations& operator=(const FlashOperations&) = delete;

    // Chooses the module that the operations open (see ModuleTarget).
    void SetTarget(ModuleTarget target) { m_link.SetTarget(std::move(target)); }

    // A flag that another thread (a signal handler's watcher) raises to stop the operation.
    // Program and erase finish the page or step in flight, leave the flash deselected and
    // write-disabled, close the module and return Interrupted; read, verify and blank check stop
    // at the next chunk. Null (the default): never interrupted. The flag must outlive the runs.
    void SetInterruptFlag(const std::atomic<bool>* flag) { m_interrupt = flag; }

    OperationResult ReadSave();
    OperationResult Erase();
    OperationResult EraseSector();
    // Fast mode: chooses and loads the .bit file, programs what must change and verifies; ends
    // with "Program Complete" and "Pass!", or fails at the first difference.
    OperationResult Program();
    OperationResult Verify();
    OperationResult BlankCheck();
    // Opens the module, reads the flash's JEDEC identification and status register, and closes
    // it again. Nothing is shown on success: the caller prints Info().
    OperationResult ReadInfo();

    struct ModuleInfo {
        std::array<std::uint8_t, 3> jedecId{};
        std::uint8_t status = 0;
        std::string chipName;  // empty when the identification is not known
    };
    const ModuleInfo& Info() const { return m_info; }

    // The flash image of the last load (its first kFlashSize bytes are what Program writes and
    // Verify compares), the last read of the flash, and how many bytes that read placed there.
    const ImageBuffer& Image() const { return *m_image; }
    const ReadBackBuffer& ReadBack() const { return *m_readBack; }
    std::int32_t BytesRead() const { return m_bytesRead; }

  private:
    class ErrorWatch;
    // What differs between the modes beyond how the bytes go: the plan of the operations.
    struct Plan {
        // Program reads the flash first, erases and writes only what must change and verifies
        // after; otherwise it runs the whole erase first and writes every page.
        bool readFirst = false;
        // Verify reads only the compare range; otherwise the whole flash.
        bool readOnlyCompared = false;
        // Erase sees the flash ready (and refuses a protected one) before the write enable and
        // the control lines; otherwise after them.
        bool checkBeforeArming = false;
    };

    OperationResult Result(Outcome outcome);
    bool InterruptRaised() const;

    bool Open(const char* terminatedText);
    // Ends on a failure: cleans up, closes the module and shows the terminated status.
    Outcome Terminate(const char* terminatedText);
    // Ends on the interrupt flag: cleans up, closes the module and shows `interruptedText`.
    Outcome Interrupt(const char* interruptedText);
    // Ends on a judgement (a refused file, a difference): the message, then the close.
    Outcome Reject(FailureKind kind, std::string_view text);
    // Ends a run whose work is done: closes the module and shows `successTexts`; a failing close,
    // or any error shown on the way, ends it on `terminatedText` instead.
    Outcome Finish(std::initializer_list<const char*> successTexts, const char* terminatedText);
    // Ends on a cancelled chooser: closes the module; a failing close ends on `terminatedText`.
    Outcome Cancel(const char* terminatedText);
    // Shows the flash's own answer that ends the operation, and marks the link failed.
    LinkError FlashFails(std::string_view text);
    // Shows a message of the operation's own judgement.
    void Show(FailureKind kind, std::string_view text);

    // The status register of a flash that answers and is idle.
    LinkResult<std::uint8_t> ReadyStatus();
    // Refuses a flash that names itself (a real manufacturer byte) as too small for the image.
    LinkStatus FlashLargeEnough();
    // Whether an erase that ended on `status` was taken; shows why not.
    bool EraseTaken(std::uint8_t status, bool wholeFlash, std::uint32_t address);
    // Reads `bytes` bytes from address 0 into the read-back buffer.
    Outcome ReadFlashToBuffer(std::int32_t bytes, bool report, bool interruptible);
    // With the module open: the flash seen ready, `bytes` read (the byte counter and progress
    // follow) and the bus work ended. Anything but Success has ended the run, on
    // `interruptedText` or `terminatedText`.
    Outcome ReadToJudge(std::int32_t bytes, const char* interruptedText,
                        const char* terminatedText);

    Outcome DoReadSave();
    Outcome DoErase(bool wholeFlash);
    Outcome DoProgram();
    Outcome DoVerify();
    Outcome DoBlankCheck();
    Outcome DoReadInfo();
    // Program's chooser and load: refused files end the run.
    std::optional<BitFileLoad> LoadProgramFile(const std::string& path);
    // Verify's start on an open module: its status, the chooser (a cancelled one verifies against
    // the remembered path), the read-back cleared to 0xFF and the file loaded.
    std::optional<BitFileLoad> LoadVerifyFile();

    std::unique_ptr<ErrorWatch> m_console;
    ModuleLink m_link;
    const std::atomic<bool>* m_interrupt = nullptr;
    Plan m_plan;
    std::unique_ptr<FlashBus> m_bus;
    ModuleInfo m_info;
    // Verify's compare range, once the file is loaded.
    std::optional<std::int32_t> m_compareLength;
    // On the heap: together over half a megabyte, too much for a thread's stack.
    std::unique_ptr<ImageBuffer> m_image = std::make_unique<ImageBuffer>();
    std::unique_ptr<ReadBackBuffer> m_readBack = std::make_unique<ReadBackBuffer>();
    std::int32_t m_bytesRead = 0;
};

}  // namespace vellumin
