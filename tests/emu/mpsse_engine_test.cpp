// The MPSSE engine with the module's wiring, fed the program's own frames and hand-made commands.
#include "emu/mpsse_engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "emu/spi_flash.h"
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

}  // namespace
}  // namespace vellumin::emu
