// Fast Erase reads the flash first and erases only what holds data: the plan as a table of
// flashes, and the emulated module left blank with the plan told.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "ops/flash_ops.h"
#include "ops/program_plan.h"
#include "support/recording_console.h"

namespace vellumin {
namespace {

using testing::RecordingConsole;

struct Case {
    const char* name;
    std::vector<std::int32_t> used;  // one byte other than 0xFF at each address
    std::array<bool, kFlashSectorCount> erase;
    bool bulk;
    const char* told;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"blank", {}, {}, false, "Erased no sectors: the flash is blank"},
        {"the last byte of sector 1",
         {0x1FFFF},
         {false, true, false, false},
         false,
         "Erased sector 1"},
        {"sectors 0 and 2",
         {0x0, 0x2ABCD},
         {true, false, true, false},
         false,
         "Erased sectors 0 and 2"},
        // Three sector erases take as long as one bulk erase: the bulk erase is one command.
        {"three sectors",
         {0x0, 0x10000, 0x3FFFF},
         {true, true, true, true},
         true,
         "Erased the whole flash"},
        {"all four",
         {0x100, 0x10100, 0x20100, 0x30100},
         {true, true, true, true},
         true,
         "Erased the whole flash"},
    };
    return cases;
}

TEST(FastErase, PlanErasesOnlyWhatHoldsData) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
        for (const std::int32_t at : c.used)
            flash[static_cast<std::size_t>(at)] = 0xFE;
        const ProgramPlan plan = PlanErase(flash);
        EXPECT_EQ(plan.eraseSector, c.erase);
        EXPECT_EQ(plan.bulkErase, c.bulk);
        EXPECT_TRUE(plan.pages.empty());
        EXPECT_EQ(DescribeErase(plan), c.told);
    }
}

TEST(FastErase, LeavesTheFlashBlankAndSaysWhatItErased) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        std::string error;
        auto emulator = emu::Emulator::Create(clock, {}, error);
        ASSERT_TRUE(emulator) << error;
        // Data where the plan finds it, and a pattern of zeros that only an erase clears.
        for (const std::int32_t at : c.used) {
            const std::int32_t sector = at / kFlashSectorSize * kFlashSectorSize;
            std::fill_n(emulator->flash().begin() + sector, 4096, std::uint8_t{0x00});
            emulator->flash()[static_cast<std::size_t>(at)] = 0x00;
        }
        RecordingConsole console;
        FlashOperations ops(console, emulator->driver(), clock, fast::Sck{});
        ASSERT_EQ(ops.Erase().outcome, Outcome::Success)
            << ::testing::PrintToString(console.errors);
        EXPECT_TRUE(std::all_of(emulator->flash().begin(), emulator->flash().end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(console.statuses,
                  (std::vector<std::string>{"Port Open...", "Erasing SPI Flash...", c.told,
                                            "Disable Writes", "Port Closed", "Erase Complete"}));
        EXPECT_EQ(emulator->stats().clockViolations, 0u);
    }
}

}  // namespace
}  // namespace vellumin
