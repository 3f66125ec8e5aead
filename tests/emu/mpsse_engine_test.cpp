// The MPSSE engine with the module's wiring, fed the program's own frames and hand-made commands.
#include "emu/mpsse_engine.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "emu/spi_flash.h"
#include "link/fast_frames.h"
#include "link/frames.h"

namespace vellumin::emu {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename Range>
void Append(Bytes& to, const Range& bytes) {
    to.insert(to.end(), std::begin(bytes), std::end(bytes));
}

Bytes Values(const std::deque<ReplyByte>& replies) {
    Bytes v;
    for (const ReplyByte& r : replies)
        v.push_back(r.value);
    return v;
}

std::array<std::uint8_t, frames::kPageSize> TestPage() {
    std::array<std::uint8_t, frames::kPageSize> page{};
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return page;
}

// Write enable, page program at 0x3FF00, status read, then the page read back (256 bytes).
Bytes ProgramAndReadBack() {
    Bytes s;
    Append(s, frames::ClockDivisor());
    Append(s, frames::HoldControlLines());
    Append(s, frames::WriteEnableFrame());
    const auto page = TestPage();
    Append(s, frames::PageProgramFrame(0x3FF00, page));
    Append(s, frames::StatusReadFrame());
    // Read command from 0x3FF00 (the builder's frame reads from 0): select, 03 03 FF 00.
    Append(s, Bytes{0x80, 0xFE, 0xFB, 0x80, 0xEE, 0xFB, 0x13, 0x07, 0x03, 0x13, 0x07,
                    0x03, 0x13, 0x07, 0xFF, 0x13, 0x07, 0x00, 0x20, 0xFF, 0x00, 0x87});
    Append(s, frames::ReadBackClosingFrame());
    return s;
}

struct Rig {
    explicit Rig(const FlashTimings& t = kInstantTimings) : flash(t), engine(&flash) {
        engine.SetBitMode(0x02, Nanos{0});
    }
    SpiFlash flash;
    MpsseEngine engine;
};

TEST(MpsseEngine, CommandStreamSplitAtAnyByteGivesTheSameResult) {
    const Bytes stream = ProgramAndReadBack();
    Rig whole;
    whole.engine.Feed(stream, Nanos{0});
    const auto& expected = whole.engine.replies();
    ASSERT_EQ(expected.size(), 1u + 256u);
    EXPECT_EQ(expected[0].value, 0x00);  // instant timing: already done
    const auto page = TestPage();
    for (std::size_t i = 0; i < page.size(); ++i) {
        ASSERT_EQ(expected[1 + i].value, page[i]) << i;
        ASSERT_EQ(whole.flash.memory()[0x3FF00 + i], page[i]) << i;
    }
    EXPECT_EQ(whole.engine.highValue(), 0x00);  // released at the end
    EXPECT_EQ(whole.engine.highDirection(), 0x00);

    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Rig split;
        split.engine.Feed(std::span(stream).first(cut), Nanos{0});
        split.engine.Feed(std::span(stream).subspan(cut), Nanos{0});
        ASSERT_EQ(split.engine.cursor(), whole.engine.cursor());
        ASSERT_EQ(split.flash.memory(), whole.flash.memory());
        const auto& got = split.engine.replies();
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].value, expected[i].value);
            ASSERT_EQ(got[i].producedAt, expected[i].producedAt);
            ASSERT_EQ(got[i].flushedAt, expected[i].flushedAt);
        }
    }
}

TEST(MpsseEngine, ByteAtATimeMatchesToo) {
    const Bytes stream = ProgramAndReadBack();
    Rig whole;
    whole.engine.Feed(stream, Nanos{0});
    Rig drip;
    for (std::uint8_t b : stream)
        drip.engine.Feed(std::span(&b, 1), Nanos{0});
    EXPECT_EQ(Values(drip.engine.replies()), Values(whole.engine.replies()));
    EXPECT_EQ(drip.flash.memory(), whole.flash.memory());
}

TEST(MpsseEngine, StatusReadWhileProgrammingShowsBusy) {
    Rig rig(kTypicalTimings);
    Bytes s;
    Append(s, frames::ClockDivisor());
    Append(s, frames::WriteEnableFrame());
    Append(s, frames::StatusReadFrame());
    const auto page = TestPage();
    Append(s, frames::PageProgramFrame(0, page));
    Append(s, frames::StatusReadFrame());
    rig.engine.Feed(s, Nanos{0});
    EXPECT_EQ(Values(rig.engine.replies()), (Bytes{0x02, 0x03}));
    // Once tPP has passed on the engine's time the flash is idle again.
    rig.engine.Feed(frames::StatusReadFrame(), rig.engine.cursor() + kTypicalTimings.pageProgram);
    EXPECT_EQ(rig.engine.replies().back().value, 0x00);
}

