// The standard bus: the fixed frames of link/frames.h, one transaction to a write, each status
// read one round trip, and the window's events handled while a page is written.
#include <algorithm>
#include <vector>

#include "ops/flash_bus.h"
#include "ops/flash_ops.h"
#include "ops/op_texts.h"

namespace vellumin {

namespace {

class StandardBus final : public FlashBus {
  public:
    StandardBus(ModuleLink& link, Console& console, const std::atomic<bool>* const& interrupt)
        : m_link(link), m_console(console), m_interrupt(interrupt) {}

    LinkStatus Begin() override {
        // A run that reads no flash (the identification) still ends with the flash deselected
        // and the control lines released.
        Close(frames::ReadBackClosingFrame());
        return {};
    }

    LinkStatus Hold(Nanos pause) override {
        if (const LinkStatus held = m_link.WriteFrame(frames::HoldControlLines()); !held)
            return held;
        m_link.clock().SleepFor(pause);
        return {};
    }

    LinkResult<std::uint8_t> ReadStatus() override { return m_link.ReadStatusRegister(); }

    ReadEnd Read(std::uint32_t address, std::span<std::uint8_t> into, bool report,
                 bool interruptible) override {
        ReadEnd end;
        if (!m_link.WriteFrame(frames::ReadCommandFrame(address)))
            return end;
        // Chunks of 4096 bytes; a read whose length is not a multiple of it ends on a shorter one.
        const int chunks =
            static_cast<int>((into.size() + frames::kReadChunk - 1) / frames::kReadChunk);
        if (report)
            m_console.SetProgressRange(chunks);
        std::array<std::uint8_t, frames::kReadChunk> chunk{};
        for (int i = 0; i < chunks; ++i) {
            if (interruptible && Raised(m_interrupt)) {
                end.stop = ReadEnd::Stop::Interrupted;
                return end;
            }
            const std::size_t n =
                std::min(frames::kReadChunk, into.size() - static_cast<std::size_t>(end.bytes));
            if (!m_link.WriteFrame(frames::ReadChunkRequest(n)))
                return end;
            if (!m_link.WaitForReply(static_cast<std::uint32_t>(n)))
                return end;
            const auto got = std::span(chunk).first(n);
            if (!m_link.ReadReply(got, texts::NotReturned(n)))
                return end;
            std::copy(got.begin(), got.end(), into.begin() + end.bytes);
            end.bytes += static_cast<std::int32_t>(n);
            if (report) {
                m_console.SetByteCount(end.bytes);
                m_console.SetProgress(i);
            }
        }
        m_closing.clear();
        if (!m_link.WriteFrame(frames::ReadBackClosingFrame(), "Error writing to KVX-FPGA module."))
            return end;
        end.stop = ReadEnd::Stop::Done;
        return end;
    }

    LinkStatus WriteEnable() override { return m_link.SendWriteEnable(); }

    LinkResult<std::uint8_t> Erase(EraseScope scope, std::uint32_t address,
                                   Nanos deadline) override {
        const bool whole = scope == EraseScope::WholeFlash;
        const LinkStatus sent = whole ? m_link.WriteFrame(frames::BulkEraseFrame())
                                      : m_link.WriteFrame(frames::SectorEraseFrame(address));
        if (!sent)
            return sent.error();
        if (whole) {
            m_link.clock().SleepFor(kAfterBulkErasePause);
            Close(frames::EraseClosingWrite());
        } else {
            Close(frames::SectorClosingWrite(address));
        }
        // The erase cannot tell its progress: the console may show the time against the
        // typical erase time.
        m_console.EraseStarted(whole ? kFlashSize : kFlashSectorSize,
                               whole ? Nanos{kTypicalBulkErase} : Nanos{kTypicalSectorErase});
        auto status = WaitIdle(deadline);
        if (status)
            m_console.EraseDone();
        return status;
    }

    LinkResult<std::uint8_t> WriteStatus(std::uint8_t value, Nanos deadline) override {
        if (const LinkStatus sent = m_link.WriteFrame(frames::WriteStatusFrame(value)); !sent)
            return sent.error();
        // The write leaves no command to repeat: the closing write only releases the lines.
        Close(frames::ReadBackClosingFrame());
        return WaitIdle(deadline);
    }

    // Polls the status register until the write-in-progress bit reads 0, whatever the other bits
    // say (the block-protect bits and SRWD stay set on a protected flash, and a latch still set
    // tells the caller that the write was not taken), at most `deadline`: the last status. With
    // `handleEvents` the window's events are handled after each poll, and the deadline counts the
    // flash's time only: time spent on them (a menu or the About box open in a nested loop) moves
    // it on by as much. Without, the console is refreshed.
    LinkResult<std::uint8_t> WaitIdle(Nanos deadline, bool handleEvents = false) {
        Clock& clock = m_link.clock();
        Nanos until = clock.Now() + deadline;
        for (;;) {
            const auto status = m_link.ReadStatusRegister();
            if (!status)
                return status;
            if (handleEvents) {
                const Nanos beforeEvents = clock.Now();
                m_console.DispatchPendingEvent();
                until += clock.Now() - beforeEvents;
            } else {
                m_console.RefreshConsole();
            }
            if ((*status & kStatusWip) == 0)
                return status;
            if (clock.Now() >= until)
                return m_link.Fail(LinkFault::Flash, texts::kTooSlow);
        }
    }

    LinkResult<std::uint8_t> ProgramPage(
        std::uint32_t address, std::span<const std::uint8_t, frames::kPageSize> data) override {
        const auto frame = frames::PageProgramFrame(address, data);
        if (const LinkStatus sent = m_link.WriteFrame(frame); !sent)
            return sent.error();
        // The last page goes out once more in the closing write.
        Close(frames::ProgramClosingWrite(frame));
        // The page is written when the flash is idle again; the window's events are handled
        // meanwhile.
        return WaitIdle(kPageProgramDeadline, true);
    }

    LinkStatus WriteDisable() override { return m_link.SendWriteDisable(); }

    LinkStatus End() override {
        if (m_closing.empty())
            return {};
        const std::vector<std::uint8_t> closing = std::move(m_closing);
        m_closing.clear();
        return m_link.WriteFrame(closing);
    }

  private:
    // What End sends: the last command once more, with the control lines released.
    template <std::size_t N>
    void Close(const std::array<std::uint8_t, N>& frame) {
        m_closing.assign(frame.begin(), frame.end());
    }

    ModuleLink& m_link;
    Console& m_console;
    const std::atomic<bool>* const& m_interrupt;
    std::vector<std::uint8_t> m_closing;
};

}  // namespace

std::unique_ptr<FlashBus> MakeStandardBus(ModuleLink& link, Console& console,
                                          const std::atomic<bool>* const& interrupt) {
    return std::make_unique<StandardBus>(link, console, interrupt);
}

}  // namespace vellumin
