// Every row of the known chips, checked for what the rest of the program takes for granted of it:
// a new chip is held to the same rules the day it is added.
#include "link/flash_chip.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vellumin {
namespace {

constexpr std::uint8_t kWip = kStatusWip;
constexpr std::uint8_t kWel = kStatusWel;

bool OneBit(std::uint8_t bits) {
    return bits != 0 && (bits & (bits - 1)) == 0;
}

TEST(KnownChipsTest, EveryRowKeepsTheRulesTheProgramReliesOn) {
    // The module's own part comes first: it is what the emulator and the ranges are built on.
    ASSERT_FALSE(kKnownChips.empty());
    EXPECT_EQ(kKnownChips.front().id, kFlashJedecId);
    std::set<std::array<std::uint8_t, 3>> ids;
    std::set<std::string> names;
    for (const KnownChip& chip : kKnownChips) {
        ASSERT_NE(chip.name, nullptr);
        const std::string name = chip.name;
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(names.insert(name).second) << "named twice";
        EXPECT_TRUE(ids.insert(chip.id).second) << "identification given twice";
        // What a bus without a flash answers (all lines low or high) names no chip.
        EXPECT_NE(chip.id, (std::array<std::uint8_t, 3>{0x00, 0x00, 0x00}));
        EXPECT_NE(chip.id, (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(FindKnownChip(chip.id), &chip);

        // Protect writes protectAll; unprotect clears protectBits and lockBit: neither touches
        // the busy bit or the write-enable latch, and the lock is no protect bit.
        EXPECT_NE(chip.protectAll, 0);
        EXPECT_EQ(chip.protectAll & ~chip.protectBits, 0);
        EXPECT_EQ(chip.protectBits & (kWip | kWel), 0);
        EXPECT_TRUE(OneBit(chip.lockBit));
        EXPECT_EQ(chip.lockBit & (chip.protectBits | kWip | kWel), 0);

        ASSERT_NE(chip.area, nullptr);
        EXPECT_TRUE(chip.area(chip.protectAll).Whole());
        for (int value = 0; value < 0x100; ++value) {
            const auto status = static_cast<std::uint8_t>(value);
            SCOPED_TRACE(value);
            const ProtectedArea area = chip.area(status);
            // Only the protect bits decide; with them clear nothing is protected.
            EXPECT_EQ(area, chip.area(status & chip.protectBits));
            if ((status & chip.protectBits) == 0) {
                EXPECT_TRUE(area.None());
            }
            // A range inside the flash, on whole sectors (erases are sector by sector).
            if (!area.someSectors) {
                EXPECT_LE(area.from, area.end);
                EXPECT_LE(area.end, static_cast<std::uint32_t>(kFlashSize));
                EXPECT_EQ(area.from % kFlashSectorSize, 0u);
                EXPECT_EQ(area.end % kFlashSectorSize, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace vellumin
