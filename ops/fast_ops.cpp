#include "ops/fast_ops.h"

#include <algorithm>
#include <cstdio>

#include "ops/dump_file.h"
#include "ops/op_steps.h"

namespace vellumin {

using namespace steps;

namespace {

constexpr Nanos kErasePollPause = std::chrono::milliseconds(2);
constexpr const char* kEraseProtected = "SPI Flash is write-protected: nothing was erased.";
constexpr const char* kProgramProtected = "SPI Flash is write-protected: nothing was programmed.";

constexpr auto kFlashBytes = static_cast<std::size_t>(kFlashSize);
constexpr auto kPageBytes = static_cast<std::size_t>(kFlashPageSize);
constexpr auto kSectorBytes = static_cast<std::uint32_t>(kFlashSectorSize);

// The lowest address that the block-protect bits protect (M25P20 datasheet, protected area
// sizes: BP1:BP0 = 01 the upper quarter, 10 the upper half, 11 everything); kFlashSize for none.
std::uint32_t ProtectedFrom(std::uint8_t status) {
    switch ((status & kStatusBlockProtect) >> 2) {
        case 1:
            return 3 * kSectorBytes;
        case 2:
            return 2 * kSectorBytes;
        case 3:
            return 0;
        default:
            return static_cast<std::uint32_t>(kFlashSize);
    }
}

std::string SectorList(const std::array<bool, kFlashSectorCount>& erase) {
    std::string text;
    int count = 0;
    for (int s = 0; s < kFlashSectorCount;) {
        if (!erase[static_cast<std::size_t>(s)]) {
            ++s;
            continue;
        }
        int end = s;
        while (end + 1 < kFlashSectorCount && erase[static_cast<std::size_t>(end + 1)])
            ++end;
        if (!text.empty())
            text += " and ";
        text += std::to_string(s);
        if (end > s)
            text += "-" + std::to_string(end);
        count += end - s + 1;
        s = end + 1;
    }
    if (count == 0)
        return "no sectors";
    return (count == 1 ? "sector " : "sectors ") + text;
}

}  // namespace

std::optional<fast::Sck> ChooseFastSck(std::uint32_t requestedHz, bool readsFlash,
                                       std::string& error) {
    if (requestedHz > fast::kMaxSckHz) {
        error = "SCK " + std::to_string(requestedHz) + " Hz is above " +
                std::to_string(fast::kMaxSckHz) + " Hz, the fastest the FT2232H makes";
        return std::nullopt;
    }
    const std::optional<fast::Sck> sck = fast::SckAtMost(requestedHz);
    if (!sck) {
        error = "SCK " + std::to_string(requestedHz) +
                " Hz is below the slowest rate the FT2232H makes (458 Hz)";
        return std::nullopt;
    }
    const std::uint32_t limit = readsFlash ? kFlashMaxReadClockHz : kFlashMaxClockHz;
    if (sck->hz > limit) {
        error = "SCK " + std::to_string(sck->hz) + " Hz is above the flash's limit of " +
                std::to_string(limit) + " Hz" + (readsFlash ? " for READ" : "");
        return std::nullopt;
    }
    return sck;
}

ProgramPlan PlanProgram(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image) {
    ProgramPlan plan;
    for (std::size_t a = 0; a < kFlashBytes; ++a) {
        // Programming only clears bits: a bit that must become 1 needs an erase.
        if ((flash[a] & image[a]) != image[a])
            plan.eraseSector[a / kSectorBytes] = true;
    }
    plan.bulkErase = std::all_of(plan.eraseSector.begin(), plan.eraseSector.end(),
                                 [](bool erase) { return erase; });
    for (std::size_t page = 0; page < kFlashBytes; page += kPageBytes) {
        const auto want = image.subspan(page, kPageBytes);
        const bool write =
            plan.eraseSector[page / kSectorBytes]
                ? std::any_of(want.begin(), want.end(), [](std::uint8_t b) { return b != 0xFF; })
                : !std::equal(want.begin(), want.end(),
                              flash.begin() + static_cast<std::ptrdiff_t>(page));
        if (write)
            plan.pages.push_back(static_cast<std::uint32_t>(page));
    }
    return plan;
}

std::string DescribePlan(const ProgramPlan& plan) {
    return "Erased " + SectorList(plan.eraseSector) + ", wrote " +
           std::to_string(plan.pages.size()) + " of " + std::to_string(kFlashPageCount) + " pages";
}

FastOperations::FastOperations(Console& console, Driver& driver, Clock& clock, fast::Sck sck)
    : m_console(console), m_link(m_console, driver, clock), m_sck(sck) {}

std::size_t FastOperations::ReplyLimit() const {
    const std::uint64_t inBudget =
        std::uint64_t{m_sck.hz} / 8 *
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kReplyDeadline).count()) /
        10000;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(inBudget, 1, fast::kChipBufferSize));
}