TEST(MpsseEngine, UnknownCommandsAnswerBadCommand) {
    Rig rig;
    rig.engine.Feed(Bytes{0xAA, 0x87, 0xAB, 0x88, 0x00, 0x87}, Nanos{0});
    EXPECT_EQ(Values(rig.engine.replies()),
              (Bytes{0xFA, 0xAA, 0xFA, 0xAB, 0xFA, 0x88, 0xFA, 0x00}));
}

TEST(MpsseEngine, ResetModeIgnoresBytes) {
    SpiFlash flash(kInstantTimings);
    MpsseEngine engine(&flash);
    engine.Feed(Bytes{0xAA, 0x81, 0x87}, Nanos{0});
    EXPECT_TRUE(engine.replies().empty());
    engine.SetBitMode(0x02, Nanos{0});
    engine.Feed(Bytes{0x80, 0x00, 0x0B, 0x86}, Nanos{0});  // divisor command left incomplete
    engine.SetBitMode(0x00, Nanos{0});
    EXPECT_EQ(engine.lowDirection(), 0x00);
    engine.SetBitMode(0x02, Nanos{0});
    EXPECT_EQ(engine.pendingCommandBytes(), 0u);
    EXPECT_EQ(engine.divisor(), 0);
    EXPECT_FALSE(engine.SetBitMode(0x01, Nanos{0}));
}

TEST(MpsseEngine, APurgeForgetsTheRepliesThatWereWaiting) {
    // An unknown byte leaves two reply bytes waiting for the latency timer; after the purge the
    // next reply waits on a timer of its own, from when it was made.
    Rig rig;
    rig.engine.Feed(Bytes{0xFF}, Nanos{0});
    ASSERT_EQ(rig.engine.replies().size(), 2u);
    rig.engine.PurgeReplies();
    rig.engine.Feed(Bytes{0xFF}, Nanos{1000});
    ASSERT_EQ(Values(rig.engine.replies()), (Bytes{0xFA, 0xFF}));
    EXPECT_EQ(rig.engine.replies()[0].flushedAt, Nanos{1000} + kDefaultLatencyTimer);
    // A send immediate after a purge sends only what came after it.
    rig.engine.PurgeReplies();
    rig.engine.Feed(Bytes{0x81, 0x87}, Nanos{2000});
    EXPECT_EQ(rig.engine.FlushedBy(Nanos{2000}), 1u);
}

TEST(MpsseEngine, ClockRateAndShiftTime) {
    struct Case {
        Bytes setup;
        double hz;
        std::int64_t byteNs;  // one 8-bit shift
    };
    const Case cases[] = {
        {{}, 6e6, 1333},                        // reset state: divisor 0, divide-by-5 on
        {{0x86, 0x01, 0x00}, 3e6, 2667},        // the program's divisor
        {{0x8A, 0x86, 0x00, 0x00}, 30e6, 267},  // 60 MHz base
        {{0x8A, 0x86, 0x01, 0x00}, 15e6, 533},
        {{0x86, 0x01, 0x00, 0x8C}, 2e6, 4000},  // three-phase: 1.5 periods a bit
        {{0x8A, 0x8B, 0x86, 0xFF, 0xFF}, 12e6 / 131072, 87381333},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.engine.Feed(c.setup, Nanos{0});
        SCOPED_TRACE(c.hz);
        EXPECT_DOUBLE_EQ(rig.engine.ClockHz(), c.hz);
        const Nanos before = rig.engine.cursor();
        EXPECT_EQ(before, Nanos{0});  // setting up takes no time
        rig.engine.Feed(Bytes{0x13, 0x07, 0xA5}, Nanos{0});
        EXPECT_NEAR(static_cast<double>((rig.engine.cursor() - before).count()),
                    static_cast<double>(c.byteNs), 1.0);
    }
    // A 4096-byte read at 3 MHz: 32768 bits of 333.3 ns.
    Rig rig;
    rig.engine.Feed(frames::ClockDivisor(), Nanos{0});
    rig.engine.Feed(frames::ReadChunkRequest(), Nanos{1000});
    EXPECT_EQ(rig.engine.cursor(), Nanos{1000 + 10922667});
    EXPECT_EQ(rig.engine.ShiftTime(32768), Nanos{10922667});
}

