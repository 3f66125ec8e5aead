// Fast mode against the emulated module: what it leaves in the flash, what it tells the operator,
// and that it keeps to the flash's clock limits. The fault table with both modes is in
// ops_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "image/bitfile.h"
#include "ops/flash_ops.h"
#include "ops/program_plan.h"
#include "support/hooked_console.h"
#include "support/recording_console.h"
#include "support/tampering_driver.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using testing::HookedConsole;
using testing::RecordingConsole;

const std::string kExample = VELLUMIN_EXAMPLES_DIR "/example.bit";
const std::string kVending = VELLUMIN_BITSTREAMS_DIR "/xc3s100e_basys2_vending_machine.bit";

std::unique_ptr<ImageBuffer> ImageOf(const std::string& path) {
    auto image = std::make_unique<ImageBuffer>();
    EXPECT_TRUE(LoadBitFile(path, *image).syncFound) << path;
    return image;
}

// One emulated module on a virtual clock, run in fast mode through a driver a test may tamper
// with.
struct FastRig {
    explicit FastRig(const std::string& fault = {}, fast::Sck sck = {}) {
        emu::EmulatorOptions options;
        options.fault = fault;
        std::string error;
        emulator = emu::Emulator::Create(clock, options, error);
        EXPECT_TRUE(emulator) << error;
        driver = std::make_unique<testing::TamperingDriver>(emulator->driver());
        ops = std::make_unique<FlashOperations>(console, *driver, clock, sck);
        ops->SetInterruptFlag(&stop);
    }
    bool FlashEquals(const ImageBuffer& image) const {
        return std::equal(emulator->flash().begin(), emulator->flash().end(), image.begin());
    }

    VirtualClock clock;
    HookedConsole console;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<testing::TamperingDriver> driver;
    std::unique_ptr<FlashOperations> ops;
    std::atomic<bool> stop{false};
};

// What the standard Program leaves in a flash that held `before`. It erases the whole flash
// first, so what the flash held does not change the result: once per bit file is enough.
emu::FlashBytes StandardResult(const std::string& bit, const emu::FlashBytes& before) {
    VirtualClock clock;
    RecordingConsole console;
    std::string error;
    auto emulator = emu::Emulator::Create(clock, {}, error);
    EXPECT_TRUE(emulator) << error;
    emulator->flash() = before;
    FlashOperations standard(console, emulator->driver(), clock);
    console.Accept(bit);
    EXPECT_EQ(standard.Program().outcome, Outcome::Success);
    return emulator->flash();
}

// From every kind of flash a line sees (blank, full of another design, the same design, a design
// with one stale sector or one stale byte where the image is erased), fast Program leaves the
// flash byte for byte as the standard Program does, erases only what it must, and verifies.
TEST(FastProgram, LeavesWhatTheStandardProgramLeaves) {
    const auto vending = ImageOf(kVending);
    struct Case {
        const char* name;
        std::string bit;
        void (*prepare)(emu::FlashBytes& flash, const ImageBuffer& image);
        const char* erased;  // the start of the summary line
    };
    const std::vector<Case> cases = {
        {"blank", kVending, [](emu::FlashBytes&, const ImageBuffer&) {}, "Erased no sectors, "},
        {"other design", kVending,
         [](emu::FlashBytes& f, const ImageBuffer&) {
             for (std::size_t i = 0; i < f.size(); ++i)
                 f[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
         },
         "Erased sectors 0-3, "},
        {"same design", kVending,
         [](emu::FlashBytes& f, const ImageBuffer& image) {
             std::copy_n(image.begin(), f.size(), f.begin());
         },
         "Erased no sectors, wrote 0 of 1024 pages"},
        {"stale sector 3", kVending,
         [](emu::FlashBytes& f, const ImageBuffer& image) {
             std::copy_n(image.begin(), f.size(), f.begin());
             std::fill(f.begin() + 0x30000, f.end(), std::uint8_t{0x00});
         },
         "Erased sector 3, wrote 0 of 1024 pages"},
        {"stale byte behind the design", kVending,
         [](emu::FlashBytes& f, const ImageBuffer&) { f[0x3FFFF] = 0x7F; }, "Erased sector 3, "},
        {"sectors 0 and 2", kExample,
         [](emu::FlashBytes& f, const ImageBuffer&) {
             f[0x100] = 0x00;
             f[0x20000] = 0x00;
         },
         "Erased sectors 0 and 2, "},
    };
    std::map<std::string, emu::FlashBytes> standard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image =
            c.bit == kVending ? std::make_unique<ImageBuffer>(*vending) : ImageOf(c.bit);
        FastRig rig;
        c.prepare(rig.emulator->flash(), *image);
        const emu::FlashBytes before = rig.emulator->flash();
        rig.console.Accept(c.bit);
        ASSERT_EQ(rig.ops->Program().outcome, Outcome::Success)
            << ::testing::PrintToString(rig.console.errors);
        EXPECT_TRUE(rig.FlashEquals(*image));
        if (!standard.count(c.bit))
            standard.emplace(c.bit, StandardResult(c.bit, before));
        EXPECT_EQ(rig.emulator->flash(), standard.at(c.bit));
        EXPECT_TRUE(rig.console.errors.empty());
        const auto& s = rig.console.statuses;
        ASSERT_GE(s.size(), 6u);
        EXPECT_EQ(std::vector(s.begin(), s.begin() + 3),
                  (std::vector<std::string>{"Load Bit File...", "Port Open...",
                                            "Programming SPI Flash..."}));
        EXPECT_EQ(s[3].rfind(c.erased, 0), 0u) << s[3];
        EXPECT_EQ(std::vector(s.end() - 4, s.end()),
                  (std::vector<std::string>{"Verifying SPI Flash...", "Port Closed",
                                            "Program Complete", "Pass!"}));
        EXPECT_EQ(rig.emulator->stats().clockViolations, 0u);
    }
}

