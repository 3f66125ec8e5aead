/*
 * Checks the flash command frames byte for byte. Here each byte sent to the flash travels as its
 * own triple, 13 07 and the byte, between pin writes that select and release the chip. Short
 * frames are compared whole with hex text, while page-program frames are walked by offset. The
 * closing writes are an ordinary frame with 82 00 00 appended.
 */
#include "link/frames.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/hex_bytes.h"

namespace vellumin::frames {
namespace {

// Frames written as hex text (tests/support/hex_bytes.h).
using vellumin::testing::Hex;

template <typename Frame>
std::vector<std::uint8_t> V(const Frame& f) {
    return {f.begin(), f.end()};
}

// Read lengths are count minus one, low byte first: 20 02 00 fetches three ID bytes. The read
// command ends without 80 FE FB, so the flash stays selected across the chunk requests until the
// read-back closing frame releases it. Sector erase sends its address unrounded: 0x2ABCD becomes
// 02 AB CD.
TEST(Frames, FixedFramesByteForByte) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> built;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"clock divisor", V(ClockDivisor()), "86 01 00"},
        {"hold control lines", V(HoldControlLines()), "82 04 0C"},
        {"release control lines", V(ReleaseControlLines()), "82 00 00"},
        {"write enable", V(WriteEnableFrame()), "80FEFB 80EEFB 130706 80FEFB 87"},
        {"write disable", V(WriteDisableFrame()), "80FEFB 80EEFB 130704 80FEFB 87"},
        {"status read", V(StatusReadFrame()), "80FEFB 80EEFB 130705 200000 80FEFB 87"},
        {"read id", V(ReadIdFrame()), "80FEFB 80EEFB 13079F 200200 80FEFB 87"},
        {"read command", V(ReadCommandFrame()), "80FEFB 80EEFB 130703 130700 130700 130700"},
        {"read chunk", V(ReadChunkRequest()), "20 FF 0F 87"},
        {"read-back closing", V(ReadBackClosingFrame()), "80FEFB 820000"},
        {"bulk erase", V(BulkEraseFrame()), "80FEFB 80EEFB 1307C7 80FEFB 87"},
        {"sector erase", V(SectorEraseFrame()),
         "80FEFB 80EEFB 1307D8 130700 130700 130700 80FEFB 87"},
        {"erase closing", V(EraseClosingWrite()), "80FEFB 80EEFB 1307C7 80FEFB 87 820000"},
        {"clean-up", V(CleanUpFrame()), "80FEFB 80EEFB 130704 80FEFB 87 820000"},
        {"sector closing", V(SectorClosingWrite()),
         "80FEFB 80EEFB 1307D8 130700 130700 130700 80FEFB 87 820000"},
        // The frames of the range operations and the status-register write.
        {"read command at", V(ReadCommandFrame(0x3F0A5)),
         "80FEFB 80EEFB 130703 130703 1307F0 1307A5"},
        {"short read chunk", V(ReadChunkRequest(1)), "20 00 00 87"},
        {"sector erase at", V(SectorEraseFrame(0x2ABCD)),
         "80FEFB 80EEFB 1307D8 130702 1307AB 1307CD 80FEFB 87"},
        {"write status", V(WriteStatusFrame(0x8C)), "80FEFB 80EEFB 130701 13078C 80FEFB 87"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.built, Hex(c.expected)) << c.name;
    }
    // Ties the length constants to what the builders return; the hex comparison alone would not
    // notice them drifting apart.
    EXPECT_EQ(EraseClosingWrite().size(), kEraseClosingLen);
    EXPECT_EQ(SectorClosingWrite().size(), kSectorClosingLen);
}

TEST(Frames, PageProgramCarriesAddressAndEveryByteAsATriple) {
    struct Case {
        std::uint32_t address;
        const char* header;
    };
    for (const Case& c : {Case{0x00000, "80FEFB 80EEFB 130702 130700 130700 130700"},
                          Case{0x3FF00, "80FEFB 80EEFB 130702 130703 1307FF 130700"},
                          Case{0x12300, "80FEFB 80EEFB 130702 130701 130723 130700"}}) {
        std::array<std::uint8_t, kPageSize> data{};
        // The fill starts at 0x00, 0xFF or 0x23 depending on the address, so the three pages
        // differ; the 0xA5 breaks the run at index 7.
        std::iota(data.begin(), data.end(), static_cast<std::uint8_t>(c.address >> 8));
        data[7] = 0xA5;
        const auto frame = PageProgramFrame(c.address, data);
        // 6 bytes of pin writes, 12 for the opcode and address triples, 3 * 256 of data and 3 to
        // release make 789. Data byte i therefore starts at 18 + 3 * i, and the loop indexes
        // unchecked on the strength of this size.
        ASSERT_EQ(frame.size(), 789u);
        const auto header = Hex(c.header);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), frame.begin())) << c.address;
        for (std::size_t i = 0; i < kPageSize; ++i) {
            const std::size_t at = 18 + 3 * i;
            ASSERT_EQ(frame[at], 0x13);
            ASSERT_EQ(frame[at + 1], 0x07);
            ASSERT_EQ(frame[at + 2], data[i]) << "data byte " << i;
        }
        EXPECT_EQ(frame[18 + 3 * 7 + 2], 0xA5);
        // Ends with the idle pin state and no send immediate.
        EXPECT_EQ(V(std::span(frame).last<3>()), Hex("80 FE FB"));
    }
}

TEST(Frames, ProgramClosingWriteRepeatsTheLastPageThenReleases) {
    std::array<std::uint8_t, kPageSize> data{};
    data.fill(0x5A);
    const auto last = PageProgramFrame(0x3FF00, data);
    const auto closing = ProgramClosingWrite(last);
    // The 789 bytes of the page frame plus the 3 that release the control lines.
    ASSERT_EQ(closing.size(), 792u);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), closing.begin()));
    EXPECT_EQ(V(std::span(closing).last<3>()), Hex("82 00 00"));
}

}  // namespace
}  // namespace vellumin::frames
