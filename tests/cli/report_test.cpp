// The run report on real files: each record on a line of its own even after a fragment, a record
// that could not be written whole taken back, and a FIFO that no process reads or that a signal
// interrupts.
#include "jobs/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vellumin::jobs {
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

using vellumin::test::Slurp;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ReportRecord Record(const std::string& serial) {
    ReportRecord record;
    record.time = std::chrono::system_clock::now();
    record.host = "bench";
    record.serial = serial;
    record.operation = "program";
    record.success = true;
    return record;
}

class ReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vellumin-report-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "report.jsonl";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    fs::path path;
};

TEST_F(ReportTest, ARecordAfterAFragmentStartsOnALineOfItsOwn) {
    std::ofstream(path, std::ios::binary) << "{\"time\": \"2026-12-2";  // a record cut short
    ReportWriter report;
    std::string error;
    ASSERT_TRUE(report.Open(path.string(), error)) << error;
    ASSERT_TRUE(report.Append(Record("EMU0001"), error)) << error;
    ASSERT_TRUE(report.Append(Record("EMU0002"), error)) << error;
    const std::vector<std::string> lines = Lines(Slurp(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"time\": \"2026-12-2");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["serial"], "EMU0001");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["serial"], "EMU0002");
    EXPECT_EQ(Slurp(path).back(), '\n');
}

TEST_F(ReportTest, ARecordThatCannotBeWrittenWholeIsTakenBack) {
    const std::string earlier = ReportLine(Record("EMU0001")) + "\n";
    std::ofstream(path, std::ios::binary) << earlier;
    ReportWriter report;
    std::string error;
    ASSERT_TRUE(report.Open(path.string(), error)) << error;
    // A file size limit cuts the write short, as a full disk does, even for root.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = earlier.size() + 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool appended = report.Append(Record("EMU0002"), error);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(appended);
    EXPECT_EQ(error, "File too large");
    EXPECT_EQ(Slurp(path), earlier);

    // The next record follows the earlier one directly.
    ASSERT_TRUE(report.Append(Record("EMU0003"), error)) << error;
    const std::vector<std::string> lines = Lines(Slurp(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["serial"], "EMU0003");
}

TEST_F(ReportTest, AFifoThatNoProcessReadsIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Without the fix the open waits for a reader: a watchdog brings one, so the test ends.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done)
            close(open(path.c_str(), O_RDONLY | O_NONBLOCK));
    });
    ReportWriter report;
    std::string error;
    EXPECT_FALSE(report.Open(path.string(), error));
    done = true;
    watchdog.join();
    EXPECT_EQ(error, "no process reads the FIFO");
    EXPECT_TRUE(fs::is_fifo(path));
}

extern "C" void NoteSignal(int) {}

// A reader that takes nothing: the records fill the FIFO, the next write waits, and a signal
// (Ctrl-C) ends it with its own reason instead of the wait going on.
TEST_F(ReportTest, ASignalEndsAWriteThatWaitsForTheFifosReader) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int idle = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(idle, 0);
    ReportWriter report;
    std::string error;
    ASSERT_TRUE(report.Open(path.string(), error)) << error;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = NoteSignal;  // no SA_RESTART, as the command line installs it
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
    const pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        // A signal every 20 ms; after three seconds the reader goes away, so the test ends.
        for (int i = 0; i < 150 && !done; ++i) {
            pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!done)
            close(idle);
    });
    bool appended = true;
    for (int i = 0; i < 100000 && appended; ++i)
        appended = report.Append(Record("EMU0001"), error);
    done = true;
    interrupter.join();
    EXPECT_FALSE(appended);
    EXPECT_EQ(error, "Interrupted");
    sigaction(SIGUSR1, &previous, nullptr);
    std::signal(SIGPIPE, previousPipe);
    close(idle);
}

}  // namespace
}  // namespace vellumin::jobs