// The verify after a planned Program reads back only what it erased or wrote, within the compare
// range: a board that already holds the design costs the planning read alone.
TEST(FastProgram, VerifyReadsBackOnlyWhatWasErasedOrWritten) {
    struct Case {
        const char* name;
        std::array<bool, 4> erase;
        bool bulk;
        std::vector<std::uint32_t> pages;
        std::int32_t compare;
        std::vector<ImageRange> expected;
    };
    const std::vector<Case> cases = {
        {"nothing to do", {}, false, {}, kFlashSize, {}},
        {"pages in sectors 0 and 1", {}, false, {0x0, 0x10100}, kFlashSize, {{0, 0x20000}}},
        {"clipped to the compare range", {}, false, {0x0, 0x10100}, 0x12000, {{0, 0x12000}}},
        {"an erase beyond the compare range", {false, false, false, true}, false, {}, 0x12000, {}},
        {"sectors 0 and 2",
         {true, false, false, false},
         false,
         {0x20200},
         kFlashSize,
         {{0, 0x10000}, {0x20000, 0x10000}}},
        {"bulk erase", {true, true, true, true}, true, {}, kFlashSize, {{0, kFlashSize}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramPlan plan;
        plan.eraseSector = c.erase;
        plan.bulkErase = c.bulk;
        plan.pages = c.pages;
        EXPECT_EQ(VerifyRanges(plan, c.compare), c.expected);
    }

    // On the emulated module: programmed twice, the second run reads the flash once.
    FastRig rig;
    rig.console.Accept(kVending);
    ASSERT_EQ(rig.ops->Program().outcome, Outcome::Success);
    const std::uint64_t first = rig.emulator->stats().bytesIn;
    rig.console.Accept(kVending);
    ASSERT_EQ(rig.ops->Program().outcome, Outcome::Success)
        << ::testing::PrintToString(rig.console.errors);
    EXPECT_EQ(rig.console.statuses.back(), "Pass!");
    const std::uint64_t second = rig.emulator->stats().bytesIn - first;
    EXPECT_GE(second, static_cast<std::uint64_t>(kFlashSize));
    EXPECT_LT(second, static_cast<std::uint64_t>(kFlashSize) + 64) << "read more than once";
}

// The plan itself, on small hand-made flashes: a bit that must rise needs its sector erased,
// an erased sector gets every page that is not all 0xFF, any other only the pages that differ.
TEST(FastProgram, PlanErasesWhatMustRiseAndWritesWhatDiffers) {
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
    std::vector<std::uint8_t> image(kFlashSize, 0xFF);
    image[0] = 0x00;        // page 0, on a blank flash: written
    image[0x10100] = 0x0F;  // page 0x10100
    flash[0x10100] = 0x3F;  // ... where only bits fall: no erase, page written
    flash[0x20000] = 0xF0;  // a bit must rise in sector 2: erased, page 0x20000 stays 0xFF
    image[0x20200] = 0x12;  // ... and page 0x20200 of erased sector 2 is written
    flash[0x30000] = 0xAA;  // the same byte in flash and image: nothing to do
    image[0x30000] = 0xAA;
    const ProgramPlan plan = PlanProgram(flash, image);
    EXPECT_EQ(plan.eraseSector, (std::array<bool, 4>{false, false, true, false}));
    EXPECT_FALSE(plan.bulkErase);
    EXPECT_EQ(plan.pages, (std::vector<std::uint32_t>{0x0, 0x10100, 0x20200}));
    EXPECT_EQ(DescribePlan(plan), "Erased sector 2, wrote 3 of 1024 pages");

    std::fill(flash.begin(), flash.end(), std::uint8_t{0x00});
    const ProgramPlan all = PlanProgram(flash, image);
    EXPECT_TRUE(all.bulkErase);
    EXPECT_EQ(DescribePlan(all), "Erased sectors 0-3, wrote 4 of 1024 pages");
    ProgramPlan mixed;
    mixed.eraseSector = {true, true, false, true};
    EXPECT_EQ(DescribePlan(mixed), "Erased sectors 0-1 and 3, wrote 0 of 1024 pages");
}

// Whether one byte needs its sector erased is a bit test, not a comparison of values: a value
// may fall while a bit must rise, or rise while bits fall.
TEST(FastProgram, PlanErasesForEveryBitThatMustRiseWhateverTheValues) {
    struct Case {
        std::uint8_t flash;
        std::uint8_t image;
        bool erase;
    };
    for (const Case& c :
         {Case{0x80, 0x7F, true}, Case{0x7F, 0x80, true}, Case{0xF0, 0x0F, true},
          Case{0xFF, 0x00, false}, Case{0x3C, 0x14, false}, Case{0x12, 0x12, false}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << int{c.flash} << " -> " << int{c.image});
        std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
        std::vector<std::uint8_t> image(kFlashSize, 0xFF);
        flash[0x10005] = c.flash;
        image[0x10005] = c.image;
        const ProgramPlan plan = PlanProgram(flash, image);
        EXPECT_EQ(plan.eraseSector, (std::array<bool, 4>{false, c.erase, false, false}));
        const bool write = c.flash != c.image;
        EXPECT_EQ(plan.pages,
                  write ? std::vector<std::uint32_t>{0x10000} : std::vector<std::uint32_t>{});
    }
}

TEST(FastClock, SckIsRoundedDownAndHeldToEveryLimit) {
    struct Case {
        std::uint32_t asked;
        bool readsFlash;
        std::uint32_t madeHz;  // 0: refused
        const char* error;
    };
    const Case cases[] = {
        {15'000'000, true, 15'000'000, ""},
        {20'000'000, true, 15'000'000, ""},
        {25'000'000, false, 15'000'000, ""},
        {1'000'000, true, 1'000'000, ""},
        {30'000'000, true, 0, "SCK 30000000 Hz is above the flash's limit of 20000000 Hz for READ"},
        {30'000'000, false, 0, "SCK 30000000 Hz is above the flash's limit of 25000000 Hz"},
        {30'000'001, false, 0,
         "SCK 30000001 Hz is above 30000000 Hz, the fastest the FT2232H makes"},
        {100, true, 0, "SCK 100 Hz is below the slowest rate the FT2232H makes (458 Hz)"},
    };
    for (const Case& c : cases) {
        const SckChoice choice = ChooseFastSck(c.asked, c.readsFlash);
        EXPECT_EQ(choice.ok() ? choice.sck.hz : 0u, c.madeHz) << c.asked;
        EXPECT_EQ(choice.refusal, c.error) << c.asked;
    }
}

// Every fast operation stays within the flash's limits, also on a part that corrupts what is
// clocked too fast; the same part catches a fast mode that would clock above them.
TEST(FastClock, NoOperationExceedsALimitAndTheEmulatorCatchesOneThatWould) {
    FastRig rig("overclock");
    rig.console.Accept(kVending);
    EXPECT_EQ(rig.ops->Program().outcome, Outcome::Success)
        << ::testing::PrintToString(rig.console.errors);
    rig.console.Accept(kVending);
    EXPECT_EQ(rig.ops->Verify().outcome, Outcome::Success);
    EXPECT_EQ(rig.ops->BlankCheck().outcome, Outcome::Failure);
    EXPECT_EQ(rig.ops->Erase().outcome, Outcome::Success);
    EXPECT_EQ(rig.ops->EraseSector().outcome, Outcome::Success);
    rig.console.Cancel();
    EXPECT_EQ(rig.ops->ReadSave().outcome, Outcome::Cancelled);
    EXPECT_EQ(rig.emulator->stats().clockViolations, 0u);

    // 30 MHz is refused by ChooseFastSck; forced, it is counted and a marginal part fails it.
    FastRig forced("overclock", fast::Sck{0, 30'000'000});
    forced.console.Accept(kVending);
    EXPECT_EQ(forced.ops->Program().outcome, Outcome::Failure);
    EXPECT_FALSE(forced.console.SawStatus("Program Complete"));
    EXPECT_GT(forced.emulator->stats().clockViolations, 0u);
}

// Verify, blank check and read & save in fast mode say what the standard ones say.
TEST(FastReadBack, VerifyBlankCheckAndSaveAsTheStandardOnes) {
    const auto image = ImageOf(kExample);
    BitFileLoad load = LoadBitFile(kExample, *std::make_unique<ImageBuffer>());
    const std::int32_t lastLoaded = kImagePrefixSize + load.BitstreamBytes() - 1;
    for (const std::int32_t at : {-1, 0, lastLoaded, lastLoaded + 1}) {
        FastRig rig;
        std::copy_n(image->begin(), kFlashSize, rig.emulator->flash().begin());
        if (at >= 0)
            rig.emulator->flash()[static_cast<std::size_t>(at)] ^= 0x5A;
        rig.console.Accept(kExample);
        const bool passes = at < 0 || at > lastLoaded;
        EXPECT_EQ(rig.ops->Verify().outcome, passes ? Outcome::Success : Outcome::Failure) << at;
        if (passes) {
            EXPECT_EQ(rig.console.statuses,
                      (std::vector<std::string>{"Port Open...", "Verifying SPI Flash...",
                                                "Port Closed", "Pass!"}));
        } else {
            const auto flashByte = rig.emulator->flash()[static_cast<std::size_t>(at)];
            EXPECT_EQ(rig.console.errors,
                      std::vector<std::string>{
                          "Verify failed at index " + std::to_string(at) +
                          ".  (SPI Flash:" + std::to_string(flashByte) + ", Bit File:" +
                          std::to_string((*image)[static_cast<std::size_t>(at)]) + ")"});
            EXPECT_EQ(rig.console.LastStatus(), "Port Closed");
        }
    }

    FastRig rig;
    EXPECT_EQ(rig.ops->BlankCheck().outcome, Outcome::Success);
    EXPECT_EQ(rig.console.statuses, (std::vector<std::string>{"Blank Check...", "Port Open...",
                                                              "Port Closed", "Device is blank."}));
    rig.emulator->flash()[5] = 0x0A;
    EXPECT_EQ(rig.ops->BlankCheck().outcome, Outcome::Failure);
    EXPECT_EQ(rig.console.errors,
              std::vector<std::string>{"Blank Check failed at index 5.  (read:A, should be 0xFF)"});

    for (std::size_t i = 0; i < rig.emulator->flash().size(); ++i)
        rig.emulator->flash()[i] = static_cast<std::uint8_t>(i * 13 + (i >> 11));
    const fs::path dump =
        fs::temp_directory_path() / ("vellumin-fast-dump-" + std::to_string(::getpid()) + ".bin");
    rig.console.Accept(dump.string());
    EXPECT_EQ(rig.ops->ReadSave().outcome, Outcome::Success);
    std::ifstream in(dump, std::ios::binary);
    const std::vector<char> saved{std::istreambuf_iterator<char>(in), {}};
    fs::remove(dump);
    ASSERT_EQ(saved.size(), static_cast<std::size_t>(kFlashSize));
    EXPECT_TRUE(
        std::equal(saved.begin(), saved.end(), rig.emulator->flash().begin(),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    EXPECT_EQ(rig.console.byteCounts.back(), kFlashSize);
    EXPECT_EQ(rig.ops->BytesRead(), kFlashSize);
}

// Erase and sector erase in fast mode: the standard texts, and what they erase.
TEST(FastErase, ErasesAsTheStandardOnes) {
    FastRig rig;
    rig.emulator->flash().fill(0x00);
    EXPECT_EQ(rig.ops->EraseSector().outcome, Outcome::Success);
    const auto& flash = rig.emulator->flash();
    EXPECT_TRUE(
        std::all_of(flash.begin(), flash.begin() + 0x10000, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(
        std::all_of(flash.begin() + 0x10000, flash.end(), [](auto b) { return b == 0x00; }));
    EXPECT_EQ(rig.console.statuses,
              (std::vector<std::string>{"Port Open...", "Erasing Sector 1...", "Disable Writes",
                                        "Port Closed", "Erase Complete"}));
    EXPECT_EQ(rig.ops->Erase().outcome, Outcome::Success);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; }));
}

// A protected flash is refused before anything changes, whether the design needs an erase or not.
TEST(FastErase, WriteProtectedFlashIsRefusedWithNothingChanged) {
    for (const std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
        FastRig rig("write-protected");
        rig.emulator->flash().fill(fill);
        struct Run {
            OperationResult (FlashOperations::*run)();
            const char* error;
        };
        for (const Run& r :
             {Run{&FlashOperations::Erase, "SPI Flash is write-protected: nothing was erased."},
              Run{&FlashOperations::EraseSector,
                  "SPI Flash is write-protected: nothing was erased."},
              Run{&FlashOperations::Program,
                  "SPI Flash is write-protected: nothing was programmed."}}) {
            rig.console.Accept(kExample);
            EXPECT_EQ(((*rig.ops).*(r.run))().outcome, Outcome::Failure);
            EXPECT_EQ(rig.console.errors.back(), r.error);
        }
        EXPECT_TRUE(std::all_of(rig.emulator->flash().begin(), rig.emulator->flash().end(),
                                [fill](auto b) { return b == fill; }));
        EXPECT_FALSE(rig.console.SawStatus("Erase Complete"));
        EXPECT_FALSE(rig.console.SawStatus("Program Complete"));
    }
}

// A module lost in the middle of the page writes ends the run in words, never as programmed.
TEST(FastProgram, ALostModuleWhileWritingIsNeverReportedProgrammed) {
    for (const char* fault : {"unplug:2000", "unplug:20000", "write-fails:40", "read-fails:100"}) {
        FastRig rig(fault);
        rig.console.Accept(kVending);
        EXPECT_EQ(rig.ops->Program().outcome, Outcome::Failure) << fault;
        EXPECT_FALSE(rig.console.errors.empty()) << fault;
        EXPECT_FALSE(rig.console.SawStatus("Program Complete")) << fault;
        EXPECT_FALSE(rig.console.SawStatus("Pass!")) << fault;
        // A module that left the bus says what that means for the flash.
        EXPECT_EQ(rig.console.LastStatus(),
                  std::string_view(fault).starts_with("unplug:")
                      ? "Program stopped: the module was lost; the flash is only partly programmed."
                      : "Program terminated:Error Condition")
            << fault;
    }
}

// A flash that names itself smaller than the image is refused before anything changes.
TEST(FastProgram, RefusesAFlashThatNamesItselfTooSmall) {
    FastRig rig;
    rig.emulator->flash().fill(0x00);
    rig.driver->jedecId = std::array<std::uint8_t, 3>{0x20, 0x20, 0x11};  // 1 Mbit
    rig.console.Accept(kExample);
    EXPECT_EQ(rig.ops->Program().outcome, Outcome::Failure);
    EXPECT_EQ(rig.console.errors,
              std::vector<std::string>{"SPI Flash is too small for the image."});
    EXPECT_EQ(rig.console.LastStatus(), "Program terminated:Error Condition");
    EXPECT_TRUE(std::all_of(rig.emulator->flash().begin(), rig.emulator->flash().end(),
                            [](auto b) { return b == 0x00; }));
}

// The interrupt flag: Program stops between pages (every page before the stop written whole),
// erase before it erases, the reads once the chunks in flight are in; no error, no success text.
TEST(FastInterrupt, EachOperationStopsAtItsNextSafePoint) {
    {
        FastRig rig;
        rig.console.onProgress = [&](int position) {
            if (position == 10)
                rig.stop = true;
        };
        rig.console.Accept(kVending);
        EXPECT_EQ(rig.ops->Program().outcome, Outcome::Interrupted);
        EXPECT_TRUE(rig.console.errors.empty()) << ::testing::PrintToString(rig.console.errors);
        EXPECT_EQ(rig.console.LastStatus(),
                  "Program interrupted: the flash is only partly programmed.");
        EXPECT_FALSE(rig.console.SawStatus("Program Complete"));
        // The page that was in flight when the flag rose (the first at 10 %) is written whole,
        // and nothing behind it.
        const auto image = ImageOf(kVending);
        const auto& flash = rig.emulator->flash();
        const auto mismatch = std::mismatch(flash.begin(), flash.end(), image->begin());
        const auto written = static_cast<std::size_t>(mismatch.first - flash.begin());
        EXPECT_EQ(written % kFlashPageSize, 0u);
        EXPECT_GT(written, 0u);
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(written), flash.end(),
                                [](auto b) { return b == 0xFF; }));
        EXPECT_EQ(rig.emulator->controlLines().direction, 0x00);  // released
    }
    for (auto run : {&FlashOperations::Erase, &FlashOperations::EraseSector}) {
        FastRig rig;
        rig.emulator->flash().fill(0x00);
        rig.console.onStatus = [&](std::string_view text) {
            if (text.rfind("Erasing", 0) == 0)
                rig.stop = true;
        };
        EXPECT_EQ(((*rig.ops).*run)().outcome, Outcome::Interrupted);
        EXPECT_EQ(rig.console.LastStatus(), "Erase interrupted: the flash is only partly erased.");
        EXPECT_TRUE(std::all_of(rig.emulator->flash().begin(), rig.emulator->flash().end(),
                                [](auto b) { return b == 0x00; }));
    }
    struct Read {
        OperationResult (FlashOperations::*run)();
        const char* interrupted;
    };
    for (const Read& r : {Read{&FlashOperations::ReadSave, "Read interrupted."},
                          Read{&FlashOperations::Verify, "Verify interrupted."},
                          Read{&FlashOperations::BlankCheck, "Blank Check interrupted."}}) {
        FastRig rig;
        rig.console.onProgress = [&](int position) {
            if (position == 5)
                rig.stop = true;
        };
        const fs::path dump = fs::temp_directory_path() /
                              ("vellumin-fast-stop-" + std::to_string(::getpid()) + ".bin");
        rig.console.Accept(r.run == &FlashOperations::ReadSave ? dump.string() : kVending);
        EXPECT_EQ(((*rig.ops).*(r.run))().outcome, Outcome::Interrupted) << r.interrupted;
        EXPECT_TRUE(rig.console.errors.empty()) << r.interrupted;
        EXPECT_EQ(rig.console.LastStatus(), r.interrupted);
        EXPECT_LE(rig.console.byteCounts.size(), 8u) << r.interrupted;
        EXPECT_FALSE(fs::exists(dump)) << r.interrupted;
    }
}

// A Program cancelled at its chooser whose close then fails has shown the close's messages: it is
// a failure, as in the standard mode, not a cancel.
TEST(FastProgram, ACancelWhoseCloseFailsIsAFailure) {
    FastRig clean;
    clean.console.Cancel();
    ASSERT_EQ(clean.ops->Program().outcome, Outcome::Cancelled);
    FastRig lost("unplug:" + std::to_string(clean.emulator->stats().bytesOut));
    lost.console.Cancel();
    EXPECT_EQ(lost.ops->Program().outcome, Outcome::Failure);
    EXPECT_EQ(lost.console.errors, std::vector<std::string>{"Error enabling MPSSE."});
    EXPECT_EQ(lost.console.LastStatus(),
              "Program stopped: the module was lost; the flash is only partly programmed.");
}

}  // namespace
}  // namespace vellumin
