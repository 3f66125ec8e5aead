// The dump writer on real files: what each kind of destination holds afterwards, what it is, and
// that a failed save leaves the earlier file as it was and no temporary file behind.
#include "ops/dump_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> Dump(std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(0x40000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

class DumpFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("vellumin-dump-" + std::to_string(getpid()) + "-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Every name in the folder, so that a left-over temporary file shows.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path m_dir;
};

TEST_F(DumpFileTest, NewAndExistingRegularFilesAreReplacedWholeKeepingTheMode) {
    const fs::path out = m_dir / "dump.bin";
    std::string error;
    ASSERT_TRUE(vellumin::WriteDumpFile(out.string(), Dump(1), error)) << error;
    EXPECT_EQ(Slurp(out), AsText(Dump(1)));
    const mode_t mask = umask(0);
    umask(mask);
    struct stat info {};
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);

    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    const ino_t before = info.st_ino;
    ASSERT_TRUE(vellumin::WriteDumpFile(out.string(), Dump(2), error)) << error;
    EXPECT_EQ(Slurp(out), AsText(Dump(2)));
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(info.st_ino, before) << "the file was rewritten in place, not replaced";
    EXPECT_EQ(Names(), std::vector<std::string>{"dump.bin"});
}

TEST_F(DumpFileTest, ASymlinkStaysALinkAndItsTargetIsWritten) {
    const fs::path target = m_dir / "target.bin";
    std::ofstream(target) << "old";
    fs::create_symlink(target, m_dir / "link.bin");
    std::string error;
    ASSERT_TRUE(vellumin::WriteDumpFile((m_dir / "link.bin").string(), Dump(3), error)) << error;
    EXPECT_TRUE(fs::is_symlink(m_dir / "link.bin"));
    EXPECT_EQ(Slurp(target), AsText(Dump(3)));
    EXPECT_EQ(Names(), (std::vector<std::string>{"link.bin", "target.bin"}));

    // A link to nothing is refused rather than creating a file wherever it points.
    fs::create_symlink(m_dir / "nowhere" / "x.bin", m_dir / "dangling.bin");
    EXPECT_FALSE(vellumin::WriteDumpFile((m_dir / "dangling.bin").string(), Dump(3), error));
    EXPECT_EQ(error, "The link's target does not exist");
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));
}

TEST_F(DumpFileTest, APlantedTemporaryNameIsNeverFollowed) {
    // The fixed temporary name of earlier versions, pointing at a file an attacker wants written.
    const fs::path victim = m_dir / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, m_dir / "dump.bin.vellumin-tmp");
    fs::create_symlink(victim, m_dir / ".dump.bin.tmp");
    std::string error;
    ASSERT_TRUE(vellumin::WriteDumpFile((m_dir / "dump.bin").string(), Dump(4), error)) << error;
    EXPECT_EQ(Slurp(victim), "precious");
    EXPECT_EQ(Slurp(m_dir / "dump.bin"), AsText(Dump(4)));
}

TEST_F(DumpFileTest, DevicesAndFifosAreWrittenDirectlyAndStayWhatTheyAre) {
    std::string error;
    EXPECT_TRUE(vellumin::WriteDumpFile("/dev/null", Dump(5), error)) << error;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    const fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = Slurp(fifo); });
    const bool written = vellumin::WriteDumpFile(fifo.string(), Dump(5), error);
    reader.join();
    EXPECT_TRUE(written) << error;
    EXPECT_EQ(received, AsText(Dump(5)));
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A device that fills up reports why.
    EXPECT_FALSE(vellumin::WriteDumpFile("/dev/full", Dump(5), error));
    EXPECT_EQ(error, "No space left on device");
}

TEST_F(DumpFileTest, AFailedSaveLeavesTheEarlierFileAndNoTemporaryFile) {
    const fs::path out = m_dir / "dump.bin";
    std::ofstream(out) << "earlier dump";
    // A file size limit makes the write fail half-way, even for root.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string error;
    const bool written = vellumin::WriteDumpFile(out.string(), Dump(6), error);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "File too large");
    EXPECT_EQ(Slurp(out), "earlier dump");
    EXPECT_EQ(Names(), std::vector<std::string>{"dump.bin"});
}

TEST_F(DumpFileTest, DestinationsThatCannotBeWrittenAreRefusedWithTheReason) {
    fs::create_directories(m_dir / "folder");
    std::ofstream(m_dir / "existing.bin") << "kept";
    struct Case {
        fs::path path;
        bool writable;
        std::string error;
    };
    const std::vector<Case> cases = {
        {m_dir / "new.bin", true, ""},
        {m_dir / "existing.bin", true, ""},
        {"/dev/null", true, ""},
        {m_dir / "folder", false, "Is a directory"},
        {m_dir / "missing" / "x.bin", false,
         "Cannot create a file in the folder " + (m_dir / "missing").string() +
             " (No such file or directory)"},
        {"/proc/vellumin-dump.bin", false,
         "Cannot create a file in the folder /proc (No such file or directory)"},
        {"", false, "No file name was given"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(vellumin::CheckDumpDestination(c.path.string(), error), c.writable) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    // The checks leave nothing behind and change nothing.
    EXPECT_EQ(Slurp(m_dir / "existing.bin"), "kept");
    EXPECT_EQ(Names(), (std::vector<std::string>{"existing.bin", "folder"}));
    // The writer agrees with the check.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(vellumin::WriteDumpFile(c.path.string(), Dump(8), error), c.writable) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST_F(DumpFileTest, AFileOrFolderTheUserMayNotWriteIsRefused) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write anything; the command-line tests cover this as nobody";
    std::ofstream(m_dir / "readonly.bin") << "kept";
    fs::permissions(m_dir / "readonly.bin", fs::perms::owner_read);
    fs::create_directories(m_dir / "closed");
    fs::permissions(m_dir / "closed", fs::perms::owner_read | fs::perms::owner_exec);
    std::string error;
    EXPECT_FALSE(vellumin::CheckDumpDestination((m_dir / "readonly.bin").string(), error));
    EXPECT_EQ(error, "Permission denied");
    EXPECT_FALSE(vellumin::WriteDumpFile((m_dir / "readonly.bin").string(), Dump(7), error));
    EXPECT_EQ(Slurp(m_dir / "readonly.bin"), "kept");
    EXPECT_FALSE(vellumin::CheckDumpDestination((m_dir / "closed" / "x.bin").string(), error));
    EXPECT_EQ(error, "Cannot create a file in the folder " + (m_dir / "closed").string() +
                         " (Permission denied)");
    fs::permissions(m_dir / "closed", fs::perms::owner_all);
}

}  // namespace
