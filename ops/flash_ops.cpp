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

void FlashOperations::StartRun(Op op) {
    const EndTexts& texts = EndTextsOf(op);
    m_terminatedText = texts.terminated;
    m_interruptedText = texts.interrupted;
    m_lostText = texts.lost;
}

bool FlashOperations::Open() {
    m_console->Reset();
    m_lost = false;
    const LinkStatus opened = m_link.OpenModule();
    if (!opened) {
        if (opened.error().fault == LinkFault::NotOpened) {
            // Nothing was opened, so nothing is sent, not even the close.
            m_console->SetStatus(m_terminatedText);
        } else {
            Terminate();
        }
        return false;
    }
    if (!m_bus->Begin()) {
        Terminate();
        return false;
    }
    return true;
}

bool FlashOperations::Close() {
    const LinkStatus closed = m_link.CloseDevice();
    m_lost = !closed && closed.error().fault == LinkFault::Lost;
    return closed.ok();
}

void FlashOperations::EndStatus(const std::string& text) {
    m_console->SetStatus(m_lost ? m_lostText : text);
}

Outcome FlashOperations::EndEarly(const std::string& text) {
    // What an operation that ends early sends on an open link (frames::CleanUpFrame): the flash
    // deselected and write-disabled, the control lines released. Without MPSSE mode the bytes
    // would not be taken as commands: they would go out as they are, on the flash's clock line.
    const auto& failure = m_link.FirstFailure();
    if (!failure || failure->fault != LinkFault::Setup) {
        // One write, so a failure of it shows one message; none after an earlier failure, which
        // has told the operator already.
        if (failure)
            static_cast<void>(m_link.WriteFrameQuietly(frames::CleanUpFrame()));
        else
            static_cast<void>(m_link.WriteFrame(frames::CleanUpFrame()));
    }
    // A module that has left the bus ends on what that means for the flash, with no more
    // messages; one still there that stays in MPSSE mode adds the close's message.
    static_cast<void>(Close());
    EndStatus(text);
    return Outcome::Failure;
}

Outcome FlashOperations::Terminate() {
    return EndEarly(m_terminatedText);
}

Outcome FlashOperations::Interrupt(const std::string& interruptedText) {
    // The clean-up as on a failure, then the interrupted status in place of the terminated one.
    EndEarly(interruptedText);
    // A clean-up or close that failed has shown its message: that failure outweighs the
    // interruption (the module may be left in MPSSE mode, or it has gone).
    return m_console->shown > 0 || m_lost ? Outcome::Failure : Outcome::Interrupted;
}

Outcome FlashOperations::Interrupt() {
    return Interrupt(m_interruptedText);
}

Outcome FlashOperations::Reject(FailureKind kind, std::string_view text) {
    Show(kind, text);
    // The operation has failed already; a close failure only adds its message, or the lost
    // module's status.
    if (!Close() && m_lost)
        EndStatus(m_terminatedText);
    return Outcome::Failure;
}

Outcome FlashOperations::Cancel() {
    // A close that fails has shown its message: that is a failure, not a cancel.
    if (!Close() || m_console->shown > 0) {
        EndStatus(m_terminatedText);
        return Outcome::Failure;
    }
    return Outcome::Cancelled;
}

Outcome FlashOperations::Finish(std::initializer_list<const char*> successTexts) {
    // A module that cannot be closed (it vanished after the last byte, say) has shown its
    // message; so has anything else that went wrong. The operation then ends in failure, with no
    // success text after the message.
    if (!Close() || m_console->shown > 0) {
        EndStatus(m_terminatedText);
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
        RefuseProtected(kEraseProtected, status);
        return false;
    }
    // An erase that ran has cleared the write-enable latch; one still set was not taken.
    if (status & kStatusWel) {
        static_cast<void>(FlashFails(kEraseNotTaken));
        return false;
    }
    return true;
}

