#include "ops/flash_ops.h"

#include <algorithm>
#include <cstdio>

#include "image/bitfile.h"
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
    return Result(DoReadSave());
}
OperationResult FlashOperations::Erase() {
    return Result(DoErase(true));
}
OperationResult FlashOperations::EraseSector() {
    return Result(DoErase(false));
}
OperationResult FlashOperations::Program() {
    return Result(DoProgram());
}
OperationResult FlashOperations::BlankCheck() {
    return Result(DoBlankCheck());
}
OperationResult FlashOperations::ReadInfo() {
    return Result(DoReadInfo());
}

OperationResult FlashOperations::Verify() {
    m_compareLength.reset();
    OperationResult result = Result(DoVerify());
    // Where the flash differs, when what was read covers the compare range, also when the run
    // failed for another reason after the read.
    if (result.outcome == Outcome::Failure && m_compareLength && m_bytesRead >= *m_compareLength) {
        const auto end = m_readBack->begin() + *m_compareLength;
        const auto differs = std::mismatch(m_readBack->begin(), end, m_image->begin());
        if (differs.first != end)
            result.firstDifference = static_cast<std::int32_t>(differs.first - m_readBack->begin());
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
        static_cast<void>(FlashFails(kEraseProtected));
        return false;
    }
    // An erase that ran has cleared the write-enable latch; one still set was not taken.
    if (status & kStatusWel) {
        static_cast<void>(FlashFails(kEraseNotTaken));
        return false;
    }
    return true;
}

Outcome FlashOperations::ReadFlashToBuffer(std::int32_t bytes, bool report, bool interruptible) {
    const auto into = std::span(*m_readBack).first(static_cast<std::size_t>(bytes));
    const ReadEnd end = m_bus->Read(into, report, interruptible);
    if (report)
        m_bytesRead = end.bytes;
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

Outcome FlashOperations::ReadToJudge(std::int32_t bytes, const char* interruptedText,
                                     const char* terminatedText) {
    if (!m_bus->Hold(Nanos{0}) || !ReadyStatus())
        return Terminate(terminatedText);
    const Outcome read = ReadFlashToBuffer(bytes, true, true);
    if (read == Outcome::Interrupted)
        return Interrupt(interruptedText);
    if (read != Outcome::Success || !m_bus->End())
        return Terminate(terminatedText);
    return Outcome::Success;
}

Outcome FlashOperations::DoReadSave() {
    m_console->SetStatus("Read SPI Flash");
    if (!Open(kReadTerminated))
        return Outcome::Failure;
    if (const Outcome read = ReadToJudge(kFlashSize, kReadInterrupted, kReadTerminated);
        read != Outcome::Success)
        return read;
    // The dump is whole only when the flash was released cleanly too.
    if (m_link.Failed())
        return Terminate(kReadTerminated);
    const FileChoice choice = m_console->ChooseFile(FileKind::Save, kKeyBitFile, kTitleSave);
    if (!choice.accepted)
        return Cancel(kReadTerminated);
    const auto bytes =
        std::span<const std::uint8_t>(*m_readBack).first(static_cast<std::size_t>(m_bytesRead));
    std::string reason;
    if (!WriteDumpFile(choice.path, bytes, reason)) {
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
            static_cast<void>(FlashFails(kEraseProtected));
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
    const std::optional<BitFileLoad> load = LoadProgramFile(choice.path);
    if (!load)
        return Outcome::Failure;
    m_console->SetStatus("Programming SPI Flash...");
    const auto image =
        std::span<const std::uint8_t>(*m_image).first(static_cast<std::size_t>(kFlashSize));
    ProgramPlan plan;
    if (m_plan.readFirst) {
        const auto ready = ReadyStatus();
        // A smaller flash would take the image's upper pages over its lower ones.
        if (!ready || !FlashLargeEnough())
            return Terminate(kProgramTerminated);
        const Outcome read = ReadFlashToBuffer(kFlashSize, false, true);
        if (read == Outcome::Interrupted)
            return Interrupt(kProgramInterrupted);
        if (read != Outcome::Success)
            return Terminate(kProgramTerminated);
        plan = PlanProgram(*m_readBack, image);
        // Refuse before anything changes when any of it lies in the protected area.
        if (PlanTouchesProtected(plan, *ready)) {
            static_cast<void>(FlashFails(kProgramProtected));
            return Terminate(kProgramTerminated);
        }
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
    const std::int32_t length = load->CompareLength();
    // Every page is written by now: the verify runs to its end, it takes a few tens of ms.
    if (ReadFlashToBuffer(length, false, false) != Outcome::Success)
        return Terminate(kProgramTerminated);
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
    const std::optional<BitFileLoad> load = LoadVerifyFile();
    if (!load)
        return Outcome::Failure;
    m_compareLength = load->CompareLength();
    const std::int32_t length = *m_compareLength;
    if (const Outcome read = ReadToJudge(m_plan.readOnlyCompared ? length : kFlashSize,
                                         kVerifyInterrupted, kVerifyTerminated);
        read != Outcome::Success)
        return read;
    for (std::int32_t i = 0; i < length; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if ((*m_readBack)[at] != (*m_image)[at])
            return Reject(FailureKind::Difference,
                          VerifyDifference(i, (*m_readBack)[at], (*m_image)[at]));
    }
    return Finish({kPass}, kVerifyTerminated);
}

Outcome FlashOperations::DoBlankCheck() {
    m_console->SetStatus("Blank Check...");
    if (!Open(kBlankTerminated))
        return Outcome::Failure;
    if (const Outcome read = ReadToJudge(kFlashSize, kBlankInterrupted, kBlankTerminated);
        read != Outcome::Success)
        return read;
    const auto found = std::find_if(m_readBack->begin(), m_readBack->end(),
                                    [](std::uint8_t b) { return b != 0xFF; });
    if (found != m_readBack->end())
        return Reject(
            FailureKind::Difference,
            BlankDifference(static_cast<std::int32_t>(found - m_readBack->begin()), *found));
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
    if (!m_bus->End())
        return Terminate(kInfoTerminated);
    return Finish({}, kInfoTerminated);
}

}  // namespace vellumin