std::size_t FastOperations::ShortPoll() const {
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(std::uint64_t{m_sck.hz} / 8 / 10000, 1));
}

bool FastOperations::Open(const char* terminatedText) {
    m_console.shown = 0;
    const LinkStatus opened = m_link.OpenModule();
    if (!opened) {
        if (opened.error().fault == LinkFault::NotOpened) {
            // Nothing was opened, so nothing is sent, not even the close.
            m_console.SetStatus(terminatedText);
        } else {
            Terminate(terminatedText);
        }
        return false;
    }
    fast::Stream setup;
    setup.ClockSetup(m_sck);
    setup.HoldControlLines();
    if (!m_link.WriteFrame(setup.bytes(), "Error setting MPSSE clock rate.")) {
        Terminate(terminatedText);
        return false;
    }
    return true;
}

Outcome FastOperations::Terminate(const char* terminatedText) {
    SendCleanUp(m_link);
    // The operation has failed already; a close failure only adds its message.
    static_cast<void>(m_link.CloseDevice());
    m_console.SetStatus(terminatedText);
    return Outcome::Failure;
}

Outcome FastOperations::Interrupt(const char* interruptedText) {
    SendCleanUp(m_link);
    static_cast<void>(m_link.CloseDevice());
    m_console.SetStatus(interruptedText);
    // A clean-up or close that failed has shown its message: that failure outweighs the
    // interruption (the module may be left in MPSSE mode).
    return m_console.shown > 0 ? Outcome::Failure : Outcome::Interrupted;
}

Outcome FastOperations::Reject(std::string_view text) {
    m_console.ShowError(text);
    static_cast<void>(m_link.CloseDevice());
    return Outcome::Failure;
}

void FastOperations::Release() {
    if (m_link.Failed())
        return;
    fast::Stream closing;
    closing.Deselect();
    closing.ReleaseControlLines();
    Send(closing);
}

Outcome FastOperations::Finish(std::initializer_list<const char*> successTexts,
                               const char* terminatedText) {
    Release();
    // A module that cannot be closed has shown its message: no success text after it.
    const bool closed = m_link.CloseDevice().ok();
    if (!closed || m_console.shown > 0) {
        m_console.SetStatus(terminatedText);
        return Outcome::Failure;
    }
    for (const char* text : successTexts)
        m_console.SetStatus(text);
    return Outcome::Success;
}

bool FastOperations::Send(fast::Stream& stream) {
    const bool sent = m_link.WriteFrame(stream.bytes()).ok();
    stream.clear();
    return sent;
}

bool FastOperations::Exchange(fast::Stream& stream, std::span<std::uint8_t> into) {
    if (!Send(stream))
        return false;
    const auto count = static_cast<std::uint32_t>(into.size());
    if (!m_link.WaitForReply(count))
        return false;
    return m_link.ReadReply(into, std::to_string(count) + " bytes not returned").ok();
}

std::optional<std::uint8_t> FastOperations::ReadyStatus() {
    fast::Stream poll;
    poll.StatusPoll(1);
    poll.SendImmediate();
    std::uint8_t status = 0;
    if (!Exchange(poll, std::span(&status, 1)))
        return std::nullopt;
    // Without a flash the data line stays high and reads 0xFF, which a real status register
    // never does (bits 4 to 6 read 0); a busy flash would not answer a read.
    if (status == 0xFF) {
        static_cast<void>(m_link.Fail(LinkFault::Flash, "No SPI Flash answers on the KVX module."));
        return std::nullopt;
    }
    if (status & kStatusWip) {
        static_cast<void>(m_link.Fail(LinkFault::Flash, "SPI Flash is busy."));
        return std::nullopt;
    }
    return status;
}

