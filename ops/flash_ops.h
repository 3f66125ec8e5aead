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
//    Erase refuses a protected flash before it sends the erase, then reads the flash and erases
//    only the sectors that hold data (one bulk erase when that is sooner, nothing for a blank
//    flash). The flash afterwards holds what the standard Program (or Erase) leaves in it, byte
//    for byte.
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
#include <span>
#include <string>
#include <vector>

#include "image/bitfile.h"
#include "image/intel_hex.h"
#include "link/clock.h"
#include "link/console.h"
#include "link/d2xx.h"
#include "link/fast_frames.h"
#include "link/flash_chip.h"
#include "link/frames.h"
#include "link/module.h"
#include "ops/op_texts.h"

namespace vellumin {

class FlashBus;
struct ProgramPlan;
enum class EraseScope;

using ReadBackBuffer = std::array<std::uint8_t, kFlashSize>;

// Fixed pauses.
inline constexpr Nanos kHoldPause = std::chrono::milliseconds(40);
inline constexpr Nanos kSectorHoldPause = std::chrono::milliseconds(5);
inline constexpr Nanos kAfterBulkErasePause = std::chrono::milliseconds(10);

// Status waits end by these deadlines, well above the datasheet maxima (bulk erase 6 s, sector
// erase 3 s, page program 5 ms).
inline constexpr Nanos kBulkEraseDeadline = std::chrono::seconds(20);
inline constexpr Nanos kSectorEraseDeadline = std::chrono::seconds(10);
inline constexpr Nanos kPageProgramDeadline = std::chrono::milliseconds(250);
// Write status register: 15 ms at most.
inline constexpr Nanos kWriteStatusDeadline = std::chrono::seconds(1);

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
// The refusal of a raw file for Verify when it is empty: there is nothing to compare. Empty
// when the file holds bytes (or cannot be looked at: the load then says why).
std::string EmptyVerifyFileRefusal(const std::string& path);

// The SCK of fast mode for `requestedHz`, rounded down to a rate the chip makes; or the refusal:
// above the chip's 30 MHz, below its slowest rate, or above the flash's limit for the
// instructions used (fR when the operation reads the flash, else fC).
struct SckChoice {
    fast::Sck sck;
    std::string refusal;  // empty when the rate is fit
    bool ok() const { return refusal.empty(); }
};
SckChoice ChooseFastSck(std::uint32_t requestedHz, bool readsFlash);

// The whole flash, as a range.
inline constexpr ImageRange kWholeFlash{0, kFlashSize};

// Why `range` cannot be worked on, in words; empty when it can: it must hold at least one byte
// and lie inside the flash, and for an erase (`wholeSectors`) start and end on 64 KiB sector
// boundaries (the message then names the boundaries around each end that is not on one).
std::string RangeRefusal(const ImageRange& range, bool wholeSectors);

// "0x10000-0x1FFFF": the addresses of a range that holds at least one byte.
std::string DescribeRange(const ImageRange& range);

// What the status register's protection says, for the known chip `chip` (null: not known):
// "nothing", "0x30000-0x3FFFF (sector 3)", "the whole flash (0x00000-0x3FFFF)", "some sectors
// (each sector's own protection)", or for an unknown chip that it is not known.
std::string DescribeProtection(const KnownChip* chip, std::uint8_t status);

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

    // How Program, Verify and Write take the file chosen: a bit file (the default, and the
    // window's only kind), an Intel HEX file, or a raw image placed at `offset`. Program leaves
    // the flash holding a HEX or raw file's bytes and 0xFF everywhere else; Verify compares the
    // bytes the file defines.
    void SetImageFile(ImageFileFormat format, std::int32_t offset = 0) {
        m_format = format;
        m_offset = offset;
    }
    // What was loaded of the file before the run (the command line's check before opening):
    // when the chooser names that file, the operation works on these bytes instead of reading
    // the file again, so that what was checked and recorded is what reaches the flash even if
    // the file changes in between. Null (the default, the window's): every file is read when
    // chosen. The pointed-to bytes must outlive the runs.
    struct PreloadedFile {
        std::string path;
        ImageFileFormat format = ImageFileFormat::Bit;
        const ImageBuffer* bitImage = nullptr;  // a bit file's flash image
        BitFileLoad bitLoad;                    // and what its load found
        const SparseImage* sparse = nullptr;    // a HEX or raw file's bytes
    };
    void SetPreloadedFile(const PreloadedFile* file) { m_preloaded = file; }
    // A sentence added to every message that refuses a write-protected flash: how to clear it.
    // Empty (the default, the window's): the messages stand as they are.
    void SetProtectedHint(std::string hint) { m_protectedHint = std::move(hint); }

