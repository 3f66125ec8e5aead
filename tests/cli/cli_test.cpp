// The command line as a script uses it: a real process, real files, exit status and output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image/bitfile.h"

namespace {

namespace fs = std::filesystem;

const std::string kCli = VELLUMIN_CLI;
const std::string kShared = VELLUMIN_BITSTREAMS_DIR;

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("vellumin-cli-" + std::to_string(getpid()) + "-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs vellumin-cli with `args` (already quoted where needed) on the emulated module.
    Result Cli(const std::string& args) {
        const fs::path out = m_dir / "stdout";
        const fs::path err = m_dir / "stderr";
        const std::string command = Quote(kCli) + " " + args + " >" + Quote(out.string()) + " 2>" +
                                    Quote(err.string()) + " </dev/null";
        const int status = std::system(command.c_str());
        Result r;
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    }
    std::string Emulate() {
        return "--emulate=" + Quote(Flash().string()) + " --emulate-timing=instant";
    }
    fs::path Flash() const { return m_dir / "flash.bin"; }
    fs::path Dir() const { return m_dir; }

  private:
    fs::path m_dir;
};

TEST_F(CliTest, ProgramThenVerifyLeavesTheImageInTheFlashFile) {
    for (const char* name : {"xc3s100e_basys2_vending_machine.bit", "xc3s250e_atombusmon_blank.bit",
                             "xc3s250e_atombusmon_blank_from_mcs.bin"}) {
        fs::remove(Flash());
        const std::string bit = kShared + "/" + name;
        const Result program = Cli(Emulate() + " program " + Quote(bit));
        EXPECT_EQ(program.exit, 0) << name << program.err;
        EXPECT_NE(program.out.find("Program Complete\n"), std::string::npos) << name;
        EXPECT_EQ(program.err, "") << name;
        const Result verify = Cli(Emulate() + " verify " + Quote(bit));
        EXPECT_EQ(verify.exit, 0) << name << verify.err;
        EXPECT_EQ(verify.out, "Port Open...\nVerifying SPI Flash...\nPort Closed\nPass!\n") << name;

        auto image = std::make_unique<vellumin::ImageBuffer>();
        ASSERT_TRUE(vellumin::LoadBitFile(bit, *image).syncFound);
        const std::string flash = Slurp(Flash());
        ASSERT_EQ(flash.size(), 0x40000u) << name;
        EXPECT_TRUE(
            std::equal(flash.begin(), flash.end(), image->begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            << name;

        const Result blank = Cli(Emulate() + " blank-check");
        EXPECT_EQ(blank.exit, 1) << name;
        EXPECT_EQ(blank.err, "Blank Check failed at index 0.  (read:0, should be 0xFF)\n");
    }
}

TEST_F(CliTest, RefusedBitstreamsExitOne) {
    struct Case {
        const char* name;
        const char* message;
    };
    for (const Case& c : {Case{"xc3s500e_atombusmon_blank.bit",
                               "Bit File Error: File too large for SPI Flash. Program Aborted.\n"},
                          Case{"xc6slx9_darkriscv_darksocv.bit",
                               "Bit File Error: File too large for SPI Flash. Program Aborted.\n"},
                          Case{"xc3s50a_elbert_counter.bit",
                               "Bit File Error: Invalid Header. Program Aborted.\n"}}) {
        const Result r = Cli(Emulate() + " program " + Quote(kShared + "/" + c.name));
        EXPECT_EQ(r.exit, 1) << c.name;
        EXPECT_EQ(r.err, c.message) << c.name;
        EXPECT_NE(r.out.find("Program terminated:Error Condition\n"), std::string::npos);
        EXPECT_EQ(r.out.find("Program Complete"), std::string::npos);
    }
    const std::string bad = kShared + "/xc3s50a_elbert_counter.bit";
    const Result v = Cli(Emulate() + " verify " + Quote(bad));
    EXPECT_EQ(v.exit, 1);
    EXPECT_EQ(v.err, "The .bit file selected (" + bad + ") does not have a valid header.\n");
}

TEST_F(CliTest, VerifyFindsOneChangedByteOfTheFlashFile) {
    const std::string bit = kShared + "/xc3s100e_basys2_vending_machine.bit";
    ASSERT_EQ(Cli(Emulate() + " program " + Quote(bit)).exit, 0);
    std::string flash = Slurp(Flash());
    const std::size_t at = 40000;
    const auto was = static_cast<std::uint8_t>(flash[at]);
    flash[at] = static_cast<char>(was ^ 0xFF);
    std::ofstream(Flash(), std::ios::binary | std::ios::trunc) << flash;
    const Result r = Cli(Emulate() + " verify " + Quote(bit));
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "Verify failed at index 40000.  (SPI Flash:" + std::to_string(was ^ 0xFF) +
                         ", Bit File:" + std::to_string(was) + ")\n");
}

TEST_F(CliTest, ReadSavesTheFlashFileAndEraseBlanksIt) {
    ASSERT_EQ(Cli(Emulate() + " program " + Quote(VELLUMIN_EXAMPLE_BIT)).exit, 0);
    const fs::path dump = Dir() / "dump.bin";
    const Result read = Cli(Emulate() + " read " + Quote(dump.string()));
    EXPECT_EQ(read.exit, 0) << read.err;
    EXPECT_EQ(Slurp(dump), Slurp(Flash()));
    EXPECT_EQ(Cli(Emulate() + " erase").exit, 0);
    EXPECT_EQ(Slurp(Flash()), std::string(0x40000, '\xFF'));
    const Result blank = Cli(Emulate() + " blank-check");
    EXPECT_EQ(blank.exit, 0);
    EXPECT_EQ(blank.out, "Blank Check...\nPort Open...\nPort Closed\nDevice is blank.\n");
}

TEST_F(CliTest, InfoShowsTheChip) {
    const Result r = Cli(Emulate() + " info");
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("JEDEC ID: 20 20 12 (M25P20"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Status register: 0x00"), std::string::npos) << r.out;
}

// Fast mode leaves the flash file as the standard program does, and the standard verify passes
// on it: on a blank flash and on one full of another design.
TEST_F(CliTest, FastProgramLeavesTheStandardImageForTheStandardVerify) {
    struct Case {
        const char* name;
        bool otherDesign;
        const char* summary;
    };
    for (const Case& c : {Case{"xc3s100e_basys2_vending_machine.bit", false, "Erased no sectors"},
                          Case{"xc3s250e_atombusmon_blank.bit", true, "Erased sectors 0-3"}}) {
        fs::remove(Flash());
        if (c.otherDesign) {
            std::string other(0x40000, '\0');
            for (std::size_t i = 0; i < other.size(); ++i)
                other[i] = static_cast<char>(i * 5 + (i >> 10));
            std::ofstream(Flash(), std::ios::binary) << other;
        }
        const std::string bit = kShared + "/" + c.name;
        const Result program = Cli(Emulate() + " --fast program " + Quote(bit));
        EXPECT_EQ(program.exit, 0) << c.name << program.err;
        EXPECT_EQ(program.err, "") << c.name;
        EXPECT_NE(program.out.find(std::string("\n") + c.summary + ", wrote "), std::string::npos)
            << program.out;
        const std::string end = "Port Closed\nProgram Complete\nPass!\n";
        EXPECT_EQ(program.out.substr(program.out.size() - end.size()), end) << program.out;

        const Result verify = Cli(Emulate() + " verify " + Quote(bit));
        EXPECT_EQ(verify.exit, 0) << c.name << verify.err;
        auto image = std::make_unique<vellumin::ImageBuffer>();
        ASSERT_TRUE(vellumin::LoadBitFile(bit, *image).syncFound);
        const std::string flash = Slurp(Flash());
        ASSERT_EQ(flash.size(), 0x40000u);
        EXPECT_TRUE(
            std::equal(flash.begin(), flash.end(), image->begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            << c.name;
    }
}

TEST_F(CliTest, FastReadEraseAndChecksExitAsTheStandardOnes) {
    ASSERT_EQ(Cli(Emulate() + " program " + Quote(VELLUMIN_EXAMPLE_BIT)).exit, 0);
    const Result verify = Cli(Emulate() + " --fast verify " + Quote(VELLUMIN_EXAMPLE_BIT));
    EXPECT_EQ(verify.exit, 0) << verify.err;
    EXPECT_EQ(verify.out, "Port Open...\nVerifying SPI Flash...\nPort Closed\nPass!\n");
    const fs::path dump = Dir() / "dump.bin";
    const Result read = Cli(Emulate() + " --fast --sck=1000000 read " + Quote(dump.string()));
    EXPECT_EQ(read.exit, 0) << read.err;
    EXPECT_EQ(Slurp(dump), Slurp(Flash()));
    const Result notBlank = Cli(Emulate() + " --fast blank-check");
    EXPECT_EQ(notBlank.exit, 1);
    EXPECT_EQ(notBlank.err, "Blank Check failed at index 0.  (read:0, should be 0xFF)\n");
    EXPECT_EQ(Cli(Emulate() + " --fast erase-sector").exit, 0);
    EXPECT_EQ(Slurp(Flash()).substr(0, 0x10000), std::string(0x10000, '\xFF'));
    EXPECT_EQ(Cli(Emulate() + " --fast erase").exit, 0);
    EXPECT_EQ(Slurp(Flash()), std::string(0x40000, '\xFF'));
    EXPECT_EQ(Cli(Emulate() + " --fast blank-check").exit, 0);
}

TEST_F(CliTest, FastClockRefusals) {
    struct Case {
        std::string args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"--fast --sck=30000000 blank-check",
         "vellumin-cli: --sck: SCK 30000000 Hz is above the flash's limit of 20000000 Hz for "
         "READ\n"},
        {"--fast --sck=30000000 erase",
         "vellumin-cli: --sck: SCK 30000000 Hz is above the flash's limit of 25000000 Hz\n"},
        {"--fast --sck=40000000 erase",
         "vellumin-cli: --sck: SCK 40000000 Hz is above 30000000 Hz, the fastest the FT2232H "
         "makes\n"},
        {"--fast --sck=100 erase",
         "vellumin-cli: --sck: SCK 100 Hz is below the slowest rate the FT2232H makes (458 "
         "Hz)\n"},
        {"--sck=1000000 erase", "--sck requires --fast"},
        {"--fast info", "vellumin-cli: info has no fast mode\n"},
    };
    for (const Case& c : cases) {
        const Result r = Cli(Emulate() + " " + c.args);
        EXPECT_EQ(r.exit, 2) << c.args;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST_F(CliTest, FaultsAndUsageErrors) {
    struct Case {
        std::string args;
        int exit;
        const char* errorStart;
    };
    const std::vector<Case> cases = {
        {"--emulate --emulate-timing=instant --emulate-fault=no-device erase", 1,
         "Error: Could not open a device"},
        {"--emulate --emulate-timing=instant --emulate-fault=no-flash blank-check", 1,
         "No SPI Flash answers on the KVX module."},
        {"--emulate --emulate-fault=bogus erase", 2, "vellumin-cli: "},
        {"--emulate-fault=no-device erase", 2, "--emulate-fault requires --emulate"},
        {"--emulate frobnicate", 2, ""},
        {"--emulate program", 2, ""},
        {"", 2, ""},
    };
    for (const Case& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args;
        EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << c.args << ": " << r.err;
    }
    // A flash file of the wrong size is refused, not overwritten.
    std::ofstream(Flash(), std::ios::binary) << "short";
    const Result r = Cli(Emulate() + " blank-check");
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(Slurp(Flash()), "short");
}

}  // namespace