bool FlashOperations::EraseOne(EraseScope scope, std::uint32_t address) {
    if (!m_bus->WriteEnable())
        return false;
    const bool whole = scope == EraseScope::WholeFlash;
    const auto status =
        m_bus->Erase(scope, address, whole ? kBulkEraseDeadline : kSectorEraseDeadline);
    return status && EraseTaken(*status, whole, address);
}

bool FlashOperations::ProgramOnePage(std::uint32_t page,
                                     std::span<const std::uint8_t, frames::kPageSize> data) {
    if (!m_bus->WriteEnable())
        return false;
    const auto status = m_bus->ProgramPage(page, data);
    if (!status)
        return false;
    // A page that was written has cleared the write-enable latch; one still set was not taken.
    if (*status & kStatusWel) {
        static_cast<void>(FlashFails(PageNotTaken(page)));
        return false;
    }
    return true;
}

void FlashOperations::RefuseProtected(const char* text, std::uint8_t status) {
    std::string words = text;
    if (!m_protectedHint.empty())
        words +=
            " " + (WritePinHoldsProtection(status) ? std::string(kWritePinHolds) : m_protectedHint);
    static_cast<void>(FlashFails(words));
}

bool FlashOperations::WritePinHoldsProtection(std::uint8_t status) {
    // Only a locked status register (SRWD) can be held by the pin. Whether the pin is low shows
    // only in whether the flash takes a status write: this one writes back the bits it holds, so
    // it changes nothing, and the flash runs it only when W# is high. Not taken, the latch stays
    // set; the clean-up that follows the refusal write-disables the flash.
    if ((status & kStatusSrwd) == 0)
        return false;
    const auto kept = static_cast<std::uint8_t>(status & (kStatusSrwd | kStatusBlockProtect));
    if (!m_bus->WriteEnable())
        return false;
    const auto after = m_bus->WriteStatus(kept, kWriteStatusDeadline);
    return after && (*after & kStatusWel) != 0;
}