    OperationResult ReadSave();
    // Reads `range` and saves it; the saved bytes are ReadBytes().
    OperationResult ReadSaveRange(ImageRange range);
    OperationResult Erase();
    // Erases exactly the sectors of `range`, which must start and end on sector boundaries; a
    // range refused by RangeRefusal is refused before the module is opened.
    OperationResult EraseRange(ImageRange range);
    OperationResult EraseSector();
    // Fast mode: chooses and loads the .bit file, programs what must change and verifies; ends
    // with "Program Complete" and "Pass!", or fails at the first difference.
    OperationResult Program();
    OperationResult Verify();
    OperationResult BlankCheck();
    OperationResult BlankCheckRange(ImageRange range);
    // Chooses and loads a HEX or raw file (SetImageFile) and writes the bytes it defines,
    // keeping every other byte of the flash: each sector it touches is read, erased when a bit
    // must rise, and written back whole with the new bytes; then every touched sector is
    // verified. Ends with "Write Complete" and "Pass!". An interruption stops between sectors,
    // so that no sector is left half rewritten; a failure in a sector names it.
    OperationResult Write();
    // Protect: sets the block-protect bits that guard the whole array. Unprotect: clears them and
    // the status-register write disable. Both read the register back and fail when the chip
    // kept it (a write-protect pin that holds it, say); a chip outside kKnownChips is refused.
    OperationResult Protect();
    OperationResult Unprotect();
    // Opens the module, reads the flash's JEDEC identification and status register, and closes
    // it again. Nothing is shown on success: the caller prints Info().
    OperationResult ReadInfo();

    struct ModuleInfo {
        std::array<std::uint8_t, 3> jedecId{};
        std::uint8_t status = 0;
        std::string chipName;    // empty when the identification is not known
        std::string protection;  // DescribeProtection of the chip and status
    };
    const ModuleInfo& Info() const { return m_info; }

    // The flash image of the last load (its first kFlashSize bytes are what Program writes and
    // Verify compares), the last read of the flash, and how many bytes that read placed there.
    const ImageBuffer& Image() const { return *m_image; }
    const ReadBackBuffer& ReadBack() const { return *m_readBack; }
    std::int32_t BytesRead() const { return m_bytesRead; }
    // The bytes of the last read, at the addresses it read.
    std::span<const std::uint8_t> ReadBytes() const {
        return std::span<const std::uint8_t>(*m_readBack)
            .subspan(static_cast<std::size_t>(m_readAddress),
                     static_cast<std::size_t>(m_bytesRead));
    }

  private:
    class ErrorWatch;
    // What differs between the modes beyond how the bytes go: the plan of the operations.
    struct Plan {
        // Program reads the flash first, erases and writes only what must change and verifies
        // after, and Erase erases only what holds data; otherwise Program runs the whole erase
        // first and writes every page, and Erase erases the whole flash.
        bool readFirst = false;
        // Verify reads only the compare range; otherwise the whole flash.
        bool readOnlyCompared = false;
        // Erase sees the flash ready (and refuses a protected one) before the write enable and
        // the control lines; otherwise after them.
        bool checkBeforeArming = false;
    };

    OperationResult Result(Outcome outcome);
    bool InterruptRaised() const;

    // Sets the texts that end the run of `op` (texts::EndTextsOf), once as it starts.
    void StartRun(texts::Op op);
    bool Open();
    // Closes the module; false when the close failed, and m_lost set when the module has left
    // the bus.
    bool Close();
    // Shows `text` as the run's last status, or the lost text when the module has gone.
    void EndStatus(const std::string& text);
    // Cleans up, closes the module and ends on `text` (or the lost text).
    Outcome EndEarly(const std::string& text);
    // Ends on a failure, on the terminated text.
    Outcome Terminate();
    // Ends on the interrupt flag: cleans up, closes the module and shows the interrupted text,
    // or `interruptedText` where the run says more of where it stopped.
    Outcome Interrupt();
    Outcome Interrupt(const std::string& interruptedText);
    // Ends on a judgement (a refused file, a difference): the message, then the close.
    Outcome Reject(FailureKind kind, std::string_view text);
    // Ends a run whose work is done: closes the module and shows `successTexts`; a failing close,
    // or any error shown on the way, ends it on the terminated text instead.
    Outcome Finish(std::initializer_list<const char*> successTexts);
    // Ends on a cancelled chooser: closes the module; a failing close ends on the terminated text.
    Outcome Cancel();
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
    // Write-enables and erases (the sector at `address`, or the whole flash), and sees that the
    // flash took it. False when the run must end.
    bool EraseOne(EraseScope scope, std::uint32_t address);
    // Write-enables and programs one page, and sees that the flash took it: the one page step of
    // Program and Write. False when the run must end.
    bool ProgramOnePage(std::uint32_t page, std::span<const std::uint8_t, frames::kPageSize> data);
    // Reads `range` into the read-back buffer, at its addresses.
    Outcome ReadFlashToBuffer(ImageRange range, bool report, bool interruptible);
    // With the module open: the flash seen ready, `range` read (the byte counter and progress
    // follow) and the bus work ended. Anything but Success has ended the run.
    Outcome ReadToJudge(ImageRange range);
    // Shows the refusal `text` of a flash whose status register `status` protects what the run
    // works on, with the hint how to clear it: the hint of SetProtectedHint, or, when the W# pin
    // holds the protection so that the hint cannot work, that. Marks the link failed.
    void RefuseProtected(const char* text, std::uint8_t status);
    // Whether the W# pin holds a locked status register (SRWD set, the pin low).
    bool WritePinHoldsProtection(std::uint8_t status);
    // Ends on a range refused before the module is opened.
    Outcome RefuseRange(const std::string& refusal);