// The flash judges every instruction by the rate the engine clocks it at: READ up to 20 MHz,
// everything else up to 25 MHz. With the overclock fault an instruction above its limit reads
// back one bit late and a write above it is not taken.
TEST(MpsseEngine, FlashCountsInstructionsClockedAboveTheirLimit) {
    const Bytes readId = {0x80, 0xEE, 0xFB, 0x11, 0x00, 0x00, 0x9F,
                          0x20, 0x02, 0x00, 0x80, 0xFE, 0xFB, 0x87};
    const Bytes read = {0x80, 0xEE, 0xFB, 0x11, 0x03, 0x00, 0x03, 0x00, 0x00,
                        0x00, 0x20, 0x01, 0x00, 0x80, 0xFE, 0xFB, 0x87};
    struct Case {
        const char* name;
        Bytes clock;
        const Bytes& command;
        std::uint64_t violations;
    };
    const Case cases[] = {
        {"ID at 15 MHz", {0x8A, 0x86, 0x01, 0x00}, readId, 0},
        {"ID at 30 MHz", {0x8A, 0x86, 0x00, 0x00}, readId, 1},
        {"ID at 20 MHz (three-phase)", {0x8A, 0x86, 0x00, 0x00, 0x8C}, readId, 0},
        {"READ at 20 MHz", {0x8A, 0x86, 0x00, 0x00, 0x8C}, read, 0},
        {"READ at 30 MHz", {0x8A, 0x86, 0x00, 0x00}, read, 1},
        {"READ at 3 MHz", {0x86, 0x01, 0x00}, read, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool fault : {false, true}) {
            Rig rig;
            rig.flash.memory()[0] = 0xA5;
            rig.flash.memory()[1] = 0x3C;
            rig.flash.SetOverclockFaults(fault);
            rig.engine.Feed(c.clock, Nanos{0});
            rig.engine.Feed(c.command, Nanos{0});
            EXPECT_EQ(rig.flash.clockViolations(), c.violations);
            const Bytes good = &c.command == &read ? Bytes{0xA5, 0x3C} : Bytes{0x20, 0x20, 0x12};
            Bytes expected = good;
            if (fault && c.violations > 0) {
                // One bit late: each byte takes the last bit of the byte before (high at first).
                std::uint8_t carry = 0x80;
                for (std::size_t i = 0; i < good.size(); ++i) {
                    expected[i] = static_cast<std::uint8_t>(carry | (good[i] >> 1));
                    carry = static_cast<std::uint8_t>((good[i] & 1) << 7);
                }
            }
            EXPECT_EQ(Values(rig.engine.replies()), expected) << "fault " << fault;
        }
    }
    // A write enable clocked at 30 MHz: counted, and with the fault the latch stays clear.
    for (bool fault : {false, true}) {
        Rig rig;
        rig.flash.SetOverclockFaults(fault);
        rig.engine.Feed(Bytes{0x8A, 0x86, 0x00, 0x00, 0x80, 0xEE, 0xFB, 0x11, 0x00, 0x00, 0x06,
                              0x80, 0xFE, 0xFB},
                        Nanos{0});
        EXPECT_EQ(rig.flash.clockViolations(), 1u);
        EXPECT_EQ(rig.flash.Status(rig.engine.cursor()), fault ? 0x00 : 0x02);
    }
}

TEST(MpsseEngine, PinsSetAsInputsDriveNothing) {
    Rig rig;
    // Chip select low in the value but left an input: the flash stays deselected.
    rig.engine.Feed(Bytes{0x80, 0xEE, 0xEB, 0x13, 0x07, 0x9F, 0x20, 0x00, 0x00, 0x87}, Nanos{0});
    EXPECT_EQ(Values(rig.engine.replies()), (Bytes{0xFF}));
    // With S# driven low the flash answers.
    rig.engine.Feed(Bytes{0x80, 0xFE, 0xFB, 0x80, 0xEE, 0xFB, 0x13, 0x07, 0x9F, 0x20, 0x02, 0x00,
                          0x80, 0xFE, 0xFB, 0x87},
                    Nanos{0});
    EXPECT_EQ(Values(rig.engine.replies()), (Bytes{0xFF, 0x20, 0x20, 0x12}));
    // 0x81: outputs read back their value, inputs are pulled high, DI floats high.
    rig.engine.Feed(Bytes{0x80, 0x00, 0x13, 0x81, 0x82, 0x04, 0x0C, 0x83}, Nanos{0});
    EXPECT_EQ(rig.engine.replies()[4].value, 0xEC);
    EXPECT_EQ(rig.engine.replies()[5].value, 0xF7);
    EXPECT_EQ(rig.engine.highValue(), 0x04);
    EXPECT_EQ(rig.engine.highDirection(), 0x0C);
}