Outcome FastOperations::ReadFlash(std::uint32_t address, std::span<std::uint8_t> into, bool report,
                                  bool interruptible) {
    const std::size_t chunk = ReplyLimit();
    const std::size_t chunks = (into.size() + chunk - 1) / chunk;
    const auto size = [&](std::size_t k) { return std::min(chunk, into.size() - k * chunk); };
    if (report) {
        m_bytesRead = 0;
        m_console.SetProgressRange(static_cast<int>(chunks));
    }
    // One continuous read: the flash stays selected and each request clocks the next bytes.
    // Two requests are in flight, so that the engine clocks the next chunk while the host takes
    // the last one; each is at most the chip's receive buffer.
    fast::Stream stream;
    stream.ReadFrom(address);
    std::size_t requested = 0;
    const auto request = [&] {
        stream.BytesIn(size(requested++));
        stream.SendImmediate();
    };
    request();
    if (chunks > 1)
        request();
    if (!Send(stream))
        return Outcome::Failure;
    bool stopped = false;
    // An interruption stops the requests; what is in flight still comes in and is taken.
    for (std::size_t k = 0; k < requested; ++k) {
        const auto n = static_cast<std::uint32_t>(size(k));
        if (!m_link.WaitForAtLeast(n))
            return Outcome::Failure;
        stopped = stopped || (interruptible && InterruptRaised());
        if (!stopped && requested < chunks) {
            request();
            if (!Send(stream))
                return Outcome::Failure;
        }
        if (!m_link.ReadReply(into.subspan(k * chunk, n),
                              std::to_string(n) + " bytes not returned"))
            return Outcome::Failure;
        if (report) {
            m_bytesRead = static_cast<std::int32_t>(k * chunk + n);
            m_console.SetByteCount(m_bytesRead);
            m_console.SetProgress(static_cast<int>(k));
        }
    }
    // Every byte asked for has been taken: anything still waiting does not belong to the read.
    if (!m_link.WaitForReply(0))
        return Outcome::Failure;
    stream.Deselect();
    if (!Send(stream))
        return Outcome::Failure;
    return stopped ? Outcome::Interrupted : Outcome::Success;
}

std::optional<std::uint8_t> FastOperations::WaitForErase(fast::Stream& stream, Nanos deadline) {
    // An erase takes a second or more: short polls a little apart end the wait within a few
    // milliseconds of its end without clocking the bus for all of it.
    std::size_t busy = 0;
    return PollUntilIdle(stream, ShortPoll(), ShortPoll(), kErasePollPause, deadline, busy);
}

std::optional<std::uint8_t> FastOperations::PollUntilIdle(fast::Stream& stream, std::size_t first,
                                                          std::size_t next, Nanos pause,
                                                          Nanos deadline, std::size_t& busyBytes) {
    Clock& clock = m_link.clock();
    const Nanos until = clock.Now() + deadline;
    busyBytes = 0;
    std::size_t count = std::min(first, ReplyLimit());
    for (;;) {
        stream.StatusPoll(count);
        stream.SendImmediate();
        m_poll.resize(count);
        if (!Exchange(stream, m_poll))
            return std::nullopt;
        const auto idle = std::find_if(m_poll.begin(), m_poll.end(),
                                       [](std::uint8_t s) { return (s & kStatusWip) == 0; });
        busyBytes += static_cast<std::size_t>(idle - m_poll.begin());
        if (idle != m_poll.end())
            return *idle;
        if (clock.Now() >= until) {
            static_cast<void>(m_link.Fail(LinkFault::Flash, kTooSlow));
            return std::nullopt;
        }
        m_console.RefreshConsole();
        clock.SleepFor(pause);
        count = std::min(next, ReplyLimit());
    }
}

std::optional<std::string> FastOperations::FirstDifference(std::int32_t length) const {
    const auto n = static_cast<std::size_t>(length);
    const auto [flash, file] =
        std::mismatch(m_readBack->begin(), m_readBack->begin() + n, m_image->begin());
    if (flash == m_readBack->begin() + n)
        return std::nullopt;
    return VerifyDifference(static_cast<std::int32_t>(flash - m_readBack->begin()), *flash, *file);
}

Outcome FastOperations::OnReadSave() {
    m_console.SetStatus("Read SPI Flash");
    if (!Open(kReadTerminated))
        return Outcome::Failure;
    if (!ReadyStatus())
        return Terminate(kReadTerminated);
    const Outcome read = ReadFlash(0, *m_readBack, true);
    if (read == Outcome::Interrupted)
        return Interrupt(kReadInterrupted);
    if (read != Outcome::Success)
        return Terminate(kReadTerminated);
    Release();
    if (m_link.Failed())
        return Terminate(kReadTerminated);
    const FileChoice choice = m_console.ChooseFile(FileKind::Save, kKeyBitFile, kTitleSave);
    Outcome outcome = Outcome::Cancelled;
    if (choice.accepted) {
        std::string reason;
        const auto bytes =
            std::span<const std::uint8_t>(*m_readBack).first(static_cast<std::size_t>(m_bytesRead));
        if (WriteDumpFile(choice.path, bytes, reason)) {
            outcome = Outcome::Success;
        } else {
            m_console.ShowError("Could not write the file " + choice.path + ".");
            outcome = Outcome::Failure;
        }
    }
    const bool closed = m_link.CloseDevice().ok();
    return closed && m_console.shown == 0 ? outcome : Outcome::Failure;
}

