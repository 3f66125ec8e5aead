// The fast bus: link/fast_frames.h streams at the SCK it is given, the MPSSE byte commands, many
// transactions to one write, and status polls clocked back to back in one read-status command.
#include <algorithm>
#include <vector>

#include "ops/flash_bus.h"
#include "ops/flash_ops.h"
#include "ops/op_texts.h"

namespace vellumin {

namespace {

constexpr Nanos kErasePollPause = std::chrono::milliseconds(2);

class FastBus final : public FlashBus {
  public:
    FastBus(ModuleLink& link, Console& console, const std::atomic<bool>* const& interrupt,
            fast::Sck sck)
        : m_link(link), m_console(console), m_interrupt(interrupt), m_sck(sck) {}

    LinkStatus Begin() override {
        fast::Stream setup;
        setup.ClockSetup(m_sck);
        setup.HoldControlLines();
        return m_link.WriteFrame(setup.bytes(), "Error setting MPSSE clock rate.");
    }

    LinkStatus Hold(Nanos pause) override {
        // The control lines are held from Begin on.
        m_link.clock().SleepFor(pause);
        return {};
    }

    LinkResult<std::uint8_t> ReadStatus() override {
        fast::Stream poll;
        poll.StatusPoll(1);
        poll.SendImmediate();
        std::uint8_t status = 0;
        if (const LinkStatus got = Exchange(poll, std::span(&status, 1)); !got)
            return got.error();
        return status;
    }

    ReadEnd Read(std::uint32_t address, std::span<std::uint8_t> into, bool report,
                 bool interruptible) override {
        ReadEnd end;
        const std::size_t chunk = ReplyLimit();
        const std::size_t chunks = (into.size() + chunk - 1) / chunk;
        const auto size = [&](std::size_t k) { return std::min(chunk, into.size() - k * chunk); };
        if (report)
            m_console.SetProgressRange(static_cast<int>(chunks));
        // One continuous read: the flash stays selected and each request clocks the next bytes.
        // Two requests are in flight, so that the engine clocks the next chunk while the host
        // takes the last one; each is at most the chip's receive buffer.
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
            return end;
        bool stopped = false;
        // An interruption stops the requests; what is in flight still comes in and is taken.
        for (std::size_t k = 0; k < requested; ++k) {
            const auto n = static_cast<std::uint32_t>(size(k));
            if (!m_link.WaitForAtLeast(n))
                return end;
            stopped = stopped || (interruptible && Raised(m_interrupt));
            if (!stopped && requested < chunks) {
                request();
                if (!Send(stream))
                    return end;
            }
            if (!m_link.ReadReply(into.subspan(k * chunk, n), texts::NotReturned(n)))
                return end;
            end.bytes = static_cast<std::int32_t>(k * chunk + n);
            if (report) {
                m_console.SetByteCount(end.bytes);
                m_console.SetProgress(static_cast<int>(k));
            }
        }
        // Every byte asked for has been taken: anything still waiting does not belong to the read.
        if (!m_link.WaitForReply(0))
            return end;
        stream.Deselect();
        if (!Send(stream))
            return end;
        end.stop = stopped ? ReadEnd::Stop::Interrupted : ReadEnd::Stop::Done;
        return end;
    }

    // Each erase and page stream begins with its own write enable.
    LinkStatus WriteEnable() override { return {}; }

    LinkResult<std::uint8_t> Erase(EraseScope scope, std::uint32_t address,
                                   Nanos deadline) override {
        fast::Stream stream;
        stream.WriteEnabledErase(
            scope == EraseScope::WholeFlash ? frames::Spi::BulkErase : frames::Spi::SectorErase,
            address);
        // An erase takes a second or more: short polls a little apart end the wait within a few
        // milliseconds of its end without clocking the bus for all of it.
        std::size_t busy = 0;
        const bool whole = scope == EraseScope::WholeFlash;
        m_console.EraseStarted(whole ? kFlashSize : kFlashSectorSize,
                               whole ? Nanos{kTypicalBulkErase} : Nanos{kTypicalSectorErase});
        auto status =
            PollUntilIdle(stream, ShortPoll(), ShortPoll(), kErasePollPause, deadline, busy);
        if (status)
            m_console.EraseDone();
        return status;
    }

    LinkResult<std::uint8_t> WriteStatus(std::uint8_t value, Nanos deadline) override {
        fast::Stream stream;
        stream.WriteEnabledStatusWrite(value);
        std::size_t busy = 0;
        return PollUntilIdle(stream, ShortPoll(), ShortPoll(), kErasePollPause, deadline, busy);
    }

