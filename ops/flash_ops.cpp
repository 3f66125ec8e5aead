#include "ops/flash_ops.h"

#include <algorithm>
#include <cstdio>

#include "image/bitfile.h"
#include "image/raw_image.h"
#include "ops/dump_file.h"
#include "ops/flash_bus.h"
#include "ops/op_texts.h"
#include "ops/program_plan.h"

namespace vellumin {

using namespace texts;

namespace {

constexpr const char* kVerifying = "Verifying SPI Flash...";
constexpr const char* kProgramComplete = "Program Complete";
constexpr const char* kPass = "Pass!";

std::string VerifyDifference(std::int32_t index, std::uint8_t flash, std::uint8_t file) {
    char text[96];
    std::snprintf(text, sizeof text, "Verify failed at index %d.  (SPI Flash:%d, Bit File:%d)",
                  static_cast<int>(index), flash, file);
    return text;
}

// A difference found by a Verify or Write of a HEX or raw file.
std::string FileDifference(std::int32_t index, std::uint8_t flash, std::uint8_t file) {
    char text[96];
    std::snprintf(text, sizeof text, "Verify failed at index %d.  (SPI Flash:%d, File:%d)",
                  static_cast<int>(index), flash, file);
    return text;
}

std::string BlankDifference(std::int32_t index, std::uint8_t value) {
    char text[96];
    std::snprintf(text, sizeof text, "Blank Check failed at index %d.  (read:%X, should be 0xFF)",
                  static_cast<int>(index), value);
    return text;
}

}  // namespace

// A console that passes everything on to the operator's console and keeps what the result needs:
// how many failures were shown (so that no operation shows its success text after one), the
// first of them and its kind, and the last status.
class FlashOperations::ErrorWatch final : public Console {
  public:
    explicit ErrorWatch(Console& inner) : m_inner(inner) {}

    int shown = 0;
    std::optional<std::string> first;
    FailureKind firstKind = FailureKind::None;
    std::string lastStatus;
    // The kind of the next message shown: a message that the link shows of its own is about the
    // module.
    FailureKind next = FailureKind::Module;

    void Reset() {
        shown = 0;
        first.reset();
        firstKind = FailureKind::None;
    }

    void SetStatus(std::string_view text) override {
        lastStatus = text;
        m_inner.SetStatus(text);
    }
    void SetByteCount(std::int32_t count) override { m_inner.SetByteCount(count); }
    void RefreshConsole() override { m_inner.RefreshConsole(); }
    void SetProgressRange(int upper) override { m_inner.SetProgressRange(upper); }
    void SetProgress(int position) override { m_inner.SetProgress(position); }
    void RepaintNow() override { m_inner.RepaintNow(); }
    void ShowError(std::string_view text) override {
        ++shown;
        if (!first) {
            first = std::string(text);
            firstKind = next;
        }
        next = FailureKind::Module;
        m_inner.ShowError(text);
    }
    FileChoice ChooseFile(FileKind kind, std::string_view key, std::string_view title) override {
        return m_inner.ChooseFile(kind, key, title);
    }
    void DispatchPendingEvent() override { m_inner.DispatchPendingEvent(); }
    void EraseStarted(std::int32_t bytes, std::chrono::nanoseconds typical) override {
        m_inner.EraseStarted(bytes, typical);
    }
    void EraseDone() override { m_inner.EraseDone(); }