Outcome FastOperations::Erase(bool wholeFlash) {
    if (!Open(kEraseTerminated))
        return Outcome::Failure;
    m_console.SetStatus(wholeFlash ? "Erasing SPI Flash..." : "Erasing Sector 1...");
    const auto status = ReadyStatus();
    if (!status)
        return Terminate(kEraseTerminated);
    // A protected flash would ignore the erase: say so before sending it.
    if (wholeFlash ? (*status & kStatusBlockProtect) != 0 : ProtectedFrom(*status) == 0) {
        static_cast<void>(m_link.Fail(LinkFault::Flash, kEraseProtected));
        return Terminate(kEraseTerminated);
    }
    // The control lines were held at the open; the module needs this long before an erase.
    m_link.clock().SleepFor(wholeFlash ? kHoldPause : kSectorHoldPause);
    if (InterruptRaised())
        return Interrupt(kEraseInterrupted);
    fast::Stream stream;
    stream.WriteEnabledErase(wholeFlash ? frames::Spi::BulkErase : frames::Spi::SectorErase, 0);
    const auto done = WaitForErase(stream, wholeFlash ? kBulkEraseDeadline : kSectorEraseDeadline);
    if (!done)
        return Terminate(kEraseTerminated);
    // An erase that ran has cleared the write-enable latch; one still set was not taken.
    if (*done & kStatusWel) {
        static_cast<void>(
            m_link.Fail(LinkFault::Flash, (*done & kStatusBlockProtect)
                                              ? kEraseProtected
                                              : "SPI Flash did not take the erase command."));
        return Terminate(kEraseTerminated);
    }
    m_console.SetStatus("Disable Writes");
    stream.Command(frames::Spi::WriteDisable);
    if (!Send(stream))
        return Terminate(kEraseTerminated);
    return Finish({"Erase Complete"}, kEraseTerminated);
}

Outcome FastOperations::OnErase() {
    return Erase(true);
}

Outcome FastOperations::OnEraseSector() {
    return Erase(false);
}