TEST(MpsseEngine, WithoutAFlashDiStaysHigh) {
    MpsseEngine engine(nullptr);
    engine.SetBitMode(0x02, Nanos{0});
    engine.Feed(frames::StatusReadFrame(), Nanos{0});
    EXPECT_EQ(Values(engine.replies()), (Bytes{0xFF}));
}

TEST(MpsseEngine, WrongWriteEdgeShiftsTheBits) {
    // Data changed on the rising edge reaches a mode-0 flash one bit late: 0x9F arrives as
    // 0xCF (the idle-high DO first) and the flash ignores it.
    Rig rig;
    rig.engine.Feed(Bytes{0x80, 0xFE, 0xFB, 0x80, 0xEE, 0xFB, 0x12, 0x07, 0x9F, 0x20, 0x00, 0x00,
                          0x80, 0xFE, 0xFB, 0x87},
                    Nanos{0});
    EXPECT_EQ(Values(rig.engine.replies()), (Bytes{0xFF}));
}

TEST(MpsseEngine, BitModeAndLsbFirstReads) {
    Rig rig;
    Bytes s = {0x80, 0xFE, 0xFB, 0x80, 0xEE, 0xFB, 0x13, 0x07, 0x9F};
    // Three bits MSB first of 0x20 (001...) land in bits 2..0; then five more.
    Append(s, Bytes{0x22, 0x02, 0x22, 0x04});
    // Next ID byte 0x20 LSB first reads as 0x04; bit-mode LSB first fills from the top.
    Append(s, Bytes{0x28, 0x00, 0x00, 0x2A, 0x03, 0x87});
    rig.engine.Feed(s, Nanos{0});
    EXPECT_EQ(Values(rig.engine.replies()), (Bytes{0x01, 0x00, 0x04, 0x80}));
}

TEST(MpsseEngine, LoopbackReturnsWhatGoesOut) {
    Rig rig;
    rig.engine.Feed(Bytes{0x84, 0x80, 0xFE, 0xFB, 0x31, 0x01, 0x00, 0x5A, 0xC3, 0x85, 0x87},
                    Nanos{0});
    EXPECT_EQ(Values(rig.engine.replies()), (Bytes{0x5A, 0xC3}));
}

TEST(MpsseEngine, TmsCommandsClockTheBus) {
    // TMS commands hold bit 7 of their byte on DO while they clock, so with S# low the flash
    // takes their clock pulses as data: 5 + 2 + 1 pulses with DO 0, 1, 0 make WREN (0x06).
    Rig rig;
    rig.engine.Feed(Bytes{0x80, 0xFE, 0xFB, 0x80, 0xEE, 0xFB, 0x4B, 0x04, 0x00, 0x4B, 0x01, 0x80,
                          0x6B, 0x00, 0x00, 0x80, 0xFE, 0xFB},
                    Nanos{0});
    EXPECT_EQ(rig.flash.Status(rig.engine.cursor()), kStatusWel);
    ASSERT_EQ(rig.engine.replies().size(), 1u);  // 0x6B read DI (floating) into bit 7
    EXPECT_EQ(rig.engine.replies()[0].value, 0x80);
    EXPECT_EQ(rig.engine.cursor(),
              rig.engine.ShiftTime(5) + rig.engine.ShiftTime(2) + rig.engine.ShiftTime(1));
}