Outcome FlashOperations::RefuseRange(const std::string& refusal) {
    m_console->Reset();
    Show(FailureKind::File, refusal);
    m_console->SetStatus(m_terminatedText);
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

Outcome FlashOperations::ReadToJudge(ImageRange range) {
    if (!m_bus->Hold(Nanos{0}) || !ReadyStatus())
        return Terminate();
    const Outcome read = ReadFlashToBuffer(range, true, true);
    if (read == Outcome::Interrupted)
        return Interrupt();
    if (read != Outcome::Success || !m_bus->End())
        return Terminate();
    return Outcome::Success;
}

Outcome FlashOperations::DoReadSave(ImageRange range) {
    StartRun(Op::Read);
    if (const std::string refusal = RangeRefusal(range, false); !refusal.empty())
        return RefuseRange(refusal);
    m_console->SetStatus("Read SPI Flash");
    if (!Open())
        return Outcome::Failure;
    if (const Outcome read = ReadToJudge(range); read != Outcome::Success)
        return read;
    // The dump is whole only when the flash was released cleanly too.
    if (m_link.Failed())
        return Terminate();
    const FileChoice choice = m_console->ChooseFile(FileKind::Save, kKeyBitFile, kTitleSave);
    if (!choice.accepted)
        return Cancel();
    std::string reason;
    if (!WriteDumpFile(choice.path, ReadBytes(), reason)) {
        // Ctrl-C while the dump waited for a slow reader: the operator stopped the run.
        if (reason == kDumpInterrupted) {
            const bool closed = Close();
            EndStatus(kReadInterrupted);
            return closed && m_console->shown == 0 ? Outcome::Interrupted : Outcome::Failure;
        }
        return Reject(FailureKind::File,
                      "Could not write the file " + choice.path + ": " + reason + ".");
    }
    return Finish({});
}

Outcome FlashOperations::DoErase(bool wholeFlash, bool forProgram) {
    StartRun(Op::Erase);
    // Inside a Program a lost module ends both at once: one line says what that means.
    if (forProgram)
        m_lostText = EndTextsOf(Op::Program).lost;
    if (!Open())
        return Outcome::Failure;
    m_console->SetStatus(wholeFlash ? "Erasing SPI Flash..." : "Erasing Sector 1...");
    const Nanos pause = wholeFlash ? kHoldPause : kSectorHoldPause;
    if (m_plan.checkBeforeArming) {
        const auto ready = ReadyStatus();
        if (!ready)
            return Terminate();
        // A protected flash would ignore the erase: say so before sending it.
        if (wholeFlash ? BulkEraseRefused(*ready) : IsProtected(*ready, 0)) {
            RefuseProtected(kEraseProtected, *ready);
            return Terminate();
        }
        if (m_plan.readFirst && wholeFlash)
            return EraseWhatHoldsData();
        if (!m_bus->WriteEnable() || !m_bus->Hold(pause))
            return Terminate();
    } else {
        if (InterruptRaised())
            return Interrupt();
        if (!m_bus->WriteEnable() || !m_bus->Hold(pause))
            return Terminate();
        // With the control lines held the flash has the bus: an absent or busy flash is told at
        // once, not after the whole erase deadline.
        if (!ReadyStatus())
            return Terminate();
    }
    // The last point at which nothing has been erased yet.
    if (InterruptRaised())
        return Interrupt();
    // The erase runs in the flash now; an interrupt lets it finish, and what follows only
    // tidies up. The standard bus is write-enabled already: its erase goes out as it is.
    const EraseScope scope = wholeFlash ? EraseScope::WholeFlash : EraseScope::Sector;
    const auto status =
        m_bus->Erase(scope, 0, wholeFlash ? kBulkEraseDeadline : kSectorEraseDeadline);
    if (!status || !EraseTaken(*status, wholeFlash, 0))
        return Terminate();
    if (!m_bus->WriteDisable() || !m_bus->End())
        return Terminate();
    return Finish({"Erase Complete"});
}

Outcome FlashOperations::EraseBeforeProgram() {
    const Outcome erased = DoErase(true, true);
    StartRun(Op::Program);
    if (erased == Outcome::Interrupted || (erased == Outcome::Success && InterruptRaised())) {
        // The module is closed already.
        m_console->SetStatus(m_interruptedText);
        return Outcome::Interrupted;
    }
    if (erased != Outcome::Success) {
        // Programming over a flash that may not be erased would leave a corrupt bitstream. A
        // lost module has said what it means for the flash already.
        if (!m_lost)
            m_console->SetStatus(m_terminatedText);
        return Outcome::Failure;
    }
    return Outcome::Success;
}

Outcome FlashOperations::ChooseProgramFile(std::int32_t& compareLength) {
    const FileChoice choice = m_console->ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
    if (!choice.accepted)
        return Cancel();
    // The bytes Program's own verify compares: a bit file's compare range, or the whole flash
    // for a HEX or raw file, which leaves 0xFF where it defines nothing.
    compareLength = kFlashSize;
    if (m_format == ImageFileFormat::Bit) {
        const BitFileLoad load = LoadBitImage(choice.path);
        if (const std::string refusal = ProgramFileRefusal(load); !refusal.empty()) {
            static_cast<void>(Close());
            EndStatus(m_terminatedText);
            Show(FailureKind::File, refusal);
            return Outcome::Failure;
        }
        compareLength = load.CompareLength();
        return Outcome::Success;
    }
    const std::optional<SparseImage> file = LoadImageFile(choice.path, false);
    if (!file)
        return Outcome::Failure;
    std::copy(file->bytes.begin(), file->bytes.end(), m_image->begin());
    return Outcome::Success;
}

Outcome FlashOperations::PlanFromFlash(ProgramPlan& plan) {
    const auto ready = ReadyStatus();
    // A smaller flash would take the image's upper pages over its lower ones.
    if (!ready || !FlashLargeEnough())
        return Terminate();
    // Program takes the whole flash, as the standard Program's bulk erase does, which a
    // protected flash refuses: any protected area refuses it here too, before the read, also
    // when the image would leave that area as it is.
    if (BulkEraseRefused(*ready)) {
        RefuseProtected(kProgramProtected, *ready);
        return Terminate();
    }
    const Outcome read = ReadFlashToBuffer(kWholeFlash, false, true);
    if (read == Outcome::Interrupted)
        return Interrupt();
    if (read != Outcome::Success)
        return Terminate();
    plan = PlanProgram(*m_readBack, ImageBytes());
    return ErasePlanned(plan);
}

Outcome FlashOperations::ErasePlanned(const ProgramPlan& plan) {
    for (std::size_t s = 0; s < plan.eraseSector.size(); ++s) {
        if (!plan.eraseSector[s] || (plan.bulkErase && s > 0))
            continue;
        // Between erases: the one before has run to its end.
        if (InterruptRaised())
            return Interrupt();
        const std::uint32_t address =
            plan.bulkErase ? 0 : static_cast<std::uint32_t>(s) * kFlashSectorSize;
        if (!EraseOne(plan.bulkErase ? EraseScope::WholeFlash : EraseScope::Sector, address))
            return Terminate();
    }
    return Outcome::Success;
}

Outcome FlashOperations::EraseWhatHoldsData() {
    // A read of the whole flash (0.14 s at 15 MHz) costs less than a sector erase (1 s): only
    // what holds data is erased, and a blank flash not at all.
    const Outcome read = ReadFlashToBuffer(kWholeFlash, false, true);
    if (read == Outcome::Interrupted)
        return Interrupt();
    if (read != Outcome::Success)
        return Terminate();
    const ProgramPlan plan = PlanErase(*m_readBack);
    if (const Outcome erased = ErasePlanned(plan); erased != Outcome::Success)
        return erased;
    m_console->SetStatus(DescribeErase(plan));
    if (!m_bus->WriteDisable() || !m_bus->End())
        return Terminate();
    return Finish({"Erase Complete"});
}

Outcome FlashOperations::WritePages(const ProgramPlan& plan) {
    const auto image = ImageBytes();
    m_console->SetProgressRange(100);
    for (std::size_t k = 0; k < plan.pages.size(); ++k) {
        // Between pages: the page before is written whole.
        if (InterruptRaised())
            return Interrupt();
        const std::uint32_t page = plan.pages[k];
        m_console->SetProgress(static_cast<int>(k * 100 / plan.pages.size()));
        m_console->RepaintNow();
        if (!ProgramOnePage(page, image.subspan(page).first<frames::kPageSize>()))
            return Terminate();
    }
    // Every page is written: the bar ends full.
    m_console->SetProgress(100);
    return Outcome::Success;
}

Outcome FlashOperations::VerifyPlanned(const ProgramPlan& plan, std::int32_t compareLength) {
    m_console->SetStatus(DescribePlan(plan));
    m_console->SetStatus(kVerifying);
    // Every page is written by now: the verify runs to its end, it takes a few tens of ms. Only
    // what was erased or written is read back; the planning read holds the rest, which it found
    // equal to the image.
    for (const ImageRange& range : VerifyRanges(plan, compareLength)) {
        if (ReadFlashToBuffer(range, false, false) != Outcome::Success)
            return Terminate();
    }
    const auto n = static_cast<std::size_t>(compareLength);
    const auto [flash, file] =
        std::mismatch(m_readBack->begin(), m_readBack->begin() + n, m_image->begin());
    if (flash != m_readBack->begin() + n) {
        Show(FailureKind::Difference,
             VerifyDifference(static_cast<std::int32_t>(flash - m_readBack->begin()), *flash,
                              *file));
        static_cast<void>(m_bus->End());
        return Terminate();
    }
    static_cast<void>(m_bus->End());
    return Finish({kProgramComplete, kPass});
}

Outcome FlashOperations::DoProgram() {
    // The standard Program runs the whole erase first and writes every page; the fast one reads
    // the flash, erases and writes what must change, and verifies.
    if (!m_plan.readFirst) {
        if (const Outcome erased = EraseBeforeProgram(); erased != Outcome::Success)
            return erased;
    }
    StartRun(Op::Program);
    m_console->SetStatus("Load Bit File...");
    if (!Open())
        return Outcome::Failure;
    std::int32_t compareLength = 0;
    if (const Outcome chosen = ChooseProgramFile(compareLength); chosen != Outcome::Success)
        return chosen;
    m_console->SetStatus("Programming SPI Flash...");
    ProgramPlan plan;
    if (m_plan.readFirst) {
        if (const Outcome planned = PlanFromFlash(plan); planned != Outcome::Success)
            return planned;
    } else {
        // The whole erase has run: every page is written.
        if (!m_bus->Hold(kHoldPause) || !FlashLargeEnough())
            return Terminate();
        plan = WholeFlashPlan();
    }
    if (const Outcome written = WritePages(plan); written != Outcome::Success)
        return written;
    if (m_plan.readFirst)
        return VerifyPlanned(plan, compareLength);
    if (!m_bus->End())
        return Terminate();
    return Finish({kProgramComplete});
}

std::optional<BitFileLoad> FlashOperations::LoadVerifyFile() {
    m_console->SetStatus(kVerifying);
    const FileChoice choice = m_console->ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
    m_readBack->fill(0xFF);
    const BitFileLoad load = LoadBitImage(choice.path);
    const std::string refusal = VerifyFileRefusal(choice.path, load);
    if (!refusal.empty()) {
        Reject(FailureKind::File, refusal);
        return std::nullopt;
    }
    return load;
}

Outcome FlashOperations::DoVerify() {
    StartRun(Op::Verify);
    if (!Open())
        return Outcome::Failure;
    if (m_format != ImageFileFormat::Bit) {
        // A HEX or raw file: the bytes it defines are compared, up to the highest of them.
        m_console->SetStatus(kVerifying);
        const FileChoice choice = m_console->ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
        m_readBack->fill(0xFF);
        const std::optional<SparseImage> file = LoadImageFile(choice.path, true);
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
    if (const Outcome read = ReadToJudge({0, m_plan.readOnlyCompared ? length : kFlashSize});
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
    return Finish({kPass});
}

Outcome FlashOperations::DoBlankCheck(ImageRange range) {
    StartRun(Op::BlankCheck);
    if (const std::string refusal = RangeRefusal(range, false); !refusal.empty())
        return RefuseRange(refusal);
    m_console->SetStatus("Blank Check...");
    if (!Open())
        return Outcome::Failure;
    if (const Outcome read = ReadToJudge(range); read != Outcome::Success)
        return read;
    const std::span<const std::uint8_t> bytes = ReadBytes();
    const auto found =
        std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; });
    if (found != bytes.end())
        return Reject(
            FailureKind::Difference,
            BlankDifference(range.address + static_cast<std::int32_t>(found - bytes.begin()),
                            *found));
    return Finish({"Device is blank."});
}

Outcome FlashOperations::DoReadInfo() {
    StartRun(Op::Info);
    if (!Open())
        return Outcome::Failure;
    if (!m_bus->Hold(Nanos{0}))
        return Terminate();
    const auto id = m_link.ReadJedecId();
    if (!id)
        return Terminate();
    // With no flash on the bus both read as all ones, and a busy flash answers only the status
    // read, its identification read as all ones: neither is an identification to show.
    const auto status = ReadyStatus();
    if (!status)
        return Terminate();
    m_info.jedecId = *id;
    m_info.status = *status;
    const KnownChip* chip = FindKnownChip(*id);
    m_info.chipName = chip != nullptr ? chip->name : "";
    m_info.protection = DescribeProtection(chip, *status);
    if (!m_bus->End())
        return Terminate();
    return Finish({});
}

BitFileLoad FlashOperations::LoadBitImage(const std::string& path) {
    if (m_preloaded != nullptr && m_preloaded->path == path &&
        m_preloaded->format == ImageFileFormat::Bit && m_preloaded->bitImage != nullptr) {
        *m_image = *m_preloaded->bitImage;
        return m_preloaded->bitLoad;
    }
    return LoadBitFile(path, *m_image);
}

std::optional<SparseImage> FlashOperations::LoadImageFile(const std::string& path, bool forVerify) {
    std::string refusal;
    std::optional<SparseImage> image;
    if (m_preloaded != nullptr && m_preloaded->path == path && m_preloaded->format == m_format &&
        m_format != ImageFileFormat::Bit && m_preloaded->sparse != nullptr) {
        image = *m_preloaded->sparse;
    } else if (m_format == ImageFileFormat::IntelHex) {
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
        else if (const std::string empty = forVerify ? EmptyVerifyFileRefusal(path) : "";
                 !empty.empty())
            refusal = empty;  // an empty file has nothing to compare
        else
            refusal = load.error;
    } else {
        refusal = path + ": a .bit file is programmed whole, from address 0.";
    }
    if (!image) {
        Reject(FailureKind::File, refusal);
        if (!forVerify && !m_lost)
            m_console->SetStatus(m_terminatedText);
    }
    return image;
}

Outcome FlashOperations::DoEraseRange(ImageRange range) {
    StartRun(Op::Erase);
    if (const std::string refusal = RangeRefusal(range, true); !refusal.empty())
        return RefuseRange(refusal);
    if (!Open())
        return Outcome::Failure;
    m_console->SetStatus("Erasing SPI Flash " + DescribeRange(range) + "...");
    if (!m_bus->Hold(kSectorHoldPause))
        return Terminate();
    const auto ready = ReadyStatus();
    if (!ready)
        return Terminate();
    // A protected sector would ignore its erase: refuse before anything is erased.
    for (std::int32_t at = range.address; at < range.End(); at += kFlashSectorSize) {
        if (IsProtected(*ready, static_cast<std::uint32_t>(at))) {
            RefuseProtected(kEraseProtected, *ready);
            return Terminate();
        }
    }
    const int sectors = range.length / kFlashSectorSize;
    m_console->SetProgressRange(sectors);
    for (int k = 0; k < sectors; ++k) {
        const auto address = static_cast<std::uint32_t>(range.address + k * kFlashSectorSize);
        // Between sectors: the one before is erased whole, nothing outside the range is touched.
        if (InterruptRaised()) {
            return Interrupt(
                EraseRangeInterrupted({range.address, k * kFlashSectorSize},
                                      {static_cast<std::int32_t>(address),
                                       range.End() - static_cast<std::int32_t>(address)}));
        }
        m_console->SetProgress(k);
        if (!m_bus->WriteEnable())
            return Terminate();
        const auto status = m_bus->Erase(EraseScope::Sector, address, kSectorEraseDeadline);
        if (!status || !EraseTaken(*status, false, address))
            return Terminate();
    }
    if (!m_bus->WriteDisable() || !m_bus->End())
        return Terminate();
    return Finish({"Erase Complete"});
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
    const std::string named = DescribeRange(range);
    m_terminatedText = WriteStoppedInSector(kWriteTerminated, named);
    m_lostText = WriteStoppedInSector("Write stopped: the module was lost", named);
    if (rises && !EraseOne(EraseScope::Sector, static_cast<std::uint32_t>(sector)))
        return false;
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
        if (write &&
            !ProgramOnePage(static_cast<std::uint32_t>(page), want.first<frames::kPageSize>()))
            return false;
    }
    StartRun(Op::Write);
    return true;
}