  private:
    Console& m_inner;
};

std::string ProgramFileRefusal(const BitFileLoad& load) {
    if (!load.syncFound)
        return "Bit File Error: Invalid Header. Program Aborted.";
    if (load.tooLarge)
        return "Bit File Error: File too large for SPI Flash. Program Aborted.";
    return {};
}

std::string VerifyFileRefusal(const std::string& path, const BitFileLoad& load) {
    if (!load.syncFound)
        return "The .bit file selected (" + path + ") does not have a valid header.";
    if (load.tooLarge)
        return "The .bit file selected (" + path + ") is too large for the SPI Flash.";
    return {};
}

SckChoice ChooseFastSck(std::uint32_t requestedHz, bool readsFlash) {
    SckChoice choice;
    if (requestedHz > fast::kMaxSckHz) {
        choice.refusal = "SCK " + std::to_string(requestedHz) + " Hz is above " +
                         std::to_string(fast::kMaxSckHz) + " Hz, the fastest the FT2232H makes";
        return choice;
    }
    const std::optional<fast::Sck> sck = fast::SckAtMost(requestedHz);
    if (!sck) {
        choice.refusal = "SCK " + std::to_string(requestedHz) +
                         " Hz is below the slowest rate the FT2232H makes (458 Hz)";
        return choice;
    }
    const std::uint32_t limit = readsFlash ? kFlashMaxReadClockHz : kFlashMaxClockHz;
    if (sck->hz > limit) {
        choice.refusal = "SCK " + std::to_string(sck->hz) + " Hz is above the flash's limit of " +
                         std::to_string(limit) + " Hz" + (readsFlash ? " for READ" : "");
        return choice;
    }
    choice.sck = *sck;
    return choice;
}

std::string DescribeRange(const ImageRange& range) {
    return FlashAddress(static_cast<std::uint32_t>(range.address)) + "-" +
           FlashAddress(static_cast<std::uint32_t>(range.End() - 1));
}

std::string RangeRefusal(const ImageRange& range, bool wholeSectors) {
    if (range.length <= 0)
        return "The range at " + FlashAddress(static_cast<std::uint32_t>(range.address)) +
               " holds no bytes: its length is " + std::to_string(range.length) + ".";
    const std::int64_t end = std::int64_t{range.address} + range.length;
    if (range.address < 0 || end > kFlashSize)
        return "The range of " + std::to_string(range.length) +
               (range.length == 1 ? " byte at " : " bytes at ") +
               FlashAddress(static_cast<std::uint32_t>(range.address)) +
               " does not fit in the flash (" + DescribeRange(kWholeFlash) + ").";
    if (!wholeSectors)
        return {};
    const auto boundaries = [](std::int32_t at) {
        const std::int32_t below = at / kFlashSectorSize * kFlashSectorSize;
        return FlashAddress(static_cast<std::uint32_t>(below)) + " and " +
               FlashAddress(static_cast<std::uint32_t>(below + kFlashSectorSize));
    };
    const bool startOff = range.address % kFlashSectorSize != 0;
    const bool endOff = range.End() % kFlashSectorSize != 0;
    if (!startOff && !endOff)
        return {};
    std::string text =
        "An erase takes whole 64 KiB sectors, and the range " + DescribeRange(range) + " does not";
    if (startOff)
        text += ": it starts between the sector boundaries " + boundaries(range.address);
    if (endOff)
        text += std::string(startOff ? ", and" : ":") + " it ends between the sector boundaries " +
                boundaries(range.End());
    return text + ". Nothing is erased beyond what is asked.";
}

std::string DescribeProtection(const KnownChip* chip, std::uint8_t status) {
    if (chip == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "not known for this chip (status register 0x%02X)",
                      status);
        return text;
    }
    const ProtectedArea area = chip->area(status);
    if (area.someSectors)
        return "some sectors (each sector's own protection)";
    if (area.None())
        return "nothing";
    const ImageRange range{static_cast<std::int32_t>(area.from),
                           static_cast<std::int32_t>(area.end - area.from)};
    if (area.Whole())
        return "the whole flash (" + DescribeRange(range) + ")";
    const std::int32_t first = range.address / kFlashSectorSize;
    const std::int32_t last = (range.End() - 1) / kFlashSectorSize;
    return DescribeRange(range) + " (sector" +
           (first == last ? " " + std::to_string(first)
                          : "s " + std::to_string(first) + "-" + std::to_string(last)) +
           ")";
}

FlashOperations::FlashOperations(Console& console, Driver& driver, Clock& clock,
                                 std::optional<fast::Sck> fastSck)
    : m_console(std::make_unique<ErrorWatch>(console)),
      m_link(*m_console, driver, clock),
      m_plan(fastSck ? Plan{true, true, true} : Plan{}),
      m_bus(fastSck ? MakeFastBus(m_link, *m_console, m_interrupt, *fastSck)
                    : MakeStandardBus(m_link, *m_console, m_interrupt)) {}

FlashOperations::~FlashOperations() = default;

bool FlashOperations::InterruptRaised() const {
    return Raised(m_interrupt);
}

OperationResult FlashOperations::Result(Outcome outcome) {
    OperationResult result;
    result.outcome = outcome;
    if (outcome == Outcome::Success)
        return result;
    if (m_console->first) {
        result.failure = *m_console->first;
        result.kind = m_console->firstKind;
    } else {
        result.failure = m_console->lastStatus;
    }
    return result;
}

OperationResult FlashOperations::ReadSave() {
    return Result(DoReadSave(kWholeFlash));
}
OperationResult FlashOperations::ReadSaveRange(ImageRange range) {
    return Result(DoReadSave(range));
}
OperationResult FlashOperations::Erase() {
    return Result(DoErase(true));
}
OperationResult FlashOperations::EraseRange(ImageRange range) {
    return Result(DoEraseRange(range));
}
OperationResult FlashOperations::Write() {
    return Result(DoWrite());
}
OperationResult FlashOperations::Protect() {
    return Result(DoSetProtection(true));
}
OperationResult FlashOperations::Unprotect() {
    return Result(DoSetProtection(false));
}
OperationResult FlashOperations::EraseSector() {
    return Result(DoErase(false));
}
OperationResult FlashOperations::Program() {
    return Result(DoProgram());
}
OperationResult FlashOperations::BlankCheck() {
    return Result(DoBlankCheck(kWholeFlash));
}
OperationResult FlashOperations::BlankCheckRange(ImageRange range) {
    return Result(DoBlankCheck(range));
}
OperationResult FlashOperations::ReadInfo() {
    return Result(DoReadInfo());
}

OperationResult FlashOperations::Verify() {
    m_compareLength.reset();
    m_defined.clear();
    OperationResult result = Result(DoVerify());
    // Where the flash differs, when what was read covers the compare range, also when the run
    // failed for another reason after the read.
    if (result.outcome == Outcome::Failure && m_compareLength && m_bytesRead >= *m_compareLength) {
        for (std::int32_t i = 0; i < *m_compareLength; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if ((m_defined.empty() || m_defined[at] != 0) && (*m_readBack)[at] != (*m_image)[at]) {
                result.firstDifference = i;
                break;
            }
        }
    }
    return result;
}

