#include "ops/flash_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/emulator.h"
#include "image/bitfile.h"
#include "link/frames.h"
#include "ops/dump_file.h"
#include "support/hooked_console.h"
#include "support/recording_console.h"
#include "support/tampering_driver.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HookedConsole;
using testing::RecordingConsole;
using testing::TamperingDriver;

// The build must define the macro as a string literal, because the path is formed by joining
// adjacent literals before the string object is built.
const std::string kExample = VELLUMIN_EXAMPLES_DIR "/example.bit";
const std::string kShared = VELLUMIN_BITSTREAMS_DIR;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector, so callers compare the size before the contents.
std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One emulated module on a virtual clock (reached through a driver that a test can tamper with),
// an operation console that records, and a temp folder.
class Ops : public ::testing::Test {
  protected:
    // Each test starts on a faultless module in the standard mode. A test that needs another one
    // calls Make again, which replaces everything but the clock and the temp folder.
    void SetUp() override { Make({}); }
    // The error_code overload keeps a failed removal from throwing. It also covers the tests that
    // never called Temp, where m_dir is still empty and there is nothing to remove.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // The module with `fault`, and the operations in the standard mode or, with `sck`, in fast
    // mode.
    void Make(const std::string& fault, emu::TimingProfile timing = emu::TimingProfile::Typical,
              std::optional<fast::Sck> sck = std::nullopt) {
        // Returns void because ASSERT_TRUE can only be used in a function that does. The clock is
        // kept across calls, so a test that builds several modules measures time from its own
        // start value and not from zero.
        emu::EmulatorOptions options;
        options.timing = timing;
        options.fault = fault;
        std::string error;
        // The operations work through the driver, which in turn works through the emulator's
        // driver. They are destroyed first so that nothing which could still use the old module
        // outlives it.
        ops.reset();
        emulator = emu::Emulator::Create(clock, options, error);
        ASSERT_TRUE(emulator) << error;
        // Assigning a fresh console drops the recorded texts, the queued answers and the hooks of
        // the last run. Hooks must therefore be set after Make. The object stays at its address,
        // so new operations can be given the same console.
        console = HookedConsole();
        // A new wrapper also forgets an ID that a test had put in its jedecId, so a tampered ID
        // lasts only until the next Make.
        driver = std::make_unique<TamperingDriver>(emulator->driver());
        ops = std::make_unique<FlashOperations>(console, *driver, clock, sck);
    }

