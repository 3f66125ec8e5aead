// The command line when one module's flash file is cut short under a run of two: the run of that
// module fails with the file's name and what happened, the other module passes, and the process
// ends with its summary and exit status, never by a signal. The same through the stand-in
// libusb, where the flash file is the virtual chip's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

using vellumin::test::Slurp;

struct CliRun {
    bool exited = false;  // rather than killed by a signal
    int exit = -1;
    std::string out;
    std::string err;
};

// Runs vellumin-cli with `args` and `environment` added; once `text` is on its standard output,
// cuts `flash` to nothing.
CliRun CutWhenShown(const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, const std::string& text,
                    const fs::path& flash, const fs::path& dir) {
    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    const pid_t child = vellumin::test::SpawnChild(VELLUMIN_CLI, args, out, err, environment);
    vellumin::test::AwaitText(out, text);
    fs::resize_file(flash, 0);
    int status = 0;
    waitpid(child, &status, 0);
    CliRun r;
    r.exited = WIFEXITED(status);
    r.exit = r.exited ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

class FlashFileChange : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vellumin-change-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        a = dir / "a.bin";
        b = dir / "b.bin";
    }
    void TearDown() override { fs::remove_all(dir); }
    // Programmed flashes, so that every program erases first (seconds at typical timing).
    void Programmed() const {
        for (const fs::path& f : {a, b})
            std::ofstream(f, std::ios::binary) << std::string(262144, '\0');
    }
    fs::path dir;
    fs::path a;
    fs::path b;
    const std::string bit =
        std::string(VELLUMIN_BITSTREAMS_DIR) + "/xc3s100e_basys2_vending_machine.bit";
};

TEST_F(FlashFileChange, ACutFlashFileFailsItsModuleAndTheOtherPasses) {
    const std::string emulate = "--emulate=" + a.string() + "," + b.string();
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{emulate, "--all", "program", bit}, "[EMU0001] Erasing SPI Flash..."},
        {{emulate, "--all", "--fast", "program", bit}, "[EMU0001] Programming SPI Flash..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        Programmed();
        const CliRun run = CutWhenShown(c.args, {}, c.shown, a, dir);
        ASSERT_TRUE(run.exited) << run.out << run.err;
        EXPECT_EQ(run.exit, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("The emulated flash file " + a.string() +
                               " changed under the run: it now holds 0 bytes, not 262144."),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.out.find("[EMU0002] Program Complete"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("2 modules: 1 passed, 1 failed"), std::string::npos) << run.out;
        EXPECT_EQ(fs::file_size(a), 0u);  // left as the other program made it
    }
}

TEST_F(FlashFileChange, ThroughTheStandInLibusbTheProcessEndsWithItsSummary) {
    Programmed();
    const CliRun run = CutWhenShown(
        {"--all", "program", bit},
        {"LD_LIBRARY_PATH=" + std::string(VELLUMIN_VUSB_DIR),
         "VELLUMIN_VUSB_FLASH=" + a.string() + ":" + b.string(), "VELLUMIN_VUSB_TIMING=typical"},
        "[KVX0001] Erasing SPI Flash...", a, dir);
    ASSERT_TRUE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.exit, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("[KVX0002] Program Complete"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2 modules: 1 passed, 1 failed"), std::string::npos) << run.out;
}

}  // namespace