bool FlashOperations::Open(const char* terminatedText) {
    m_console->Reset();
    const LinkStatus opened = m_link.OpenModule();
    if (!opened) {
        if (opened.error().fault == LinkFault::NotOpened) {
            // Nothing was opened, so nothing is sent, not even the close.
            m_console->SetStatus(terminatedText);
        } else {
            Terminate(terminatedText);
        }
        return false;
    }
    if (!m_bus->Begin()) {
        Terminate(terminatedText);
        return false;
    }
    return true;
}

Outcome FlashOperations::Terminate(const char* terminatedText) {
    // What an operation that ends early sends on an open link (frames::CleanUpFrame): the flash
    // deselected and write-disabled, the control lines released. Without MPSSE mode the bytes
    // would not be taken as commands: they would go out as they are, on the flash's clock line.
    const auto& failure = m_link.FirstFailure();
    if (!failure || failure->fault != LinkFault::Setup) {
        // One write, so a failure of it shows one message; none after an earlier failure, which
        // has told the operator already (the close still shows its own).
        if (failure)
            static_cast<void>(m_link.WriteFrameQuietly(frames::CleanUpFrame()));
        else
            static_cast<void>(m_link.WriteFrame(frames::CleanUpFrame()));
    }
    // The operation has failed already; a close failure only adds its message.
    static_cast<void>(m_link.CloseDevice());
    m_console->SetStatus(terminatedText);
    return Outcome::Failure;
}

Outcome FlashOperations::Interrupt(const char* interruptedText) {
    // The clean-up as on a failure, then the interrupted status in place of the terminated one.
    Terminate(interruptedText);
    // A clean-up or close that failed has shown its message: that failure outweighs the
    // interruption (the module may be left in MPSSE mode).
    return m_console->shown > 0 ? Outcome::Failure : Outcome::Interrupted;
}

Outcome FlashOperations::Reject(FailureKind kind, std::string_view text) {
    Show(kind, text);
    // The operation has failed already; a close failure only adds its message.
    static_cast<void>(m_link.CloseDevice());
    return Outcome::Failure;
}

Outcome FlashOperations::Cancel(const char* terminatedText) {
    // A close that fails has shown its message: that is a failure, not a cancel.
    if (!m_link.CloseDevice() || m_console->shown > 0) {
        m_console->SetStatus(terminatedText);
        return Outcome::Failure;
    }
    return Outcome::Cancelled;
}

Outcome FlashOperations::Finish(std::initializer_list<const char*> successTexts,
                                const char* terminatedText) {
    // A module that cannot be closed (it vanished after the last byte, say) has shown its
    // message; so has anything else that went wrong. The operation then ends in failure, with no
    // success text after the message.
    const LinkStatus closed = m_link.CloseDevice();
    if (!closed || m_console->shown > 0) {
        m_console->SetStatus(terminatedText);
        return Outcome::Failure;
    }
    for (const char* text : successTexts)
        m_console->SetStatus(text);
    return Outcome::Success;
}

LinkError FlashOperations::FlashFails(std::string_view text) {
    m_console->next = FailureKind::Flash;
    return m_link.Fail(LinkFault::Flash, text);
}

void FlashOperations::Show(FailureKind kind, std::string_view text) {
    m_console->next = kind;
    m_console->ShowError(text);
}

LinkResult<std::uint8_t> FlashOperations::ReadyStatus() {
    // Without a flash on the bus the data line stays high and every byte reads 0xFF, which would
    // pass for an erased flash; a real status register never reads 0xFF (bits 4 to 6 are 0).
    // A flash that is still busy would ignore what comes next.
    const auto status = m_bus->ReadStatus();
    if (!status)
        return status;
    if (*status == 0xFF)
        return FlashFails(kNoFlash);
    if (*status & kStatusWip)
        return FlashFails(kFlashBusy);
    return status;
}

LinkStatus FlashOperations::FlashLargeEnough() {
    const auto id = m_link.ReadJedecId();
    if (!id)
        return id.error();
    // An ID of FF FF FF or 00 00 00 says nothing (early parts do not answer 0x9F). A part known
    // by its ID is taken at its word: some makers do not code the capacity byte as log2 of the
    // size. Any other part names its size as 2^capacity bytes.
    const std::uint8_t manufacturer = (*id)[0];
    if (manufacturer == 0x00 || manufacturer == 0xFF || FindKnownChip(*id) != nullptr)
        return {};
    if ((*id)[2] < kFlashCapacityByte)
        return FlashFails(kFlashTooSmall);
    return {};
}

bool FlashOperations::EraseTaken(std::uint8_t status, bool wholeFlash, std::uint32_t address) {
    // A protected flash ignores the erase and is never busy: nothing was erased.
    if (wholeFlash ? BulkEraseRefused(status) : IsProtected(status, address)) {
        static_cast<void>(FlashFails(ProtectedText(kEraseProtected)));
        return false;
    }
    // An erase that ran has cleared the write-enable latch; one still set was not taken.
    if (status & kStatusWel) {
        static_cast<void>(FlashFails(kEraseNotTaken));
        return false;
    }
    return true;
}

std::string FlashOperations::ProtectedText(const char* text) const {
    return m_protectedHint.empty() ? std::string(text) : std::string(text) + " " + m_protectedHint;
}

Outcome FlashOperations::RefuseRange(const std::string& refusal, const char* terminatedText) {
    m_console->Reset();
    Show(FailureKind::File, refusal);
    m_console->SetStatus(terminatedText);
    return Outcome::Failure;
}