    LinkResult<std::uint8_t> ProgramPage(
        std::uint32_t address, std::span<const std::uint8_t, frames::kPageSize> data) override {
        fast::Stream stream;
        stream.WriteEnabledPageProgram(address, data);
        // Ask for about as many status bytes as the last page kept the flash busy, so that most
        // pages end in one exchange; a little more, since page times vary.
        const std::size_t first =
            m_pageBusyBytes == 0 ? ShortPoll() : m_pageBusyBytes + 1 + m_pageBusyBytes / 64;
        std::size_t busy = 0;
        auto status =
            PollUntilIdle(stream, first, ShortPoll(), Nanos{0}, kPageProgramDeadline, busy);
        // Only a page that was taken (its write-enable latch cleared) tells the pace.
        if (status && (*status & kStatusWel) == 0)
            m_pageBusyBytes = busy;
        return status;
    }

    LinkStatus WriteDisable() override {
        m_console.SetStatus(kDisableWritesStatus);
        fast::Stream stream;
        stream.Command(frames::Spi::WriteDisable);
        return Send(stream);
    }

    LinkStatus End() override {
        if (m_link.Failed())
            return {};
        fast::Stream closing;
        closing.Deselect();
        closing.ReleaseControlLines();
        // A failure has been shown; the close that follows fails the run on it.
        static_cast<void>(Send(closing));
        return {};
    }

  private:
    // Writes `stream` and empties it.
    LinkStatus Send(fast::Stream& stream) {
        const LinkStatus sent = m_link.WriteFrame(stream.bytes());
        stream.clear();
        return sent;
    }

    // Writes `stream`, empties it and takes exactly into.size() reply bytes.
    LinkStatus Exchange(fast::Stream& stream, std::span<std::uint8_t> into) {
        if (const LinkStatus sent = Send(stream); !sent)
            return sent;
        const auto count = static_cast<std::uint32_t>(into.size());
        if (const LinkStatus waited = m_link.WaitForReply(count); !waited)
            return waited;
        return m_link.ReadReply(into, texts::NotReturned(count));
    }

    // Sends `stream` followed by status polls (`first` bytes, then `next` bytes each, `pause`
    // apart) until a status byte shows the flash idle: that byte. `busyBytes` counts the busy
    // status bytes before it.
    LinkResult<std::uint8_t> PollUntilIdle(fast::Stream& stream, std::size_t first,
                                           std::size_t next, Nanos pause, Nanos deadline,
                                           std::size_t& busyBytes) {
        Clock& clock = m_link.clock();
        const Nanos until = clock.Now() + deadline;
        busyBytes = 0;
        std::size_t count = std::min(first, ReplyLimit());
        for (;;) {
            stream.StatusPoll(count);
            stream.SendImmediate();
            m_poll.resize(count);
            if (const LinkStatus got = Exchange(stream, m_poll); !got)
                return got.error();
            const auto idle = std::find_if(m_poll.begin(), m_poll.end(),
                                           [](std::uint8_t s) { return (s & kStatusWip) == 0; });
            busyBytes += static_cast<std::size_t>(idle - m_poll.begin());
            if (idle != m_poll.end())
                return *idle;
            if (clock.Now() >= until)
                return m_link.Fail(LinkFault::Flash, texts::kTooSlow);
            m_console.RefreshConsole();
            clock.SleepFor(pause);
            count = std::min(next, ReplyLimit());
        }
    }

    // Reply bytes one exchange may ask for: at most the chip's buffer, and no more than the SCK
    // clocks in a tenth of the reply deadline.
    std::size_t ReplyLimit() const {
        const std::uint64_t inBudget =
            std::uint64_t{m_sck.hz} / 8 *
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(kReplyDeadline).count()) /
            10000;
        return static_cast<std::size_t>(
            std::clamp<std::uint64_t>(inBudget, 1, fast::kChipBufferSize));
    }

    // Status bytes of about 100 us: the step in which a write's end is awaited.
    std::size_t ShortPoll() const {
        return static_cast<std::size_t>(
            std::max<std::uint64_t>(std::uint64_t{m_sck.hz} / 8 / 10000, 1));
    }

    ModuleLink& m_link;
    Console& m_console;
    const std::atomic<bool>* const& m_interrupt;
    fast::Sck m_sck;
    // Busy status bytes the last page took: the next page's first poll asks for about as many.
    std::size_t m_pageBusyBytes = 0;
    std::vector<std::uint8_t> m_poll;
};

}  // namespace

std::unique_ptr<FlashBus> MakeFastBus(ModuleLink& link, Console& console,
                                      const std::atomic<bool>* const& interrupt, fast::Sck sck) {
    return std::make_unique<FastBus>(link, console, interrupt, sck);
}

}  // namespace vellumin