TEST(MpsseEngine, RepliesLeaveAtSendImmediateTimerOrFullPacket) {
    Rig rig;
    // One byte without send immediate: sent when the latency timer runs out.
    rig.engine.Feed(Bytes{0x81}, Nanos{1000});
    EXPECT_EQ(rig.engine.replies()[0].flushedAt, Nanos{1000} + kDefaultLatencyTimer);
    EXPECT_EQ(rig.engine.FlushedBy(Nanos{1000}), 0u);
    // A later send immediate sends it earlier, and the next byte with it.
    rig.engine.Feed(Bytes{0x81, 0x87}, Nanos{5000});
    EXPECT_EQ(rig.engine.replies()[0].flushedAt, Nanos{5000});
    EXPECT_EQ(rig.engine.FlushedBy(Nanos{5000}), 2u);
    // A send immediate after the timer has gone off changes nothing.
    rig.engine.Feed(Bytes{0x81}, Nanos{10000});
    rig.engine.Feed(Bytes{0x87}, Nanos{10000} + kDefaultLatencyTimer * 2);
    EXPECT_EQ(rig.engine.replies()[2].flushedAt, Nanos{10000} + kDefaultLatencyTimer);

    // 1000 bytes in without send immediate: the first 510 go out when the packet is full.
    Rig big;
    big.engine.Feed(Bytes{0x20, 0xE7, 0x03}, Nanos{0});
    const auto& r = big.engine.replies();
    ASSERT_EQ(r.size(), 1000u);
    EXPECT_EQ(r[509].flushedAt, r[509].producedAt);
    EXPECT_EQ(r[0].flushedAt, r[509].producedAt);
    EXPECT_EQ(r[510].flushedAt, r[510].producedAt + kDefaultLatencyTimer);
    EXPECT_EQ(r[999].flushedAt, r[510].flushedAt);

    std::array<std::uint8_t, 600> out{};
    EXPECT_EQ(big.engine.TakeReplies(out), 600u);
    EXPECT_EQ(big.engine.replies().size(), 400u);
}

// Byte commands run a byte at a time must leave everything as the edge-by-edge run leaves it:
// the replies with their times, the time charged, the pins, and the flash (memory, status, the
// instructions it counted as overclocked, what it drives on SO). The streams are random
// transactions over every byte command, both clock idle levels, three-phase clocking, clock
// rates above the flash's limits, pins left as inputs, loopback, bit and TMS commands that leave
// the flash between bytes, and pauses that let write cycles end.
struct Segment {
    Bytes bytes;
    Nanos pause{0};  // engine time left idle before the segment
};

class StreamMaker {
  public:
    explicit StreamMaker(unsigned seed) : m_rng(seed) {}

    std::vector<Segment> Make(std::size_t transactions) {
        std::vector<Segment> segments(1);
        for (std::size_t t = 0; t < transactions; ++t) {
            Bytes& s = segments.back().bytes;
            Setup(s);
            Transaction(s);
            if (Chance(0.2)) {
                Segment next;
                next.pause = Nanos{Pick(0, 3) == 0 ? Pick(0, 3'000'000'000LL) : Pick(0, 2'000'000)};
                segments.push_back(std::move(next));
            }
        }
        return segments;
    }

  private:
    std::int64_t Pick(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(m_rng);
    }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Pick(0, 255)); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(m_rng); }

    // Clock and pin set-up between transactions.
    void Setup(Bytes& s) {
        if (Chance(0.3)) {
            const std::uint8_t divisors[] = {0, 1, 2, 5};
            Append(s, Bytes{0x86, divisors[Pick(0, 3)], 0x00});
        }
        if (Chance(0.3))
            s.push_back(Chance(0.7) ? 0x8A : 0x8B);
        if (Chance(0.2))
            s.push_back(Chance(0.5) ? 0x8C : 0x8D);
        if (Chance(0.05))
            s.push_back(0x84);
        else if (Chance(0.3))
            s.push_back(0x85);
    }

    std::uint8_t Direction() {
        if (Chance(0.9))
            return 0xFB;
        const std::uint8_t odd[] = {0xFA, 0xF9, 0xFF, 0xEB, 0x13};  // SK, DO, DI or S# off
        return odd[Pick(0, 4)];
    }

    // A byte command (bit 1 clear) that writes, when `write`.
    std::uint8_t ByteOp(bool write) {
        for (;;) {
            const auto op = static_cast<std::uint8_t>(Pick(0x10, 0x3F));
            if ((op & 0x02) == 0 && (!write || (op & 0x10) != 0))
                return op;
        }
    }

    void Shift(Bytes& s, std::uint8_t op, std::span<const std::uint8_t> data, std::size_t count) {
        const std::size_t n = (op & 0x10) ? data.size() : count;
        if (n == 0)
            return;
        Append(s, Bytes{op, static_cast<std::uint8_t>((n - 1) & 0xFF),
                        static_cast<std::uint8_t>((n - 1) >> 8)});
        if (op & 0x10)
            Append(s, data.first(n));
    }