Outcome FlashOperations::DoWrite() {
    StartRun(Op::Write);
    m_console->SetStatus("Load File...");
    if (!Open())
        return Outcome::Failure;
    const FileChoice choice = m_console->ChooseFile(FileKind::Open, kKeyWriteFile, kTitleWrite);
    if (!choice.accepted)
        return Cancel();
    const std::optional<SparseImage> file = LoadImageFile(choice.path, false);
    if (!file)
        return Outcome::Failure;
    m_console->SetStatus("Writing SPI Flash...");
    if (!m_bus->Hold(kSectorHoldPause))
        return Terminate();
    const auto ready = ReadyStatus();
    // A smaller flash would take the upper addresses over its lower ones.
    if (!ready || !FlashLargeEnough())
        return Terminate();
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
            RefuseProtected(kWriteProtected, *ready);
            return Terminate();
        }
    }
    m_expected.assign(static_cast<std::size_t>(kFlashSize), 0xFF);
    m_console->SetProgressRange(static_cast<int>(sectors.size()));
    for (std::size_t k = 0; k < sectors.size(); ++k) {
        // Between sectors only: a sector once begun is rewritten whole.
        if (InterruptRaised()) {
            return Interrupt(k == 0 ? std::string(kWriteInterrupted)
                                    : WriteInterruptedBefore({sectors[k], kFlashSectorSize}));
        }
        m_console->SetProgress(static_cast<int>(k));
        m_console->RepaintNow();
        if (!RewriteSector(sectors[k], *file))
            return Terminate();
    }
    // Every touched sector as a whole: the new bytes and the kept ones.
    m_console->SetStatus(kVerifying);
    for (const std::int32_t s : sectors) {
        if (ReadFlashToBuffer({s, kFlashSectorSize}, false, false) != Outcome::Success)
            return Terminate();
        const auto at = static_cast<std::size_t>(s);
        for (std::size_t i = at; i < at + static_cast<std::size_t>(kFlashSectorSize); ++i) {
            if ((*m_readBack)[i] != m_expected[i]) {
                Show(FailureKind::Difference,
                     FileDifference(static_cast<std::int32_t>(i), (*m_readBack)[i], m_expected[i]));
                static_cast<void>(m_bus->End());
                return Terminate();
            }
        }
    }
    if (!m_bus->End())
        return Terminate();
    return Finish({"Write Complete", kPass});
}