    // The folder is made on first use and shared by later calls in the same test. Only the folder
    // itself is created, so Temp("a") / "b" names a file whose parent does not exist unless the
    // test makes it.
    fs::path Temp(const std::string& name) {
        if (m_dir.empty()) {
            // The process id and the test's name keep test processes that run side by side out of
            // each other's folders.
            m_dir = fs::temp_directory_path() /
                    ("vellumin-ops-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
            fs::create_directories(m_dir);
        }
        return m_dir / name;
    }

    // The flash as the example's image would leave it.
    void FlashWithExample() {
        // Copies exactly kFlashSize bytes, the whole flash, so whatever was there before is
        // replaced, including the part behind the bitstream.
        ImageBuffer& image = ExampleImage();
        std::copy_n(image.begin(), kFlashSize, emulator->flash().begin());
    }

    // Tests use it with 0xFF for an erased flash and with 0x00 for one they filled beforehand,
    // where a single stray erase or write shows.
    bool FlashEquals(std::uint8_t value) const {
        return std::all_of(emulator->flash().begin(), emulator->flash().end(),
                           [value](std::uint8_t b) { return b == value; });
    }

    // The example's flash image, loaded once per test; `exampleLoad` says how it loaded.
    ImageBuffer& ExampleImage() {
        if (!m_example) {
            // The load fills both the buffer and exampleLoad, so exampleLoad holds nothing useful
            // until this function has run once in the test. The check is an EXPECT because ASSERT
            // cannot be used in a function that returns a value.
            m_example = std::make_unique<ImageBuffer>();
            exampleLoad = LoadBitFile(kExample, *m_example);
            EXPECT_TRUE(exampleLoad.syncFound);
        }
        return *m_example;
    }
    BitFileLoad exampleLoad;

    // Members are destroyed in reverse order of declaration: the operations go first, then the
    // driver wrapper, the emulator, the console and the clock. Each is thus gone before the things
    // it refers to, and the order here must keep that.
    VirtualClock clock;
    HookedConsole console;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<TamperingDriver> driver;
    std::unique_ptr<FlashOperations> ops;

  private:
    fs::path m_dir;
    std::unique_ptr<ImageBuffer> m_example;
};

// How a run ends whose module left the bus: "Erase stopped: the module was lost; ..." for
// "Erase terminated:Error Condition", with no message after the first failure.
std::string LostPrefix(const std::string& terminated) {
    return terminated.substr(0, terminated.find(" terminated")) + " stopped: the module was lost";
}

// The full status sequence of a bulk erase. Program begins with the same erase, so its test takes
// this list and appends the texts that follow.
const std::vector<std::string> kEraseTexts = {"Port Open...", "Erasing SPI Flash...",
                                              "Disable Writes", "Port Closed", "Erase Complete"};

TEST_F(Ops, EraseClearsTheWholeFlash) {
    // The flash is filled with zeros first, because a new emulator's flash already reads as erased
    // and the test would pass without any erase at all.
    emulator->flash().fill(0x00);
    EXPECT_EQ(ops->Erase().outcome, Outcome::Success);
    EXPECT_TRUE(FlashEquals(0xFF));
    EXPECT_EQ(console.statuses, kEraseTexts);
    EXPECT_TRUE(console.errors.empty());
    EXPECT_GT(console.refreshes, 0);
    // A bulk erase takes its datasheet time on the virtual clock, and not much more.
    EXPECT_GE(clock.Now(), 3s);
    // Now() can be compared directly because this test uses just the one module that SetUp made,
    // with nothing else run on the clock before.
    EXPECT_LT(clock.Now(), 4s);
}

TEST_F(Ops, SectorEraseClearsOnlyTheFirstSector) {
    emulator->flash().fill(0x00);
    EXPECT_EQ(ops->EraseSector().outcome, Outcome::Success);
    const auto& flash = emulator->flash();
    // The sector is 0x10000 = 65536 bytes, so address 0xFFFF must read 0xFF and address 0x10000
    // must still hold the 0x00 written above.
    EXPECT_TRUE(
        std::all_of(flash.begin(), flash.begin() + 0x10000, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(
        std::all_of(flash.begin() + 0x10000, flash.end(), [](auto b) { return b == 0x00; }));
    EXPECT_EQ(console.statuses,
              (std::vector<std::string>{"Port Open...", "Erasing Sector 1...", "Disable Writes",
                                        "Port Closed", "Erase Complete"}));
}

TEST_F(Ops, ProgramWritesTheImageThenVerifyPassesAndBlankCheckFailsAtZero) {
    emulator->flash().fill(0x00);
    console.Accept(kExample);
    ASSERT_EQ(ops->Program().outcome, Outcome::Success) << ::testing::PrintToString(console.errors);
    std::vector<std::string> expected = kEraseTexts;
    for (const char* s : {"Load Bit File...", "Port Open...", "Programming SPI Flash...",
                          "Port Closed", "Program Complete"}) {
        expected.emplace_back(s);
    }
    EXPECT_EQ(console.statuses, expected);
    EXPECT_TRUE(
        std::equal(emulator->flash().begin(), emulator->flash().end(), ops->Image().begin()));
    // One position per page, then the full bar once every page is written.
    ASSERT_EQ(console.progress.size(), 1025u);
    EXPECT_EQ(console.progress.front(), 0);
    EXPECT_EQ(console.progress[1023], 99);
    EXPECT_EQ(console.progress.back(), 100);
    EXPECT_EQ(console.progressRange, 100);
    EXPECT_GE(console.dispatches, 1024);
    ASSERT_EQ(console.chooserCalls.size(), 1u);
    EXPECT_EQ(console.chooserCalls[0].kind, FileKind::Open);
    EXPECT_EQ(console.chooserCalls[0].key, kKeyVerifyFile);
    EXPECT_EQ(console.chooserCalls[0].title, kTitleOpen);

    console.Accept(kExample);
    EXPECT_EQ(ops->Verify().outcome, Outcome::Success);
    EXPECT_EQ(console.LastStatus(), "Pass!");

    EXPECT_EQ(ops->BlankCheck().outcome, Outcome::Failure);
    EXPECT_EQ(console.errors.back(), "Blank Check failed at index 0.  (read:0, should be 0xFF)");
    EXPECT_EQ(console.LastStatus(), "Port Closed");
}

// Program erases before it asks for the file. That is why even a cancelled chooser or a file that
// is refused finds the flash already at 0xFF, although it held 0x00 before.
TEST_F(Ops, ProgramThatIsCancelledOrRefusedLeavesTheFlashErased) {
    struct Case {
        const char* name;
        bool accept;
        std::string path;
        const char* error;  // nullptr: cancelled, no message
    };
    const std::vector<Case> cases = {
        {"cancelled", false, "", nullptr},
        {"no sync word", true, kShared + "/xc3s50a_elbert_counter.bit",
         "Bit File Error: Invalid Header. Program Aborted."},
        {"missing file", true, kShared + "/no-such-file.bit",
         "Bit File Error: Invalid Header. Program Aborted."},
        {"too large", true, kShared + "/xc3s500e_atombusmon_blank.bit",
         "Bit File Error: File too large for SPI Flash. Program Aborted."},
    };
    for (const Case& c : cases) {
        // A new module per case, so that the errors and statuses compared below come from this
        // case alone.
        Make({});
        emulator->flash().fill(0x00);
        if (c.accept)
            console.Accept(c.path);
        const Outcome outcome = ops->Program().outcome;
        EXPECT_TRUE(FlashEquals(0xFF)) << c.name;
        // A cancel is not an error: no message is shown, and the last status is the plain close
        // instead of the terminated text.
        if (c.error == nullptr) {
            EXPECT_EQ(outcome, Outcome::Cancelled) << c.name;
            EXPECT_EQ(console.LastStatus(), "Port Closed") << c.name;
            EXPECT_TRUE(console.errors.empty()) << c.name;
        } else {
            EXPECT_EQ(outcome, Outcome::Failure) << c.name;
            EXPECT_EQ(console.LastStatus(), "Program terminated:Error Condition") << c.name;
            EXPECT_EQ(console.errors, std::vector<std::string>{c.error}) << c.name;
        }
    }
}

TEST_F(Ops, VerifyReportsTheFirstDifferenceUpToTheLastLoadedByte) {
    // Loads the example now, because exampleLoad is read on the next line and is filled only by
    // this call.
    ExampleImage();
    // The bitstream lies in the image behind a prefix. With a prefix of P bytes and N bytes of
    // bitstream, it covers indexes P to P + N - 1, and the last of these is the end of the
    // compare.
    const std::int32_t lastLoaded = kImagePrefixSize + exampleLoad.BitstreamBytes() - 1;
    struct Case {
        std::int32_t index;
        bool passes;
    };
    // A change at the first byte, inside, at the very last loaded byte (which must be compared),
    // and just behind the compare range (which must not); on both buses.
    for (const std::optional<fast::Sck> sck : {std::optional<fast::Sck>{}, {fast::Sck{}}}) {
        for (const Case& c : {Case{0, false}, Case{1000, false}, Case{lastLoaded, false},
                              Case{lastLoaded + 1, true}}) {
            // Each case starts from an intact copy of the example and changes one byte, so the
            // first difference can only be the one placed here.
            Make({}, emu::TimingProfile::Typical, sck);
            FlashWithExample();
            const auto at = static_cast<std::size_t>(c.index);
            // XOR with a mask that is not zero gives a different byte whatever the original was.
            // At index 0 the image holds 0, so the flash gets 0x5A and the message reads "(SPI
            // Flash:90, Bit File:0)".
            const std::uint8_t flashByte = static_cast<std::uint8_t>(emulator->flash()[at] ^ 0x5A);
            const std::uint8_t fileByte = emulator->flash()[at];
            emulator->flash()[at] = flashByte;
            console.Accept(kExample);
            const OperationResult result = ops->Verify();
            const std::string where = (sck ? "fast " : "standard ") + std::to_string(c.index);
            if (c.passes) {
                EXPECT_EQ(result.outcome, Outcome::Success) << where;
                EXPECT_EQ(result.firstDifference, std::nullopt) << where;
                EXPECT_EQ(console.LastStatus(), "Pass!");
                continue;
            }
            // Index and bytes are shown in decimal here, whereas the blank check shows the byte it
            // read in hexadecimal.
            const std::string message = "Verify failed at index " + std::to_string(c.index) +
                                        ".  (SPI Flash:" + std::to_string(flashByte) +
                                        ", Bit File:" + std::to_string(fileByte) + ")";
            EXPECT_EQ(result.outcome, Outcome::Failure) << where;
            EXPECT_EQ(console.errors, std::vector<std::string>{message}) << where;
            EXPECT_EQ(result.failure, message) << where;
            EXPECT_EQ(result.kind, FailureKind::Difference) << where;
            EXPECT_EQ(result.firstDifference, c.index) << where;
            EXPECT_EQ(console.LastStatus(), "Port Closed");
        }
    }
}

TEST_F(Ops, VerifyOfAnErasedFlashFailsAtIndexZero) {
    console.Accept(kExample);
    EXPECT_EQ(ops->Verify().outcome, Outcome::Failure);
    EXPECT_EQ(console.errors,
              std::vector<std::string>{"Verify failed at index 0.  (SPI Flash:255, Bit File:0)"});
}

TEST_F(Ops, VerifyWithACancelledChooserUsesTheRememberedPath) {
    FlashWithExample();
    // A cancelled Verify falls back on the path the console remembers, unlike Program, for which a
    // cancel ends the run.
    console.remembered = kExample;
    console.Cancel();
    EXPECT_EQ(ops->Verify().outcome, Outcome::Success);
    EXPECT_EQ(console.LastStatus(), "Pass!");

    // With no remembered path either, Verify goes on with an empty one. It then fails on the
    // header and puts the empty path between the brackets of the message.
    console.remembered.clear();
    console.Cancel();
    EXPECT_EQ(ops->Verify().outcome, Outcome::Failure);
    EXPECT_EQ(console.errors.back(), "The .bit file selected () does not have a valid header.");
}

TEST_F(Ops, VerifyRefusesABitstreamTooLargeForTheFlash) {
    // The file has to be well formed but too long, so that the size is what refuses it and not the
    // header.
    const std::string big = kShared + "/xc6slx9_darkriscv_darksocv.bit";
    console.Accept(big);
    EXPECT_EQ(ops->Verify().outcome, Outcome::Failure);
    EXPECT_EQ(console.errors, std::vector<std::string>{"The .bit file selected (" + big +
                                                       ") is too large for the SPI Flash."});
    EXPECT_EQ(console.LastStatus(), "Port Closed");
}

TEST_F(Ops, BlankCheck) {
    // A new emulator's flash is erased, so the first check passes without any preparation.
    EXPECT_EQ(ops->BlankCheck().outcome, Outcome::Success);
    EXPECT_EQ(console.statuses, (std::vector<std::string>{"Blank Check...", "Port Open...",
                                                          "Port Closed", "Device is blank."}));
    // The message gives the index in decimal and the byte in capital hexadecimal without a leading
    // zero, so 0x0A shows as "A". The value is chosen to tell the two notations apart.
    emulator->flash()[5] = 0x0A;
    EXPECT_EQ(ops->BlankCheck().outcome, Outcome::Failure);
    EXPECT_EQ(console.errors,
              std::vector<std::string>{"Blank Check failed at index 5.  (read:A, should be 0xFF)"});
}

TEST_F(Ops, ReadAndSaveWritesTheWholeFlashOverALongerFile) {
    for (std::size_t i = 0; i < kFlashSize; ++i) {
        // i * 7 alone repeats every 256 bytes, which would make all 4096-byte chunks alike and
        // hide a swapped or repeated one. Adding the chunk number separates them: address 0 gives
        // 0, and address 4096 gives 28672 + 1, which is 1 in a byte.
        emulator->flash()[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    }
    const fs::path out = Temp("dump.bin");
    // The old file is longer than the 262144 bytes of a dump. If the save wrote over it without
    // cutting it, 37856 old bytes would remain at the end and the size check would fail.
    std::ofstream(out, std::ios::binary) << std::string(300000, 'x');
    console.Accept(out.string());
    EXPECT_EQ(ops->ReadSave().outcome, Outcome::Success);
    const auto saved = ReadFile(out);
    ASSERT_EQ(saved.size(), static_cast<std::size_t>(kFlashSize));
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), emulator->flash().begin()));
    // The flash is read in 64 chunks of 4096 bytes, and the count shown after each is the running
    // total, from 4096 up to 262144.
    ASSERT_EQ(console.byteCounts.size(), 64u);
    EXPECT_EQ(console.byteCounts.front(), 4096);
    EXPECT_EQ(console.byteCounts.back(), 262144);
    EXPECT_EQ(console.progress.front(), 0);
    EXPECT_EQ(console.progress.back(), 63);
    EXPECT_EQ(console.progressRange, 64);
    EXPECT_EQ(console.chooserCalls.at(0).kind, FileKind::Save);
    EXPECT_EQ(console.chooserCalls.at(0).key, kKeyBitFile);
    EXPECT_EQ(console.chooserCalls.at(0).title, kTitleSave);
    EXPECT_EQ(console.statuses,
              (std::vector<std::string>{"Read SPI Flash", "Port Open...", "Port Closed"}));
    EXPECT_EQ(fs::directory_iterator(out.parent_path())->path(), out);  // no temp file left
}

// In both modes: a cancelled chooser ends the run with the flash read; a dump that cannot be
// written is told with the path and the reason the file system gave.
TEST_F(Ops, ReadAndSaveCancelledOrUnwritable) {
    for (const std::optional<fast::Sck> sck : {std::optional<fast::Sck>{}, {fast::Sck{}}}) {
        Make({}, emu::TimingProfile::Typical, sck);
        console.Cancel();
        EXPECT_EQ(ops->ReadSave().outcome, Outcome::Cancelled);
        EXPECT_EQ(console.LastStatus(), "Port Closed");
        // The chooser opens after the read, so a cancel loses the file but not the data: the whole
        // flash is in the buffer by then.
        EXPECT_EQ(ops->BytesRead(), kFlashSize);

        // Temp creates its own folder but not "missing-folder" inside it, so the file cannot be
        // created there.
        const fs::path nowhere = Temp("missing-folder") / "dump.bin";
        std::string reason;
        // The wording of the reason comes from the system and differs between platforms. A direct
        // call to WriteDumpFile with one byte gets the same reason, from which the expected
        // message is built.
        ASSERT_FALSE(WriteDumpFile(nowhere.string(), std::vector<std::uint8_t>(1), reason));
        ASSERT_FALSE(reason.empty());
        console.Accept(nowhere.string());
        const OperationResult result = ops->ReadSave();
        EXPECT_EQ(result.outcome, Outcome::Failure);
        const std::string expected =
            "Could not write the file " + nowhere.string() + ": " + reason + ".";
        EXPECT_EQ(console.errors, std::vector<std::string>{expected});
        EXPECT_EQ(result.failure, expected);
        EXPECT_EQ(result.kind, FailureKind::File);
        EXPECT_FALSE(fs::exists(nowhere));
        EXPECT_EQ(console.LastStatus(), "Port Closed");
    }
}

TEST_F(Ops, WriteProtectedFlashIsNeverReportedErased) {
    Make("write-protected");
    emulator->flash().fill(0x00);
    // Both operations run on one module and one console without a Make between them, so the errors
    // add up and only the last one is looked at.
    for (auto run : {&FlashOperations::Erase, &FlashOperations::Program}) {
        console.Accept(kExample);
        EXPECT_EQ(((*ops).*run)().outcome, Outcome::Failure);
        EXPECT_EQ(console.errors.back(), "SPI Flash is write-protected: nothing was erased.");
    }
    // After two refused runs every byte must still be 0x00, the value filled in before the first.
    EXPECT_TRUE(FlashEquals(0x00));
    EXPECT_FALSE(console.SawStatus("Erase Complete"));
    EXPECT_FALSE(console.SawStatus("Program Complete"));
}

using OperationFn = OperationResult (FlashOperations::*)();
constexpr const char* kNoFlash = "No SPI Flash answers on the KVX module.";

// An absent or busy flash is told at once by the operations that write, before anything is
// erased, instead of after the whole erase deadline.
TEST_F(Ops, AnAbsentOrBusyFlashIsToldBeforeTheErase) {
    struct Case {
        const char* fault;
        OperationFn run;
        const char* error;
        const char* terminated;
    };
    const char* erase = "Erase terminated:Error Condition";
    const char* program = "Program terminated:Error Condition";
    const char* busy = "SPI Flash is busy.";
    const std::vector<Case> cases = {
        {"no-flash", &FlashOperations::Erase, kNoFlash, erase},
        {"no-flash", &FlashOperations::EraseSector, kNoFlash, erase},
        {"no-flash", &FlashOperations::Program, kNoFlash, program},
        {"stuck-busy", &FlashOperations::Erase, busy, erase},
        {"stuck-busy", &FlashOperations::EraseSector, busy, erase},
        {"stuck-busy", &FlashOperations::Program, busy, program},
    };
    for (const Case& c : cases) {
        Make(c.fault);
        emulator->flash().fill(0x00);
        console.Accept(kExample);
        // The clock goes on from case to case, so the limit is put on the difference. One second
        // lies well below the 3 s that a working bulk erase takes, so a run that waited for an
        // erase would go over it.
        const Nanos start = clock.Now();
        EXPECT_EQ(((*ops).*(c.run))().outcome, Outcome::Failure) << c.fault;
        EXPECT_EQ(console.errors, std::vector<std::string>{c.error}) << c.fault;
        EXPECT_EQ(console.LastStatus(), c.terminated) << c.fault;
        EXPECT_LT(clock.Now() - start, 1s) << c.fault;
        EXPECT_TRUE(FlashEquals(0x00)) << c.fault;
    }
}

TEST_F(Ops, InfoNamesTheFlashOrSaysThatNoneAnswers) {
    EXPECT_EQ(ops->ReadInfo().outcome, Outcome::Success);
    const FlashOperations::ModuleInfo& info = ops->Info();
    EXPECT_EQ(info.jedecId, kFlashJedecId);
    // A status of 0x00 means idle, not write-enabled and with no protection bits set, which is how
    // a new module starts.
    EXPECT_EQ(info.status, 0x00);
    EXPECT_FALSE(info.chipName.empty());

    Make("no-flash");
    EXPECT_EQ(ops->ReadInfo().outcome, Outcome::Failure);
    EXPECT_EQ(console.errors, std::vector<std::string>{kNoFlash});
    EXPECT_EQ(console.LastStatus(), "Info terminated:Error Condition");
}

// A flash that names itself smaller than the image is refused before any page is written; one
// that gives no identification, or a known 2-Mbit part, is programmed.
TEST_F(Ops, ProgramRefusesAFlashThatNamesItselfTooSmall) {
    // The last ID byte commonly gives the capacity as a power of two. 0x11 is 2^17 = 131072 bytes,
    // half of what the image needs, while 0x13 is 2^19 = 524288 bytes and large enough. An ID that
    // does not follow this must not be refused on a size computed from it.
    struct Case {
        std::array<std::uint8_t, 3> id;
        bool refused;
    };
    const std::vector<Case> cases = {
        {{0x20, 0x20, 0x11}, true},   // 1 Mbit
        {{0xEF, 0x30, 0x10}, true},   // 512 Kbit
        {{0xFF, 0xFF, 0xFF}, false},  // no answer to 0x9F
        {{0x00, 0x00, 0x00}, false},
        {{0x1F, 0x43, 0x01}, false},  // a 2-Mbit part whose last byte is no capacity
        {{0xEF, 0x40, 0x13}, false},  // 4 Mbit
    };
    for (const Case& c : cases) {
        Make({});
        // Only the ID that the operations see is replaced. The emulated flash behind it stays the
        // normal one, so the cases that are let through can be programmed to the end.
        driver->jedecId = c.id;
        console.Accept(kExample);
        const Outcome outcome = ops->Program().outcome;
        const std::string where = ::testing::PrintToString(c.id);
        if (!c.refused) {
            EXPECT_EQ(outcome, Outcome::Success) << where;
            continue;
        }
        EXPECT_EQ(outcome, Outcome::Failure) << where;
        EXPECT_EQ(console.errors, std::vector<std::string>{"SPI Flash is too small for the image."})
            << where;
        EXPECT_EQ(console.LastStatus(), "Program terminated:Error Condition") << where;
        // No progress means that the refusal came before the first page.
        EXPECT_TRUE(console.progress.empty()) << where;
        EXPECT_TRUE(FlashEquals(0xFF)) << where;
    }
}

// The module vanishes right after the last byte of an operation that otherwise succeeded (or was
// cancelled at its chooser): the close's messages are shown, the operation fails, and no success
// text follows them.
TEST_F(Ops, AModuleLostAtTheCloseIsAFailureWithNoSuccessText) {
    struct Case {
        const char* name;
        OperationFn run;
        const char* success;
        const char* terminated;
        Outcome clean = Outcome::Success;  // without the fault
    };
    const std::vector<Case> cases = {
        {"erase", &FlashOperations::Erase, "Erase Complete", "Erase terminated:Error Condition"},
        {"program", &FlashOperations::Program, "Program Complete",
         "Program terminated:Error Condition"},
        {"verify", &FlashOperations::Verify, "Pass!", "Verify terminated:Error Condition"},
        {"blank", &FlashOperations::BlankCheck, "Device is blank.",
         "Blank Check terminated:Error Condition"},
        {"read, cancelled", &FlashOperations::ReadSave, "", "Read terminated:Error Condition",
         Outcome::Cancelled},
    };
    for (const Case& c : cases) {
        std::uint64_t bytes = 0;
        for (const char* fault : {"", "unplug:"}) {
            const bool clean = *fault == '\0';
            Make(clean ? std::string() : fault + std::to_string(bytes));
            if (c.run == &FlashOperations::Verify)
                FlashWithExample();
            if (c.clean == Outcome::Success)
                console.Accept(kExample);
            const Outcome outcome = ((*ops).*(c.run))().outcome;
            if (clean) {
                ASSERT_EQ(outcome, c.clean) << c.name;
                bytes = emulator->stats().bytesOut;
                continue;
            }
            EXPECT_EQ(outcome, Outcome::Failure) << c.name;
            // The first failing call of the close, and none of what follows from it.
            EXPECT_EQ(console.errors, std::vector<std::string>{"Error enabling MPSSE."}) << c.name;
            EXPECT_FALSE(console.SawStatus(c.success)) << c.name;
            EXPECT_EQ(console.LastStatus().rfind(LostPrefix(c.terminated), 0), 0u)
                << c.name << ": " << console.LastStatus();
        }
    }
    ASSERT_EQ(ops->ReadInfo().outcome, Outcome::Failure);  // the module is gone for good
}

// Program stops between pages: every page before the stop is written whole, none after it.
TEST_F(Ops, AnInterruptedProgramEndsAfterThePageInFlight) {
    // The operations keep a pointer to this flag and the hook refers to it, so it must live as
    // long as any run that uses them. It is atomic because a flag of this kind may be raised from
    // outside the thread that runs the operation.
    std::atomic<bool> stop{false};
    ops->SetInterruptFlag(&stop);
    console.onProgress = [&](int position) {
        if (position == 10)
            stop = true;
    };
    console.Accept(kExample);
    EXPECT_EQ(ops->Program().outcome, Outcome::Interrupted);
    EXPECT_TRUE(console.errors.empty()) << ::testing::PrintToString(console.errors);
    // Only the last two texts are compared; those of the erase and the load come before them.
    const std::vector<std::string> tail(console.statuses.end() - 2, console.statuses.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{
                  "Port Closed", "Program interrupted: the flash is only partly programmed."}));
    // Page 103 is the first at 10 %; it was in flight when the flag rose.
    const auto written = static_cast<std::ptrdiff_t>(104 * kFlashPageSize);
    const auto& flash = emulator->flash();
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + written, ExampleImage().begin()));
    EXPECT_TRUE(
        std::all_of(flash.begin() + written, flash.end(), [](auto b) { return b == 0xFF; }));
}