Outcome FlashOperations::ReadFlashToBuffer(ImageRange range, bool report, bool interruptible) {
    const auto into = std::span(*m_readBack)
                          .subspan(static_cast<std::size_t>(range.address),
                                   static_cast<std::size_t>(range.length));
    const ReadEnd end =
        m_bus->Read(static_cast<std::uint32_t>(range.address), into, report, interruptible);
    if (report) {
        m_readAddress = range.address;
        m_bytesRead = end.bytes;
    }
    switch (end.stop) {
        case ReadEnd::Stop::Done:
            return Outcome::Success;
        case ReadEnd::Stop::Interrupted:
            return Outcome::Interrupted;
        case ReadEnd::Stop::Failed:
            break;
    }
    return Outcome::Failure;
}

Outcome FlashOperations::ReadToJudge(ImageRange range, const char* interruptedText,
                                     const char* terminatedText) {
    if (!m_bus->Hold(Nanos{0}) || !ReadyStatus())
        return Terminate(terminatedText);
    const Outcome read = ReadFlashToBuffer(range, true, true);
    if (read == Outcome::Interrupted)
        return Interrupt(interruptedText);
    if (read != Outcome::Success || !m_bus->End())
        return Terminate(terminatedText);
    return Outcome::Success;
}

Outcome FlashOperations::DoReadSave(ImageRange range) {
    if (const std::string refusal = RangeRefusal(range, false); !refusal.empty())
        return RefuseRange(refusal, kReadTerminated);
    m_console->SetStatus("Read SPI Flash");
    if (!Open(kReadTerminated))
        return Outcome::Failure;
    if (const Outcome read = ReadToJudge(range, kReadInterrupted, kReadTerminated);
        read != Outcome::Success)
        return read;
    // The dump is whole only when the flash was released cleanly too.
    if (m_link.Failed())
        return Terminate(kReadTerminated);
    const FileChoice choice = m_console->ChooseFile(FileKind::Save, kKeyBitFile, kTitleSave);
    if (!choice.accepted)
        return Cancel(kReadTerminated);
    std::string reason;
    if (!WriteDumpFile(choice.path, ReadBytes(), reason)) {
        // Ctrl-C while the dump waited for a slow reader: the operator stopped the run.
        if (reason == kDumpInterrupted) {
            const bool closed = m_link.CloseDevice().ok();
            m_console->SetStatus(kReadInterrupted);
            return closed && m_console->shown == 0 ? Outcome::Interrupted : Outcome::Failure;
        }
        return Reject(FailureKind::File,
                      "Could not write the file " + choice.path + ": " + reason + ".");
    }
    return Finish({}, kReadTerminated);
}

Outcome FlashOperations::DoErase(bool wholeFlash) {
    if (!Open(kEraseTerminated))
        return Outcome::Failure;
    m_console->SetStatus(wholeFlash ? "Erasing SPI Flash..." : "Erasing Sector 1...");
    const Nanos pause = wholeFlash ? kHoldPause : kSectorHoldPause;
    if (m_plan.checkBeforeArming) {
        const auto ready = ReadyStatus();
        if (!ready)
            return Terminate(kEraseTerminated);
        // A protected flash would ignore the erase: say so before sending it.
        if (wholeFlash ? BulkEraseRefused(*ready) : IsProtected(*ready, 0)) {
            static_cast<void>(FlashFails(ProtectedText(kEraseProtected)));
            return Terminate(kEraseTerminated);
        }
        if (!m_bus->WriteEnable() || !m_bus->Hold(pause))
            return Terminate(kEraseTerminated);
    } else {
        if (InterruptRaised())
            return Interrupt(kEraseInterrupted);
        if (!m_bus->WriteEnable() || !m_bus->Hold(pause))
            return Terminate(kEraseTerminated);
        // With the control lines held the flash has the bus: an absent or busy flash is told at
        // once, not after the whole erase deadline.
        if (!ReadyStatus())
            return Terminate(kEraseTerminated);
    }
    // The last point at which nothing has been erased yet.
    if (InterruptRaised())
        return Interrupt(kEraseInterrupted);
    // The erase runs in the flash now; an interrupt lets it finish, and what follows only
    // tidies up.
    const auto status = m_bus->Erase(wholeFlash ? EraseScope::WholeFlash : EraseScope::Sector, 0,
                                     wholeFlash ? kBulkEraseDeadline : kSectorEraseDeadline);
    if (!status || !EraseTaken(*status, wholeFlash, 0))
        return Terminate(kEraseTerminated);
    if (!m_bus->WriteDisable() || !m_bus->End())
        return Terminate(kEraseTerminated);
    return Finish({"Erase Complete"}, kEraseTerminated);
}

std::optional<BitFileLoad> FlashOperations::LoadProgramFile(const std::string& path) {
    const BitFileLoad load = LoadBitFile(path, *m_image);
    const std::string refusal = ProgramFileRefusal(load);
    if (!refusal.empty()) {
        static_cast<void>(m_link.CloseDevice());
        m_console->SetStatus(kProgramTerminated);
        Show(FailureKind::File, refusal);
        return std::nullopt;
    }
    return load;
}

