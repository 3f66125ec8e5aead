// A module unplugged in the middle of any operation, in both modes: the operator is shown the
// first failure and then one line that says what the loss means for the flash, and none of what
// follows from it (the close's own failures).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "ops/flash_ops.h"
#include "support/recording_console.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using testing::RecordingConsole;

const std::string kExample = VELLUMIN_EXAMPLES_DIR "/example.bit";

struct Run {
    std::unique_ptr<emu::Emulator> emulator;
    RecordingConsole console;
    OperationResult result;
};

using Operation = std::function<OperationResult(FlashOperations&)>;

// Runs `op` on a module with a flash full of zeros (so that every operation has work to do) and
// `fault`; the console answers every chooser with `answer`.
std::unique_ptr<Run> RunWith(const Operation& op, std::optional<fast::Sck> sck,
                             const std::string& fault, const std::string& answer) {
    auto run = std::make_unique<Run>();
    static VirtualClock clock;
    emu::EmulatorOptions options;
    options.fault = fault;
    std::string error;
    run->emulator = emu::Emulator::Create(clock, options, error);
    EXPECT_TRUE(run->emulator) << error;
    run->emulator->flash().fill(0x00);
    run->console.Accept(answer);
    FlashOperations ops(run->console, run->emulator->driver(), clock, sck);
    run->result = op(ops);
    return run;
}

TEST(LostModule, SaysOnceWhatTheLossMeansForTheFlash) {
    const fs::path dir =
        fs::temp_directory_path() / ("vellumin-lost-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path raw = dir / "part.bin";
    std::ofstream(raw, std::ios::binary) << std::string(5000, '\x5A');
    const fs::path dump = dir / "dump.bin";
    struct Case {
        const char* name;
        Operation run;
        std::string answer;
        const char* lost;
    };
    const std::vector<Case> cases = {
        {"read", [](FlashOperations& o) { return o.ReadSave(); }, dump.string(),
         "Read stopped: the module was lost; nothing was saved."},
        {"erase", [](FlashOperations& o) { return o.Erase(); }, "",
         "Erase stopped: the module was lost; the flash is only partly erased."},
        {"sector erase", [](FlashOperations& o) { return o.EraseSector(); }, "",
         "Erase stopped: the module was lost; the flash is only partly erased."},
        {"program", [](FlashOperations& o) { return o.Program(); }, kExample,
         "Program stopped: the module was lost; the flash is only partly programmed."},
        {"verify", [](FlashOperations& o) { return o.Verify(); }, kExample,
         "Verify stopped: the module was lost."},
        {"blank check",
         [](FlashOperations& o) {
             return o.BlankCheckRange({0, 0x20000});
         },
         "", "Blank Check stopped: the module was lost."},
        {"info", [](FlashOperations& o) { return o.ReadInfo(); }, "",
         "Info stopped: the module was lost."},
        {"protect", [](FlashOperations& o) { return o.Protect(); }, "",
         "Protect stopped: the module was lost; read the protection again with info."},
        {"unprotect", [](FlashOperations& o) { return o.Unprotect(); }, "",
         "Unprotect stopped: the module was lost; read the protection again with info."},
        // Halfway through a write is inside the rewrite of its first sector, which it names.
        {"write",
         [&](FlashOperations& o) {
             o.SetImageFile(ImageFileFormat::Raw, 0x1000);
             return o.Write();
         },
         raw.string(),
         "Write stopped: the module was lost: the sector 0x00000-0x0FFFF may be erased or "
         "half-written; every byte outside it is as it was."},
    };
    for (const std::optional<fast::Sck> sck :
         {std::optional<fast::Sck>(), std::optional(fast::Sck{})}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(sck ? "fast " : "standard ") + c.name);
            const auto clean = RunWith(c.run, sck, "", c.answer);
            // Verify and the blank check fail on the zeros; everything else goes through.
            ASSERT_TRUE(clean->console.errors.size() <= 1u)
                << ::testing::PrintToString(clean->console.errors);
            const std::uint64_t half = clean->emulator->stats().bytesOut / 2;
            fs::remove(dump);
            const auto lost = RunWith(c.run, sck, "unplug:" + std::to_string(half), c.answer);
            EXPECT_EQ(lost->result.outcome, Outcome::Failure);
            ASSERT_EQ(lost->console.errors.size(), 1u)
                << ::testing::PrintToString(lost->console.events);
            EXPECT_EQ(lost->result.failure, lost->console.errors.front());
            EXPECT_EQ(lost->console.LastStatus(), c.lost);
            // One line about the loss, not a second one for an operation run inside another.
            int stopped = 0;
            for (const std::string& s : lost->console.statuses)
                stopped += s.find("the module was lost") != std::string::npos ? 1 : 0;
            EXPECT_EQ(stopped, 1) << ::testing::PrintToString(lost->console.statuses);
            EXPECT_FALSE(fs::exists(dump));
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellumin
