// The dump writer on real files: what each kind of destination holds afterwards, what it is, and
// that a failed save leaves the earlier file as it was and no temporary file behind.
#include "ops/dump_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/as_nobody.h"
#include "tests/support/test_dir.h"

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
    void SetUp() override { m_dir = vellumin::test::FreshTestDir("vellumin-dump"); }
    void TearDown() override { fs::remove_all(m_dir); }

    // Every name in the folder, so that a left-over temporary file shows.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A reader of the FIFO, open before any writer: it takes everything written, until the
    // last writer closes.
    struct FifoReader {
        explicit FifoReader(const fs::path& fifo) : fd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            thread = std::thread([this] {
                // A FIFO that no writer has opened yet reads as ended: wait for the first bytes.
                pollfd wait{fd, POLLIN, 0};
                poll(&wait, 1, 10000);
                char buffer[4096];
                for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
                    received.append(buffer, static_cast<std::size_t>(n));
            });
        }
        ~FifoReader() {
            if (thread.joinable())
                thread.join();
            close(fd);
        }
        std::string Received() {
            thread.join();
            return received;
        }
        int fd;
        std::string received;
        std::thread thread;
    };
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
    FifoReader reader(fifo);
    EXPECT_TRUE(vellumin::WriteDumpFile(fifo.string(), Dump(5), error)) << error;
    EXPECT_EQ(reader.Received(), AsText(Dump(5)));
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
    std::ofstream(m_dir / "readonly.bin") << "kept";
    fs::permissions(m_dir / "readonly.bin", fs::perms::owner_read);
    fs::create_directories(m_dir / "closed");
    fs::permissions(m_dir / "closed", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    // Root may write anything: the checks run as nobody.
    vellumin::test::AsOrdinaryUser([&] {
        std::string error;
        EXPECT_FALSE(vellumin::CheckDumpDestination((m_dir / "readonly.bin").string(), error));
        EXPECT_EQ(error, "Permission denied");
        EXPECT_FALSE(vellumin::WriteDumpFile((m_dir / "readonly.bin").string(), Dump(7), error));
        EXPECT_FALSE(vellumin::CheckDumpDestination((m_dir / "closed" / "x.bin").string(), error));
        EXPECT_EQ(error, "Cannot create a file in the folder " + (m_dir / "closed").string() +
                             " (Permission denied)");
    });
    EXPECT_EQ(Slurp(m_dir / "readonly.bin"), "kept");
    EXPECT_TRUE(fs::is_empty(m_dir / "closed"));
    fs::permissions(m_dir / "closed", fs::perms::owner_all);
}

// A FIFO that no process reads is refused at once, by the check and by the writer, instead of
// blocking the run until one comes. A reader found by the check keeps its FIFO open until the
// dump comes, as `cat FIFO` does not stop at the check's probe.
TEST_F(DumpFileTest, AFifoWithoutAReaderIsRefusedAtOnce) {
    const fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Both would block for ever without the fix: a watchdog ends the test instead.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            const int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            close(unblock);
        }
    });
    std::string error;
    EXPECT_FALSE(vellumin::CheckDumpDestination(fifo.string(), error));
    EXPECT_EQ(error, "no process reads the FIFO");
    error.clear();
    EXPECT_FALSE(vellumin::WriteDumpFile(fifo.string(), Dump(9), error));
    EXPECT_EQ(error, "no process reads the FIFO");
    done = true;
    watchdog.join();

    // A reader that opens the FIFO as a shell's `cat FIFO` does, waiting for a writer.
    std::string received;
    std::thread cat([&] { received = Slurp(fifo); });
    bool found = false;
    for (int i = 0; i < 500 && !found; ++i) {
        found = vellumin::CheckDumpDestination(fifo.string(), error);
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(found) << error;
    EXPECT_TRUE(vellumin::WriteDumpFile(fifo.string(), Dump(9), error)) << error;
    cat.join();
    EXPECT_EQ(received, AsText(Dump(9)));
}

extern "C" void NoteSignal(int) {}

// A signal while the FIFO's reader does not read (Ctrl-C) ends the write with its own reason,
// not a hang and not "Interrupted system call".
TEST_F(DumpFileTest, ASignalEndsAWriteThatWaitsForASlowReader) {
    const fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int idle = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // reads nothing
    ASSERT_GE(idle, 0);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = NoteSignal;  // no SA_RESTART, as the command line installs it
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
    const pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        // A signal every 20 ms, so that one comes while the write waits however late the
        // writer gets there; after three seconds the reader goes away, so the test ends.
        for (int i = 0; i < 150 && !done; ++i) {
            pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!done)
            close(idle);
    });
    std::string error;
    EXPECT_FALSE(vellumin::WriteDumpFile(fifo.string(), Dump(10), error));
    done = true;
    interrupter.join();
    EXPECT_EQ(error, vellumin::kDumpInterrupted);
    sigaction(SIGUSR1, &previous, nullptr);
    std::signal(SIGPIPE, previousPipe);
    close(idle);
}

// As root, in a sticky folder that every user may write (/tmp), a link that another user made is
// not followed (it could send the dump over any file root may write); one that the caller or the
// folder's owner made is, and so is any link in a folder without the sticky bit.
TEST_F(DumpFileTest, ALinkThatAnotherUserPlantedInASharedFolderIsNotFollowed) {
    constexpr uid_t kNobody = 65534;
    const fs::path shared = m_dir / "shared";
    fs::create_directory(shared);
    const fs::path victim = m_dir / "victim";
    std::ofstream(victim) << "precious";
    const fs::path link = shared / "dump.bin";
    fs::create_symlink(victim, link);
    if (geteuid() != 0 || lchown(link.c_str(), kNobody, kNobody) != 0)
        GTEST_SKIP() << "needs root, to give a link to another user";
    struct Case {
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        bool followed;
    };
    const Case cases[] = {
        {01777, 0, kNobody, false},       // /tmp, another user's link
        {01777, 0, 0, true},              // the caller's own
        {01777, kNobody, kNobody, true},  // the folder's owner's
        {00777, 0, kNobody, true},        // not sticky
        {01775, 0, kNobody, true},        // not writable by every user
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.folderMode << " folder of uid " << std::dec
                                        << c.folderOwner << ", link of uid " << c.linkOwner);
        ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        std::ofstream(victim) << "precious";
        std::string error;
        EXPECT_EQ(vellumin::CheckDumpDestination(link.string(), error), c.followed) << error;
        EXPECT_EQ(vellumin::WriteDumpFile(link.string(), Dump(11), error), c.followed) << error;
        EXPECT_EQ(Slurp(victim), c.followed ? AsText(Dump(11)) : "precious");
        EXPECT_TRUE(fs::is_symlink(link));
        if (!c.followed) {
            EXPECT_EQ(error, link.string() +
                                 " is a link that another user made in a folder that every user "
                                 "may write (" +
                                 shared.string() + "), and such a link is not followed");
        }
    }
    // A chain of links is checked link by link: the caller's link to the planted one.
    ASSERT_EQ(chown(shared.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    fs::create_symlink(link, m_dir / "mine.bin");
    std::string error;
    EXPECT_FALSE(vellumin::WriteDumpFile((m_dir / "mine.bin").string(), Dump(12), error));
    EXPECT_NE(error.find("not followed"), std::string::npos) << error;
    EXPECT_EQ(Slurp(victim), AsText(Dump(11)));
}

// A full disk: the reason is the disk's, and the earlier dump stays whole. Needs a small file
// system of its own (a tmpfs, which only root may mount).
TEST_F(DumpFileTest, AFullDiskSaysSo) {
    const fs::path small = m_dir / "small";
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::ofstream(small / "dump.bin") << "earlier dump";
    std::string error;
    const bool written = vellumin::WriteDumpFile((small / "dump.bin").string(), Dump(13), error);
    const std::string kept = Slurp(small / "dump.bin");
    const auto left = std::distance(fs::directory_iterator(small), {});
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "No space left on device");
    EXPECT_EQ(kept, "earlier dump");
    EXPECT_EQ(left, 1);
}

}  // namespace