Outcome FlashOperations::DoProgram() {
    if (!m_plan.readFirst) {
        const Outcome erased = DoErase(true);
        if (erased == Outcome::Interrupted || (erased == Outcome::Success && InterruptRaised())) {
            // The module is closed already.
            m_console->SetStatus(kProgramInterrupted);
            return Outcome::Interrupted;
        }
        if (erased != Outcome::Success) {
            // Programming over a flash that may not be erased would leave a corrupt bitstream.
            m_console->SetStatus(kProgramTerminated);
            return Outcome::Failure;
        }
    }
    m_console->SetStatus("Load Bit File...");
    if (!Open(kProgramTerminated))
        return Outcome::Failure;
    const FileChoice choice = m_console->ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
    if (!choice.accepted)
        return Cancel(kProgramTerminated);
    // The bytes Program's own verify compares: a bit file's compare range, or the whole flash
    // for a HEX or raw file, which leaves 0xFF where it defines nothing.
    std::int32_t compareLength = kFlashSize;
    if (m_format == ImageFileFormat::Bit) {
        const std::optional<BitFileLoad> load = LoadProgramFile(choice.path);
        if (!load)
            return Outcome::Failure;
        compareLength = load->CompareLength();
    } else {
        const std::optional<SparseImage> file = LoadImageFile(choice.path, kProgramTerminated);
        if (!file)
            return Outcome::Failure;
        std::copy(file->bytes.begin(), file->bytes.end(), m_image->begin());
    }
    m_console->SetStatus("Programming SPI Flash...");
    const auto image =
        std::span<const std::uint8_t>(*m_image).first(static_cast<std::size_t>(kFlashSize));
    ProgramPlan plan;
    if (m_plan.readFirst) {
        const auto ready = ReadyStatus();
        // A smaller flash would take the image's upper pages over its lower ones.
        if (!ready || !FlashLargeEnough())
            return Terminate(kProgramTerminated);
        // Program takes the whole flash, as the standard Program's bulk erase does, which a
        // protected flash refuses: any protected area refuses it here too, before the read,
        // also when the image would leave that area as it is.
        if (BulkEraseRefused(*ready)) {
            static_cast<void>(FlashFails(ProtectedText(kProgramProtected)));
            return Terminate(kProgramTerminated);
        }
        const Outcome read = ReadFlashToBuffer(kWholeFlash, false, true);
        if (read == Outcome::Interrupted)
            return Interrupt(kProgramInterrupted);
        if (read != Outcome::Success)
            return Terminate(kProgramTerminated);
        plan = PlanProgram(*m_readBack, image);
        for (std::size_t s = 0; s < plan.eraseSector.size(); ++s) {
            if (!plan.eraseSector[s] || (plan.bulkErase && s > 0))
                continue;
            if (InterruptRaised())
                return Interrupt(kProgramInterrupted);
            const std::uint32_t address =
                plan.bulkErase ? 0 : static_cast<std::uint32_t>(s) * kFlashSectorSize;
            if (!m_bus->WriteEnable())
                return Terminate(kProgramTerminated);
            const auto done =
                m_bus->Erase(plan.bulkErase ? EraseScope::WholeFlash : EraseScope::Sector, address,
                             plan.bulkErase ? kBulkEraseDeadline : kSectorEraseDeadline);
            if (!done || !EraseTaken(*done, plan.bulkErase, address))
                return Terminate(kProgramTerminated);
        }
    } else {
        // The whole erase has run: every page is written.
        if (!m_bus->Hold(kHoldPause) || !FlashLargeEnough())
            return Terminate(kProgramTerminated);
        plan = WholeFlashPlan();
    }

    m_console->SetProgressRange(100);
    for (std::size_t k = 0; k < plan.pages.size(); ++k) {
        // Between pages: the page before is written whole.
        if (InterruptRaised())
            return Interrupt(kProgramInterrupted);
        const std::uint32_t page = plan.pages[k];
        m_console->SetProgress(static_cast<int>(k * 100 / plan.pages.size()));
        m_console->RepaintNow();
        if (!m_bus->WriteEnable())
            return Terminate(kProgramTerminated);
        const auto done = m_bus->ProgramPage(page, image.subspan(page).first<frames::kPageSize>());
        if (!done)
            return Terminate(kProgramTerminated);
        // A page that was written has cleared the write-enable latch; one still set was not taken.
        if (*done & kStatusWel) {
            char text[80];
            std::snprintf(text, sizeof text, "SPI Flash did not take the page at address 0x%05X.",
                          static_cast<unsigned>(page));
            static_cast<void>(FlashFails(text));
            return Terminate(kProgramTerminated);
        }
    }
    if (!m_plan.readFirst) {
        if (!m_bus->End())
            return Terminate(kProgramTerminated);
        return Finish({kProgramComplete}, kProgramTerminated);
    }

    m_console->SetStatus(DescribePlan(plan));
    m_console->SetStatus(kVerifying);
    const std::int32_t length = compareLength;
    // Every page is written by now: the verify runs to its end, it takes a few tens of ms. Only
    // what was erased or written is read back; the planning read holds the rest, which it found
    // equal to the image.
    for (const ImageRange& range : VerifyRanges(plan, length)) {
        if (ReadFlashToBuffer(range, false, false) != Outcome::Success)
            return Terminate(kProgramTerminated);
    }
    const auto n = static_cast<std::size_t>(length);
    const auto [flash, file] =
        std::mismatch(m_readBack->begin(), m_readBack->begin() + n, m_image->begin());
    if (flash != m_readBack->begin() + n) {
        Show(FailureKind::Difference,
             VerifyDifference(static_cast<std::int32_t>(flash - m_readBack->begin()), *flash,
                              *file));
        static_cast<void>(m_bus->End());
        return Terminate(kProgramTerminated);
    }
    static_cast<void>(m_bus->End());
    return Finish({kProgramComplete, kPass}, kProgramTerminated);
}

