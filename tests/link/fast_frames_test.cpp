/*
 * Pins down the bytes that the stream builder appends for clock, flash and control-line commands,
 * and the arithmetic that picks a clock divisor. Each table row runs its builder on an empty
 * stream, so no bytes carry over from the row before. Payloads too long for a hex literal are
 * checked by size and position instead.
 */
#include "link/fast_frames.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/hex_bytes.h"

namespace vellumin::fast {
namespace {

// Streams written as hex text (tests/support/hex_bytes.h).
using vellumin::testing::Hex;

std::vector<std::uint8_t> V(const Stream& s) {
    return {s.bytes().begin(), s.bytes().end()};
}

// Lengths go out as count minus one, low byte first: 300 status bytes give 299 = 0x012B, sent as
// 2B 01. Flash addresses go high byte first, so 0x3FF00 becomes 03 FF 00. ReadFrom adds no closing
// 80 FE FB, because deselecting the flash would end the read before BytesIn fetches its data.
TEST(FastFrames, TransactionsByteForByte) {
    struct Case {
        const char* name;
        void (*build)(Stream&);
        const char* expected;
    };
    const Case cases[] = {
        {"15 MHz set-up",
         [](Stream& s) {
             s.ClockSetup(Sck{1, 15'000'000});
         },
         "8A 97 8D 86 01 00"},
        {"slowest set-up",
         [](Stream& s) {
             s.ClockSetup(Sck{0xFFFF, 457});
         },
         "8A 97 8D 86 FF FF"},
        {"write enable", [](Stream& s) { s.Command(frames::Spi::WriteEnable); },
         "80 EE FB · 11 00 00 06 · 80 FE FB"},
        {"sector erase of sector 2",
         [](Stream& s) { s.WriteEnabledErase(frames::Spi::SectorErase, 0x20000); },
         "80 EE FB 11 00 00 06 80 FE FB · 80 EE FB · 11 03 00 D8 02 00 00 · 80 FE FB"},
        {"bulk erase", [](Stream& s) { s.WriteEnabledErase(frames::Spi::BulkErase, 0); },
         "80 EE FB 11 00 00 06 80 FE FB · 80 EE FB 11 00 00 C7 80 FE FB"},
        {"status register write", [](Stream& s) { s.WriteEnabledStatusWrite(0x0C); },
         "80 EE FB 11 00 00 06 80 FE FB · 80 EE FB · 11 01 00 01 0C · 80 FE FB"},
        {"status poll of 300 bytes", [](Stream& s) { s.StatusPoll(300); },
         "80 EE FB · 11 00 00 05 · 20 2B 01 · 80 FE FB"},
        {"read from 0x3FF00, 4096 bytes, flushed",
         [](Stream& s) {
             s.ReadFrom(0x3FF00);
             s.BytesIn(4096);
             s.SendImmediate();
         },
         "80 EE FB · 11 03 00 03 03 FF 00 · 20 FF 0F · 87"},
        {"a read longer than one command", [](Stream& s) { s.BytesIn(65536 + 2); },
         "20 FF FF · 20 01 00"},
        {"control lines",
         [](Stream& s) {
             s.HoldControlLines();
             s.ReleaseControlLines();
         },
         "82 04 0C 82 00 00"},
    };
    for (const Case& c : cases) {
        Stream s;
        c.build(s);
        EXPECT_EQ(V(s), Hex(c.expected)) << c.name;
    }
}

TEST(FastFrames, PageProgramCarriesItsAddressAndDataInOneCommand) {
    std::array<std::uint8_t, frames::kPageSize> page{};
    std::iota(page.begin(), page.end(), std::uint8_t{0});
    Stream s;
    s.WriteEnabledPageProgram(0x3FF00, page);
    const std::vector<std::uint8_t> bytes = V(s);
    const auto head = Hex("80 EE FB 11 00 00 06 80 FE FB · 80 EE FB · 11 03 01 02 03 FF 00");
    // The length field 03 01 is 0x0103 = 259, meaning 260 bytes: opcode, three address bytes and
    // 256 of data. The size must hold first, as the comparisons below do not check bounds.
    ASSERT_EQ(bytes.size(), head.size() + 256 + 3);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), bytes.begin() + head.size()));
    EXPECT_EQ(std::vector(bytes.end() - 3, bytes.end()), Hex("80 FE FB"));
    // Long data is split into commands of at most 65536 bytes.
    Stream big;
    big.BytesOut(std::vector<std::uint8_t>(65537, 0xA5));
    EXPECT_EQ(big.size(), 3 + 65536 + 3 + 1u);
    // The first command fills 3 + 65536 bytes, so the second opcode sits at 65539; its low length
    // byte 0 means one byte.
    EXPECT_EQ(big.bytes()[65539], 0x11);
    EXPECT_EQ(big.bytes()[65540], 0x00);
}

// Rates are 30 MHz / (divisor + 1), cut to whole hertz: 999,999 needs divisor 30, which gives
// 967,741. The largest divisor, 65535, still runs at 457.76 Hz, above 457, so that request has no
// answer.
TEST(FastFrames, SckRoundsDownToARateTheChipMakes) {
    struct Case {
        std::uint32_t asked;
        std::optional<Sck> made;
    };
    const Case cases[] = {
        {30'000'000, Sck{0, 30'000'000}},
        {40'000'000, Sck{0, 30'000'000}},
        {29'999'999, Sck{1, 15'000'000}},
        {15'000'000, Sck{1, 15'000'000}},
        {20'000'000, Sck{1, 15'000'000}},
        {14'999'999, Sck{2, 10'000'000}},
        {1'000'000, Sck{29, 1'000'000}},
        {999'999, Sck{30, 967'741}},
        {458, Sck{65502, 457}},
        {457, std::nullopt},
        {0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SckAtMost(c.asked), c.made) << c.asked;
    }
    EXPECT_EQ(ShiftNanos(Sck{1, 15'000'000}, 8), 534u);  // 533.3 ns, rounded up
    EXPECT_EQ(ShiftNanos(Sck{0, 30'000'000}, 30), 1000u);
}

}  // namespace
}  // namespace vellumin::fast