Outcome FastOperations::OnProgram() {
    m_console.SetStatus("Load Bit File...");
    if (!Open(kProgramTerminated))
        return Outcome::Failure;
    const FileChoice choice = m_console.ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
    if (!choice.accepted) {
        // A close that fails has shown its message: that is a failure, not a cancel.
        if (!m_link.CloseDevice().ok() || m_console.shown > 0) {
            m_console.SetStatus(kProgramTerminated);
            return Outcome::Failure;
        }
        return Outcome::Cancelled;
    }
    const std::optional<BitFileLoad> load =
        LoadProgramFile(m_link, m_console, choice.path, *m_image);
    if (!load)
        return Outcome::Failure;
    m_console.SetStatus("Programming SPI Flash...");
    const auto status = ReadyStatus();
    // A smaller flash would take the image's upper pages over its lower ones.
    if (!status || !CheckFlashLargeEnough(m_link))
        return Terminate(kProgramTerminated);
    const Outcome read = ReadFlash(0, *m_readBack, false);
    if (read == Outcome::Interrupted)
        return Interrupt(kProgramInterrupted);
    if (read != Outcome::Success)
        return Terminate(kProgramTerminated);

    const std::span<const std::uint8_t> image = std::span(*m_image).first(kFlashBytes);
    const ProgramPlan plan = PlanProgram(*m_readBack, image);
    // Refuse before anything changes when any of it lies in the protected area.
    const std::uint32_t guarded = ProtectedFrom(*status);
    bool refused = plan.bulkErase && (*status & kStatusBlockProtect) != 0;
    for (std::size_t s = 0; s < plan.eraseSector.size(); ++s)
        refused = refused || (plan.eraseSector[s] && s * kSectorBytes >= guarded);
    refused = refused || (!plan.pages.empty() && plan.pages.back() >= guarded);
    if (refused) {
        static_cast<void>(m_link.Fail(LinkFault::Flash, kProgramProtected));
        return Terminate(kProgramTerminated);
    }

    fast::Stream stream;
    std::size_t busy = 0;
    for (std::size_t s = 0; s < plan.eraseSector.size(); ++s) {
        if (!plan.eraseSector[s] || (plan.bulkErase && s > 0))
            continue;
        if (InterruptRaised())
            return Interrupt(kProgramInterrupted);
        if (plan.bulkErase)
            stream.WriteEnabledErase(frames::Spi::BulkErase, 0);
        else
            stream.WriteEnabledErase(frames::Spi::SectorErase,
                                     static_cast<std::uint32_t>(s) * kSectorBytes);
        const auto done =
            WaitForErase(stream, plan.bulkErase ? kBulkEraseDeadline : kSectorEraseDeadline);
        if (!done)
            return Terminate(kProgramTerminated);
        if (*done & kStatusWel) {
            static_cast<void>(
                m_link.Fail(LinkFault::Flash, "SPI Flash did not take the erase command."));
            return Terminate(kProgramTerminated);
        }
    }

    m_console.SetProgressRange(100);
    for (std::size_t k = 0; k < plan.pages.size(); ++k) {
        // Between pages: the page before is written whole.
        if (InterruptRaised())
            return Interrupt(kProgramInterrupted);
        const std::uint32_t page = plan.pages[k];
        m_console.SetProgress(static_cast<int>(k * 100 / plan.pages.size()));
        m_console.RepaintNow();
        stream.WriteEnabledPageProgram(
            page, std::span(*m_image).subspan(page).first<frames::kPageSize>());
        // Ask for about as many status bytes as the last page kept the flash busy, so that most
        // pages end in one exchange; a little more, since page times vary.
        const std::size_t first =
            m_pageBusyBytes == 0 ? ShortPoll() : m_pageBusyBytes + 1 + m_pageBusyBytes / 64;
        const auto done =
            PollUntilIdle(stream, first, ShortPoll(), Nanos{0}, kPageProgramDeadline, busy);
        if (!done)
            return Terminate(kProgramTerminated);
        // A page that was written has cleared the write-enable latch; one still set was not taken.
        if (*done & kStatusWel) {
            char text[80];
            std::snprintf(text, sizeof text, "SPI Flash did not take the page at address 0x%05X.",
                          static_cast<unsigned>(page));
            static_cast<void>(m_link.Fail(LinkFault::Flash, text));
            return Terminate(kProgramTerminated);
        }
        m_pageBusyBytes = busy;
    }
    m_console.SetStatus(DescribePlan(plan));

    m_console.SetStatus("Verifying SPI Flash...");
    const std::int32_t length = std::min(kImagePrefixSize + load->BitstreamBytes(), kFlashSize);
    // Every page is written by now: the verify runs to its end, it takes a few tens of ms.
    const auto compared = std::span(*m_readBack).first(static_cast<std::size_t>(length));
    if (ReadFlash(0, compared, false, false) != Outcome::Success)
        return Terminate(kProgramTerminated);
    if (const auto difference = FirstDifference(length)) {
        m_console.ShowError(*difference);
        Release();
        return Terminate(kProgramTerminated);
    }
    return Finish({"Program Complete", "Pass!"}, kProgramTerminated);
}

Outcome FastOperations::OnVerify() {
    if (!Open(kVerifyTerminated))
        return Outcome::Failure;
    const std::optional<BitFileLoad> load =
        LoadVerifyFile(m_link, m_console, *m_image, *m_readBack);
    if (!load)
        return Outcome::Failure;
    // The prefix and every loaded byte from the sync word on.
    const std::int32_t length = std::min(kImagePrefixSize + load->BitstreamBytes(), kFlashSize);
    if (!ReadyStatus())
        return Terminate(kVerifyTerminated);
    const Outcome read =
        ReadFlash(0, std::span(*m_readBack).first(static_cast<std::size_t>(length)), true);
    if (read == Outcome::Interrupted)
        return Interrupt(kVerifyInterrupted);
    if (read != Outcome::Success)
        return Terminate(kVerifyTerminated);
    if (const auto difference = FirstDifference(length)) {
        Release();
        return Reject(*difference);
    }
    return Finish({"Pass!"}, kVerifyTerminated);
}

Outcome FastOperations::OnVerifyBlank() {
    m_console.SetStatus("Blank Check...");
    if (!Open(kBlankTerminated))
        return Outcome::Failure;
    if (!ReadyStatus())
        return Terminate(kBlankTerminated);
    const Outcome read = ReadFlash(0, *m_readBack, true);
    if (read == Outcome::Interrupted)
        return Interrupt(kBlankInterrupted);
    if (read != Outcome::Success)
        return Terminate(kBlankTerminated);
    const auto found = std::find_if(m_readBack->begin(), m_readBack->end(),
                                    [](std::uint8_t b) { return b != 0xFF; });
    if (found != m_readBack->end()) {
        Release();
        return Reject(
            BlankDifference(static_cast<std::int32_t>(found - m_readBack->begin()), *found));
    }
    return Finish({"Device is blank."}, kBlankTerminated);
}

}  // namespace vellumin