    Outcome DoReadSave(ImageRange range);
    Outcome DoErase(bool wholeFlash, bool forProgram = false);
    Outcome DoEraseRange(ImageRange range);
    Outcome DoVerify();
    Outcome DoBlankCheck(ImageRange range);
    Outcome DoReadInfo();
    Outcome DoWrite();
    Outcome DoSetProtection(bool protect);

    // Program, step by step. Anything but Success from a step has ended the run.
    Outcome DoProgram();
    // The standard Program's first step: the whole erase operation.
    Outcome EraseBeforeProgram();
    // The chooser and the load; `compareLength`: what Program's own verify compares.
    Outcome ChooseProgramFile(std::int32_t& compareLength);
    // Fast: the flash read, the plan made from it, and the erases it asks for.
    Outcome PlanFromFlash(ProgramPlan& plan);
    // Fast: the erases of `plan` in order, each write-enabled and seen taken; an interruption
    // stops between them.
    Outcome ErasePlanned(const ProgramPlan& plan);
    // Fast Erase after its checks: reads the flash and erases only what holds data (PlanErase).
    Outcome EraseWhatHoldsData();
    Outcome WritePages(const ProgramPlan& plan);
    // Fast: the verify of what the plan erased or wrote, and the end of the run.
    Outcome VerifyPlanned(const ProgramPlan& plan, std::int32_t compareLength);
    // The flash image that Program writes.
    std::span<const std::uint8_t> ImageBytes() const {
        return std::span<const std::uint8_t>(*m_image).first(static_cast<std::size_t>(kFlashSize));
    }

    // Rewrites sector `sector` so that it holds `image`'s defined bytes and keeps the rest: the
    // expected contents go to m_expected. False when the run has ended.
    bool RewriteSector(std::int32_t sector, const SparseImage& image);
    // Loads the chosen HEX or raw file; the refusal is shown and the module closed when it is
    // not fit, then (but `forVerify`, which ends on the close) the terminated text.
    std::optional<SparseImage> LoadImageFile(const std::string& path, bool forVerify);
    // Loads the bit file at `path` into the image buffer, or takes the preloaded one.
    BitFileLoad LoadBitImage(const std::string& path);
    // Verify's start on an open module: its status, the chooser (a cancelled one verifies against
    // the remembered path), the read-back cleared to 0xFF and the file loaded.
    std::optional<BitFileLoad> LoadVerifyFile();

    std::unique_ptr<ErrorWatch> m_console;
    ModuleLink m_link;
    const std::atomic<bool>* m_interrupt = nullptr;
    Plan m_plan;
    std::unique_ptr<FlashBus> m_bus;
    ModuleInfo m_info;
    // Verify's compare range, once the file is loaded; for a HEX or raw file, the bytes it
    // defines within it.
    std::optional<std::int32_t> m_compareLength;
    std::vector<std::uint8_t> m_defined;
    ImageFileFormat m_format = ImageFileFormat::Bit;
    std::int32_t m_offset = 0;
    std::string m_protectedHint;
    // How the run ends when it does not succeed (StartRun); a Write inside a sector names it.
    std::string m_terminatedText;
    std::string m_interruptedText;
    std::string m_lostText;
    // The last close found the module gone from the bus.
    bool m_lost = false;
    // What Write expects the flash to hold after it (kFlashSize bytes, while it runs).
    std::vector<std::uint8_t> m_expected;
    // On the heap: together over half a megabyte, too much for a thread's stack.
    std::unique_ptr<ImageBuffer> m_image = std::make_unique<ImageBuffer>();
    const PreloadedFile* m_preloaded = nullptr;
    std::unique_ptr<ReadBackBuffer> m_readBack = std::make_unique<ReadBackBuffer>();
    std::int32_t m_bytesRead = 0;
    std::int32_t m_readAddress = 0;
};

}  // namespace vellumin
