// The SPI trace's file: where it goes and which links it follows.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "emu/spi_trace.h"

namespace vellumin::emu {
namespace {

namespace fs = std::filesystem;

TEST(TraceFile, SeveralModulesGetAFileEach) {
    EXPECT_EQ(TracePathFor("/tmp/run.vcd", "EMU0002"), "/tmp/run-EMU0002.vcd");
    EXPECT_EQ(TracePathFor("run", "1-4.3"), "run-1-4.3");
    EXPECT_EQ(TracePathFor(".vcd", "KVX0001"), ".vcd-KVX0001");
}

// A trace that cannot be written says so with the reason, also at each flush after the first.
TEST(TraceFile, AFailedWriteIsToldWithItsReason) {
    std::string error;
    auto trace = SpiTrace::Open("/dev/full", error);
    ASSERT_NE(trace, nullptr) << error;
    trace->Record(Nanos{5}, FlashPins{});
    for (int flush = 0; flush < 2; ++flush) {
        error.clear();
        EXPECT_FALSE(trace->Flush(error));
        EXPECT_EQ(error, "Could not write the trace /dev/full: No space left on device.");
    }
}

// In a sticky folder that every user may write, a link that another user made is not followed
// (the kernel's protected_symlinks rule); the caller's own link is.
TEST(TraceFile, ALinkOfAnotherUserInASharedFolderIsNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a link that another user owns";
    const fs::path dir =
        fs::temp_directory_path() / ("vellumin-trace-links-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    const fs::path target = dir / "target.txt";
    std::ofstream(target) << "keep";
    const fs::path theirs = dir / "theirs.vcd";
    fs::create_symlink(target, theirs);
    ASSERT_EQ(::lchown(theirs.c_str(), 4321, 4321), 0);
    std::string error;
    EXPECT_EQ(SpiTrace::Open(theirs.string(), error), nullptr);
    EXPECT_NE(error.find(theirs.string()), std::string::npos) << error;
    // Every link on the way is judged: the caller's own link to theirs, and a folder of theirs.
    const fs::path mineToTheirs = dir / "mine-to-theirs.vcd";
    fs::create_symlink(theirs, mineToTheirs);
    const fs::path theirFolder = dir / "their-folder";
    fs::create_symlink(dir, theirFolder);
    ASSERT_EQ(::lchown(theirFolder.c_str(), 4321, 4321), 0);
    for (const fs::path& refused : {mineToTheirs, theirFolder / "target.txt"}) {
        SCOPED_TRACE(refused);
        error.clear();
        EXPECT_EQ(SpiTrace::Open(refused.string(), error), nullptr);
        EXPECT_NE(error.find("such a link is not followed"), std::string::npos) << error;
    }
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    const fs::path mine = dir / "mine.vcd";
    fs::create_symlink(target, mine);
    error.clear();
    {
        auto trace = SpiTrace::Open(mine.string(), error);
        ASSERT_NE(trace, nullptr) << error;
        trace->Record(Nanos{5}, FlashPins{});
    }
    std::ifstream written(target);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(written), {}).starts_with("$comment"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellumin::emu
