// Ctrl-C while the dump waits for a reader that does not read (a FIFO whose reader stalls): the
// run ends as interrupted, exit 130 with "Read interrupted.", never exit 1 with the system's
// "Interrupted system call".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

using vellumin::test::Slurp;

TEST(InterruptedWrite, CtrlCWhileADumpWaitsForItsReaderEndsTheRunAsInterrupted) {
    const fs::path dir = fs::temp_directory_path() / ("vellumin-intr-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path fifo = dir / "dump.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that is there but never reads: the pipe fills, and the dump's write waits.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    const pid_t child = vellumin::test::SpawnChild(
        VELLUMIN_CLI, {"--emulate", "--emulate-timing=instant", "read", fifo.string()}, out, err);
    // The dump has begun once the pipe holds bytes; then it waits on the full pipe.
    pollfd ready{reader, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1) << Slurp(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    close(reader);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130) << Slurp(out) << Slurp(err);
    EXPECT_NE(Slurp(out).find("Read interrupted."), std::string::npos) << Slurp(out);
    EXPECT_EQ(Slurp(err).find("Interrupted system call"), std::string::npos) << Slurp(err);
    fs::remove_all(dir);
}

}  // namespace