// Erase stops before anything is erased when the flag is up as it starts; Program with it.
TEST_F(Ops, AnInterruptedEraseErasesNothing) {
    struct Case {
        OperationFn run;
        const char* interrupted;
    };
    for (const Case& c :
         {Case{&FlashOperations::Erase, "Erase interrupted: the flash is only partly erased."},
          Case{&FlashOperations::EraseSector,
               "Erase interrupted: the flash is only partly erased."},
          Case{&FlashOperations::Program,
               "Program interrupted: the flash is only partly programmed."}}) {
        Make({});
        emulator->flash().fill(0x00);
        std::atomic<bool> stop{false};
        ops->SetInterruptFlag(&stop);
        // Raises the flag on the text that announces the erase, which is shown before the erase
        // command goes out. The match on the start of the text covers both "Erasing SPI Flash..."
        // and "Erasing Sector 1...".
        console.onStatus = [&](std::string_view text) {
            if (text.rfind("Erasing", 0) == 0)
                stop = true;
        };
        console.Accept(kExample);
        const OperationResult result = ((*ops).*(c.run))();
        EXPECT_EQ(result.outcome, Outcome::Interrupted) << c.interrupted;
        // Nothing was shown: the result names the status the operator was left with.
        EXPECT_EQ(result.failure, c.interrupted);
        EXPECT_EQ(result.kind, FailureKind::None);
        EXPECT_TRUE(console.errors.empty()) << c.interrupted;
        EXPECT_EQ(console.LastStatus(), c.interrupted);
        EXPECT_TRUE(console.SawStatus("Port Closed")) << c.interrupted;
        EXPECT_TRUE(FlashEquals(0x00)) << c.interrupted;
    }
}