    // Now and then something else: bits, a TMS command, clocks without data, a read of the
    // pins, a byte read in the middle of an instruction (SI then holds DO as the last write left
    // it), a new clock rate in the middle of an instruction, a send immediate.
    void Other(Bytes& s) {
        switch (Pick(0, 10)) {
            case 0:
                Append(s, Bytes{static_cast<std::uint8_t>(0x12 | Pick(0, 1) | (Pick(0, 1) << 3)),
                                static_cast<std::uint8_t>(Pick(0, 7)), Byte()});
                break;
            case 1:
                Append(s, Bytes{static_cast<std::uint8_t>(0x22 | (Pick(0, 1) << 2)),
                                static_cast<std::uint8_t>(Pick(0, 7))});
                break;
            case 2:
                Append(s, Bytes{0x6B, static_cast<std::uint8_t>(Pick(0, 6)), Byte()});
                break;
            case 3:
                Append(s, Bytes{0x8E, static_cast<std::uint8_t>(Pick(0, 7))});
                break;
            case 4:
                s.push_back(0x81);
                break;
            case 6:
                Append(s, Bytes{static_cast<std::uint8_t>(Chance(0.5) ? 0x8A : 0x8B), 0x86,
                                static_cast<std::uint8_t>(Pick(0, 2)), 0x00});
                break;
            case 5:
                // 0x20-0x2F without bit 1: reads only.
                Append(s, Bytes{static_cast<std::uint8_t>(0x20 | (Byte() & 0x0D)), 0x00, 0x00});
                break;
            default:
                s.push_back(0x87);
                break;
        }
    }

    void Transaction(Bytes& s) {
        // Select with the clock idling low (mostly) or high.
        const std::uint8_t idle = Chance(0.8) ? 0x00 : 0x01;
        const std::uint8_t dir = Direction();
        Append(s, Bytes{0x80, static_cast<std::uint8_t>(0xEA | idle | (Byte() & 0x02)), dir});

        const std::uint32_t address = static_cast<std::uint32_t>(Pick(0, 0x3FFFF));
        const auto a2 = static_cast<std::uint8_t>(address >> 16);
        const auto a1 = static_cast<std::uint8_t>(address >> 8);
        const auto a0 = static_cast<std::uint8_t>(address);
        Bytes out;
        std::size_t reads = 0;
        switch (Pick(0, 12)) {
            case 0:
            case 1:
                out = {0x06};
                break;
            case 2:
                out = {0x05};
                reads = static_cast<std::size_t>(Pick(1, 4));
                break;
            case 3:
            case 4:
                out = {0x03, a2, a1, a0};
                reads = static_cast<std::size_t>(Pick(1, 600));
                break;
            case 5:
                out = {0x0B, a2, a1, a0, 0x00};
                reads = static_cast<std::size_t>(Pick(1, 40));
                break;
            case 6:
                out = {0x9F};
                reads = 4;
                break;
            case 7:
                out = {0xAB, 0, 0, 0};
                reads = 2;
                break;
            case 8:
            case 9:
                out = {0x02, a2, a1, a0};
                for (std::int64_t i = Pick(1, 300); i > 0; --i)
                    out.push_back(Byte());
                break;
            case 10: {
                const std::uint8_t erases[] = {0xD8, 0xC7, 0x01, 0xB9, 0x04};
                out = {erases[Pick(0, 4)], a2, a1, a0};
                out.resize(static_cast<std::size_t>(Pick(1, 4)));
                break;
            }
            default:
                out = {Byte(), Byte()};
                reads = static_cast<std::size_t>(Pick(0, 3));
                break;
        }
        // The instruction in one to three byte commands, with something else now and then.
        std::size_t at = 0;
        while (at < out.size()) {
            const std::size_t n =
                std::min<std::size_t>(out.size() - at, static_cast<std::size_t>(Pick(1, 300)));
            Shift(s, ByteOp(true), std::span(out).subspan(at, n), 0);
            at += n;
            if (Chance(0.1))
                Other(s);
        }
        while (reads > 0) {
            const std::size_t n =
                std::min<std::size_t>(reads, static_cast<std::size_t>(Pick(1, 300)));
            const std::uint8_t op = ByteOp(false);
            Bytes filler(n);
            for (std::uint8_t& b : filler)
                b = Chance(0.5) ? 0xFF : Byte();
            Shift(s, op, filler, n);
            reads -= n;
            if (Chance(0.1))
                Other(s);
        }
        // Deselect (S# high, the clock back low), mostly.
        if (Chance(0.95))
            Append(s, Bytes{0x80, 0xFA, dir});
        if (Chance(0.3))
            s.push_back(0x87);
    }

