#include "ops/flash_ops.h"

#include <algorithm>
#include <cstdio>

#include "image/bitfile.h"
#include "link/frames.h"
#include "ops/dump_file.h"
#include "ops/op_steps.h"

namespace vellumin {

using namespace steps;

namespace {

constexpr const char* kInfoTerminated = "Info terminated:Error Condition";
constexpr const char* kNoFlash = "No SPI Flash answers on the KVX module.";

constexpr int kReadChunks = kFlashSize / static_cast<int>(frames::kReadChunk);

// Flash parts known by their JEDEC identification (manufacturer, type, capacity), from their
// datasheets. The module carries the first; the others are pin-compatible 2-Mbit parts.
struct KnownChip {
    std::array<std::uint8_t, 3> id;
    const char* name;
};
constexpr std::array<KnownChip, 4> kKnownChips{{
    {kFlashJedecId, "M25P20 (2 Mbit, 64 KiB sectors)"},
    {{0xEF, 0x30, 0x12}, "W25X20 (2 Mbit)"},
    {{0xC2, 0x20, 0x12}, "MX25L2005 (2 Mbit)"},
    {{0x1F, 0x43, 0x01}, "AT25DF021 (2 Mbit)"},
}};

// Which block-protect settings cover the sector at address 0 and so refuse its erase: on this
// 2-Mbit part only BP1:BP0 = 11 protects the lowest sector; any setting refuses a bulk erase.
bool EraseRefusedByProtection(std::uint8_t status, bool wholeFlash) {
    const std::uint8_t bp = status & kStatusBlockProtect;
    return wholeFlash ? bp != 0 : bp == kStatusBlockProtect;
}

std::string WithPath(const char* before, const std::string& path, const char* after) {
    return std::string(before) + path + after;
}

}  // namespace

bool FlashOperations::Open(const char* terminatedText) {
    m_console.shown = 0;
    const LinkStatus opened = m_link.OpenModule();
    if (opened)
        return true;
    if (opened.error().fault == LinkFault::NotOpened) {
        // Nothing was opened, so nothing is sent, not even the close.
        m_console.SetStatus(terminatedText);
    } else {
        Terminate(terminatedText);
    }
    return false;
}

Outcome FlashOperations::Reject(std::string_view text) {
    m_console.ShowError(text);
    // The operation has failed already; a close failure only adds its message.
    static_cast<void>(m_link.CloseDevice());
    return Outcome::Failure;
}

void FlashOperations::CleanUp() {
    SendCleanUp(m_link);
}

void SendCleanUp(ModuleLink& link) {
    // Without MPSSE mode the bytes would not be taken as commands: they would go out as they
    // are, on the flash's clock line.
    const auto& failure = link.FirstFailure();
    if (failure && failure->fault == LinkFault::Setup)
        return;
    // One write, so a failure of it shows one message; none after an earlier failure, which has
    // told the operator already (the close still shows its own).
    if (failure)
        static_cast<void>(link.WriteFrameQuietly(frames::CleanUpFrame()));
    else
        static_cast<void>(link.WriteFrame(frames::CleanUpFrame()));
}

Outcome FlashOperations::Terminate(const char* terminatedText) {
    CleanUp();
    static_cast<void>(m_link.CloseDevice());
    m_console.SetStatus(terminatedText);
    return Outcome::Failure;
}

Outcome FlashOperations::Interrupt(const char* interruptedText) {
    CleanUp();
    static_cast<void>(m_link.CloseDevice());
    m_console.SetStatus(interruptedText);
    // A clean-up or close that failed has shown its message: that failure outweighs the
    // interruption (the module may be left in MPSSE mode).
    return m_console.shown > 0 ? Outcome::Failure : Outcome::Interrupted;
}

Outcome FlashOperations::Cancel(const char* terminatedText) {
    // A close that fails has shown its message: that is a failure, not a cancel.
    if (!m_link.CloseDevice() || m_console.shown > 0) {
        m_console.SetStatus(terminatedText);
        return Outcome::Failure;
    }
    return Outcome::Cancelled;
}

Outcome FlashOperations::Finish(const char* successText, const char* terminatedText) {
    // A module that cannot be closed (it vanished after the last byte, say) has shown its
    // message; so has anything else that went wrong. The operation then ends in failure, with no
    // success text after the message.
    const LinkStatus closed = m_link.CloseDevice();
    if (!closed || m_console.shown > 0) {
        m_console.SetStatus(terminatedText);
        return Outcome::Failure;
    }
    if (successText != nullptr)
        m_console.SetStatus(successText);
    return Outcome::Success;
}

LinkStatus FlashOperations::FlashPresentAndIdle() {
    // Without a flash on the bus the data line stays high and every byte reads 0xFF, which would
    // pass for an erased flash; a real status register never reads 0xFF (bits 4 to 6 are 0).
    // A flash that is still busy would ignore what comes next.
    const auto status = m_link.ReadStatusRegister();
    if (!status)
        return status.error();
    if (*status == 0xFF)
        return m_link.Fail(LinkFault::Flash, kNoFlash);
    if (*status & kStatusWip)
        return m_link.Fail(LinkFault::Flash, "SPI Flash is busy.");
    return {};
}

LinkStatus FlashOperations::FlashLargeEnough() {
    return CheckFlashLargeEnough(m_link);
}

LinkStatus CheckFlashLargeEnough(ModuleLink& link) {
    const auto id = link.ReadJedecId();
    if (!id)
        return id.error();
    // An ID of FF FF FF or 00 00 00 says nothing (early parts do not answer 0x9F). A part known
    // by its ID is taken at its word: some makers do not code the capacity byte as log2 of the
    // size. Any other part names its size as 2^capacity bytes.
    const std::uint8_t manufacturer = (*id)[0];
    if (manufacturer == 0x00 || manufacturer == 0xFF)
        return {};
    for (const KnownChip& chip : kKnownChips) {
        if (chip.id == *id)
            return {};
    }
    if ((*id)[2] < kFlashCapacityByte)
        return link.Fail(LinkFault::Flash, "SPI Flash is too small for the image.");
    return {};
}

Outcome FlashOperations::ReadFlashToBuffer() {
    if (!m_link.WriteFrame(frames::HoldControlLines()))
        return Outcome::Failure;
    if (!FlashPresentAndIdle())
        return Outcome::Failure;
    if (!m_link.WriteFrame(frames::ReadCommandFrame()))
        return Outcome::Failure;
    bytesRead = 0;
    m_console.SetProgressRange(kReadChunks);
    std::array<std::uint8_t, frames::kReadChunk> chunk{};
    for (int i = 0; i < kReadChunks; ++i) {
        if (InterruptRaised())
            return Outcome::Interrupted;
        if (!m_link.WriteFrame(frames::ReadChunkRequest()))
            return Outcome::Failure;
        if (!m_link.WaitForReply(frames::kReadChunk))
            return Outcome::Failure;
        if (!m_link.ReadReply(chunk, "4096 bytes not returned"))
            return Outcome::Failure;
        std::copy(chunk.begin(), chunk.end(), readBack->begin() + bytesRead);
        bytesRead += static_cast<std::int32_t>(chunk.size());
        m_console.SetByteCount(bytesRead);
        m_console.SetProgress(i);
    }
    if (!m_link.WriteFrame(frames::ReadBackClosingFrame(), "Error writing to KVX-FPGA module."))
        return Outcome::Failure;
    return Outcome::Success;
}

Outcome FlashOperations::OnReadSave() {
    m_console.SetStatus("Read SPI Flash");
    if (!Open(kReadTerminated))
        return Outcome::Failure;
    const Outcome read = ReadFlashToBuffer();
    if (read == Outcome::Interrupted)
        return Interrupt(kReadInterrupted);
    if (read != Outcome::Success)
        return Terminate(kReadTerminated);
    const FileChoice choice = m_console.ChooseFile(FileKind::Save, kKeyBitFile, kTitleSave);
    if (!choice.accepted) {
        return Cancel(kReadTerminated);
    }
    const auto bytes =
        std::span<const std::uint8_t>(*readBack).first(static_cast<std::size_t>(bytesRead));
    std::string reason;
    if (!WriteDumpFile(choice.path, bytes, reason))
        return Reject(WithPath("Could not write the file ", choice.path, "."));
    return Finish(nullptr, kReadTerminated);
}

LinkResult<std::uint8_t> FlashOperations::WaitWhileBusy(Nanos deadline) {
    Clock& clock = m_link.clock();
    const Nanos until = clock.Now() + deadline;
    for (;;) {
        const auto status = m_link.ReadStatusRegister();
        if (!status)
            return status;
        m_console.RefreshConsole();
        if ((*status & kStatusWip) == 0)
            return status;
        if (clock.Now() >= until)
            return m_link.Fail(LinkFault::Flash, kTooSlow);
    }
}

Outcome FlashOperations::Erase(bool wholeFlash) {
    if (!Open(kEraseTerminated))
        return Outcome::Failure;
    m_console.SetStatus(wholeFlash ? "Erasing SPI Flash..." : "Erasing Sector 1...");
    if (InterruptRaised())
        return Interrupt(kEraseInterrupted);
    Clock& clock = m_link.clock();
    if (!m_link.SendWriteEnable())
        return Terminate(kEraseTerminated);
    if (!m_link.WriteFrame(frames::HoldControlLines()))
        return Terminate(kEraseTerminated);
    clock.SleepFor(wholeFlash ? kHoldPause : kSectorHoldPause);
    // With the control lines held the flash has the bus: an absent or busy flash is told at
    // once, not after the whole erase deadline.
    if (!FlashPresentAndIdle())
        return Terminate(kEraseTerminated);
    // The last point at which nothing has been erased yet.
    if (InterruptRaised())
        return Interrupt(kEraseInterrupted);
    const LinkStatus sent = wholeFlash ? m_link.WriteFrame(frames::BulkEraseFrame())
                                       : m_link.WriteFrame(frames::SectorEraseFrame());
    if (!sent)
        return Terminate(kEraseTerminated);
    if (wholeFlash)
        clock.SleepFor(kAfterBulkErasePause);
    // The erase runs in the flash now; an interrupt lets it finish, and what follows only
    // tidies up.
    const auto status = WaitWhileBusy(wholeFlash ? kBulkEraseDeadline : kSectorEraseDeadline);
    if (!status)
        return Terminate(kEraseTerminated);
    // A protected flash ignores the erase and is never busy: nothing was erased.
    if (EraseRefusedByProtection(*status, wholeFlash)) {
        static_cast<void>(
            m_link.Fail(LinkFault::Flash, "SPI Flash is write-protected: nothing was erased."));
        return Terminate(kEraseTerminated);
    }
    if (!m_link.SendWriteDisable())
        return Terminate(kEraseTerminated);
    const LinkStatus closed = wholeFlash ? m_link.WriteFrame(frames::EraseClosingWrite())
                                         : m_link.WriteFrame(frames::SectorClosingWrite());
    if (!closed)
        return Terminate(kEraseTerminated);
    return Finish("Erase Complete", kEraseTerminated);
}

Outcome FlashOperations::OnErase() {
    return Erase(true);
}

Outcome FlashOperations::OnEraseSector() {
    return Erase(false);
}

Outcome FlashOperations::OnProgram() {
    const Outcome erased = OnErase();
    if (erased == Outcome::Interrupted || (erased == Outcome::Success && InterruptRaised())) {
        // The module is closed already.
        m_console.SetStatus(kProgramInterrupted);
        return Outcome::Interrupted;
    }
    if (erased != Outcome::Success) {
        // Programming over a flash that may not be erased would leave a corrupt bitstream.
        m_console.SetStatus(kProgramTerminated);
        return Outcome::Failure;
    }
    m_console.SetStatus("Load Bit File...");
    if (!Open(kProgramTerminated))
        return Outcome::Failure;
    const FileChoice choice = m_console.ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
    if (!choice.accepted) {
        return Cancel(kProgramTerminated);
    }
    if (!LoadProgramFile(m_link, m_console, choice.path, *image))
        return Outcome::Failure;
    m_console.SetStatus("Programming SPI Flash...");
    if (!m_link.WriteFrame(frames::HoldControlLines()))
        return Terminate(kProgramTerminated);
    Clock& clock = m_link.clock();
    clock.SleepFor(kHoldPause);
    // A smaller flash would take the image's upper pages over its lower ones.
    if (!FlashLargeEnough())
        return Terminate(kProgramTerminated);
    m_console.SetProgressRange(100);
    std::array<std::uint8_t, frames::kPageProgramLen> frame{};
    for (std::int32_t offset = 0; offset < kFlashSize;
         offset += static_cast<std::int32_t>(frames::kPageSize)) {
        // Between pages: the page before is written whole.
        if (InterruptRaised())
            return Interrupt(kProgramInterrupted);
        m_console.SetProgress(
            static_cast<int>(static_cast<std::int64_t>(offset) * 100 / kFlashSize));
        m_console.RepaintNow();
        if (!m_link.SendWriteEnable())
            return Terminate(kProgramTerminated);
        const auto page = std::span<const std::uint8_t>(*image).subspan(
            static_cast<std::size_t>(offset), frames::kPageSize);
        frame = frames::PageProgramFrame(static_cast<std::uint32_t>(offset),
                                         page.first<frames::kPageSize>());
        if (!m_link.WriteFrame(frame))
            return Terminate(kProgramTerminated);
        // The page is written when the whole status byte reads 0 again. The deadline counts the
        // flash's time only: time spent handling window events (a menu or the About box open in
        // a nested loop) moves it on by as much.
        Nanos until = clock.Now() + kPageProgramDeadline;
        for (;;) {
            const auto status = m_link.ReadStatusRegister();
            if (!status)
                return Terminate(kProgramTerminated);
            const Nanos beforeEvents = clock.Now();
            m_console.DispatchPendingEvent();
            until += clock.Now() - beforeEvents;
            if (*status == 0)
                break;
            if (clock.Now() >= until) {
                static_cast<void>(m_link.Fail(LinkFault::Flash, kTooSlow));
                return Terminate(kProgramTerminated);
            }
        }
    }
    if (!m_link.WriteFrame(frames::ProgramClosingWrite(frame)))
        return Terminate(kProgramTerminated);
    return Finish("Program Complete", kProgramTerminated);
}

Outcome FlashOperations::OnVerify() {
    if (!Open(kVerifyTerminated))
        return Outcome::Failure;
    const std::optional<BitFileLoad> load = LoadVerifyFile(m_link, m_console, *image, *readBack);
    if (!load)
        return Outcome::Failure;
    const Outcome read = ReadFlashToBuffer();
    if (read == Outcome::Interrupted)
        return Interrupt(kVerifyInterrupted);
    if (read != Outcome::Success)
        return Terminate(kVerifyTerminated);
    // The prefix and every loaded byte from the sync word on.
    const std::int32_t length = std::min(kImagePrefixSize + load->BitstreamBytes(), kFlashSize);
    for (std::int32_t i = 0; i < length; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if ((*readBack)[at] != (*image)[at])
            return Reject(VerifyDifference(i, (*readBack)[at], (*image)[at]));
    }
    return Finish("Pass!", kVerifyTerminated);
}

Outcome FlashOperations::OnVerifyBlank() {
    m_console.SetStatus("Blank Check...");
    if (!Open(kBlankTerminated))
        return Outcome::Failure;
    const Outcome read = ReadFlashToBuffer();
    if (read == Outcome::Interrupted)
        return Interrupt(kBlankInterrupted);
    if (read != Outcome::Success)
        return Terminate(kBlankTerminated);
    const auto found =
        std::find_if(readBack->begin(), readBack->end(), [](std::uint8_t b) { return b != 0xFF; });
    if (found != readBack->end())
        return Reject(
            BlankDifference(static_cast<std::int32_t>(found - readBack->begin()), *found));
    return Finish("Device is blank.", kBlankTerminated);
}

Outcome FlashOperations::ReadModuleInfo(ModuleInfo& info) {
    if (!Open(kInfoTerminated))
        return Outcome::Failure;
    if (!m_link.WriteFrame(frames::HoldControlLines()))
        return Terminate(kInfoTerminated);
    const auto id = m_link.ReadJedecId();
    if (!id)
        return Terminate(kInfoTerminated);
    const auto status = m_link.ReadStatusRegister();
    if (!status)
        return Terminate(kInfoTerminated);
    // With no flash on the bus both read as all ones; that is no identification to show.
    if (*status == 0xFF) {
        static_cast<void>(m_link.Fail(LinkFault::Flash, kNoFlash));
        return Terminate(kInfoTerminated);
    }
    info.jedecId = *id;
    info.status = *status;
    info.chipName.clear();
    for (const KnownChip& chip : kKnownChips) {
        if (chip.id == *id)
            info.chipName = chip.name;
    }
    if (!m_link.WriteFrame(frames::ReadBackClosingFrame()))
        return Terminate(kInfoTerminated);
    return Finish(nullptr, kInfoTerminated);
}

}  // namespace vellumin
