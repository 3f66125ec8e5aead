// The file helpers that every writer shares: what a signal does to a transfer, and the rule by
// which links are followed to a file opened for writing, on real files, pipes and links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link/posix_io.h"
#include "link/write_open.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

extern "C" void IgnoreSignal(int) {}

class FileRulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("vellumin-files-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

// A signal ends a write that waits on a pipe nobody drains (that is how Ctrl-C stops a dump to
// a stalled reader); it is never retried. A read stops at the end of the file without an error.
TEST_F(FileRulesTest, ASignalEndsATransferAndTheEndOfAFileIsNoError) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Fill the pipe, so that the next write waits.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::vector<std::uint8_t> chunk(4096, 0x5A);
    while (write(ends[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t writer = pthread_self();
    std::thread interrupter([writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(writer, SIGUSR1);
    });
    const vellumin::IoResult written = vellumin::WriteAll(ends[1], chunk);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(written.error, EINTR);
    EXPECT_LT(written.count, chunk.size());
    EXPECT_EQ(vellumin::IoReason(written.error), vellumin::kIoInterrupted);
    close(ends[0]);
    close(ends[1]);

    // A write larger than the pipe into an empty one that nobody reads: the signal comes after
    // part of it went, and still ends it. (Should it not, the watchdog drains the pipe, and the
    // write ends whole instead of hanging the test.)
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const std::vector<std::uint8_t> dump(0x40000, 0xA5);
    std::atomic<bool> ended{false};
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(writer, SIGUSR1);
        for (int i = 0; i < 300 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::uint8_t> sink(dump.size());
        while (!ended && read(ends[0], sink.data(), sink.size()) > 0) {
        }
    });
    const vellumin::IoResult big = vellumin::WriteAll(ends[1], dump);
    ended = true;
    close(ends[1]);
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(big.error, EINTR);
    EXPECT_GT(big.count, 0u);
    EXPECT_LT(big.count, dump.size());
    close(ends[0]);

    std::ofstream(m_dir / "ten") << "0123456789";
    const int fd = open((m_dir / "ten").c_str(), O_RDONLY);
    std::vector<std::uint8_t> buffer(64);
    const vellumin::IoResult read = vellumin::ReadAll(fd, buffer);
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(read.count, 10u);
    const vellumin::IoResult at = vellumin::ReadAllAt(fd, buffer, 8);
    EXPECT_EQ(at.count, 2u);
    EXPECT_EQ(buffer[0], '8');
    close(fd);
}

// Every link on the way is judged, in the folders and at the end, dangling or not.
TEST_F(FileRulesTest, EveryLinkOnTheWayIsJudgedByTheRule) {
    const fs::path shared = m_dir / "shared";  // as /tmp: sticky, every user may write
    const fs::path open = m_dir / "open";      // every user may write, not sticky
    fs::create_directories(shared);
    fs::create_directories(open);
    fs::create_directories(m_dir / "folder");
    chmod(shared.c_str(), 01777);
    chmod(open.c_str(), 0777);
    const fs::path victim = m_dir / "folder" / "victim";
    std::ofstream(victim) << "precious";
    const auto plant = [](const fs::path& target, const fs::path& link, uid_t owner) {
        fs::create_symlink(target, link);
        return lchown(link.c_str(), owner, owner) == 0;
    };
    if (geteuid() != 0 || !plant(victim, shared / "planted", kNobody))
        GTEST_SKIP() << "needs root, to give a link to another user";
    ASSERT_TRUE(plant(m_dir / "folder", shared / "planted-folder", kNobody));
    ASSERT_TRUE(plant(m_dir / "nothing-yet", shared / "dangling", kNobody));
    ASSERT_TRUE(plant(victim, shared / "own", 0));
    ASSERT_TRUE(plant(victim, open / "planted", kNobody));
    ASSERT_TRUE(plant(shared / "planted", m_dir / "mine", 0));

    struct Case {
        fs::path path;
        fs::path refusedLink;  // empty: followed to `leadsTo`
        fs::path leadsTo;
    };
    const Case cases[] = {
        {shared / "planted", shared / "planted", {}},
        {shared / "planted-folder" / "victim", shared / "planted-folder", {}},
        {shared / "dangling", shared / "dangling", {}},
        {m_dir / "mine", shared / "planted", {}},  // the caller's link to a planted one
        {shared / "own", {}, victim},
        {open / "planted", {}, victim},
        {m_dir / "folder" / "new", {}, m_dir / "folder" / "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const vellumin::Checked<vellumin::WritePlace> place =
            vellumin::FollowForWriting(c.path.string());
        const vellumin::Checked<int> opened =
            vellumin::OpenForWriting(c.path.string(), O_WRONLY | O_CREAT | O_APPEND);
        if (c.refusedLink.empty()) {
            ASSERT_TRUE(place) << place.refusal().words;
            EXPECT_EQ(place->path, c.leadsTo.string());
            ASSERT_TRUE(opened) << opened.refusal().words;
            close(*opened);
            continue;
        }
        ASSERT_FALSE(place);
        EXPECT_EQ(place.refusal().words,
                  c.refusedLink.string() +
                      " is a link that another user made in a folder that every user may write (" +
                      shared.string() + "), and such a link is not followed");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.refusal().words, place.refusal().words);
    }
    EXPECT_FALSE(fs::exists(m_dir / "nothing-yet"));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

// A descriptor's link in /proc names no file in a folder; the kernel opens it (so a dump or a
// report can go to /dev/stdout when that is a pipe).
TEST_F(FileRulesTest, ADescriptorsLinkIsOpenedThroughTheKernel) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string name = "/proc/self/fd/" + std::to_string(ends[1]);
    const vellumin::Checked<int> opened = vellumin::OpenForWriting(name, O_WRONLY);
    ASSERT_TRUE(opened) << opened.refusal().words;
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_TRUE(vellumin::WriteAll(*opened, bytes).ok());
    close(*opened);
    close(ends[1]);
    std::uint8_t got[8] = {};
    EXPECT_EQ(vellumin::ReadAll(ends[0], got).count, 3u);
    EXPECT_EQ(got[2], 3);
    close(ends[0]);
}

}  // namespace