    std::mt19937 m_rng;
};

struct PathRig {
    PathRig(bool bytes, bool flashed, bool overclockFaults, const FlashTimings& timings)
        : flash(timings), engine(flashed ? &flash : nullptr) {
        for (std::size_t i = 0; i < flash.memory().size(); ++i)
            flash.memory()[i] = static_cast<std::uint8_t>(i * 37 + (i >> 8));
        flash.SetOverclockFaults(overclockFaults);
        engine.SetByteShifting(bytes);
        engine.SetBitMode(0x02, Nanos{0});
    }
    void Run(const std::vector<Segment>& segments) {
        for (const Segment& seg : segments)
            engine.Feed(seg.bytes, engine.cursor() + seg.pause);
    }
    SpiFlash flash;
    MpsseEngine engine;
};

void ExpectSameOutcome(const PathRig& bits, const PathRig& bytes) {
    ASSERT_EQ(bytes.engine.cursor(), bits.engine.cursor());
    const auto& want = bits.engine.replies();
    const auto& got = bytes.engine.replies();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].value, want[i].value) << "reply " << i;
        ASSERT_EQ(got[i].producedAt, want[i].producedAt) << "reply " << i;
        ASSERT_EQ(got[i].flushedAt, want[i].flushedAt) << "reply " << i;
    }
    EXPECT_EQ(bytes.engine.lowValue(), bits.engine.lowValue());
    EXPECT_EQ(bytes.engine.lowDirection(), bits.engine.lowDirection());
    EXPECT_EQ(bytes.engine.LowPinLevels(), bits.engine.LowPinLevels());
    EXPECT_EQ(bytes.engine.pendingCommandBytes(), bits.engine.pendingCommandBytes());
    EXPECT_TRUE(bytes.flash.memory() == bits.flash.memory());
    const Nanos end = bits.engine.cursor();
    EXPECT_EQ(bytes.flash.Status(end), bits.flash.Status(end));
    EXPECT_EQ(bytes.flash.clockViolations(), bits.flash.clockViolations());
    EXPECT_EQ(bytes.flash.so(), bits.flash.so());
    EXPECT_EQ(bytes.flash.deepPowerDown(), bits.flash.deepPowerDown());
}

TEST(MpsseEngine, ByteCommandsRunAByteAtATimeAsTheyRunBitByBit) {
    struct Case {
        const char* name;
        bool flashed;
        bool overclockFaults;
        const FlashTimings& timings;
    };
    const Case cases[] = {
        {"typical", true, false, kTypicalTimings},
        {"instant", true, false, kInstantTimings},
        {"overclock fault", true, true, kTypicalTimings},
        {"no flash", false, false, kTypicalTimings},
    };
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            const std::vector<Segment> stream = StreamMaker(seed).Make(150);
            PathRig bits(false, c.flashed, c.overclockFaults, c.timings);
            PathRig bytes(true, c.flashed, c.overclockFaults, c.timings);
            bits.Run(stream);
            bytes.Run(stream);
            ExpectSameOutcome(bits, bytes);
            if (c.flashed && seed == 1) {
                EXPECT_GT(bits.flash.clockViolations(), 0u);  // the limits were put to the test
            }
        }
    }
}