// Read, verify and blank check stop at the next chunk; Read & Save then asks for no file.
TEST_F(Ops, AnInterruptedReadStopsAtTheNextChunk) {
    struct Case {
        OperationFn run;
        const char* interrupted;
    };
    for (const Case& c : {Case{&FlashOperations::ReadSave, "Read interrupted."},
                          Case{&FlashOperations::Verify, "Verify interrupted."},
                          Case{&FlashOperations::BlankCheck, "Blank Check interrupted."}}) {
        Make({});
        std::atomic<bool> stop{false};
        ops->SetInterruptFlag(&stop);
        // Positions count chunks from 0, so position 5 belongs to the sixth chunk. That chunk is
        // still finished, which gives the six byte counts expected below.
        console.onProgress = [&](int position) {
            if (position == 5)
                stop = true;
        };
        const fs::path dump = Temp("dump.bin");
        console.Accept(c.run == &FlashOperations::ReadSave ? dump.string() : kExample);
        EXPECT_EQ(((*ops).*(c.run))().outcome, Outcome::Interrupted) << c.interrupted;
        // The flash is erased and would differ from the example at index 0. An empty list
        // therefore also shows that Verify does not compare what it has read when it is stopped
        // half way.
        EXPECT_TRUE(console.errors.empty()) << c.interrupted;
        EXPECT_EQ(console.LastStatus(), c.interrupted);
        EXPECT_EQ(console.byteCounts.size(), 6u) << c.interrupted;
        EXPECT_FALSE(fs::exists(dump)) << c.interrupted;
    }
}

// A menu or the About box held open for 2 s inside the page wait's event handling does not count
// against the page's deadline: the run goes on, completes, and the flash verifies.
TEST_F(Ops, TimeSpentInWindowEventsDoesNotCountAgainstThePageDeadline) {
    // `armed` says that the next event handling belongs to the chosen page. `done` makes the delay
    // happen once, because position 50 is reported for eleven pages, 512 to 522.
    bool armed = false;
    bool done = false;
    console.onProgress = [&](int position) { armed = position == 50 && !done; };
    console.onDispatch = [&] {
        if (!armed)
            return;
        armed = false;
        done = true;
        // Advances the virtual clock without really waiting. If the page's deadline went on
        // running during event handling, these 2 s would use it up and Program would fail.
        clock.SleepFor(2s);  // the first look at the page's status, while it is being written
    };
    emulator->flash().fill(0x00);
    console.Accept(kExample);
    ASSERT_EQ(ops->Program().outcome, Outcome::Success) << ::testing::PrintToString(console.errors);
    // Without this the test could pass although the hook had never fired.
    EXPECT_TRUE(done);
    console.Accept(kExample);
    // The page that was delayed must also hold the right bytes, which the outcome of Program alone
    // does not show.
    EXPECT_EQ(ops->Verify().outcome, Outcome::Success);
}

// An operation that ends early while the link still works leaves the flash write-disabled and
// the control lines released, as one that completes does.
TEST_F(Ops, AnEarlyEndLeavesTheFlashWriteDisabledAndTheLinesReleased) {
    struct Case {
        const char* name;
        const char* fault;
        OperationFn run;
        bool tooSmall;     // the flash names itself 1 Mbit
        bool interrupt;    // the flag rises at 10 %
        bool statusKnown;  // the status register can be read afterwards
    };
    const std::vector<Case> cases = {
        {"protected erase", "write-protected", &FlashOperations::Erase, false, false, true},
        {"protected sector", "write-protected", &FlashOperations::EraseSector, false, false, true},
        {"busy erase", "stuck-busy", &FlashOperations::Erase, false, false, false},
        {"too small", "", &FlashOperations::Program, true, false, true},
        {"interrupted", "", &FlashOperations::Program, false, true, true},
        {"no reply", "no-reply", &FlashOperations::BlankCheck, false, false, false},
        {"short read", "short-read", &FlashOperations::BlankCheck, false, false, false},
        {"failed read", "read-fails:3", &FlashOperations::ReadSave, false, false, true},
    };
    for (const Case& c : cases) {
        Make(c.fault);
        std::atomic<bool> stop{false};
        ops->SetInterruptFlag(&stop);
        // Sets the flag at 10 % and would clear it at any other position. The run stops after the
        // page in flight, so no later report comes to lower it again.
        if (c.interrupt)
            console.onProgress = [&](int position) { stop = position == 10; };
        if (c.tooSmall)
            driver->jedecId = std::array<std::uint8_t, 3>{0x20, 0x20, 0x11};
        console.Accept(kExample);
        EXPECT_NE(((*ops).*(c.run))().outcome, Outcome::Success) << c.name;
        // A direction of 0x00 makes all pins of the port inputs, so the adapter no longer drives
        // the lines to the flash.
        EXPECT_EQ(emulator->controlLines().direction, 0x00) << c.name;
        // A fault is told with one message, and the close adds none because the link still works.
        // An interruption is told in the status only.
        EXPECT_EQ(console.errors.size(), c.interrupt ? 0u : 1u)
            << c.name << ::testing::PrintToString(console.errors);
        // With these faults the status register cannot be read in a meaningful way, so just the
        // lines are checked.
        if (!c.statusKnown)
            continue;
        RecordingConsole quiet;
        // The probe goes straight to the emulator's driver, past the wrapper with its changed ID,
        // and has a console of its own so that its texts do not mix with those of the operation.
        ModuleLink probe(quiet, emulator->driver(), clock);
        ASSERT_TRUE(probe.OpenModule()) << c.name;
        const auto status = probe.ReadStatusRegister();
        ASSERT_TRUE(status) << c.name;
        // The write enable latch must be clear. If it were left set, the flash would take the next
        // erase or program command without a new write enable.
        EXPECT_EQ(*status & kStatusWel, 0) << c.name;
        static_cast<void>(probe.CloseDevice());
    }
}