std::optional<BitFileLoad> FlashOperations::LoadVerifyFile() {
    m_console->SetStatus(kVerifying);
    const FileChoice choice = m_console->ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
    m_readBack->fill(0xFF);
    const BitFileLoad load = LoadBitFile(choice.path, *m_image);
    const std::string refusal = VerifyFileRefusal(choice.path, load);
    if (!refusal.empty()) {
        Show(FailureKind::File, refusal);
        // The operation has failed already; a close failure only adds its message.
        static_cast<void>(m_link.CloseDevice());
        return std::nullopt;
    }
    return load;
}

Outcome FlashOperations::DoVerify() {
    if (!Open(kVerifyTerminated))
        return Outcome::Failure;
    if (m_format != ImageFileFormat::Bit) {
        // A HEX or raw file: the bytes it defines are compared, up to the highest of them.
        m_console->SetStatus(kVerifying);
        const FileChoice choice = m_console->ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
        m_readBack->fill(0xFF);
        const std::optional<SparseImage> file = LoadImageFile(choice.path, nullptr);
        if (!file)
            return Outcome::Failure;
        std::copy(file->bytes.begin(), file->bytes.end(), m_image->begin());
        m_defined = file->defined;
        m_compareLength = file->Highest() + 1;
    } else {
        const std::optional<BitFileLoad> load = LoadVerifyFile();
        if (!load)
            return Outcome::Failure;
        m_compareLength = load->CompareLength();
    }
    const std::int32_t length = *m_compareLength;
    if (const Outcome read = ReadToJudge({0, m_plan.readOnlyCompared ? length : kFlashSize},
                                         kVerifyInterrupted, kVerifyTerminated);
        read != Outcome::Success)
        return read;
    for (std::int32_t i = 0; i < length; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (!m_defined.empty() && m_defined[at] == 0)
            continue;
        if ((*m_readBack)[at] != (*m_image)[at])
            return Reject(FailureKind::Difference,
                          m_defined.empty() ? VerifyDifference(i, (*m_readBack)[at], (*m_image)[at])
                                            : FileDifference(i, (*m_readBack)[at], (*m_image)[at]));
    }
    return Finish({kPass}, kVerifyTerminated);
}

Outcome FlashOperations::DoBlankCheck(ImageRange range) {
    if (const std::string refusal = RangeRefusal(range, false); !refusal.empty())
        return RefuseRange(refusal, kBlankTerminated);
    m_console->SetStatus("Blank Check...");
    if (!Open(kBlankTerminated))
        return Outcome::Failure;
    if (const Outcome read = ReadToJudge(range, kBlankInterrupted, kBlankTerminated);
        read != Outcome::Success)
        return read;
    const std::span<const std::uint8_t> bytes = ReadBytes();
    const auto found =
        std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; });
    if (found != bytes.end())
        return Reject(
            FailureKind::Difference,
            BlankDifference(range.address + static_cast<std::int32_t>(found - bytes.begin()),
                            *found));
    return Finish({"Device is blank."}, kBlankTerminated);
}

Outcome FlashOperations::DoReadInfo() {
    if (!Open(kInfoTerminated))
        return Outcome::Failure;
    if (!m_bus->Hold(Nanos{0}))
        return Terminate(kInfoTerminated);
    const auto id = m_link.ReadJedecId();
    if (!id)
        return Terminate(kInfoTerminated);
    const auto status = m_bus->ReadStatus();
    if (!status)
        return Terminate(kInfoTerminated);
    // With no flash on the bus both read as all ones; that is no identification to show.
    if (*status == 0xFF) {
        static_cast<void>(FlashFails(kNoFlash));
        return Terminate(kInfoTerminated);
    }
    m_info.jedecId = *id;
    m_info.status = *status;
    const KnownChip* chip = FindKnownChip(*id);
    m_info.chipName = chip != nullptr ? chip->name : "";
    m_info.protection = DescribeProtection(chip, *status);
    if (!m_bus->End())
        return Terminate(kInfoTerminated);
    return Finish({}, kInfoTerminated);
}

std::optional<SparseImage> FlashOperations::LoadImageFile(const std::string& path,
                                                          const char* terminatedText) {
    std::string refusal;
    std::optional<SparseImage> image;
    if (m_format == ImageFileFormat::IntelHex) {
        IntelHexLoad load = LoadIntelHexFile(path);
        if (load.ok && load.image.Empty())
            load = {false, path + ": the file defines no bytes.", {}};
        if (load.ok)
            image = std::move(load.image);
        else
            refusal = load.error;
    } else if (m_format == ImageFileFormat::Raw) {
        RawImageLoad load = LoadRawImageFile(path, m_offset);
        if (load.ok)
            image = std::move(load.image);
        else
            refusal = load.error;
    } else {
        refusal = path + ": a .bit file is programmed whole, from address 0.";
    }
    if (!image) {
        Show(FailureKind::File, refusal);
        // The operation has failed already; a close failure only adds its message.
        static_cast<void>(m_link.CloseDevice());
        if (terminatedText != nullptr)
            m_console->SetStatus(terminatedText);
    }
    return image;
}

