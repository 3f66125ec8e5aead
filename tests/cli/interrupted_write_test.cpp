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
    // The dump goes to the FIFO named, or to standard output when that is the FIFO.
    for (const bool toStandardOutput : {false, true}) {
        SCOPED_TRACE(toStandardOutput ? "read -" : "read FIFO");
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path fifo = dir / "dump.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // A reader that is there but never reads: the pipe fills, and the dump's write waits.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);

        const fs::path out = toStandardOutput ? fifo : dir / "stdout";
        const fs::path err = dir / "stderr";
        const pid_t child =
            vellumin::test::SpawnChild(VELLUMIN_CLI,
                                       {"--emulate", "--emulate-timing=instant", "read",
                                        toStandardOutput ? std::string("-") : fifo.string()},
                                       out, err);
        // The dump has begun once the pipe holds bytes; then it waits on the full pipe.
        pollfd ready{reader, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1) << Slurp(err);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(child, SIGINT);
        int status = 0;
        waitpid(child, &status, 0);
        close(reader);

        const std::string texts = (toStandardOutput ? "" : Slurp(out)) + Slurp(err);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 130) << texts;
        EXPECT_NE(texts.find("Read interrupted."), std::string::npos) << texts;
        EXPECT_EQ(texts.find("Interrupted system call"), std::string::npos) << texts;
    }
    fs::remove_all(dir);
}

}  // namespace