// Two modules, each with its own session (link, buffers, console, clock) on its own thread, are
// programmed with different bitstreams at once; each ends with its own image and verifies.
TEST(Sessions, TwoModulesProgramAndVerifySideBySide) {
    // The operations refer to the clock, the console and the emulator of the same struct. They are
    // declared after these so that they are destroyed before them, and the array keeps each struct
    // at a fixed address.
    struct Module {
        std::string bit;
        VirtualClock clock;
        RecordingConsole console;
        std::unique_ptr<emu::Emulator> emulator;
        std::unique_ptr<FlashOperations> ops;
        Outcome program = Outcome::Failure;
        Outcome verify = Outcome::Failure;
    };
    std::array<Module, 2> modules;
    modules[0].bit = kExample;
    modules[1].bit = kShared + "/xc3s100e_basys2_vending_machine.bit";
    for (Module& m : modules) {
        std::string error;
        m.emulator = emu::Emulator::Create(m.clock, {}, error);
        ASSERT_TRUE(m.emulator) << error;
        m.emulator->flash().fill(0x00);
        m.ops = std::make_unique<FlashOperations>(m.console, m.emulator->driver(), m.clock);
        // Two answers, one for the chooser of Program and one for that of Verify. Both are queued
        // before the thread starts, so the console is then used by one thread alone.
        m.console.Accept(m.bit);
        m.console.Accept(m.bit);
    }
    // Threads are started only after the ASSERTs of the set-up have passed. Leaving the test early
    // with a running thread in the vector would end the whole process, since a joinable
    // std::thread must not be destroyed.
    std::vector<std::thread> threads;
    for (Module& m : modules) {
        // Each thread writes only to its own element of the array. `m` refers to that element and
        // not to the loop's variable, so the capture stays valid when the loop moves on.
        threads.emplace_back([&m] {
            m.program = m.ops->Program().outcome;
            m.verify = m.ops->Verify().outcome;
        });
    }
    // The results are read only after both joins, which also make the writes of the threads
    // visible here.
    for (std::thread& t : threads)
        t.join();
    for (Module& m : modules) {
        EXPECT_EQ(m.program, Outcome::Success)
            << m.bit << ::testing::PrintToString(m.console.errors);
        EXPECT_EQ(m.verify, Outcome::Success) << m.bit;
        EXPECT_TRUE(m.console.errors.empty()) << m.bit;
        auto image = std::make_unique<ImageBuffer>();
        ASSERT_TRUE(LoadBitFile(m.bit, *image).syncFound);
        EXPECT_TRUE(
            std::equal(m.emulator->flash().begin(), m.emulator->flash().end(), image->begin()))
            << m.bit;
    }
    // If the two bitstreams gave the same image, a session that wrote to the wrong module would go
    // unnoticed.
    EXPECT_FALSE(std::equal(modules[0].emulator->flash().begin(),
                            modules[0].emulator->flash().end(),
                            modules[1].emulator->flash().begin()));
}