// A write cycle that ends during a status poll is seen at the same edge on both paths: the poll
// starts a little earlier each round, so that the end of the cycle falls on every part of a byte.
TEST(MpsseEngine, AWriteCycleEndingMidPollShowsAtTheSameByteOnBothPaths) {
    struct Case {
        const char* name;
        Bytes clock;
        std::uint8_t selectIdle;  // pins while selected: the clock idling low (0xEE) or high
        std::uint8_t pollOp;
    };
    const Case cases[] = {
        {"15 MHz, mode 0", {0x8A, 0x86, 0x01, 0x00, 0x8D}, 0xEE, 0x20},
        {"3 MHz three-phase, mode 0, read on the falling edge",
         {0x86, 0x01, 0x00, 0x8C},
         0xEE,
         0x24},
        {"15 MHz, mode 3", {0x8A, 0x86, 0x01, 0x00, 0x8D}, 0xEF, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathRig bits(false, true, false, kTypicalTimings);
        PathRig bytes(true, true, false, kTypicalTimings);
        const Bytes program = {0x80, c.selectIdle, 0xFB, 0x11,         0x00, 0x00, 0x06, 0x80,
                               0xFE, 0xFB,         0x80, c.selectIdle, 0xFB, 0x11, 0x04, 0x00,
                               0x02, 0x00,         0x00, 0x00,         0x5A, 0x80, 0xFE, 0xFB};
        const Bytes poll = {0x80,     c.selectIdle, 0xFB, 0x11, 0x00, 0x00, 0x05,
                            c.pollOp, 0x05,         0x00, 0x80, 0xFE, 0xFB, 0x87};
        for (PathRig* rig : {&bits, &bytes}) {
            rig->engine.Feed(c.clock, Nanos{0});
            const Nanos byteTime = rig->engine.ShiftTime(8);
            for (Nanos early{0}; early < byteTime * 6; early += Nanos{7}) {
                rig->engine.Feed(program, rig->engine.cursor());
                rig->engine.Feed(poll, rig->engine.cursor() + kTypicalTimings.pageProgram - early);
                rig->engine.Feed({}, rig->engine.cursor() + std::chrono::milliseconds(10));
            }
        }
        ExpectSameOutcome(bits, bytes);
        // Every round saw the cycle end within its poll, or before it.
        std::size_t busy = 0;
        for (const ReplyByte& r : bits.engine.replies())
            busy += (r.value & kStatusWip) != 0 ? 1 : 0;
        EXPECT_GT(busy, 0u);
    }
}

// An instruction is judged by its fastest edge, wherever in it the rate went up, on both paths.
TEST(MpsseEngine, AClockRaisedInsideAnInstructionIsJudgedOnBothPaths) {
    const Bytes fast = {0x86, 0x00, 0x00};  // 30 MHz
    const Bytes slow = {0x86, 0x01, 0x00};  // 15 MHz
    struct Case {
        const char* name;
        Bytes before;  // the opcode's rate
        Bytes after;   // the rest's rate
        std::uint64_t violations;
    };
    const Case cases[] = {
        {"raised after the opcode", slow, fast, 1},
        {"lowered after the opcode", fast, slow, 1},
        {"slow throughout", slow, slow, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool overclockFaults : {false, true}) {
            Bytes s = {0x8A};
            Append(s, c.before);
            Append(s, Bytes{0x80, 0xEE, 0xFB, 0x11, 0x00, 0x00, 0x9F});
            Append(s, c.after);
            Append(s, Bytes{0x20, 0x02, 0x00, 0x80, 0xFE, 0xFB, 0x87});
            PathRig bits(false, true, overclockFaults, kTypicalTimings);
            PathRig bytes(true, true, overclockFaults, kTypicalTimings);
            bits.Run({Segment{s}});
            bytes.Run({Segment{s}});
            ExpectSameOutcome(bits, bytes);
            EXPECT_EQ(bytes.flash.clockViolations(), c.violations);
        }
    }
}

// The program's own frames, normal and fast, on both paths.
TEST(MpsseEngine, TheProgramsFramesRunAlikeOnBothPaths) {
    fast::Stream f;
    f.ClockSetup(*fast::SckAtMost(15'000'000));
    f.HoldControlLines();
    f.WriteEnabledErase(frames::Spi::SectorErase, 0x10000);
    f.StatusPoll(3);
    f.WriteEnabledPageProgram(0x10100, TestPage());
    f.StatusPoll(2);
    f.ReadFrom(0x100FF);
    f.BytesIn(700);
    f.Deselect();
    f.ReleaseControlLines();
    f.SendImmediate();
    const Bytes fast(f.bytes().begin(), f.bytes().end());
    for (const Bytes& s : {fast, ProgramAndReadBack()}) {
        PathRig bits(false, true, false, kTypicalTimings);
        PathRig bytes(true, true, false, kTypicalTimings);
        bits.Run({Segment{s}});
        bytes.Run({Segment{s}});
        ExpectSameOutcome(bits, bytes);
        EXPECT_FALSE(bits.engine.replies().empty());
    }
}

}  // namespace
}  // namespace vellumin::emu