Outcome FlashOperations::DoEraseRange(ImageRange range) {
    if (const std::string refusal = RangeRefusal(range, true); !refusal.empty())
        return RefuseRange(refusal, kEraseTerminated);
    if (!Open(kEraseTerminated))
        return Outcome::Failure;
    m_console->SetStatus("Erasing SPI Flash " + DescribeRange(range) + "...");
    if (!m_bus->Hold(kSectorHoldPause))
        return Terminate(kEraseTerminated);
    const auto ready = ReadyStatus();
    if (!ready)
        return Terminate(kEraseTerminated);
    // A protected sector would ignore its erase: refuse before anything is erased.
    for (std::int32_t at = range.address; at < range.End(); at += kFlashSectorSize) {
        if (IsProtected(*ready, static_cast<std::uint32_t>(at))) {
            static_cast<void>(FlashFails(ProtectedText(kEraseProtected)));
            return Terminate(kEraseTerminated);
        }
    }
    const int sectors = range.length / kFlashSectorSize;
    m_console->SetProgressRange(sectors);
    for (int k = 0; k < sectors; ++k) {
        const auto address = static_cast<std::uint32_t>(range.address + k * kFlashSectorSize);
        // Between sectors: the one before is erased whole, nothing outside the range is touched.
        if (InterruptRaised()) {
            const std::string text =
                "Erase interrupted: " + DescribeRange({range.address, k * kFlashSectorSize}) +
                " is erased, " +
                DescribeRange({static_cast<std::int32_t>(address),
                               range.End() - static_cast<std::int32_t>(address)}) +
                " is as it was.";
            if (k == 0)
                return Interrupt("Erase interrupted: nothing was erased.");
            return Interrupt(text.c_str());
        }
        m_console->SetProgress(k);
        if (!m_bus->WriteEnable())
            return Terminate(kEraseTerminated);
        const auto status = m_bus->Erase(EraseScope::Sector, address, kSectorEraseDeadline);
        if (!status || !EraseTaken(*status, false, address))
            return Terminate(kEraseTerminated);
    }
    if (!m_bus->WriteDisable() || !m_bus->End())
        return Terminate(kEraseTerminated);
    return Finish({"Erase Complete"}, kEraseTerminated);
}

bool FlashOperations::RewriteSector(std::int32_t sector, const SparseImage& image) {
    const ImageRange range{sector, kFlashSectorSize};
    const auto at = static_cast<std::size_t>(sector);
    const auto n = static_cast<std::size_t>(kFlashSectorSize);
    if (ReadFlashToBuffer(range, false, false) != Outcome::Success)
        return false;
    // The sector as it must be: what it holds, with the file's bytes in place.
    bool rises = false;
    bool changes = false;
    for (std::size_t i = at; i < at + n; ++i) {
        const std::uint8_t old = (*m_readBack)[i];
        const std::uint8_t want = image.defined[i] != 0 ? image.bytes[i] : old;
        m_expected[i] = want;
        rises = rises || (old & want) != want;
        changes = changes || old != want;
    }
    if (!changes)
        return true;
    // From here on the sector may be left erased or half-written if the run fails.
    m_terminatedText = std::string(kWriteTerminated) + ": the sector " + DescribeRange(range) +
                       " may be erased or half-written; every byte outside it is as it was.";
    if (rises) {
        if (!m_bus->WriteEnable())
            return false;
        const auto done = m_bus->Erase(EraseScope::Sector, static_cast<std::uint32_t>(sector),
                                       kSectorEraseDeadline);
        if (!done || !EraseTaken(*done, false, static_cast<std::uint32_t>(sector)))
            return false;
    }
    for (std::size_t page = at; page < at + n; page += frames::kPageSize) {
        const auto want =
            std::span<const std::uint8_t>(m_expected).subspan(page, frames::kPageSize);
        const auto old =
            std::span<const std::uint8_t>(*m_readBack).subspan(page, frames::kPageSize);
        // An erased sector takes every page that is not all 0xFF; otherwise only the pages that
        // change, which only clear bits.
        const bool write =
            rises ? std::any_of(want.begin(), want.end(), [](std::uint8_t b) { return b != 0xFF; })
                  : !std::equal(want.begin(), want.end(), old.begin());
        if (!write)
            continue;
        if (!m_bus->WriteEnable())
            return false;
        const auto done =
            m_bus->ProgramPage(static_cast<std::uint32_t>(page), want.first<frames::kPageSize>());
        if (!done)
            return false;
        if (*done & kStatusWel) {
            char text[80];
            std::snprintf(text, sizeof text, "SPI Flash did not take the page at address 0x%05X.",
                          static_cast<unsigned>(page));
            static_cast<void>(FlashFails(text));
            return false;
        }
    }
    m_terminatedText = kWriteTerminated;
    return true;
}