// The same through one driver: one emulator with two modules, each session aimed at its module
// by serial, both on the real clock (which both threads may share), with instant busy times.
TEST(Sessions, TwoSessionsShareOneDriverEachOnTheModuleOfItsSerial) {
    // Real time passes in this test, so the Instant profile below keeps the erase and page times
    // from adding up.
    RealClock clock;
    emu::EmulatorOptions options;
    options.timing = emu::TimingProfile::Instant;
    // One entry per module: two entries make the emulator offer two, which the moduleCount check
    // below confirms.
    options.flashFiles = {"", ""};
    std::string error;
    auto emulator = emu::Emulator::Create(clock, options, error);
    ASSERT_TRUE(emulator) << error;
    ASSERT_EQ(emulator->moduleCount(), 2u);
    struct Session {
        std::string serial;
        std::string bit;
        RecordingConsole console;
        Outcome program = Outcome::Failure;
        Outcome verify = Outcome::Failure;
    };
    std::array<Session, 2> sessions;
    // The serials follow the order of the modules, so session i must end up in flash(i). The
    // comparison at the end relies on this.
    sessions[0].serial = "EMU0001";
    sessions[0].bit = kExample;
    sessions[1].serial = "EMU0002";
    sessions[1].bit = kShared + "/xc3s100e_basys2_vending_machine.bit";
    std::vector<std::thread> threads;
    for (Session& s : sessions) {
        s.console.Accept(s.bit);
        s.console.Accept(s.bit);
        threads.emplace_back([&s, &emulator, &clock] {
            FlashOperations ops(s.console, emulator->driver(), clock);
            // The target must be set before the first operation, because both modules hang on the
            // same driver and the serial is what tells them apart when one is opened.
            ops.SetTarget({s.serial});
            s.program = ops.Program().outcome;
            s.verify = ops.Verify().outcome;
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const Session& s = sessions[i];
        EXPECT_EQ(s.program, Outcome::Success)
            << s.serial << ::testing::PrintToString(s.console.errors);
        EXPECT_EQ(s.verify, Outcome::Success) << s.serial;
        auto image = std::make_unique<ImageBuffer>();
        ASSERT_TRUE(LoadBitFile(s.bit, *image).syncFound);
        // Each module is checked against the bitstream of its own session, so swapped serials fail
        // here even when both sessions report success.
        EXPECT_TRUE(
            std::equal(emulator->flash(i).begin(), emulator->flash(i).end(), image->begin()))
            << s.serial;
    }
}

// Passes every call on and keeps where each write began on the wire and what was read after it,
// so that a fault can be placed at a moment of an operation rather than at a byte count.
class WireLog : public ForwardingDriver {
  public:
    explicit WireLog(Driver& inner) : ForwardingDriver(inner) {}

    struct Write {
        std::uint64_t offset;  // bytes written before it since the emulator started
        std::uint32_t size;
        std::uint32_t readAfter = 0;  // bytes the first read after it asked for
    };
    std::vector<Write> writes;
    std::uint64_t reads = 0;  // reads that asked for at least one byte

    FT_STATUS FT_Read(FT_HANDLE h, void* buffer, std::uint32_t toRead,
                      std::uint32_t* bytesRead) override {
        if (!writes.empty() && writes.back().readAfter == 0)
            writes.back().readAfter = toRead;
        if (toRead > 0)
            ++reads;
        return inner().FT_Read(h, buffer, toRead, bytesRead);
    }
    FT_STATUS FT_Write(FT_HANDLE h, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override {
        writes.push_back({m_written, toWrite});
        m_written += toWrite;
        return inner().FT_Write(h, buffer, toWrite, bytesWritten);
    }

  private:
    std::uint64_t m_written = 0;
};

// Raises the interrupt flag once its Nth write (from 1; 0: before the first) has gone out, as
// Ctrl-C pressed at that moment would.
class InterruptAfterWrite : public ForwardingDriver {
  public:
    InterruptAfterWrite(Driver& inner, std::uint64_t n, std::atomic<bool>& flag)
        : ForwardingDriver(inner), m_n(n), m_flag(flag) {
        m_flag = n == 0;
    }
    FT_STATUS FT_Write(FT_HANDLE h, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override {
        const FT_STATUS status = inner().FT_Write(h, buffer, toWrite, bytesWritten);
        if (++m_writes == m_n)
            m_flag = true;
        return status;
    }

  private:
    std::uint64_t m_n;
    std::atomic<bool>& m_flag;
    std::uint64_t m_writes = 0;
};

// A flash whose every byte tells its address apart from its neighbours' and from 0xFF.
void FillWithPattern(emu::FlashBytes& flash) {
    // The values are odd and lie between 0x01 and 0x7F, so the top bit is never set. Address 0
    // gives 0x01 and address 1 gives 0x07. RawBytes sets the top bit in every byte, so a written
    // byte cannot be mistaken for what was there before.
    for (std::size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) | 0x01) & 0x7F;
}

using RunFn = std::function<OperationResult(FlashOperations&)>;
using PrepareFn = std::function<void(emu::FlashBytes&)>;

// What `run` does when it goes through undisturbed on a module prepared by `prepare`, as the
// faults that take a number count it.
struct CleanRun {
    Outcome outcome = Outcome::Failure;
    std::vector<WireLog::Write> writes;
    std::uint64_t reads = 0;
    std::uint64_t cycles = 0;  // write cycles that the flash started
};
CleanRun RunClean(const RunFn& run, std::optional<fast::Sck> sck, const PrepareFn& prepare,
                  const std::string& answer) {
    VirtualClock clock;
    std::string error;
    auto emulator = emu::Emulator::Create(clock, {}, error);
    EXPECT_TRUE(emulator) << error;
    prepare(emulator->flash());
    WireLog log(emulator->driver());
    RecordingConsole console;
    console.Accept(answer);
    FlashOperations ops(console, log, clock, sck);
    CleanRun clean;
    clean.outcome = run(ops).outcome;
    clean.writes = log.writes;
    clean.reads = log.reads;
    clean.cycles = emulator->stats().writeCycles;
    return clean;
}

// The moments of an operation at which a fault that counts writes or bytes strikes, the same in
// both modes although their bytes differ: the first status read (the first write answered by
// one byte), the step after it (an erase's erase command, a read's first request, fast Program's
// identification), and the last write of the run (a closing write, the lines released).
enum class Moment { FirstStatusRead, StepAfterIt, LastWrite };
constexpr Moment kMoments[] = {Moment::FirstStatusRead, Moment::StepAfterIt, Moment::LastWrite};

// The index in `writes` of the write of `moment`.
std::size_t WriteAt(Moment moment, const std::vector<WireLog::Write>& writes) {
    const auto status = std::find_if(writes.begin(), writes.end(),
                                     [](const WireLog::Write& w) { return w.readAfter == 1; });
    EXPECT_TRUE(status != writes.end() && status + 1 != writes.end());
    switch (moment) {
        case Moment::FirstStatusRead:
            return static_cast<std::size_t>(status - writes.begin());
        case Moment::StepAfterIt:
            return static_cast<std::size_t>(status + 1 - writes.begin());
        case Moment::LastWrite:
            break;
    }
    return writes.size() - 1;
}

// One row of the fault tables: a fault of the emulator's table, with its N where it takes one.
struct FaultRow {
    std::string text;
    const emu::FaultInfo* info;
};

// Every fault of the in-process emulator that the operation tables judge (the protection's and
// the clock's own tests judge the others), those that take a number once for each moment of
// `clean` that the number can name: a write or a byte count at each Moment (and, with
// `halfway`, halfway into the run's bytes), the first and the last read, the first and the last
// write cycle, and `programmed`, an address that the operation programs.
std::vector<FaultRow> FaultRows(const CleanRun& clean, std::uint32_t programmed,
                                bool halfway = false) {
    std::vector<FaultRow> rows;
    for (const emu::FaultInfo& info : emu::Faults()) {
        if (!info.inProcess || info.reach == emu::FaultReach::Protection ||
            info.reach == emu::FaultReach::Clock)
            continue;
        const std::string name(info.name);
        const auto add = [&](std::uint64_t n) {
            const std::string text = name + ":" + std::to_string(n);
            if (std::none_of(rows.begin(), rows.end(),
                             [&](const FaultRow& r) { return r.text == text; }))
                rows.push_back({text, &info});
        };
        switch (info.arg) {
            case emu::FaultArg::None:
                rows.push_back({name, &info});
                break;
            case emu::FaultArg::Writes:
                for (const Moment m : kMoments)
                    add(WriteAt(m, clean.writes) + 1);
                break;
            case emu::FaultArg::Bytes:
                for (const Moment m : kMoments) {
                    const WireLog::Write& w = clean.writes[WriteAt(m, clean.writes)];
                    add(w.offset + w.size / 2);
                }
                if (halfway)
                    add((clean.writes.back().offset + clean.writes.back().size) / 2);
                break;
            case emu::FaultArg::Reads:
                add(1);
                add(std::max<std::uint64_t>(clean.reads, 1));
                break;
            case emu::FaultArg::Cycles:
                add(1);
                add(std::max<std::uint64_t>(clean.cycles, 1));
                break;
            case emu::FaultArg::Address:
                add(programmed);
                break;
        }
    }
    return rows;
}

// What an operation does on the flash that its table prepares, beyond what its clean run counts,
// so that a fault is judged where the operation meets it.
struct Touches {
    bool erases = false;
    bool checksPages = false;  // reads back the pages it programs
};

// Whether an operation that does `op` (with `clean` its undisturbed run) meets the fault;
// one that does not must end as its clean run does.
bool Meets(const emu::FaultInfo& info, const Touches& op, const CleanRun& clean) {
    switch (info.reach) {
        case emu::FaultReach::Every:
            return true;
        case emu::FaultReach::WriteCycles:
            return clean.cycles > 0;
        case emu::FaultReach::Erases:
            return op.erases;
        case emu::FaultReach::CheckedPages:
            return op.checksPages;
        case emu::FaultReach::Protection:
        case emu::FaultReach::Clock:
            break;
    }
    return false;
}

// Every fault of the emulator's table in every operation, on both buses. Where the operation
// meets the fault, it ends within its bound, says something in words, never shows its success
// text, ends on its terminated status, and leaves the flash as its words say; where it does not
// (a read meets no erase), it ends as it does without the fault.
TEST_F(Ops, EveryFaultEndsEveryOperationInWords) {
    struct Operation {
        const char* name;
        OperationFn run;
        const char* success;
        const char* terminated;
        Touches standard;
        Touches fast;  // Program on a blank flash erases nothing, and checks its pages
    };
    const std::vector<Operation> operations = {
        {"erase",
         &FlashOperations::Erase,
         "Erase Complete",
         "Erase terminated:Error Condition",
         {true, false},
         {true, false}},
        {"sector",
         &FlashOperations::EraseSector,
         "Erase Complete",
         "Erase terminated:Error Condition",
         {true, false},
         {true, false}},
        {"program",
         &FlashOperations::Program,
         "Program Complete",
         "Program terminated:Error Condition",
         {true, false},
         {false, true}},
        {"verify", &FlashOperations::Verify, "Pass!", "Verify terminated:Error Condition", {}, {}},
        {"blank",
         &FlashOperations::BlankCheck,
         "Device is blank.",
         "Blank Check terminated:Error Condition",
         {},
         {}},
        {"read", &FlashOperations::ReadSave, nullptr, "Read terminated:Error Condition", {}, {}},
    };
    struct Bus {
        const char* name;
        std::optional<fast::Sck> sck;
    };
    for (const Bus& bus : {Bus{"standard", std::nullopt}, Bus{"fast", fast::Sck{}}}) {
        for (const Operation& op : operations) {
            // A flash that would pass: the image for verify, erased for the blank check and
            // Program, a pattern for the erases (so that an erase not made shows).
            const bool erase =
                op.run == &FlashOperations::Erase || op.run == &FlashOperations::EraseSector;
            const auto prepare = [&](emu::FlashBytes& flash) {
                if (op.run == &FlashOperations::Verify)
                    std::copy_n(ExampleImage().begin(), kFlashSize, flash.begin());
                if (erase)
                    FillWithPattern(flash);
            };
            const fs::path dump = Temp(std::string("dump-") + bus.name + op.name);
            const std::string answer =
                op.run == &FlashOperations::ReadSave ? dump.string() : kExample;
            const RunFn run = [&op](FlashOperations& o) { return (o.*(op.run))(); };
            const CleanRun clean = RunClean(run, bus.sck, prepare, answer);
            ASSERT_EQ(clean.outcome, Outcome::Success) << bus.name << " " << op.name;
            const Touches& touches = bus.sck ? op.fast : op.standard;
            // The image's first byte is 00: a Program that loses it cannot pass a check.
            for (const FaultRow& row : FaultRows(clean, 0)) {
                fs::remove(dump);
                Make(row.text, emu::TimingProfile::Typical, bus.sck);
                prepare(emulator->flash());
                const emu::FlashBytes before = emulator->flash();
                console.Accept(answer);
                const Nanos start = clock.Now();
                const OperationResult result = ((*ops).*(op.run))();
                const std::string where = std::string(bus.name) + " " + op.name + " / " + row.text;
                if (!Meets(*row.info, touches, clean)) {
                    EXPECT_EQ(result.outcome, clean.outcome) << where;
                    EXPECT_TRUE(console.errors.empty())
                        << where << ::testing::PrintToString(console.errors);
                    continue;
                }
                EXPECT_EQ(result.outcome, Outcome::Failure) << where;
                ASSERT_FALSE(console.errors.empty()) << where;
                // The result names the first message the operator saw.
                EXPECT_EQ(result.failure, console.errors.front()) << where;
                EXPECT_NE(result.kind, FailureKind::None) << where;
                // The cause, and at most the close's own two messages; a lost module only the
                // cause, and what its loss means for the flash.
                EXPECT_LE(console.errors.size(), 3u)
                    << where << ::testing::PrintToString(console.errors);
                if (op.success != nullptr) {
                    EXPECT_FALSE(console.SawStatus(op.success)) << where;
                }
                if (row.text.starts_with("unplug:")) {
                    EXPECT_EQ(console.errors.size(), 1u)
                        << where << ::testing::PrintToString(console.errors);
                    EXPECT_EQ(console.LastStatus().rfind(LostPrefix(op.terminated), 0), 0u)
                        << where << ": " << console.LastStatus();
                } else {
                    EXPECT_EQ(console.LastStatus(), op.terminated) << where;
                }
                EXPECT_FALSE(fs::exists(dump)) << where;
                EXPECT_LT(clock.Now() - start, 60s) << where;
                // An erase that the flash did not take has changed nothing.
                if (result.failure == "SPI Flash did not take the erase command.") {
                    EXPECT_EQ(emulator->flash(), before) << where;
                }
            }
        }
    }
}

// ---- ranges, writes of HEX and raw files, write protection ----

// The address range that a terminated text names ("...: the sector 0x10000-0x1FFFF may be"),
// empty when it names none.
ImageRange NamedSector(const std::string& status) {
    const std::size_t at = status.find("the sector 0x");
    if (at == std::string::npos)
        return {};
    // The searched text is 13 characters long, so the five digits of the start address follow at
    // `at + 13`. For "the sector 0x10000-0x1FFFF" this gives 0x10000, and one sector's length
    // makes up the range.
    const auto from = static_cast<std::int32_t>(std::stoul(status.substr(at + 13, 5), nullptr, 16));
    return {from, kFlashSectorSize};
}

// The end is exclusive, so a range of length 0 contains no address. The operations that may change
// nothing rely on that.
bool Inside(std::int32_t address, const ImageRange& range) {
    return address >= range.address && address < range.End();
}

// The raw file that the write below writes: 5000 bytes across the boundary of sectors 1 and 2.
constexpr std::int32_t kRawOffset = 0x1F800;
std::vector<std::uint8_t> RawBytes() {
    // From 0x1F800, the first 2048 bytes lie in the sector at 0x10000 and the other 2952 in the
    // one at 0x20000, ending before 0x20B88. Neither end falls on a sector boundary, so the write
    // has to keep old bytes in both sectors.
    std::vector<std::uint8_t> bytes(5000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x80 | (i % 113));
    return bytes;
}

fs::path WriteRawFile(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = RawBytes();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Every fault of the emulator's table in every new operation, on both buses: as in the table
// above, and nothing outside the asked range changes (but the one sector that a write names as
// cut in its rewrite).
TEST_F(Ops, EveryFaultEndsEveryRangeOperationInWordsAndKeepsWhatLiesOutside) {
    const fs::path raw = WriteRawFile(Temp("part.bin"));
    const fs::path hex = Temp("part.mcs");
    std::ofstream(hex) << ":020000040001F9\n:0400100001020304E2\n:00000001FF\n";
    const ImageRange written{kRawOffset, 5000};
    struct Operation {
        const char* name;
        RunFn run;
        std::string answer;
        ImageRange changes;  // what the operation may change
        const char* success;
        const char* terminated;
        Touches touches;
    };
    const auto raw1F800 = [](FlashOperations& o) {
        o.SetImageFile(ImageFileFormat::Raw, kRawOffset);
        return o.Write();
    };
    const fs::path dump = Temp("dump.bin");
    const std::vector<Operation> operations = {
        {"write",
         raw1F800,
         raw.string(),
         written,
         "Pass!",
         "Write terminated:Error Condition",
         {true, true}},
        {"erase range",
         [](FlashOperations& o) {
             return o.EraseRange({0x10000, 0x20000});
         },
         "",
         {0x10000, 0x20000},
         "Erase Complete",
         "Erase terminated:Error Condition",
         {true, false}},
        {"read range",
         [](FlashOperations& o) {
             return o.ReadSaveRange({0x100, 5000});
         },
         dump.string(),
         {},
         nullptr,
         "Read terminated:Error Condition",
         {}},
        {"blank range",
         [](FlashOperations& o) {
             return o.BlankCheckRange({0x30000, 0x100});
         },
         "",
         {},
         "Device is blank.",
         "Blank Check terminated:Error Condition",
         {}},
        {"verify hex",
         [](FlashOperations& o) {
             o.SetImageFile(ImageFileFormat::IntelHex);
             return o.Verify();
         },
         hex.string(),
         {},
         "Pass!",
         "Verify terminated:Error Condition",
         {}},
        {"protect",
         [](FlashOperations& o) { return o.Protect(); },
         "",
         {},
         "Protected",
         "Protect terminated:Error Condition",
         {}},
        {"unprotect",
         [](FlashOperations& o) { return o.Unprotect(); },
         "",
         {},
         "Unprotected",
         "Unprotect terminated:Error Condition",
         {}},
    };
    struct Bus {
        const char* name;
        std::optional<fast::Sck> sck;
    };
    const auto prepare = [](emu::FlashBytes& flash) {
        FillWithPattern(flash);
        // What the HEX file defines, and an erased last sector for the blank check.
        flash[0x10010] = 1;
        flash[0x10011] = 2;
        flash[0x10012] = 3;
        flash[0x10013] = 4;
        std::fill(flash.begin() + 0x30000, flash.end(), 0xFF);
    };
    for (const Bus& bus : {Bus{"standard", std::nullopt}, Bus{"fast", fast::Sck{}}}) {
        for (const Operation& op : operations) {
            const CleanRun clean = RunClean(op.run, bus.sck, prepare, op.answer);
            ASSERT_EQ(clean.outcome, Outcome::Success) << bus.name << " " << op.name;
            // The write's first byte, which its read-back must find.
            for (const FaultRow& row : FaultRows(clean, kRawOffset, true)) {
                fs::remove(dump);
                Make(row.text, emu::TimingProfile::Typical, bus.sck);
                prepare(emulator->flash());
                const emu::FlashBytes before = emulator->flash();
                console.Accept(op.answer);
                const Nanos start = clock.Now();
                const OperationResult result = op.run(*ops);
                const std::string where = std::string(bus.name) + " " + op.name + " / " + row.text;
                if (!Meets(*row.info, op.touches, clean)) {
                    EXPECT_EQ(result.outcome, clean.outcome) << where;
                    EXPECT_TRUE(console.errors.empty())
                        << where << ::testing::PrintToString(console.errors);
                    continue;
                }
                EXPECT_EQ(result.outcome, Outcome::Failure) << where;
                ASSERT_FALSE(console.errors.empty()) << where;
                EXPECT_EQ(result.failure, console.errors.front()) << where;
                EXPECT_NE(result.kind, FailureKind::None) << where;
                EXPECT_LE(console.errors.size(), 3u)
                    << where << ::testing::PrintToString(console.errors);
                if (op.success != nullptr) {
                    for (const std::string& status : console.statuses)
                        EXPECT_EQ(status.rfind(op.success, 0), std::string::npos) << where;
                }
                const std::string ending =
                    row.text.starts_with("unplug:") ? LostPrefix(op.terminated) : op.terminated;
                EXPECT_EQ(console.LastStatus().rfind(ending, 0), 0u)
                    << where << ": " << console.LastStatus();
                EXPECT_FALSE(fs::exists(dump)) << where;
                EXPECT_LT(clock.Now() - start, 60s) << where;
                const ImageRange cut = NamedSector(console.LastStatus());
                for (std::int32_t a = 0; a < kFlashSize; ++a) {
                    const auto i = static_cast<std::size_t>(a);
                    if (!Inside(a, op.changes) && !Inside(a, cut) &&
                        emulator->flash()[i] != before[i]) {
                        ADD_FAILURE() << where << ": address " << a << " changed";
                        break;
                    }
                }
            }
        }
    }
}

TEST_F(Ops, WriteTakesOnlyTheFilesBytesAndAnInterruptionLeavesNoSectorHalfWritten) {
    const fs::path raw = WriteRawFile(Temp("part.bin"));
    const std::vector<std::uint8_t> bytes = RawBytes();
    for (const std::optional<fast::Sck> sck :
         {std::optional<fast::Sck>(), std::optional(fast::Sck{})}) {
        const std::string mode = sck ? "fast" : "standard";
        // The whole write.
        Make("", emu::TimingProfile::Typical, sck);
        FillWithPattern(emulator->flash());
        // The expected flash is the old pattern with just the file's 5000 bytes laid over it. A
        // write that erased a sector without putting the rest back would differ.
        emu::FlashBytes want = emulator->flash();
        std::copy(bytes.begin(), bytes.end(), want.begin() + kRawOffset);
        ops->SetImageFile(ImageFileFormat::Raw, kRawOffset);
        console.Accept(raw.string());
        EXPECT_EQ(ops->Write().outcome, Outcome::Success) << mode;
        EXPECT_EQ(emulator->flash(), want) << mode;
        EXPECT_TRUE(console.SawStatus("Write Complete")) << mode;
        EXPECT_EQ(console.LastStatus(), "Pass!") << mode;

        // Ctrl-C as the first sector begins: that sector is rewritten whole, the next untouched.
        Make("", emu::TimingProfile::Typical, sck);
        FillWithPattern(emulator->flash());
        want = emulator->flash();
        // Only 0x20000 - 0x1F800 = 2048 bytes of the file are expected, the part in the first
        // sector. Everything from 0x20000 on keeps its pattern.
        std::copy(bytes.begin(), bytes.begin() + (0x20000 - kRawOffset), want.begin() + kRawOffset);
        std::atomic<bool> stop{false};
        ops->SetInterruptFlag(&stop);
        console.onProgress = [&](int position) {
            if (position == 0)
                stop = true;
        };
        // Make has built a new operations object, so the format and offset set for the first write
        // are gone and are given again.
        ops->SetImageFile(ImageFileFormat::Raw, kRawOffset);
        console.Accept(raw.string());
        EXPECT_EQ(ops->Write().outcome, Outcome::Interrupted) << mode;
        EXPECT_EQ(emulator->flash(), want) << mode;
        EXPECT_EQ(console.LastStatus(),
                  "Write interrupted before the sector 0x20000-0x2FFFF: the sectors before it are "
                  "written, no sector is half-written.")
            << mode;

        // A range erase stops between its sectors too.
        Make("", emu::TimingProfile::Typical, sck);
        FillWithPattern(emulator->flash());
        want = emulator->flash();
        // Of the three sectors asked for, 0x10000 to 0x3FFFF, only the first is expected to be
        // erased, because the flag rises while that one is being handled.
        std::fill(want.begin() + 0x10000, want.begin() + 0x20000, 0xFF);
        ops->SetInterruptFlag(&stop);
        // The flag is still up from the interrupted write. Left so, it would stop the erase before
        // its first sector.
        stop = false;
        console.onProgress = [&](int position) {
            if (position == 0)
                stop = true;
        };
        EXPECT_EQ(ops->EraseRange({0x10000, 0x30000}).outcome, Outcome::Interrupted) << mode;
        EXPECT_EQ(emulator->flash(), want) << mode;
        EXPECT_EQ(console.LastStatus(),
                  "Erase interrupted: 0x10000-0x1FFFF is erased, 0x20000-0x3FFFF is as it was.")
            << mode;
    }
}

// Ctrl-C at any moment of any operation, on both buses: the operation stops at its next safe
// point (or ends, when none is left) without an error, and leaves the flash write-disabled and
// the control lines released, also when it stops between a write enable and what it enabled.
TEST_F(Ops, AnInterruptAtAnyMomentLeavesTheFlashWriteDisabledAndTheLinesReleased) {
    const fs::path raw = WriteRawFile(Temp("part.bin"));
    const fs::path dump = Temp("dump.bin");
    struct Operation {
        const char* name;
        RunFn run;
        std::string answer;
        const char* interrupted;  // the start of the interrupted status
    };
    const auto member = [](OperationFn fn) {
        return [fn](FlashOperations& o) { return (o.*fn)(); };
    };
    const std::vector<Operation> operations = {
        {"erase", member(&FlashOperations::Erase), "", "Erase interrupted"},
        {"sector", member(&FlashOperations::EraseSector), "", "Erase interrupted"},
        {"program", member(&FlashOperations::Program), kExample, "Program interrupted"},
        {"write",
         [](FlashOperations& o) {
             o.SetImageFile(ImageFileFormat::Raw, kRawOffset);
             return o.Write();
         },
         raw.string(), "Write interrupted"},
        {"erase range",
         [](FlashOperations& o) {
             return o.EraseRange({0x10000, 0x20000});
         },
         "", "Erase interrupted"},
        {"verify", member(&FlashOperations::Verify), kExample, "Verify interrupted"},
        {"blank", member(&FlashOperations::BlankCheck), "", "Blank Check interrupted"},
        {"read", member(&FlashOperations::ReadSave), dump.string(), "Read interrupted"},
    };
    for (const std::optional<fast::Sck> sck : {std::optional<fast::Sck>{}, {fast::Sck{}}}) {
        for (const Operation& op : operations) {
            // A flash on which the operation would pass and has something to do.
            const auto prepare = [&](emu::FlashBytes& flash) {
                if (std::string(op.name) == "verify")
                    std::copy_n(ExampleImage().begin(), kFlashSize, flash.begin());
                else if (std::string(op.name) != "blank")
                    FillWithPattern(flash);
            };
            const CleanRun clean = RunClean(op.run, sck, prepare, op.answer);
            ASSERT_EQ(clean.outcome, Outcome::Success) << op.name;
            const std::uint64_t moments[] = {0, WriteAt(Moment::FirstStatusRead, clean.writes) + 1,
                                             WriteAt(Moment::StepAfterIt, clean.writes) + 1,
                                             clean.writes.size() / 2};
            for (const std::uint64_t n : moments) {
                const std::string where = std::string(sck ? "fast " : "standard ") + op.name +
                                          " after write " + std::to_string(n);
                fs::remove(dump);
                Make({}, emu::TimingProfile::Typical, sck);
                prepare(emulator->flash());
                std::atomic<bool> stop{false};
                InterruptAfterWrite stopping(emulator->driver(), n, stop);
                FlashOperations interrupted(console, stopping, clock, sck);
                interrupted.SetInterruptFlag(&stop);
                console.Accept(op.answer);
                const Outcome outcome = op.run(interrupted).outcome;
                EXPECT_TRUE(outcome == Outcome::Interrupted || outcome == Outcome::Success)
                    << where << ::testing::PrintToString(console.errors);
                EXPECT_TRUE(console.errors.empty())
                    << where << ::testing::PrintToString(console.errors);
                if (outcome == Outcome::Interrupted) {
                    EXPECT_EQ(console.LastStatus().rfind(op.interrupted, 0), 0u)
                        << where << ": " << console.LastStatus();
                }
                EXPECT_EQ(emulator->controlLines().direction, 0x00) << where;
                RecordingConsole quiet;
                ModuleLink probe(quiet, emulator->driver(), clock);
                ASSERT_TRUE(probe.OpenModule()) << where;
                const auto status = probe.ReadStatusRegister();
                ASSERT_TRUE(status) << where;
                EXPECT_EQ(*status & kStatusWel, 0) << where;
                static_cast<void>(probe.CloseDevice());
            }
        }
    }
}

// The write reads back every byte of each sector it wrote, the first and the last included: a
// byte that the flash did not take is found, in both modes, and the write does not pass.
TEST_F(Ops, WriteFindsAByteTheFlashDidNotTakeAtEitherEndOfASector) {
    const fs::path file = Temp("sector.bin");
    std::ofstream(file, std::ios::binary) << std::string(kFlashSectorSize, '\x5A');
    for (const std::optional<fast::Sck> sck : {std::optional<fast::Sck>{}, {fast::Sck{}}}) {
        for (const std::uint32_t address : {0x10000u, 0x1FFFFu}) {
            const std::string where =
                std::string(sck ? "fast " : "standard ") + std::to_string(address);
            Make("drops-byte:" + std::to_string(address), emu::TimingProfile::Typical, sck);
            ops->SetImageFile(ImageFileFormat::Raw, 0x10000);
            console.Accept(file.string());
            const OperationResult result = ops->Write();
            EXPECT_EQ(result.outcome, Outcome::Failure) << where;
            EXPECT_EQ(result.kind, FailureKind::Difference) << where;
            EXPECT_EQ(console.errors,
                      std::vector<std::string>{"Verify failed at index " + std::to_string(address) +
                                               ".  (SPI Flash:255, File:90)"})
                << where;
            EXPECT_FALSE(console.SawStatus("Pass!")) << where;
            EXPECT_EQ(console.LastStatus(), "Write terminated:Error Condition") << where;
        }
    }
}

TEST_F(Ops, ProtectionIsRefusedForAnUnknownChipAndAProtectedFlashNamesTheWayOut) {
    for (const std::optional<fast::Sck> sck :
         {std::optional<fast::Sck>(), std::optional(fast::Sck{})}) {
        const std::string mode = sck ? "fast" : "standard";
        Make("write-protected", emu::TimingProfile::Typical, sck);
        // An ID outside the table of known chips. Which status bits protect what differs between
        // chips, so Unprotect must refuse instead of clearing bits whose meaning it does not know.
        driver->jedecId = std::array<std::uint8_t, 3>{0xAB, 0xCD, 0xEF};
        EXPECT_EQ(ops->Unprotect().outcome, Outcome::Failure) << mode;
        ASSERT_FALSE(console.errors.empty());
        EXPECT_EQ(console.errors.front(),
                  "SPI Flash with JEDEC ID AB CD EF is not a known chip: its protection bits are "
                  "not known, so they are left as they are.")
            << mode;

        // The window's texts stand as they are; a front-end may add its way out.
        Make("write-protected", emu::TimingProfile::Typical, sck);
        FillWithPattern(emulator->flash());
        const emu::FlashBytes before = emulator->flash();
        console.Accept(kExample);
        EXPECT_EQ(ops->Program().outcome, Outcome::Failure);
        ASSERT_FALSE(console.errors.empty());
        EXPECT_EQ(console.errors.front().find("unprotect"), std::string::npos) << mode;
        ops->SetProtectedHint("Run unprotect.");
        // Empties the error list while the operations object keeps its hint. front() then belongs
        // to the second run and not to the first one without the hint.
        console = HookedConsole();
        console.Accept(kExample);
        EXPECT_EQ(ops->Program().outcome, Outcome::Failure);
        ASSERT_FALSE(console.errors.empty());
        EXPECT_TRUE(console.errors.front().ends_with(" Run unprotect.")) << console.errors.front();
        // Neither of the two refused programs may have changed a byte.
        EXPECT_EQ(emulator->flash(), before) << mode;

        // Uses the same module and operations object as the refused runs, which shows that the way
        // out named by the hint really leads to a successful Program.
        EXPECT_EQ(ops->Unprotect().outcome, Outcome::Success) << mode;
        console.Accept(kExample);
        EXPECT_EQ(ops->Program().outcome, Outcome::Success) << mode;
        EXPECT_EQ(ops->Protect().outcome, Outcome::Success) << mode;
        // Info is filled by ReadInfo, so the module has to be read again after Protect before the
        // text can be compared.
        ASSERT_EQ(ops->ReadInfo().outcome, Outcome::Success);
        EXPECT_EQ(ops->Info().protection, "the whole flash (0x00000-0x3FFFF)");
    }
}

TEST(Protection, EachKnownChipSaysWhatItsBitsProtect) {
    struct Case {
        // A position in kKnownChips, so a change in the order of that table changes what these
        // cases test.
        std::size_t chip;
        std::uint8_t status;
        const char* says;
    };
    for (const Case& c : {
             // The same status means different things on different chips: 0x04 is sector 3 on
             // chips 0 and 2, but only "some sectors" on chip 3. Sectors are counted from 0 in
             // steps of 0x10000, so 0x30000-0x3FFFF is sector 3.
             Case{0, 0x00, "nothing"},
             Case{0, 0x04, "0x30000-0x3FFFF (sector 3)"},
             Case{0, 0x88, "0x20000-0x3FFFF (sectors 2-3)"},
             Case{0, 0x0C, "the whole flash (0x00000-0x3FFFF)"},
             Case{1, 0x24, "0x00000-0x0FFFF (sector 0)"},
             Case{1, 0x08, "0x20000-0x3FFFF (sectors 2-3)"},
             Case{1, 0x10, "the whole flash (0x00000-0x3FFFF)"},
             Case{2, 0x04, "0x30000-0x3FFFF (sector 3)"},
             Case{3, 0x04, "some sectors (each sector's own protection)"},
             Case{3, 0x0C, "the whole flash (0x00000-0x3FFFF)"},
         }) {
        // The status is turned into an int for the failure message, because a stream would print a
        // std::uint8_t as a character.
        EXPECT_EQ(DescribeProtection(&kKnownChips[c.chip], c.status), c.says)
            << kKnownChips[c.chip].name << " " << int{c.status};
    }
    // A null chip stands for one that is not in the table. The text then gives the raw register
    // value and makes no statement about sectors.
    EXPECT_EQ(DescribeProtection(nullptr, 0x1C), "not known for this chip (status register 0x1C)");
}

}  // namespace
}  // namespace vellumin
