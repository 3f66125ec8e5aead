// What the operations answer where the flash or the file gives them nothing to work with: a flash
// that stays busy has no identification to give, and an empty raw file nothing to compare.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "emu/emulator.h"
#include "ops/flash_ops.h"
#include "support/recording_console.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using testing::RecordingConsole;

std::unique_ptr<emu::Emulator> Module(VirtualClock& clock, const std::string& fault) {
    emu::EmulatorOptions options;
    options.fault = fault;
    std::string error;
    auto emulator = emu::Emulator::Create(clock, options, error);
    EXPECT_TRUE(emulator) << error;
    return emulator;
}

TEST(Answers, InfoOnAFlashThatStaysBusyFailsInWords) {
    VirtualClock clock;
    auto emulator = Module(clock, "stuck-busy");
    RecordingConsole console;
    FlashOperations ops(console, emulator->driver(), clock);
    const OperationResult result = ops.ReadInfo();
    EXPECT_EQ(result.outcome, Outcome::Failure);
    EXPECT_EQ(console.errors, std::vector<std::string>{"SPI Flash is busy."});
    EXPECT_EQ(result.kind, FailureKind::Flash);
    EXPECT_EQ(console.LastStatus(), "Info terminated:Error Condition");
}

TEST(Answers, VerifyOfAnEmptyRawFileHasNothingToCompare) {
    const fs::path empty =
        fs::temp_directory_path() / ("vellumin-empty-" + std::to_string(::getpid()) + ".bin");
    std::ofstream{empty};
    EXPECT_EQ(EmptyVerifyFileRefusal(empty.string()),
              empty.string() + ": the file is empty: there is nothing to compare.");
    for (const std::optional<fast::Sck> sck :
         {std::optional<fast::Sck>(), std::optional(fast::Sck{})}) {
        VirtualClock clock;
        auto emulator = Module(clock, "");
        RecordingConsole console;
        console.Accept(empty.string());
        FlashOperations ops(console, emulator->driver(), clock, sck);
        ops.SetImageFile(ImageFileFormat::Raw, 0x100);
        EXPECT_EQ(ops.Verify().outcome, Outcome::Failure);
        EXPECT_EQ(console.errors, std::vector<std::string>{EmptyVerifyFileRefusal(empty.string())});
        // Write keeps its own words.
        RecordingConsole writeConsole;
        writeConsole.Accept(empty.string());
        FlashOperations write(writeConsole, emulator->driver(), clock, sck);
        write.SetImageFile(ImageFileFormat::Raw, 0x100);
        EXPECT_EQ(write.Write().outcome, Outcome::Failure);
        ASSERT_EQ(writeConsole.errors.size(), 1u);
        EXPECT_TRUE(writeConsole.errors[0].ends_with("there is nothing to write."));
    }
    // A file that holds bytes is no refusal of this kind.
    std::ofstream(empty) << "x";
    EXPECT_EQ(EmptyVerifyFileRefusal(empty.string()), "");
    fs::remove(empty);
}

}  // namespace
}  // namespace vellumin
