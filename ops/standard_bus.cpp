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

    ReadEnd Read(std::span<std::uint8_t> into, bool report, bool interruptible) override {
        ReadEnd end;
        if (!m_link.WriteFrame(frames::ReadCommandFrame()))
            return end;
        const int chunks = static_cast<int>(into.size() / frames::kReadChunk);
        if (report)
            m_console.SetProgressRange(chunks);
        std::array<std::uint8_t, frames::kReadChunk> chunk{};
        for (int i = 0; i < chunks; ++i) {
            if (interruptible && Raised(m_interrupt)) {
                end.stop = ReadEnd::Stop::Interrupted;
                return end;
            }
            if (!m_link.WriteFrame(frames::ReadChunkRequest()))
                return end;
            if (!m_link.WaitForReply(frames::kReadChunk))
                return end;
            if (!m_link.ReadReply(chunk, texts::NotReturned(chunk.size())))
                return end;
            std::copy(chunk.begin(), chunk.end(), into.begin() + end.bytes);
            end.bytes += static_cast<std::int32_t>(chunk.size());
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

    LinkResult<std::uint8_t> Erase(EraseScope scope, std::uint32_t /*address*/,
                                   Nanos deadline) override {
        // The standard frames erase the whole flash or the sector at address 0.
        const bool whole = scope == EraseScope::WholeFlash;
        const LinkStatus sent = whole ? m_link.WriteFrame(frames::BulkEraseFrame())
                                      : m_link.WriteFrame(frames::SectorEraseFrame());
        if (!sent)
            return sent.error();
        if (whole) {
            m_link.clock().SleepFor(kAfterBulkErasePause);
            Close(frames::EraseClosingWrite());
        } else {
            Close(frames::SectorClosingWrite());
        }
        Clock& clock = m_link.clock();
        const Nanos until = clock.Now() + deadline;
        m_console.EraseStarted(whole ? kFlashSize : kFlashSectorSize,
                               whole ? Nanos{kTypicalBulkErase} : Nanos{kTypicalSectorErase});
        for (;;) {
            const auto status = m_link.ReadStatusRegister();
            if (!status)
                return status;
            m_console.RefreshConsole();
            if ((*status & kStatusWip) == 0) {
                m_console.EraseDone();
                return status;
            }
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
        // The page is written when the whole status byte reads 0 again. The deadline counts the
        // flash's time only: time spent handling window events (a menu or the About box open in
        // a nested loop) moves it on by as much.
        Clock& clock = m_link.clock();
        Nanos until = clock.Now() + kPageProgramDeadline;
        for (;;) {
            const auto status = m_link.ReadStatusRegister();
            if (!status)
                return status;
            const Nanos beforeEvents = clock.Now();
            m_console.DispatchPendingEvent();
            until += clock.Now() - beforeEvents;
            if (*status == 0)
                return status;
            if (clock.Now() >= until)
                return m_link.Fail(LinkFault::Flash, texts::kTooSlow);
        }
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