Outcome FlashOperations::DoSetProtection(bool protect) {
    StartRun(protect ? Op::Protect : Op::Unprotect);
    if (!Open())
        return Outcome::Failure;
    m_console->SetStatus(protect ? "Protecting SPI Flash..." : "Unprotecting SPI Flash...");
    if (!m_bus->Hold(kSectorHoldPause))
        return Terminate();
    const auto ready = ReadyStatus();
    if (!ready)
        return Terminate();
    const auto id = m_link.ReadJedecId();
    if (!id)
        return Terminate();
    const KnownChip* chip = FindKnownChip(*id);
    if (chip == nullptr) {
        static_cast<void>(FlashFails(UnknownChipRefusal(*id)));
        return Terminate();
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
            return Terminate();
        const auto written = m_bus->WriteStatus(value, kWriteStatusDeadline);
        if (!written)
            return Terminate();
        // Read afresh: the register as the chip now keeps it.
        const auto after = m_bus->ReadStatus();
        if (!after)
            return Terminate();
        status = *after;
    }
    if (!done(status)) {
        static_cast<void>(FlashFails(KeptProtection(status, DescribeProtection(chip, status))));
        return Terminate();
    }
    if (!m_bus->WriteDisable() || !m_bus->End())
        return Terminate();
    const std::string text =
        protect ? "Protected: " + DescribeProtection(chip, status) + " is write-protected."
                : std::string("Unprotected: nothing is write-protected.");
    return Finish({text.c_str()});
}

}  // namespace vellumin