Outcome FlashOperations::DoWrite() {
    m_terminatedText = kWriteTerminated;
    m_console->SetStatus("Load File...");
    if (!Open(kWriteTerminated))
        return Outcome::Failure;
    const FileChoice choice = m_console->ChooseFile(FileKind::Open, kKeyWriteFile, kTitleWrite);
    if (!choice.accepted)
        return Cancel(kWriteTerminated);
    const std::optional<SparseImage> file = LoadImageFile(choice.path, kWriteTerminated);
    if (!file)
        return Outcome::Failure;
    m_console->SetStatus("Writing SPI Flash...");
    if (!m_bus->Hold(kSectorHoldPause))
        return Terminate(kWriteTerminated);
    const auto ready = ReadyStatus();
    // A smaller flash would take the upper addresses over its lower ones.
    if (!ready || !FlashLargeEnough())
        return Terminate(kWriteTerminated);
    std::vector<std::int32_t> sectors;
    for (const ImageRange& r : file->ranges) {
        for (std::int32_t s = r.address / kFlashSectorSize * kFlashSectorSize; s < r.End();
             s += kFlashSectorSize) {
            if (sectors.empty() || sectors.back() != s)
                sectors.push_back(s);
        }
    }
    // Refuse before anything changes when any of it lies in the protected area.
    for (const std::int32_t s : sectors) {
        if (IsProtected(*ready, static_cast<std::uint32_t>(s))) {
            static_cast<void>(FlashFails(ProtectedText(kWriteProtected)));
            return Terminate(kWriteTerminated);
        }
    }
    m_expected.assign(static_cast<std::size_t>(kFlashSize), 0xFF);
    m_console->SetProgressRange(static_cast<int>(sectors.size()));
    for (std::size_t k = 0; k < sectors.size(); ++k) {
        // Between sectors only: a sector once begun is rewritten whole.
        if (InterruptRaised()) {
            const std::string text =
                k == 0 ? std::string("Write interrupted: nothing was written.")
                       : "Write interrupted before the sector " +
                             DescribeRange({sectors[k], kFlashSectorSize}) +
                             ": the sectors before it are written, no sector is half-written.";
            return Interrupt(text.c_str());
        }
        m_console->SetProgress(static_cast<int>(k));
        m_console->RepaintNow();
        if (!RewriteSector(sectors[k], *file))
            return Terminate(m_terminatedText.c_str());
    }
    // Every touched sector as a whole: the new bytes and the kept ones.
    m_console->SetStatus(kVerifying);
    for (const std::int32_t s : sectors) {
        if (ReadFlashToBuffer({s, kFlashSectorSize}, false, false) != Outcome::Success)
            return Terminate(kWriteTerminated);
        const auto at = static_cast<std::size_t>(s);
        for (std::size_t i = at; i < at + static_cast<std::size_t>(kFlashSectorSize); ++i) {
            if ((*m_readBack)[i] != m_expected[i]) {
                Show(FailureKind::Difference,
                     FileDifference(static_cast<std::int32_t>(i), (*m_readBack)[i], m_expected[i]));
                static_cast<void>(m_bus->End());
                return Terminate(kWriteTerminated);
            }
        }
    }
    if (!m_bus->End())
        return Terminate(kWriteTerminated);
    return Finish({"Write Complete", kPass}, kWriteTerminated);
}

Outcome FlashOperations::DoSetProtection(bool protect) {
    const char* terminated = protect ? kProtectTerminated : kUnprotectTerminated;
    if (!Open(terminated))
        return Outcome::Failure;
    m_console->SetStatus(protect ? "Protecting SPI Flash..." : "Unprotecting SPI Flash...");
    if (!m_bus->Hold(kSectorHoldPause))
        return Terminate(terminated);
    const auto ready = ReadyStatus();
    if (!ready)
        return Terminate(terminated);
    const auto id = m_link.ReadJedecId();
    if (!id)
        return Terminate(terminated);
    const KnownChip* chip = FindKnownChip(*id);
    if (chip == nullptr) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "SPI Flash with JEDEC ID %02X %02X %02X is not a known chip: its "
                      "protection bits are not known, so they are left as they are.",
                      (*id)[0], (*id)[1], (*id)[2]);
        static_cast<void>(FlashFails(text));
        return Terminate(terminated);
    }
    const auto done = [&](std::uint8_t status) {
        const ProtectedArea area = chip->area(status);
        return protect ? area.Whole() : area.None() && (status & chip->lockBit) == 0;
    };
    std::uint8_t status = *ready;
    // A second write for parts whose lock bit must be cleared before the protection can be.
    for (int attempt = 0; attempt < 2 && !done(status); ++attempt) {
        const std::uint8_t kept = status & static_cast<std::uint8_t>(~(kStatusWip | kStatusWel));
        const std::uint8_t value =
            protect ? static_cast<std::uint8_t>((kept & ~chip->protectBits) | chip->protectAll)
                    : static_cast<std::uint8_t>(kept & ~(chip->protectBits | chip->lockBit));
        if (!m_bus->WriteEnable())
            return Terminate(terminated);
        const auto written = m_bus->WriteStatus(value, kWriteStatusDeadline);
        if (!written)
            return Terminate(terminated);
        // Read afresh: the register as the chip now keeps it.
        const auto after = m_bus->ReadStatus();
        if (!after)
            return Terminate(terminated);
        status = *after;
    }
    if (!done(status)) {
        char text[240];
        std::snprintf(text, sizeof text,
                      "SPI Flash kept its protection: the status register reads 0x%02X after the "
                      "write (protected: %s). Its write-protect pin (W#) may be held low with "
                      "the status register write disable (SRWD) set.",
                      status, DescribeProtection(chip, status).c_str());
        static_cast<void>(FlashFails(text));
        return Terminate(terminated);
    }
    if (!m_bus->WriteDisable() || !m_bus->End())
        return Terminate(terminated);
    const std::string text =
        protect ? "Protected: " + DescribeProtection(chip, status) + " is write-protected."
                : std::string("Unprotected: nothing is write-protected.");
    return Finish({text.c_str()}, terminated);
}

}  // namespace vellumin
