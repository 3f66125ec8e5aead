// The command line as a script uses it: a real process, real files, exit status and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/bitfile.h"
#include "jobs/commands.h"
#include "jobs/sha256.h"

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

// Both paths come from macros that the build defines. In Cli, kCli goes through Quote because a
// shell reads it; InterruptWhenShown and OnTerminal pass it raw, since there the arguments travel
// as separate strings.
const std::string kCli = VELLUMIN_CLI;
// Callers append "/" and a file name to this folder. The name of a .bit file here suggests its
// device, but the tests count on what LoadBitFile and the program make of the content.
const std::string kShared = VELLUMIN_BITSTREAMS_DIR;

// What one finished run left behind. In these tests 0 is success, 1 an operation that failed or
// was refused, 2 a command line or emulator setup that was refused, and 130 an interrupted run.
// The default of -1 cannot be a real exit status, so a run that did not end through exit matches
// no expectation.
struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

using vellumin::test::Slurp;

// Makes one shell word out of any text. Inside single quotes the shell treats nothing as special,
// so only the quote itself needs work: it closes the word, adds an escaped quote and opens the
// word again. For example it's becomes 'it'\''s'. An empty text becomes '', which still reaches
// the program as an empty argument; the tests of empty file names rely on that.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Gives each test a folder of its own and a way to run the program in it. The state that links one
// run to the next is the flash file: Emulate names it on the command line, so a program, a verify
// and an erase made by separate processes all work on the same flash, and the test can read or
// alter that file in between.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart, and the test's name
        // keeps the tests of one process apart.
        m_dir = fs::temp_directory_path() /
                ("vellumin-cli-" + std::to_string(getpid()) + "-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A folder left by an earlier process with the same id would bring its old flash file
        // along, and a test that expects an erased flash or a missing file would then see the
        // wrong start.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs vellumin-cli with `args` (already quoted where needed) on the emulated module.
    // `runner` goes ahead of the program (e.g. to run it as another user).
    Result Cli(const std::string& args, const std::string& runner = "") {
        const fs::path out = m_dir / "stdout";
        const fs::path err = m_dir / "stderr";
        // `runner` is raw shell text placed directly before the program, so it must end in a
        // space. The tests pass a setpriv command, variable assignments or "cd DIR && ". The shell
        // opens the two output files itself, with the rights of the test process, so a program run
        // as another user needs no right to create them. Standard input is /dev/null, so no run
        // can wait for a key.
        const std::string command = runner + Quote(kCli) + " " + args + " >" + Quote(out.string()) +
                                    " 2>" + Quote(err.string()) + " </dev/null";
        // Blocks until the run is over, so its files are complete when the next line of a test
        // looks at them. The next call truncates stdout and stderr, which is why the texts are
        // copied into the Result.
        const int status = std::system(command.c_str());
        Result r;
        // The value from std::system is a wait status, not an exit status; the macros must unpack
        // it.
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    }
    // A flash file that does not exist yet behaves as an erased flash, so a test can start without
    // making one. Instant timing keeps the runs short; the tests that need a step to last, such as
    // the interrupts and the progress bars, build their arguments without it.
    std::string Emulate() {
        return "--emulate=" + Quote(Flash().string()) + " --emulate-timing=instant";
    }
    // SetUp does not create this file. Its absence after a refused command is therefore used as
    // proof that the emulated module was not started.
    fs::path Flash() const { return m_dir / "flash.bin"; }
    // Runs the program as an ordinary user when the tests run as root, who may write anything.
    static std::string AsNobody() {
        // Dropping to another user takes root, and without root the test process is already bound
        // by file permissions, so the prefix is then empty. The supplementary groups are cleared
        // too, because one of root's groups could otherwise still grant access.
        return geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    }
    fs::path Dir() const { return m_dir; }

  private:
    fs::path m_dir;
};

// Checks the result in two ways: with the program's own verify, and by comparing the flash file
// with the image that LoadBitFile builds inside the test. The second check would catch a program
// and a verify that agree on the same wrong bytes.
TEST_F(CliTest, ProgramThenVerifyLeavesTheImageInTheFlashFile) {
    for (const char* name : {"xc3s100e_basys2_vending_machine.bit", "xc3s250e_atombusmon_blank.bit",
                             "xc3s250e_atombusmon_blank_from_mcs.bin"}) {
        // Starts the next file on a fresh flash, so that no file can pass on what the one before
        // it left.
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
        // Must hold before the comparison below: std::equal with three iterators reads as many
        // bytes from the image as the flash file has, whatever the image's own size.
        ASSERT_EQ(flash.size(), 0x40000u) << name;
        // The cast matters where char is signed: there a flash byte of 0xFF is the char -1, which
        // would not equal the image's 255.
        EXPECT_TRUE(
            std::equal(flash.begin(), flash.end(), image->begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            << name;

        // The flash now holds a design, so the blank check must fail. These three images begin
        // with a 0 byte, hence index 0 in the message.
        const Result blank = Cli(Emulate() + " blank-check");
        EXPECT_EQ(blank.exit, 1) << name;
        EXPECT_EQ(blank.err, "Blank Check failed at index 0.  (read:0, should be 0xFF)\n");
    }
}

// The two reasons for refusing a bitstream, too large for the flash and no valid header, are told
// in the words of the program command; the last part shows that verify reports the same header
// problem differently, with the file's path.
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
        // Refused before the module was opened: the flash was not erased.
        EXPECT_EQ(r.out, "") << c.name;
    }
    const std::string bad = kShared + "/xc3s50a_elbert_counter.bit";
    const Result v = Cli(Emulate() + " verify " + Quote(bad));
    EXPECT_EQ(v.exit, 1);
    EXPECT_EQ(v.err, "The .bit file selected (" + bad + ") does not have a valid header.\n");
}

// Changes one byte in the flash file behind the program's back and expects verify to name that
// index and both values.
TEST_F(CliTest, VerifyFindsOneChangedByteOfTheFlashFile) {
    const std::string bit = kShared + "/xc3s100e_basys2_vending_machine.bit";
    ASSERT_EQ(Cli(Emulate() + " program " + Quote(bit)).exit, 0);
    std::string flash = Slurp(Flash());
    const std::size_t at = 40000;
    // Taken as unsigned so that the expected text holds 0 to 255; a signed char would print bytes
    // from 0x80 up as negative numbers.
    const auto was = static_cast<std::uint8_t>(flash[at]);
    // Flipping all eight bits gives a different byte whatever the old one was: 0x0F (15) becomes
    // 0xF0 (240).
    flash[at] = static_cast<char>(was ^ 0xFF);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next run opens it.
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
    // An erased flash reads as all ones, so after the erase each of the 0x40000 (262144) bytes is
    // 0xFF.
    EXPECT_EQ(Slurp(Flash()), std::string(0x40000, '\xFF'));
    const Result blank = Cli(Emulate() + " blank-check");
    EXPECT_EQ(blank.exit, 0);
    EXPECT_EQ(blank.out, "Blank Check...\nPort Open...\nPort Closed\nDevice is blank.\n");
}

TEST_F(CliTest, InfoShowsTheChip) {
    const Result r = Cli(Emulate() + " info");
    EXPECT_EQ(r.exit, 0);
    // The searched text stops inside the parenthesis, so this test does not depend on the rest of
    // the chip's description. The test of --quiet and --verbose further down compares the whole
    // line.
    EXPECT_NE(r.out.find("JEDEC ID: 20 20 12 (M25P20"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Status register: 0x00"), std::string::npos) << r.out;
}

// Fast mode leaves the flash file as the standard program does, and the standard verify passes
// on it: on a blank flash and on one full of another design.
TEST_F(CliTest, FastProgramLeavesTheStandardImageForTheStandardVerify) {
    // `otherDesign` chooses the starting state and `summary` is the matching start of the line
    // about erased sectors: a blank flash needs no erase, while a full one needs its four 64 KiB
    // sectors (0x40000 / 0x10000 = 4, numbered 0 to 3) erased.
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
            // The cast keeps the low byte. The second term moves the pattern on by one every 1024
            // bytes: at i = 0 the byte is 0, at i = 1024 it is 5120 + 1 = 0x1401, cut to 0x01. The
            // result shares no simple period with pages or sectors.
            for (std::size_t i = 0; i < other.size(); ++i)
                other[i] = static_cast<char>(i * 5 + (i >> 10));
            std::ofstream(Flash(), std::ios::binary) << other;
        }
        const std::string bit = kShared + "/" + c.name;
        const Result program = Cli(Emulate() + " --fast program " + Quote(bit));
        EXPECT_EQ(program.exit, 0) << c.name << program.err;
        EXPECT_EQ(program.err, "") << c.name;
        // The leading newline makes sure the summary starts a line. The text ends at "wrote "
        // because the amount written depends on the design.
        EXPECT_NE(program.out.find(std::string("\n") + c.summary + ", wrote "), std::string::npos)
            << program.out;
        const std::string end = "Port Closed\nProgram Complete\nPass!\n";
        EXPECT_EQ(program.out.substr(program.out.size() - end.size()), end) << program.out;

        // Deliberately without --fast: the flash that fast mode wrote must satisfy the standard
        // check too.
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

// Runs the fast variants one after another on the same flash file. Each step relies on the state
// before it: the programmed flash is verified, read and found not blank, then its first sector is
// erased, then the whole, and only after that may the blank check pass.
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
    // Without an offset the first sector is the one erased, so the check below looks at the first
    // 0x10000 bytes.
    EXPECT_EQ(Cli(Emulate() + " --fast erase-sector").exit, 0);
    EXPECT_EQ(Slurp(Flash()).substr(0, 0x10000), std::string(0x10000, '\xFF'));
    EXPECT_EQ(Cli(Emulate() + " --fast erase").exit, 0);
    EXPECT_EQ(Slurp(Flash()), std::string(0x40000, '\xFF'));
    EXPECT_EQ(Cli(Emulate() + " --fast blank-check").exit, 0);
}

// An SCK that cannot be used is refused as a usage error, with the limit that was broken. The
// limits depend on the command: 30000000 Hz is refused for a blank check because of the flash's
// READ limit of 20000000 Hz, but for an erase because of the general limit of 25000000 Hz. At
// 40000000 Hz the message names the FT2232H's own maximum instead.
TEST_F(CliTest, FastClockRefusals) {
    struct Case {
        std::string args;
        const char* error;
    };
    // The expected texts are matched as the start of standard error. This vector is not const
    // because the loop below adds the malformed values.
    std::vector<Case> cases = {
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
        {"--sck=1000000 erase", "vellumin-cli: --sck requires --fast\n"},
        {"--fast info", "vellumin-cli: info has no fast mode\n"},
    };
    // What is no whole number of Hz at all is said so, not with the parser's range of a double.
    const std::string notWhole =
        "vellumin-cli: --sck needs a whole number of Hz from 458 to 30000000.\n";
    // Each suffix is glued to "--sck", which covers both ways to give a value: "=0" makes --sck=0,
    // while " -1" and " ''" make a separate argument, the last one empty. "= 5" is an empty value
    // followed by a stray word. "=1e6" and "=inf" are texts a parser of doubles would take, and
    // they must be refused all the same. The cases keep pointers into notWhole, so that string has
    // to outlive them.
    for (const char* sck :
         {"=0", "=-1", "=abc", "=inf", "=1.5", "=1e6", "=99999999999", "= 5", "=", " -1", " ''"})
        cases.push_back({std::string("--fast --sck") + sck + " erase", notWhole.c_str()});
    for (const Case& c : cases) {
        const Result r = Cli(Emulate() + " " + c.args);
        EXPECT_EQ(r.exit, 2) << c.args;
        // rfind with position 0 tries a match only at the very start, so a result of 0 means
        // "starts with". The same idiom is used throughout the tests below.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_FALSE(fs::exists(Flash())) << "the emulated module was started";
}

// Separates the two kinds of failure: a fault of the emulated hardware ends with status 1, a fault
// option that is unknown or given without --emulate ends with status 2.
TEST_F(CliTest, FaultsAndUsageErrors) {
    struct Case {
        std::string args;
        int exit;
        const char* errorStart;
    };
    // These commands name no flash file, because none of them should get as far as changing a
    // flash.
    const std::vector<Case> cases = {
        {"--emulate --emulate-timing=instant --emulate-fault=no-device erase", 1,
         "Error: Could not open a device"},
        {"--emulate --emulate-timing=instant --emulate-fault=no-flash blank-check", 1,
         "No SPI Flash answers on the KVX module."},
        {"--emulate --emulate-fault=bogus erase", 2, "vellumin-cli: "},
        {"--emulate-fault=no-device erase", 2, "vellumin-cli: --emulate-fault requires --emulate"},
    };
    for (const Case& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args;
        EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << c.args << ": " << r.err;
    }
    // Channel A held by another program: the open fails with the words of the troubleshooting
    // table's row, as on the virtual USB device.
    const Result busy = Cli("--emulate --emulate-fault=busy info");
    EXPECT_EQ(busy.exit, 1);
    EXPECT_EQ(busy.err.rfind("Error: Could not open a device", 0), 0u) << busy.err;
    EXPECT_NE(busy.err.find("is in use by another program or a kernel driver"), std::string::npos)
        << busy.err;
    // A flash file of the wrong size is refused, not overwritten.
    std::ofstream(Flash(), std::ios::binary) << "short";
    // The flash file is now 5 bytes long instead of 262144. The emulator must stop with status 2
    // and keep the content, since the name may belong to some other file of the user.
    const Result r = Cli(Emulate() + " blank-check");
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(Slurp(Flash()), "short");
}

// The flash is programmed first, so that an erase or a write made too early would show as a
// change. After each refusal the whole flash file is compared with that first state, and standard
// output must be empty, since opening the port would print a line there.
TEST_F(CliTest, BitFilesAreCheckedBeforeTheFlashIsTouched) {
    ASSERT_EQ(Cli(Emulate() + " program " + Quote(VELLUMIN_EXAMPLE_BIT)).exit, 0);
    const std::string programmed = Slurp(Flash());
    const std::string missing = (Dir() / "desing.bit").string();
    const std::string folder = Dir().string();
    const std::string noSync = kShared + "/xc3s50a_elbert_counter.bit";
    const std::string tooLarge = kShared + "/xc3s500e_atombusmon_blank.bit";
    struct Case {
        std::string command;
        std::string file;
        int exit;
        std::string error;
    };
    // A file that cannot be used, whether missing, a folder, a device, without a header or too
    // large, gives status 1 with the reason. An empty file name is a mistake in the command line
    // itself and gives status 2.
    const std::vector<Case> cases = {
        {"program", missing, 1,
         "Cannot open the file " + missing + ": No such file or directory.\n"},
        {"program", folder, 1, "Cannot open the file " + folder + ": Is a directory.\n"},
        {"program", "/dev/null", 1, "Cannot open the file /dev/null: Not a regular file.\n"},
        {"program", noSync, 1, "Bit File Error: Invalid Header. Program Aborted.\n"},
        {"program", tooLarge, 1,
         "Bit File Error: File too large for SPI Flash. Program Aborted.\n"},
        {"verify", missing, 1,
         "Cannot open the file " + missing + ": No such file or directory.\n"},
        {"verify", tooLarge, 1,
         "The .bit file selected (" + tooLarge + ") is too large for the SPI Flash.\n"},
        {"program", "", 2, "vellumin-cli: program: the file name is empty.\n"},
        {"verify", "", 2, "vellumin-cli: verify: the file name is empty.\n"},
        {"read", "", 2, "vellumin-cli: read: the file name is empty.\n"},
    };
    for (const Case& c : cases) {
        const Result r = Cli(Emulate() + " " + c.command + " " + Quote(c.file));
        EXPECT_EQ(r.exit, c.exit) << c.command << " " << c.file;
        EXPECT_EQ(r.err, c.error) << c.command << " " << c.file;
        EXPECT_EQ(r.out, "") << "the module was opened for " << c.command << " " << c.file;
        EXPECT_EQ(Slurp(Flash()), programmed) << c.command << " " << c.file;
    }
}

// Covers a file that exists but may not be opened by the user who runs the program.
TEST_F(CliTest, AnUnreadableBitFileIsRefusedWithTheReason) {
    const fs::path bit = Dir() / "locked.bit";
    fs::copy_file(VELLUMIN_EXAMPLE_BIT, bit);
    fs::permissions(bit, fs::perms::none);
    // Opens the folder to everyone, so that the user chosen by AsNobody can reach the file and the
    // refusal comes from the file's own mode, not from the folder's.
    fs::permissions(Dir(), fs::perms::all);
    // The emulated flash is not tied to a file here, so the other user needs no right to create or
    // write one.
    const Result r =
        Cli("--emulate --emulate-timing=instant program " + Quote(bit.string()), AsNobody());
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "Cannot open the file " + bit.string() + ": Permission denied.\n");
    EXPECT_EQ(r.out, "");
}

// With "-" as the destination the dump is the only thing allowed on standard output; one status
// line mixed in would corrupt it. The texts that normally appear there must all move to standard
// error.
TEST_F(CliTest, ReadToStandardOutputPipesTheDumpAndSendsTheTextsToStandardError) {
    ASSERT_EQ(Cli(Emulate() + " program " + Quote(VELLUMIN_EXAMPLE_BIT)).exit, 0);
    const Result r = Cli(Emulate() + " read -");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, Slurp(Flash()));
    EXPECT_EQ(r.err,
              "Read SPI Flash\nPort Open...\nPort Closed\nSaved 262144 bytes to standard output\n");

    // A reader that takes what it wants and goes ends the run quietly, as cat does: no error
    // text, and no claim that the whole dump was saved.
    const fs::path status = Dir() / "status";
    const fs::path err = Dir() / "err";
    // A pipeline's status is that of its last part, here head, so the program's own status is
    // written to a file inside the parentheses. head leaves after 10 bytes, and the rest of the
    // 262144-byte dump then meets a closed pipe.
    const std::string pipeline = "( " + Quote(kCli) + " " + Emulate() + " read - 2>" +
                                 Quote(err.string()) + "; echo $? >" + Quote(status.string()) +
                                 " ) | head -c 10 >/dev/null";
    // The 0 is head's status. The shell returns after both sides have ended, so the two files read
    // below are complete.
    ASSERT_EQ(std::system(pipeline.c_str()), 0);
    EXPECT_EQ(Slurp(status), "0\n");
    EXPECT_EQ(Slurp(err), "Read SPI Flash\nPort Open...\nPort Closed\n");
}

TEST_F(CliTest, ReadWritesThroughALinkAndRefusesADestinationItMayNotWrite) {
    const fs::path target = Dir() / "target.bin";
    std::ofstream(target) << "old";
    fs::create_symlink(target, Dir() / "link.bin");
    // The flash was never programmed, so the dump is all 0xFF. It must land in the link's target
    // while the link itself stays a link, which a write that replaces the destination by renaming
    // would break.
    const Result linked = Cli(Emulate() + " read " + Quote((Dir() / "link.bin").string()));
    EXPECT_EQ(linked.exit, 0) << linked.err;
    EXPECT_TRUE(fs::is_symlink(Dir() / "link.bin"));
    EXPECT_EQ(Slurp(target), std::string(0x40000, '\xFF'));

    // Refused before the module is opened, with the path and the reason.
    fs::create_directories(Dir() / "closed");
    // Two destinations that cannot be written for different reasons: an existing file without
    // write permission, and a new file in a folder that does not let the user create one.
    std::ofstream(Dir() / "readonly.bin") << "kept";
    fs::permissions(Dir() / "readonly.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(Dir() / "closed", fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    // The test folder itself stays writable for the other user, so that the refusals below can
    // only come from the modes set on the file and on the inner folder.
    fs::permissions(Dir(), fs::perms::all);
    const std::string readonly = (Dir() / "readonly.bin").string();
    const std::string closed = (Dir() / "closed").string();
    struct Case {
        std::string out;
        std::string error;
    };
    for (const Case& c :
         {Case{readonly,
               "vellumin-cli: Cannot write the file " + readonly + ": Permission denied.\n"},
          Case{closed + "/dump.bin", "vellumin-cli: Cannot write the file " + closed +
                                         "/dump.bin: Cannot create a "
                                         "file in the folder " +
                                         closed + " (Permission denied).\n"}}) {
        const Result r = Cli("--emulate --emulate-timing=instant read " + Quote(c.out), AsNobody());
        EXPECT_EQ(r.exit, 1) << c.out;
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "") << "the module was opened";
    }
    EXPECT_EQ(Slurp(readonly), "kept");
    // Nothing may be left in the closed folder either, not even an empty or temporary file.
    EXPECT_TRUE(fs::is_empty(Dir() / "closed"));
    // Gives the owner write permission back, which TearDown's remove_all would need to delete
    // anything inside this folder.
    fs::permissions(Dir() / "closed", fs::perms::owner_all);
}

// Four runs, two good and two failing, write to the same report. The file must then hold four
// lines in the order of the runs, so the indexes 0 to 3 below stand for program, verify, read and
// erase.
TEST_F(CliTest, TheReportHasOneLinePerOperation) {
    const std::string report = (Dir() / "report.jsonl").string();
    // Made absolute because the record's "bit_file" is compared with this exact text.
    const std::string bit = fs::absolute(VELLUMIN_EXAMPLE_BIT).string();
    const std::string other = kShared + "/xc3s100e_basys2_vending_machine.bit";
    const std::string dump = (Dir() / "dump.bin").string();
    ASSERT_EQ(Cli(Emulate() + " --report=" + Quote(report) + " program " + Quote(bit)).exit, 0);
    EXPECT_EQ(Cli(Emulate() + " --report=" + Quote(report) + " verify " + Quote(other)).exit, 1);
    ASSERT_EQ(Cli(Emulate() + " --report=" + Quote(report) + " read " + Quote(dump)).exit, 0);
    EXPECT_EQ(Cli("--emulate --emulate-timing=instant --emulate-fault=no-device --report=" +
                  Quote(report) + " erase")
                  .exit,
              1);

    std::ifstream in(report);
    std::vector<nlohmann::json> lines;
    // parse throws on a line that is not valid JSON, which fails the test at once; a record broken
    // over two lines would be caught here too.
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) {
        EXPECT_TRUE(line["time"].get<std::string>().ends_with("Z")) << line;
        EXPECT_FALSE(line["host"].get<std::string>().empty()) << line;
        EXPECT_GE(line["seconds"].get<double>(), 0.0) << line;
    }
    // Still holds what the first run programmed: verify and read change nothing, and the failed
    // erase ran without this flash file.
    const std::string flash = Slurp(Flash());
    // The flash image that program wrote is what the flash file now holds.
    const std::string written = vellumin::jobs::Sha256Hex(
        std::span(reinterpret_cast<const std::uint8_t*>(flash.data()), flash.size()));
    EXPECT_EQ(lines[0]["operation"], "program");
    EXPECT_EQ(lines[0]["outcome"], "success");
    EXPECT_EQ(lines[0]["bit_file"], bit);
    EXPECT_EQ(lines[0]["jedec_id"], "20 20 12");
    EXPECT_EQ(lines[0]["sha256"], written);
    EXPECT_TRUE(lines[0]["failure"].is_null());

    EXPECT_EQ(lines[1]["operation"], "verify");
    EXPECT_EQ(lines[1]["outcome"], "failure");
    ASSERT_TRUE(lines[1]["first_difference"].is_number()) << lines[1];
    // Checks the reported index against the data. The byte at that index must differ from the
    // image, and the bytes before it must all match; together this proves that it is the first
    // difference and not just one of them.
    const auto at = lines[1]["first_difference"].get<std::size_t>();
    vellumin::ImageBuffer image{};
    ASSERT_TRUE(vellumin::LoadBitFile(other, image).syncFound);
    EXPECT_NE(static_cast<std::uint8_t>(flash[at]), image[at]);
    EXPECT_TRUE(
        std::equal(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(at), image.begin(),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    EXPECT_EQ(lines[1]["failure"].get<std::string>().rfind(
                  "Verify failed at index " + std::to_string(at) + ".", 0),
              0u);

    EXPECT_EQ(lines[2]["operation"], "read");
    EXPECT_EQ(lines[2]["dump_file"], dump);
    // The read covered the whole flash, so its hash equals the hash of the image that program
    // wrote.
    EXPECT_EQ(lines[2]["sha256"], written);

    EXPECT_EQ(lines[3]["outcome"], "failure");
    EXPECT_EQ(lines[3]["failure"], "Error: Could not open a device");
    // The module could not be opened, so there was no chip to identify and the field is null
    // rather than an empty text.
    EXPECT_TRUE(lines[3]["jedec_id"].is_null());
}

// Starts vellumin-cli in the background; waits for `text` on its standard output, then sends
// `signal` and returns the exit status.
struct Interrupted {
    // Same convention as in Result: -1 means that the process did not end through exit, for
    // instance because the signal killed it.
    int exit = -1;
    std::string out;
    std::string err;
};
// Unlike Cli this does not wait for the run to end, since the signal has to arrive in the middle
// of it. The arguments are separate strings and not shell text, so the callers pass paths without
// Quote. `text` must be something the program prints at the start of the step to be interrupted.
Interrupted InterruptWhenShown(const std::vector<std::string>& args, const std::string& text,
                               int signal, const fs::path& dir) {
    const fs::path out = dir / "bg-stdout";
    const fs::path err = dir / "bg-stderr";
    const pid_t child = vellumin::test::SpawnChild(kCli, args, out, err);
    vellumin::test::AwaitText(out, text);
    // Well inside the step that follows the text.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child, signal);
    int status = 0;
    // Has to come before the output files are read: the program writes its last lines after the
    // signal, and waitpid returns when it has finished them.
    waitpid(child, &status, 0);
    Interrupted r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

// The four cases share one flash file and their order counts: the program leaves it partly
// written, verify and read do not change it, and the erase comes last so that the final check can
// expect a blank flash.
TEST_F(CliTest, CtrlCStopsAtASafePointClosesTheModuleAndExits130) {
    const std::string flash = Flash().string();
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    struct Case {
        std::vector<std::string> args;
        std::string shown;  // sent once this is on standard output
        int signal;
        int exit;
        std::string last;  // the last lines
    };
    // No case uses instant timing, because the step must still be running 300 ms after its text
    // appears. Verify and read ask for the max profile. Both SIGINT and SIGTERM are tried, and
    // either one must lead to an orderly end.
    const std::vector<Case> cases = {
        {{"--emulate=" + flash, "program", bit},
         "Programming SPI Flash...",
         SIGINT,
         130,
         "Port Closed\nProgram interrupted: the flash is only partly programmed.\n"},
        {{"--emulate=" + flash, "--emulate-timing=max", "verify", bit},
         "Verifying SPI Flash...",
         SIGTERM,
         130,
         "Port Closed\nVerify interrupted.\n"},
        {{"--emulate=" + flash, "--emulate-timing=max", "read", (Dir() / "dump.bin").string()},
         "Read SPI Flash",
         SIGINT,
         130,
         "Port Closed\nRead interrupted.\n"},
        // A bulk erase cannot be stopped inside the flash: it runs to its end, and says so.
        {{"--emulate=" + flash, "erase"},
         "Erasing SPI Flash...",
         SIGTERM,
         0,
         "Port Closed\nErase Complete\n"},
    };
    for (const Case& c : cases) {
        const Interrupted r = InterruptWhenShown(c.args, c.shown, c.signal, Dir());
        EXPECT_EQ(r.exit, c.exit) << c.shown << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(c.last)) << r.out;
        // An interrupted run must not also claim success. For the erase, which does complete, the
        // two texts are not part of its output anyway.
        EXPECT_EQ(r.out.find("Program Complete"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Pass!"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "") << c.shown;
    }
    // The interrupted read must not leave a partial dump that could be taken for a whole one.
    EXPECT_FALSE(fs::exists(Dir() / "dump.bin"));
    EXPECT_EQ(Slurp(Flash()), std::string(0x40000, '\xFF'));
}

// Looks at what an interrupted program leaves in the flash: a beginning that matches the image,
// then erased bytes up to the end.
TEST_F(CliTest, AnInterruptedProgramLeavesWholePagesOfTheImageAndTheRestErased) {
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    const Interrupted r = InterruptWhenShown({"--emulate=" + Flash().string(), "program", bit},
                                             "Programming SPI Flash...", SIGINT, Dir());
    ASSERT_EQ(r.exit, 130) << r.out << r.err;
    vellumin::ImageBuffer image{};
    ASSERT_TRUE(vellumin::LoadBitFile(bit, image).syncFound);
    const std::string flash = Slurp(Flash());
    ASSERT_EQ(flash.size(), 0x40000u);
    // The pages written so far are whole and right; none after them was touched.
    std::size_t written = 0;
    while (written < flash.size() && static_cast<std::uint8_t>(flash[written]) == image[written])
        ++written;
    // Rounds up to whole pages of 256 bytes. The matching run can reach into a page not yet
    // written, because that page is still 0xFF and the image may begin it with 0xFF as well. With
    // 1026 matching bytes the result is (1026 + 255) / 256 = 5 pages, so the rest is checked from
    // byte 1280.
    const std::size_t pages = (written + 255) / 256;
    EXPECT_GT(pages, 0u);
    // Fails if the signal came too late, when there would be no unwritten rest to check.
    EXPECT_LT(pages * 256, flash.size()) << "the whole image was written";
    const std::string rest = flash.substr(pages * 256);
    EXPECT_EQ(rest, std::string(rest.size(), '\xFF'));
}

// Three emulated modules, each with its flash in a file of its own.
class ModulesTest : public CliTest {
  protected:
    // Modules count from 1, in the order in which EmulateThree lists the files, so FlashOf(2)
    // belongs to serial EMU0002 and bus path emu-2.
    fs::path FlashOf(int module) const {
        return Dir() / ("flash" + std::to_string(module) + ".bin");
    }
    // The program takes one list separated by commas. The commas stand between the quoted paths,
    // so the shell joins everything into a single argument.
    std::string EmulateThree() const {
        return "--emulate=" + Quote(FlashOf(1).string()) + "," + Quote(FlashOf(2).string()) + "," +
               Quote(FlashOf(3).string()) + " --emulate-timing=instant";
    }
    // What the flash file should hold after `bit` was programmed. It uses EXPECT_TRUE because the
    // ASSERT macros return without a value, which a function that returns a string cannot do.
    std::string Image(const std::string& bit) const {
        vellumin::ImageBuffer image{};
        EXPECT_TRUE(vellumin::LoadBitFile(bit, image).syncFound);
        return {image.begin(), image.begin() + 0x40000};
    }
};

// Three things about choosing modules: list shows them in order, --serial limits a program to one
// of them, and combinations that contradict each other are refused.
TEST_F(ModulesTest, ListShowsEveryModuleAndSerialChoosesOne) {
    const Result list = Cli(EmulateThree() + " list");
    EXPECT_EQ(list.exit, 0);
    EXPECT_EQ(
        list.out,
        "EMU0001  emu-1  KVX-FPGA A\nEMU0002  emu-2  KVX-FPGA A\nEMU0003  emu-3  KVX-FPGA A\n");
    const Result none = Cli("--emulate --emulate-fault=no-device list");
    EXPECT_EQ(none.exit, 1);
    EXPECT_EQ(none.err, "No KVX-FPGA module found.\n");

    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    const Result chosen = Cli(EmulateThree() + " --serial=EMU0002 program " + Quote(bit));
    EXPECT_EQ(chosen.exit, 0) << chosen.err;
    EXPECT_EQ(Slurp(FlashOf(2)), Image(bit));
    // The neighbours' flash files exist and are still erased, so the program reached only the
    // chosen module.
    EXPECT_EQ(Slurp(FlashOf(1)), std::string(0x40000, '\xFF'));
    EXPECT_EQ(Slurp(FlashOf(3)), std::string(0x40000, '\xFF'));

    // With --all these make no sense together: a single serial, one standard output for several
    // dumps, and a command that already covers every module.
    for (const char* args : {" --all --serial=EMU0001 erase", " --all read -", " --all list"}) {
        const Result usage = Cli(EmulateThree() + args);
        EXPECT_EQ(usage.exit, 2) << args << usage.err;
        EXPECT_EQ(usage.out, "") << args;
    }
}

// One module is unplugged in the middle of a program for all three. The other two must finish with
// a correct flash, the exit status must still report the failure, and the later runs show how the
// damaged module fares.
TEST_F(ModulesTest, AllProgramsEveryModuleAndOneFailingDisturbsNoOther) {
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    const std::string report = (Dir() / "report.jsonl").string();
    const Result r =
        Cli(EmulateThree() + " --emulate-fault=EMU0002=unplug:20000 --report=" + Quote(report) +
            " --all program " + Quote(bit));
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_TRUE(r.out.ends_with("3 modules: 2 passed, 1 failed\n")) << r.out;
    // Every line but the summary is led by its module's serial.
    std::istringstream lines(r.out + r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line != "3 modules: 2 passed, 1 failed") {
            EXPECT_TRUE(line.starts_with("[EMU000")) << line;
        }
    }
    EXPECT_NE(r.out.find("[EMU0001] Program Complete\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[EMU0003] Program Complete\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[EMU0002] Program Complete"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[EMU0002] "), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(FlashOf(1)), Image(bit));
    EXPECT_EQ(Slurp(FlashOf(3)), Image(bit));

    std::ifstream in(report);
    // Keyed by serial, so the test does not depend on the order in which the modules finish and
    // write their records. The size check after the loop then also fails if two records carry the
    // same serial.
    std::map<std::string, nlohmann::json> bySerial;
    for (std::string line; std::getline(in, line);) {
        const auto json = nlohmann::json::parse(line);
        bySerial[json["serial"].get<std::string>()] = json;
    }
    ASSERT_EQ(bySerial.size(), 3u);
    EXPECT_EQ(bySerial["EMU0001"]["outcome"], "success");
    EXPECT_EQ(bySerial["EMU0001"]["bus_path"], "emu-1");
    EXPECT_EQ(bySerial["EMU0003"]["outcome"], "success");
    EXPECT_EQ(bySerial["EMU0002"]["outcome"], "failure");
    EXPECT_FALSE(bySerial["EMU0002"]["failure"].get<std::string>().empty());

    // Then all verify, and each saves its own dump.
    const Result verify = Cli(EmulateThree() + " --all verify " + Quote(bit));
    EXPECT_EQ(verify.exit, 1);
    EXPECT_TRUE(verify.out.ends_with("3 modules: 2 passed, 1 failed\n")) << verify.out;
    const std::string dump = (Dir() / "dump.bin").string();
    const Result read = Cli(EmulateThree() + " --all read " + Quote(dump));
    // A read does not judge the content, so the module that failed its verify passes here.
    EXPECT_EQ(read.exit, 0) << read.err;
    EXPECT_TRUE(read.out.ends_with("3 modules: 3 passed, 0 failed\n")) << read.out;
    for (int m = 1; m <= 3; ++m) {
        // With several modules the serial goes between the stem and the extension: dump.bin
        // becomes dump-EMU0001.bin and so on. The plain name must not be created, as checked after
        // the loop.
        const fs::path own = Dir() / ("dump-EMU000" + std::to_string(m) + ".bin");
        EXPECT_EQ(Slurp(own), Slurp(FlashOf(m))) << own;
    }
    EXPECT_FALSE(fs::exists(dump));
}

// A bus path selects a module in the same way as a serial. A name that fits none must stop the
// command instead of falling back to some other module, and the message lists what is attached.
TEST_F(ModulesTest, BusPathChoosesAModuleAndANameThatFitsNoneIsRefused) {
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    const std::string report = (Dir() / "report.jsonl").string();
    const Result chosen = Cli(EmulateThree() + " --bus-path=emu-3 --report=" + Quote(report) +
                              " program " + Quote(bit));
    EXPECT_EQ(chosen.exit, 0) << chosen.err;
    EXPECT_EQ(Slurp(FlashOf(3)), Image(bit));
    EXPECT_EQ(Slurp(FlashOf(1)), std::string(0x40000, '\xFF'));
    EXPECT_EQ(Slurp(FlashOf(2)), std::string(0x40000, '\xFF'));
    // The report holds a single line, so the whole file can be parsed as one JSON value.
    const auto record = nlohmann::json::parse(Slurp(report));
    EXPECT_EQ(record["serial"], "EMU0003");
    EXPECT_EQ(record["bus_path"], "emu-3");

    struct Case {
        std::string args;
        int exit;
        std::string error;  // the start of standard error
    };
    const std::string attached = "attached: EMU0001, EMU0002, EMU0003.\n";
    // A name that matches no module ends with status 1, contradictory options with status 2,
    // wherever the options stand. The case with printf uses double quotes so that the shell runs
    // the command inside: octal 033 becomes a real escape character, and the message must show it
    // as the four characters \x1B.
    const std::vector<Case> cases = {
        {EmulateThree() + " --serial=NOPE erase", 1,
         "vellumin-cli: No KVX-FPGA module with serial NOPE; " + attached},
        {EmulateThree() + " --bus-path=1-9 erase", 1,
         "vellumin-cli: No KVX-FPGA module at bus path 1-9; attached: emu-1, emu-2, emu-3.\n"},
        // A serial is shown so that no control character reaches the terminal.
        {EmulateThree() + " --serial=\"$(printf 'EMU\\033[2J')\" erase", 1,
         "vellumin-cli: No KVX-FPGA module with serial EMU\\x1B[2J; " + attached},
        {"--emulate --emulate-fault=no-device --serial=NOPE erase", 1,
         "vellumin-cli: No KVX-FPGA module with serial NOPE; none attached.\n"},
        {EmulateThree() + " --serial=EMU0001 --bus-path=emu-2 erase", 2,
         "vellumin-cli: --serial excludes --bus-path\n"},
        {EmulateThree() + " erase --serial=EMU0001 --bus-path=emu-2", 2,
         "vellumin-cli: --serial excludes --bus-path\n"},
        {EmulateThree() + " --all erase --bus-path=emu-2", 2,
         "vellumin-cli: --all excludes --bus-path\n"},
        {EmulateThree() + " --bus-path=emu-2 list", 2,
         "vellumin-cli: list takes no --all, --serial or --bus-path.\n"},
    };
    for (const Case& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << "a module was opened: " << c.args;
    }
    // Module 1 is still blank and module 3 still holds its design, so none of the refused erase
    // commands got through.
    EXPECT_EQ(Slurp(FlashOf(1)), std::string(0x40000, '\xFF'));
    EXPECT_EQ(Slurp(FlashOf(3)), Image(bit));
}

// An empty value (what "--report=$LOG" makes when LOG is empty) is refused; the parser would
// take the next option as the value. Nothing is sent and no file is made.
TEST_F(ModulesTest, AnOptionWithAnEmptyValueIsRefused) {
    // All zeros, so that any erase would be visible as 0xFF.
    const std::string programmed(0x40000, '\0');
    for (int m = 1; m <= 2; ++m)
        std::ofstream(FlashOf(m), std::ios::binary) << programmed;
    const std::string two = "--emulate=" + Quote(FlashOf(1).string()) + "," +
                            Quote(FlashOf(2).string()) + " --emulate-timing=instant";
    const std::string f1 = Quote(FlashOf(1).string());
    struct Case {
        std::string args;
        std::string error;
    };
    // Covers an empty value after "=", an empty separate argument, and an option standing where
    // the value should be, as in "--report --fast". For --emulate a list with an empty entry
    // counts as well, at the start, in the middle or at the end. In the cases with
    // --serial=EMU0002 a parser that swallowed that option as the value would lose the selection
    // of the module.
    const std::vector<Case> cases = {
        {two + " --report= --serial=EMU0002 erase", "--report needs a file name."},
        {two + " --report= --fast erase", "--report needs a file name."},
        {two + " --report '' erase", "--report needs a file name."},
        {two + " --report --fast erase", "--report needs a file name."},
        {two + " --serial= erase", "--serial needs a serial number."},
        {two + " --serial '' erase", "--serial needs a serial number."},
        {two + " --bus-path= --all erase", "--bus-path needs a bus path."},
        {two + " --emulate-fault= erase", "--emulate-fault needs a fault name."},
        {"--emulate=" + f1 + " --emulate-timing= erase",
         "--emulate-timing needs a timing profile (typical, max or instant)."},
        {two + " --fast --sck= erase", "--sck needs a whole number of Hz from 458 to 30000000."},
        {"--emulate= --serial=EMU0002 erase",
         "--emulate needs a flash file name after '=' (without '=': one fresh erased flash)."},
        {"--emulate '' erase", "--emulate needs a flash file name, not an empty one."},
        {"--emulate=" + f1 + ",," + Quote(FlashOf(2).string()) + " --all erase",
         "--emulate has an empty flash file name in \"" + FlashOf(1).string() + ",," +
             FlashOf(2).string() + "\"; each module needs one."},
        {"--emulate=, --all erase",
         "--emulate has an empty flash file name in \",\"; each module needs one."},
        {"--emulate=" + f1 + ", --all erase", "--emulate has an empty flash file name in \"" +
                                                  FlashOf(1).string() +
                                                  ",\"; each module needs one."},
    };
    for (const Case& c : cases) {
        // Runs inside the test folder, so a file created by mistake under a relative name, for
        // example one called "--fast", would appear in the listing below.
        const Result r = Cli(c.args, "cd " + Quote(Dir().string()) + " && ");
        EXPECT_EQ(r.exit, 2) << c.args;
        EXPECT_EQ(r.err, "vellumin-cli: " + c.error + "\n") << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        for (int m = 1; m <= 2; ++m)
            EXPECT_EQ(Slurp(FlashOf(m)), programmed) << c.args;
        // The folder may hold the two flash files and the two files into which Cli sends the
        // output, nothing else. The names are sorted because a directory iterator returns them in
        // no particular order.
        std::vector<std::string> made;
        for (const auto& entry : fs::directory_iterator(Dir()))
            made.push_back(entry.path().filename().string());
        std::sort(made.begin(), made.end());
        EXPECT_EQ(made, (std::vector<std::string>{"flash1.bin", "flash2.bin", "stderr", "stdout"}))
            << c.args;
    }
}

// A dump or a report is never written over one of the run's own flash files, whatever name
// reaches it; refused before anything is sent.
TEST_F(ModulesTest, ADestinationThatIsAFlashFileOfTheRunIsRefused) {
    // A recognisable content for the flash files, so that an overwritten, truncated or erased file
    // shows up in the comparison.
    std::string pattern(0x40000, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>(i * 7);
    const fs::path flash = FlashOf(1);
    // Named as the dump of the second module would be: reading all modules to dump.bin writes to
    // dump-EMU0002.bin. The clash appears only once the serial has been added to the name.
    const fs::path dumpFlash = Dir() / "dump-EMU0002.bin";
    for (const fs::path& file : {flash, dumpFlash})
        std::ofstream(file, std::ios::binary) << pattern;
    fs::create_symlink(flash, Dir() / "link.bin");
    fs::create_directories(Dir() / "sub");
    const std::string one = "--emulate=" + Quote(flash.string()) + " --emulate-timing=instant";
    const std::string two = "--emulate=" + Quote(flash.string()) + "," + Quote(dumpFlash.string()) +
                            " --emulate-timing=instant";
    // Has to stay absent. It shows that the check also works when neither the flash nor the report
    // exists yet, so there is no file to compare.
    const fs::path fresh = Dir() / "fresh.bin";  // not there yet
    const std::string dump = "vellumin-cli: Cannot write the file ";
    const std::string report = "vellumin-cli: Cannot write the report ";
    const std::string why = ": it is a flash file given to --emulate.\n";
    // The same file as flash1.bin reached by a detour through a folder and back, so comparing the
    // paths as plain text would miss it.
    const std::string other = (Dir() / "sub" / ".." / "flash1.bin").string();
    const std::string link = (Dir() / "link.bin").string();
    struct Case {
        std::string args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {one + " read " + Quote(flash.string()), dump + flash.string() + why},
        {one + " read " + Quote(other), dump + other + why},
        {one + " read " + Quote(link), dump + link + why},
        {two + " --all read " + Quote((Dir() / "dump.bin").string()),
         dump + dumpFlash.string() + why},
        {one + " --report=" + Quote(flash.string()) + " erase", report + flash.string() + why},
        {two + " --report=" + Quote(link) + " --all blank-check", report + link + why},
        {"--emulate=" + Quote(fresh.string()) + " --report=" + Quote(fresh.string()) + " info",
         report + fresh.string() + why},
    };
    for (const Case& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exit, 1) << c.args;
        EXPECT_EQ(r.err, c.error) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(Slurp(flash), pattern) << c.args;
        EXPECT_EQ(Slurp(dumpFlash), pattern) << c.args;
        // Module 1 has no clash of its own, yet its dump must not appear either: the destinations
        // of all modules are checked before the first one starts.
        EXPECT_FALSE(fs::exists(Dir() / "dump-EMU0001.bin")) << c.args;
        EXPECT_FALSE(fs::exists(fresh)) << c.args;
    }
}

// One signal to the process must reach the work on all three modules. Each reports its own
// interruption, the summary counts them as failed, and the exit status is 130 instead of the usual
// 1 for failed modules.
TEST_F(ModulesTest, CtrlCStopsEveryModuleCleanly) {
    const Interrupted r = InterruptWhenShown(
        {"--emulate=" + FlashOf(1).string() + "," + FlashOf(2).string() + "," + FlashOf(3).string(),
         "--all", "program", VELLUMIN_EXAMPLE_BIT},
        "Programming SPI Flash...", SIGINT, Dir());
    EXPECT_EQ(r.exit, 130) << r.out << r.err;
    for (int m = 1; m <= 3; ++m) {
        const std::string serial = "[EMU000" + std::to_string(m) + "] ";
        EXPECT_NE(
            r.out.find(serial + "Program interrupted: the flash is only partly programmed.\n"),
            std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(r.out.ends_with("3 modules: 0 passed, 3 failed\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

// Takes the same route as a run with real hardware, without --emulate: the program goes through
// libftdi and finds two virtual modules.
TEST_F(ModulesTest, AllRunsThroughLibftdiOnTheVirtualFt2232h) {
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    // These assignments stand before the program on the shell's command line, so they apply to
    // that one run. LD_LIBRARY_PATH makes the loader look in the given folder first. Unlike
    // --emulate, the list of flash files here is separated by colons.
    const std::string env = "LD_LIBRARY_PATH=" + Quote(VELLUMIN_VUSB_DIR) +
                            " VELLUMIN_VUSB_TIMING=instant VELLUMIN_VUSB_FLASH=" +
                            Quote(FlashOf(1).string() + ":" + FlashOf(2).string()) + " ";
    const Result list = Cli("list", env);
    EXPECT_EQ(list.exit, 0) << list.err;
    EXPECT_EQ(list.out.substr(0, 8), "KVX0001 ") << list.out;
    EXPECT_NE(list.out.find("\nKVX0002 "), std::string::npos) << list.out;

    // The fault is set for this run only; the later runs use `env` alone and find both modules
    // working.
    const Result r =
        Cli("--all program " + Quote(bit), env + "VELLUMIN_VUSB_FAULT=KVX0002=unplug:200000 ");
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[KVX0001] Program Complete\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("2 modules: 1 passed, 1 failed\n")) << r.out;
    EXPECT_EQ(Slurp(FlashOf(1)), Image(bit));

    const Result verify = Cli("--serial=KVX0001 verify " + Quote(bit), env);
    EXPECT_EQ(verify.exit, 0) << verify.err;

    // The bus path that list prints opens that module through libftdi.
    std::istringstream lines(list.out);
    std::string serial;
    std::string busPath;
    // Splits each line at white space, taking the serial first and the bus path second. The loop
    // ends at the check after the matching line, so busPath still belongs to KVX0001. If no line
    // matches, the assertion below stops the test before a wrong path is used.
    for (std::string line; std::getline(lines, line) && serial != "KVX0001";)
        std::istringstream(line) >> serial >> busPath;
    ASSERT_EQ(serial, "KVX0001") << list.out;
    const Result byPath = Cli("--bus-path=" + Quote(busPath) + " verify " + Quote(bit), env);
    EXPECT_EQ(byPath.exit, 0) << byPath.err;
    EXPECT_TRUE(byPath.out.ends_with("Pass!\n")) << byPath.out;
    // Adding a digit makes a path that is close to a real one but belongs to no module; a
    // comparison by prefix would accept it wrongly.
    const Result other = Cli("--bus-path=" + Quote(busPath + "9") + " verify " + Quote(bit), env);
    EXPECT_EQ(other.exit, 1);
    EXPECT_EQ(other.err.rfind(
                  "vellumin-cli: No KVX-FPGA module at bus path " + busPath + "9; attached: ", 0),
              0u)
        << other.err;
}

// ---- HEX and raw files, ranges of the flash, write protection ----

// An Intel HEX record: ":LLAAAATT<data>CC" with its checksum.
std::string HexRecord(std::uint16_t address, int type, const std::vector<std::uint8_t>& data) {
    // The header in the order of the format: number of data bytes, address high byte, address low
    // byte, record type. The data follows and the checksum comes last.
    std::vector<std::uint8_t> bytes = {
        static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : bytes)
        sum += b;
    // The checksum makes all bytes of the record add up to 0 modulo 256. For the record of 0x11,
    // 0x22, 0x33 at address 0 the sum is 0x03 + 0x66 = 0x69, so the checksum is 0x97. For the end
    // record the sum is 1 and the text becomes :00000001FF. The sum is unsigned, so negating it
    // wraps in a defined way.
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string text = ":";
    // Two hex digits and the terminating zero that snprintf writes.
    char hex[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text;
}

// The flash file as bytes.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Adds helpers for tests that look at exact bytes. The usual course is to call Pattern to fill the
// flash, keep the returned copy, apply the expected change to that copy and compare it with
// FlashBytes after the run.
class RegionsTest : public CliTest {
  protected:
    fs::path Write(const std::string& name, const std::string& text) {
        const fs::path path = Dir() / name;
        // Written in binary so that the line ends chosen by a test, including CR LF, reach the
        // file unchanged.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A flash file holding a pattern that no erase or program leaves by chance.
    std::vector<std::uint8_t> Pattern() {
        std::vector<std::uint8_t> flash(0x40000);
        // The second term shifts the pattern by one with each 256-byte page. At i = 256 the value
        // is 1792 + 1 = 0x701, cut to 0x01, while at i = 0 it is 0; data that ended up one page
        // off would therefore be noticed.
        for (std::size_t i = 0; i < flash.size(); ++i)
            flash[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
        std::ofstream(Flash(), std::ios::binary)
            .write(reinterpret_cast<const char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
        return flash;
    }
    std::vector<std::uint8_t> FlashBytes() { return Bytes(Slurp(Flash())); }
};

// Good files must set exactly the bytes they define and leave the rest erased; bad ones must be
// refused with the file's name, the line and a cause, before a module is opened.
TEST_F(RegionsTest, HexFilesProgramExactlyTheirBytesOrAreRefusedByLineAndCause) {
    const std::string d1 = HexRecord(0x0000, 0, {0x11, 0x22, 0x33});
    const std::string end = HexRecord(0, 1, {});
    const std::string upper = HexRecord(0, 4, {0x00, 0x03});  // 0x30000
    // A case with an empty `refusal` is a good file and is checked against `bytes`. Otherwise
    // `refusal` is the start of the message and `bytes` stays empty.
    struct Case {
        const char* name;
        std::string text;
        // Good: the defined bytes; bad: the message after "NAME line ".
        std::map<std::uint32_t, std::uint8_t> bytes;
        std::string refusal;
    };
    // Both address extensions appear. Type 4 gives the upper 16 bits, so 0x0003 with 0xFFFE is
    // 0x3FFFE. Type 2 gives a segment that is multiplied by 16, so 0x1000 with 0x0004 is 0x10004.
    // Types 3 and 5 carry start addresses and define no flash byte. Among the bad files,
    // beyond.mcs reaches 0x40000, one past the last address, and twice.mcs defines address 1 a
    // second time.
    const std::vector<Case> cases = {
        {"lf.mcs", d1 + "\n" + end + "\n", {{0, 0x11}, {1, 0x22}, {2, 0x33}}, ""},
        {"crlf-lower.hex",
         upper + "\r\n" + HexRecord(0xFFFE, 0, {0xAB, 0xCD}) + "\r\n" +
             HexRecord(0, 5, {0, 0, 0, 0}) + "\r\n" + end + "\r\n",
         {{0x3FFFE, 0xAB}, {0x3FFFF, 0xCD}},
         ""},
        {"segment.mcs",
         HexRecord(0, 2, {0x10, 0x00}) + "\n" + HexRecord(0x0004, 0, {0x5A}) + "\n" +
             HexRecord(0, 3, {0, 0, 0, 0}) + "\n" + end + "\n",
         {{0x10004, 0x5A}},
         ""},
        {"checksum.mcs", d1.substr(0, d1.size() - 2) + "00\n" + end + "\n", {}, "line 1: "},
        {"malformed.mcs", "11223344\n" + end + "\n", {}, "line 1: "},
        {"type.mcs", HexRecord(0, 7, {}) + "\n" + end + "\n", {}, "line 1: "},
        {"beyond.mcs",
         HexRecord(0, 4, {0x00, 0x04}) + "\n" + HexRecord(0, 0, {1}) + "\n" + end,
         {},
         "line 2: "},
        {"twice.mcs", d1 + "\n" + HexRecord(0x0001, 0, {0x99}) + "\n" + end + "\n", {}, "line 2: "},
        {"noend.mcs", d1 + "\n", {}, "line 1: "},
    };
    for (const Case& c : cases) {
        // Removed for each file because a refused one is recognised by the flash file not being
        // created.
        fs::remove(Flash());
        const std::string path = Write(c.name, c.text).string();
        const Result program = Cli(Emulate() + " program " + Quote(path));
        if (!c.refusal.empty()) {
            EXPECT_EQ(program.exit, 1) << c.name;
            // "NAME line N: cause."
            EXPECT_EQ(program.err.rfind(path + " " + c.refusal, 0), 0u)
                << c.name << ": " << program.err;
            EXPECT_TRUE(program.err.ends_with(".\n")) << c.name << ": " << program.err;
            // Refused before the module is opened: not even the flash file is made.
            EXPECT_FALSE(fs::exists(Flash())) << c.name;
            EXPECT_EQ(program.out, "") << c.name;
            // Verify reads the file by the same rules, so it must refuse it with the very same
            // text.
            EXPECT_EQ(Cli(Emulate() + " verify " + Quote(path)).err, program.err) << c.name;
            continue;
        }
        EXPECT_EQ(program.exit, 0) << c.name << program.err;
        // The program command erases the whole flash first, so addresses that the file does not
        // mention are expected as 0xFF.
        std::vector<std::uint8_t> want(0x40000, 0xFF);
        for (const auto& [at, value] : c.bytes)
            want[at] = value;
        EXPECT_EQ(FlashBytes(), want) << c.name;
        const Result verify = Cli(Emulate() + " verify " + Quote(path));
        EXPECT_EQ(verify.exit, 0) << c.name << verify.err;
        // Verify compares only the bytes the file defines: another byte may differ.
        const std::uint32_t first = c.bytes.begin()->first;
        std::vector<std::uint8_t> other = want;
        // Flipping bit 8 picks an address 256 bytes away that the file does not define: 0 gives
        // 0x100, 0x3FFFE gives 0x3FEFE. In the second case that byte lies before the defined ones,
        // so a verify that compared the whole flash would report it first and not the index
        // expected below.
        other[first ^ 0x100] = 0x00;
        other[first] ^= 0x01;
        std::ofstream(Flash(), std::ios::binary)
            .write(reinterpret_cast<const char*>(other.data()), 0x40000);
        const Result differs = Cli(Emulate() + " verify " + Quote(path));
        EXPECT_EQ(differs.exit, 1) << c.name;
        EXPECT_EQ(differs.err.rfind("Verify failed at index " + std::to_string(first) + ".", 0), 0u)
            << c.name << differs.err;
    }
    // The fast program leaves what the standard one leaves.
    const std::string path = (Dir() / "crlf-lower.hex").string();
    // Fills the flash before the fast program, which must then erase everything outside the two
    // defined bytes as well.
    Pattern();
    ASSERT_EQ(Cli(Emulate() + " --fast program " + Quote(path)).exit, 0);
    std::vector<std::uint8_t> want(0x40000, 0xFF);
    want[0x3FFFE] = 0xAB;
    want[0x3FFFF] = 0xCD;
    EXPECT_EQ(FlashBytes(), want);
}

// The write command differs from program in that it has to keep the bytes around the new data. An
// erase works on whole 64 KiB sectors, so the neighbours inside a touched sector must come back
// unchanged.
TEST_F(RegionsTest, WriteKeepsEveryByteOutsideTheFileInBothModes) {
    std::string raw(5000, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<char>(i % 251);
    const std::string bin = Write("part.bin", raw).string();
    // Three bytes far apart: 0xFF and 0x00 at 0x100, and 0x42 at 0x3FFFF, the last byte of the
    // flash.
    const std::string hex =
        Write("two.mcs", HexRecord(0x0100, 0, {0xFF, 0x00}) + "\n" + HexRecord(0, 4, {0, 3}) +
                             "\n" + HexRecord(0xFFFF, 0, {0x42}) + "\n" + HexRecord(0, 1, {}) +
                             "\n")
            .string();
    for (const char* mode : {"", " --fast"}) {
        std::vector<std::uint8_t> want = Pattern();
        // Across the boundary of sectors 1 and 2.
        const Result write = Cli(Emulate() + mode + " --offset=0x1F800 write " + Quote(bin));
        EXPECT_EQ(write.exit, 0) << mode << write.err;
        EXPECT_TRUE(write.out.ends_with("Write Complete\nPass!\n")) << mode << write.out;
        // 0x1F800 is 129024, so 2048 of the 5000 bytes fall into sector 1 and the other 2952 into
        // sector 2. The verify after this gives the same offset in decimal to show that both
        // notations are taken.
        std::copy(raw.begin(), raw.end(), want.begin() + 0x1F800);
        EXPECT_EQ(FlashBytes(), want) << mode;
        EXPECT_EQ(Cli(Emulate() + mode + " --offset=129024 verify " + Quote(bin)).exit, 0) << mode;

        const Result sparse = Cli(Emulate() + mode + " write " + Quote(hex));
        EXPECT_EQ(sparse.exit, 0) << mode << sparse.err;
        // The pattern has 0x01 here. Programming a flash can only clear bits, so getting 0xFF
        // needs an erase of sector 0 with the rest of it restored; skipping 0xFF bytes as nothing
        // to write would leave the old value.
        want[0x100] = 0xFF;
        want[0x101] = 0x00;
        want[0x3FFFF] = 0x42;
        EXPECT_EQ(FlashBytes(), want) << mode;
    }
    // Refused before anything is sent: a file that does not fit, an offset that is no number,
    // an offset for a file that holds its own addresses.
    const std::vector<std::uint8_t> before = Pattern();
    struct Refusal {
        std::string args;
        int exit;
        std::string err;
    };
    // An empty `err` means that only the status is compared. The first case starts inside the
    // flash but runs over its end: 0x3F000 + 5000 is 263048, more than 262144. The two cases with
    // an offset or a length that write does not accept, and the .bit file, are usage errors with
    // status 2.
    const std::vector<Refusal> refusals = {
        {"--offset=0x3F000 write " + Quote(bin), 1,
         bin + ": 5000 bytes at 0x3F000 do not fit in the flash, which ends at 0x3FFFF.\n"},
        {"--offset=0x40000 write " + Quote(bin), 1,
         bin + ": 5000 bytes at 0x40000 do not fit in the flash, which ends at 0x3FFFF.\n"},
        {"--offset=12k write " + Quote(bin), 2,
         "vellumin-cli: --offset needs a flash address, decimal or 0x-hex (0 to 0x3FFFF), not "
         "\"12k\".\n"},
        {"--offset=-1 write " + Quote(bin), 2, ""},
        {"--offset=0x100 write " + Quote(hex), 2, ""},
        {"--length=4 write " + Quote(bin), 2, "vellumin-cli: write takes no --length.\n"},
        {"write " + Quote(std::string(VELLUMIN_EXAMPLE_BIT)), 2, ""},
        {"write " + Quote(Write("empty.bin", "").string()), 1, ""},
    };
    for (const Refusal& r : refusals) {
        const Result refused = Cli(Emulate() + " " + r.args);
        EXPECT_EQ(refused.exit, r.exit) << r.args << refused.err;
        if (!r.err.empty()) {
            EXPECT_EQ(refused.err, r.err) << r.args;
        }
        EXPECT_EQ(refused.out, "") << r.args;
        EXPECT_EQ(FlashBytes(), before) << r.args;
    }
}

// A range is carried out exactly or not at all. An erase that does not fit the sector boundaries
// must not be widened silently, because that would destroy data the user did not name.
TEST_F(RegionsTest, RangesAreTakenExactlyOrRefusedBeforeAnythingIsSent) {
    struct Case {
        std::string args;
        int exit;
        // The first erased address and the one after the last. Refused cases leave both at 0, so
        // the fill in the loop does nothing and the comparison demands an unchanged flash.
        std::uint32_t erasedFrom = 0;  // erase: the bytes erased
        std::uint32_t erasedTo = 0;
        std::string err;
    };
    // A missing length means up to the end of the flash, and a missing offset means from address
    // 0. The messages give the last address of the range itself: 100 bytes from 0x10000 end at
    // 0x10063.
    const std::vector<Case> cases = {
        {"--offset=0x10000 --length=0x20000 erase", 0, 0x10000, 0x30000, ""},
        {"--offset=0x30000 erase", 0, 0x30000, 0x40000, ""},
        {"--length=0x10000 erase", 0, 0, 0x10000, ""},
        {"--offset=0x30000 --length=0x20000 erase", 1, 0, 0,
         "The range of 131072 bytes at 0x30000 does not fit in the flash (0x00000-0x3FFFF).\n"},
        {"--offset=0x1000 --length=0x10000 erase", 1, 0, 0,
         "An erase takes whole 64 KiB sectors, and the range 0x01000-0x10FFF does not: it starts "
         "between the sector boundaries 0x00000 and 0x10000, and it ends between the sector "
         "boundaries 0x10000 and 0x20000. Nothing is erased beyond what is asked.\n"},
        {"--offset=0x10000 --length=100 erase", 1, 0, 0,
         "An erase takes whole 64 KiB sectors, and the range 0x10000-0x10063 does not: it ends "
         "between the sector boundaries 0x10000 and 0x20000. Nothing is erased beyond what is "
         "asked.\n"},
        {"--offset=0x10000 --length=0 erase", 1, 0, 0,
         "The range at 0x10000 holds no bytes: its length is 0.\n"},
        {"--length=0 blank-check", 1, 0, 0,
         "The range at 0x00000 holds no bytes: its length is 0.\n"},
        {"--offset=0x40000 --length=1 blank-check", 1, 0, 0,
         "The range of 1 byte at 0x40000 does not fit in the flash (0x00000-0x3FFFF).\n"},
        {"--length=16 erase-sector", 2, 0, 0, "vellumin-cli: erase-sector takes no --length.\n"},
        {"--offset=0x10 program " + Quote(std::string(VELLUMIN_EXAMPLE_BIT)), 2, 0, 0, ""},
    };
    for (const char* mode : {"", " --fast"}) {
        for (const Case& c : cases) {
            // Refilled for each case, because an erase in the case before would otherwise hide a
            // missing or a wrong one here.
            std::vector<std::uint8_t> want = Pattern();
            const Result r = Cli(Emulate() + mode + " " + c.args);
            EXPECT_EQ(r.exit, c.exit) << mode << c.args << r.err;
            if (!c.err.empty()) {
                EXPECT_EQ(r.err, c.err) << mode << c.args;
            }
            std::fill(want.begin() + c.erasedFrom, want.begin() + c.erasedTo, 0xFF);
            EXPECT_EQ(FlashBytes(), want) << mode << c.args;
        }
        // A read and a blank check of a range see only that range.
        std::vector<std::uint8_t> flash = Pattern();
        const fs::path out = Dir() / "part.bin";
        // The last 16 bytes of the flash, so an error of one at the upper end would show in the
        // length or the content of the dump.
        const Result read =
            Cli(Emulate() + mode + " --offset=0x3FFF0 --length=16 read " + Quote(out.string()));
        EXPECT_EQ(read.exit, 0) << read.err;
        EXPECT_EQ(Bytes(Slurp(out)),
                  std::vector<std::uint8_t>(flash.begin() + 0x3FFF0, flash.end()));
        // Erases sector 2 alone. The blank check of exactly that range passes, and one byte more
        // reaches 0x30000, which still holds the pattern.
        ASSERT_EQ(Cli(Emulate() + mode + " --offset=0x20000 --length=0x10000 erase").exit, 0);
        EXPECT_EQ(Cli(Emulate() + mode + " --offset=0x20000 --length=0x10000 blank-check").exit, 0);
        const Result blank =
            Cli(Emulate() + mode + " --offset=0x20000 --length=0x10001 blank-check");
        EXPECT_EQ(blank.exit, 1);
        char text[96];
        // The index is the address in the flash, 0x30000 = 196608, not the distance from the
        // offset. The value is taken from the pattern and printed in hex without leading zeros, as
        // the program does.
        std::snprintf(text, sizeof text,
                      "Blank Check failed at index 196608.  (read:%X, should be 0xFF)\n",
                      flash[0x30000]);
        EXPECT_EQ(blank.err, text) << mode;
    }
}

// Write protection is a state of the chip, so it has to outlast the process that set it. Each run
// here is a new process, and the emulator must carry the status register from one to the next.
TEST_F(RegionsTest, ProtectionLastsAcrossRunsUntilUnprotected) {
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    const Result protect = Cli(Emulate() + " protect");
    ASSERT_EQ(protect.exit, 0) << protect.err;
    EXPECT_TRUE(
        protect.out.ends_with("Protected: the whole flash (0x00000-0x3FFFF) is write-protected.\n"))
        << protect.out;
    // The flash file stays the flash's raw bytes; the register lives beside it.
    EXPECT_EQ(fs::file_size(Flash()), 0x40000u);
    // 0x0C has bits 2 and 3 set, the block-protect bits, which together cover the whole flash.
    EXPECT_EQ(Slurp(Flash().string() + ".status"), "0x0C\n");
    const Result info = Cli(Emulate() + " info");
    EXPECT_NE(info.out.find("\nProtected: the whole flash (0x00000-0x3FFFF)\n"), std::string::npos)
        << info.out;

    // Taken after protecting and before the attempts, so that the comparisons show that neither
    // mode changed a byte.
    const std::vector<std::uint8_t> before = FlashBytes();
    for (const char* mode : {"", " --fast"}) {
        const Result program = Cli(Emulate() + mode + " program " + Quote(bit));
        EXPECT_EQ(program.exit, 1) << mode;
        EXPECT_NE(program.err.find("SPI Flash is write-protected: nothing was"), std::string::npos)
            << mode << program.err;
        EXPECT_NE(program.err.find("Clear the protection with: vellumin-cli unprotect"),
                  std::string::npos)
            << mode << program.err;
        EXPECT_EQ(FlashBytes(), before) << mode;
    }
    // Protection must also stop an erase of a single sector, not just commands for the whole
    // flash.
    const Result erase = Cli(Emulate() + " --offset=0 --length=0x10000 erase");
    EXPECT_EQ(erase.exit, 1);
    EXPECT_EQ(FlashBytes(), before);

    // The second round meets a flash that is already unprotected. That must count as a success too
    // and leave the register file at 0x00.
    for (const char* mode : {"", " --fast"}) {
        const Result unprotect = Cli(Emulate() + mode + " unprotect");
        EXPECT_EQ(unprotect.exit, 0) << unprotect.err;
        EXPECT_TRUE(unprotect.out.ends_with("Unprotected: nothing is write-protected.\n"));
        EXPECT_EQ(Slurp(Flash().string() + ".status"), "0x00\n");
    }
    // The same command that was refused above now works, so the protection is really gone and not
    // just reported as gone.
    EXPECT_EQ(Cli(Emulate() + " program " + Quote(bit)).exit, 0);
    EXPECT_NE(Cli(Emulate() + " info").out.find("\nProtected: nothing\n"), std::string::npos);

    // A W# pin held low keeps the register as it is: said in words, and not a success.
    const Result held = Cli("--emulate --emulate-fault=wp-pin-low unprotect");
    EXPECT_EQ(held.exit, 1);
    EXPECT_EQ(held.err.rfind("SPI Flash kept its protection: the status register reads 0x8", 0), 0u)
        << held.err;
    EXPECT_NE(held.err.find("write-protect pin (W#)"), std::string::npos) << held.err;

    // A status file that holds something else is refused, naming it.
    Write("flash.bin.status", "protected\n");
    const Result bad = Cli(Emulate() + " info");
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find(Flash().string() + ".status"), std::string::npos) << bad.err;
}

// Runs five commands on three modules with one shared report, which makes 15 records. The fourth
// command is a write on the protected flashes and must fail, yet still leave its records.
TEST_F(ModulesTest, NewCommandsRunOnEveryModuleAndKeepTheirRecords) {
    const std::string report = (Dir() / "report.jsonl").string();
    const std::string raw(300, '\x5A');
    const fs::path bin = Dir() / "part.bin";
    std::ofstream(bin, std::ios::binary) << raw;
    const std::string args = EmulateThree() + " --report=" + Quote(report) + " --all ";
    ASSERT_EQ(Cli(args + "--offset=0x20010 write " + Quote(bin.string())).exit, 0);
    ASSERT_EQ(
        Cli(args + "--offset=0x20000 --length=0x400 read " + Quote((Dir() / "out.bin").string()))
            .exit,
        0);
    ASSERT_EQ(Cli(args + "protect").exit, 0);
    EXPECT_EQ(Cli(args + "--offset=0x20010 write " + Quote(bin.string())).exit, 1);
    ASSERT_EQ(Cli(args + "unprotect").exit, 0);
    // The read window starts at 0x20000 and the data was written at 0x20010, so the 300 bytes
    // begin 0x10 into the window. The flashes were new, so everything around them is 0xFF.
    std::string expected(0x400, '\xFF');
    expected.replace(0x10, raw.size(), raw);
    for (int m = 1; m <= 3; ++m) {
        EXPECT_EQ(Slurp(FlashOf(m)).substr(0x20000, 0x400), expected) << m;
        EXPECT_EQ(Slurp(Dir() / ("out-EMU000" + std::to_string(m) + ".bin")), expected) << m;
    }
    std::vector<nlohmann::json> lines;
    std::istringstream in(Slurp(report));
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 15u);
    const std::string written = vellumin::jobs::Sha256Hex(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    // The record of a read hashes the bytes that were read, here the window of 0x400, while the
    // record of a write hashes the 300 bytes of its file. The two hashes therefore differ.
    const std::string read = vellumin::jobs::Sha256Hex(
        std::span(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()));
    // Cli waits for each command to end, so the records come in blocks of three: 0 to 2 are the
    // write, 3 to 5 the read, 6 to 8 protect, 9 to 11 the refused write and 12 to 14 unprotect.
    // The order of the modules inside a block is not assumed.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["operation"], "write");
        EXPECT_EQ(lines[i]["offset"], 0x20010);
        EXPECT_EQ(lines[i]["length"], 300);
        EXPECT_EQ(lines[i]["sha256"], written);
        EXPECT_EQ(lines[i]["outcome"], "success");
        EXPECT_EQ(lines[3 + i]["operation"], "read");
        EXPECT_EQ(lines[3 + i]["offset"], 0x20000);
        EXPECT_EQ(lines[3 + i]["length"], 0x400);
        EXPECT_EQ(lines[3 + i]["sha256"], read);
        EXPECT_EQ(lines[6 + i]["operation"], "protect");
        EXPECT_EQ(lines[6 + i]["outcome"], "success");
        EXPECT_EQ(lines[9 + i]["outcome"], "failure");
        EXPECT_NE(lines[9 + i]["failure"].get<std::string>().find("write-protected"),
                  std::string::npos);
        EXPECT_EQ(lines[12 + i]["operation"], "unprotect");
    }
}

// The same promise as for the emulated module, this time through libftdi: protect, a refused
// program, unprotect in fast mode and a program that works, each in a process of its own.
TEST_F(ModulesTest, ProtectionLastsAcrossRunsThroughLibftdiOnTheVirtualFt2232h) {
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    const std::string env =
        "LD_LIBRARY_PATH=" + Quote(VELLUMIN_VUSB_DIR) +
        " VELLUMIN_VUSB_TIMING=instant VELLUMIN_VUSB_FLASH=" + Quote(FlashOf(1).string()) + " ";
    ASSERT_EQ(Cli("protect", env).exit, 0);
    const Result refused = Cli("program " + Quote(bit), env);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("vellumin-cli unprotect"), std::string::npos) << refused.err;
    ASSERT_EQ(Cli("--fast unprotect", env).exit, 0);
    EXPECT_EQ(Cli("program " + Quote(bit), env).exit, 0);
    EXPECT_EQ(Slurp(FlashOf(1)), Image(bit));
}

}  // namespace

namespace {

// The lines of `text` with every digit as "D", for lines that carry durations (0.051 s).
std::vector<std::string> LinesWithDurations(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::string shape;
        // Digits are replaced one by one, so their number still counts: "0.051 s: Port Open..."
        // becomes "D.DDD s: Port Open...", while 10.051 s would become "DD.DDD s" and not match.
        for (char c : line)
            shape += (c >= '0' && c <= '9') ? 'D' : c;
        lines.push_back(shape);
    }
    return lines;
}

}  // namespace

// -q leaves standard output to what the command exists to print; -v adds, on standard error,
// the module and the SCK, and leads each status text, told once, with the time its step began.
// What info finds goes to standard output alone, its status texts to standard error.
TEST_F(ModulesTest, QuietPrintsOnlyWhatTheCommandIsForAndVerboseTellsTheSteps) {
    const std::string three = EmulateThree();
    const std::string one = "--emulate=" + Quote(FlashOf(1).string()) + " --emulate-timing=instant";
    // An empty `err` has two meanings, sorted out in the loop: with status 0 standard error must
    // be empty, otherwise it must start with the verify message, whose index the table does not
    // fix.
    struct Case {
        std::string args;
        int exit;
        std::string out;
        std::string err;
    };
    const std::string list =
        "EMU0001  emu-1  KVX-FPGA A\nEMU0002  emu-2  KVX-FPGA A\nEMU0003  emu-3  KVX-FPGA A\n";
    // The cases that change or test module 1 share its flash file, so their order matters. The
    // first ones leave it erased, the quiet program then fills it, and the blank check and the
    // verify against another design after that have something to complain about.
    const std::vector<Case> cases = {
        {one + " -q erase", 0, "", ""},
        {one + " erase --quiet", 0, "", ""},
        {three + " --all -q blank-check", 0, "", ""},
        {three + " list -q", 0, list, ""},
        {one + " info -q", 0,
         "JEDEC ID: 20 20 12 (M25P20 (2 Mbit, 64 KiB sectors))\nStatus register: 0x00 (WIP 0, "
         "WEL 0, BP 0, SRWD 0)\nProtected: nothing\n",
         ""},
        {one + " info", 0,
         "JEDEC ID: 20 20 12 (M25P20 (2 Mbit, 64 KiB sectors))\nStatus register: 0x00 (WIP 0, "
         "WEL 0, BP 0, SRWD 0)\nProtected: nothing\n",
         "Port Open...\nPort Closed\n"},
        {three + " list", 0, list, ""},
        {one + " -q program " + Quote(VELLUMIN_EXAMPLE_BIT), 0, "", ""},
        // The errors are still told.
        {one + " -q blank-check", 1, "",
         "Blank Check failed at index 0.  (read:0, should be 0xFF)\n"},
        {one + " -q verify " + Quote(kShared + "/xc3s100e_basys2_vending_machine.bit"), 1, "", ""},
        {one + " -q -v erase", 2, "", "vellumin-cli: --quiet excludes --verbose\n"},
    };
    for (const Case& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
        if (!c.err.empty())
            EXPECT_EQ(r.err, c.err) << c.args;
        else if (c.exit == 0)
            EXPECT_EQ(r.err, "") << c.args;
        else
            EXPECT_TRUE(r.err.starts_with("Verify failed at index ")) << c.args << r.err;
    }
    // The lone "-" is the destination and -q an option. With --quiet even the texts that a dump to
    // standard output normally sends to standard error are dropped.
    const Result dump = Cli(one + " read - -q");
    EXPECT_EQ(dump.exit, 0) << dump.err;
    EXPECT_EQ(dump.out, Slurp(FlashOf(1)));
    EXPECT_EQ(dump.err, "");

    // An ordinary run supplies the expected status lines, so the loop below checks that --verbose
    // adds the time in front of each and neither repeats nor drops one.
    const Result normal = Cli(one + " erase");
    for (const std::string& args : {one + " -v erase", one + " erase --verbose"}) {
        const Result verbose = Cli(args);
        EXPECT_EQ(verbose.exit, 0) << args;
        std::string timed;
        std::istringstream lines(normal.out);
        for (std::string line; std::getline(lines, line);)
            timed += "D.DDD s: " + line + "\n";
        // Both sides go through the same replacement, so digits inside the status texts themselves
        // cannot cause a difference.
        EXPECT_EQ(LinesWithDurations(verbose.out), LinesWithDurations(timed)) << verbose.out;
        EXPECT_EQ(
            LinesWithDurations(verbose.err),
            (std::vector<std::string>{"Module: serial EMUDDDD, bus path emu-D", "SCK: DDDDDDD Hz",
                                      "JEDEC ID: DD DD DD (MDDPDD (D Mbit, DD KiB sectors))"}))
            << verbose.err;
        EXPECT_NE(verbose.err.find("SCK: 3000000 Hz\n"), std::string::npos) << verbose.err;
    }
    // In fast mode the line about the SCK shows the rate that was asked for and names the mode.
    const Result fast = Cli(three + " --serial=EMU0002 --fast --sck=1000000 -v erase-sector");
    EXPECT_EQ(fast.exit, 0) << fast.err;
    EXPECT_TRUE(fast.err.starts_with(
        "Module: serial EMU0002, bus path emu-2\nSCK: 1000000 Hz (fast mode)\n"))
        << fast.err;
    // Under --all each module tells its own, led by its label.
    const Result all = Cli(three + " --all -v erase-sector");
    EXPECT_EQ(all.exit, 0) << all.err;
    for (int m = 1; m <= 3; ++m) {
        const std::string label = "[EMU000" + std::to_string(m) + "] ";
        EXPECT_NE(all.err.find(label + "Module: serial EMU000" + std::to_string(m) +
                               ", bus path emu-" + std::to_string(m) + "\n"),
                  std::string::npos)
            << all.err;
        EXPECT_NE(all.err.find(label + "SCK: 3000000 Hz\n"), std::string::npos) << all.err;
    }
    // info under --all: every line of standard output is a module's finding.
    const Result infos = Cli(three + " --all info");
    EXPECT_EQ(infos.exit, 0) << infos.err;
    std::istringstream found(infos.out);
    int lines = 0;
    for (std::string line; std::getline(found, line); ++lines) {
        // Cuts off the module's label, "[EMU0001] " for example, so that the start of the finding
        // itself can be checked.
        const std::string text = line.substr(line.find("] ") + 2);
        EXPECT_TRUE(text.starts_with("JEDEC ID: ") || text.starts_with("Status register: ") ||
                    text.starts_with("Protected: "))
            << line;
    }
    // Three lines from each of three modules: the identification, the status register and the
    // protection.
    EXPECT_EQ(lines, 9) << infos.out;
    EXPECT_NE(infos.err.find("[EMU0002] Port Closed\n"), std::string::npos) << infos.err;
}

// A global option means the same before and after the command's name; "--" ends the options.
TEST_F(CliTest, OptionsStandBeforeOrAfterTheCommand) {
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    const std::string emulate = Emulate();
    ASSERT_EQ(Cli(emulate + " program " + Quote(bit)).exit, 0);
    // Without the timing option, so that one case can place it after the command's name instead.
    const std::string flash = "--emulate=" + Quote(Flash().string());
    const std::string fastVerify = "Port Open...\nVerifying SPI Flash...\nPort Closed\nPass!\n";
    struct Case {
        std::string args;
        int exit;
        std::string out;
    };
    // Besides moving options around, the cases check that options which depend on each other may
    // be split: --sck before the command with --fast after it, and the reverse. The last case
    // expects status 1 because the flash was programmed above.
    const std::vector<Case> cases = {
        {emulate + " --fast verify " + Quote(bit), 0, fastVerify},
        {emulate + " verify --fast " + Quote(bit), 0, fastVerify},
        {"verify " + Quote(bit) + " --fast " + emulate, 0, fastVerify},
        {flash + " verify --emulate-timing=instant -q " + Quote(bit), 0, ""},
        {emulate + " --fast verify --sck=1000000 " + Quote(bit), 0, fastVerify},
        {emulate + " --sck=1000000 verify --fast " + Quote(bit), 0, fastVerify},
        {"blank-check " + emulate + " --serial=EMU0001", 1,
         "Blank Check...\nPort Open...\nPort Closed\n"},
    };
    for (const Case& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    // The same refusals wherever the option stands.
    for (const std::string& args :
         {emulate + " --fast info", emulate + " info --fast", "info " + emulate + " --fast"}) {
        const Result r = Cli(args);
        EXPECT_EQ(r.exit, 2) << args;
        EXPECT_EQ(r.err, "vellumin-cli: info has no fast mode\n") << args;
    }
    const std::string report = (Dir() / "report.jsonl").string();
    EXPECT_EQ(Cli(emulate + " info --report=" + Quote(report)).exit, 0);
    EXPECT_EQ(nlohmann::json::parse(Slurp(report))["operation"], "info");

    // After "--" an argument that looks like an option is a file's name.
    fs::copy_file(bit, Dir() / "--fast");
    const Result named = Cli(emulate + " verify -- --fast", "cd " + Quote(Dir().string()) + " && ");
    EXPECT_EQ(named.exit, 0) << named.err;
    EXPECT_EQ(named.out, "Port Open...\nVerifying SPI Flash...\nPort Closed\nPass!\n");
    // The same for a destination: the dump goes into a file called --quiet, and the option of that
    // name must not take effect.
    const Result dump = Cli(emulate + " read -- --quiet", "cd " + Quote(Dir().string()) + " && ");
    EXPECT_EQ(dump.exit, 0) << dump.err;
    EXPECT_EQ(Slurp(Dir() / "--quiet"), Slurp(Flash()));
}

// Whatever the command line refuses itself starts "vellumin-cli: ", ends the run with status 2
// and sends nothing to the module.
TEST_F(CliTest, UsageErrorsStartWithTheProgramsName) {
    struct Case {
        std::string args;
        std::string error;  // the whole of standard error; empty: only its start is checked
    };
    const std::string e = Emulate();
    // A misspelt name gets a suggestion if a known one is close: "eras" leads to "erase", while
    // "bogus" only gets the pointer to --help. The limit for --count is the largest 32-bit signed
    // number, so 2147483648 is the first value too large.
    const std::vector<Case> cases = {
        {e + " bogus", "vellumin-cli: unknown command 'bogus' (see vellumin-cli --help)\n"},
        {e + " bogus erase", "vellumin-cli: unknown command 'bogus' (see vellumin-cli --help)\n"},
        {e + " eras", "vellumin-cli: unknown command 'eras'; did you mean 'erase'?\n"},
        {e + " --fsat erase", "vellumin-cli: unknown option '--fsat'; did you mean '--fast'?\n"},
        {e + " erase --fsat", "vellumin-cli: unknown option '--fsat'; did you mean '--fast'?\n"},
        {e + " erase --repot=x.jsonl",
         "vellumin-cli: unknown option '--repot'; did you mean '--report'?\n"},
        {e + " --frobnicate erase",
         "vellumin-cli: unknown option '--frobnicate' (see vellumin-cli --help)\n"},
        {e + " erase extra",
         "vellumin-cli: erase takes no argument 'extra' (see vellumin-cli "
         "erase --help)\n"},
        {e + " verify a.bit b.bit",
         "vellumin-cli: verify takes no argument 'b.bit' (see "
         "vellumin-cli verify --help)\n"},
        {e, "vellumin-cli: no command given (see vellumin-cli --help)\n"},
        {e + " program",
         "vellumin-cli: program needs its FILE (see vellumin-cli program --help)\n"},
        {e + " read", "vellumin-cli: read needs its OUT_FILE (see vellumin-cli read --help)\n"},
        {e + " erase --serial", "vellumin-cli: --serial needs a serial number.\n"},
        {"--emulate --emulate-timing=slow erase",
         "vellumin-cli: --emulate-timing needs typical, max or instant, not \"slow\".\n"},
        {e + " list --json --fast", "vellumin-cli: list has no fast mode\n"},
        {e + " erase --json", "vellumin-cli: erase has no --json (only info, list and history)\n"},
        {e + " list --all", "vellumin-cli: list takes no --all, --serial or --bus-path.\n"},
        {e + " --watch --count=abc erase",
         "vellumin-cli: --count needs a whole number from 1 to 2147483647.\n"},
        {e + " erase --watch --count=0",
         "vellumin-cli: --count needs a whole number from 1 to 2147483647.\n"},
        {e + " --watch --count=2147483648 erase",
         "vellumin-cli: --count needs a whole number from 1 to 2147483647.\n"},
        // The parser's own texts, said in the program's words.
        {e + " --report=a.jsonl --report=b.jsonl erase",
         "vellumin-cli: --report may be given once, not 2 times (see vellumin-cli erase "
         "--help)\n"},
        {e + " list --json=x",
         "vellumin-cli: --json takes no value, not \"x\" (see vellumin-cli list --help)\n"},
    };
    for (const Case& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exit, 2) << c.args;
        if (c.error.empty())
            EXPECT_TRUE(r.err.starts_with("vellumin-cli: ")) << c.args << ": " << r.err;
        else
            EXPECT_EQ(r.err, c.error) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_FALSE(fs::exists(Flash())) << "the emulated module was started";
}

// The command table decides which options a command takes: its help shows exactly those, and a
// command given --watch that it does not take is refused before the module is started, while one
// that takes it runs.
TEST_F(CliTest, HelpAndTheChecksReadTheSameColumns) {
    const std::string raw = (Dir() / "part.bin").string();
    std::ofstream(raw, std::ios::binary) << std::string(256, '\x5A');
    // The test's own list of options that a command may or may not take. An option missing here is
    // simply not checked, so a new one has to be added by hand.
    const std::vector<std::string_view> all = {
        "--json",      "--verify",        "--watch",   "--count",  "--stamp",
        "--new-stamp", "--stamp-counter", "--offset",  "--length", "--format",
        "--fast",      "--sck",           "--all",     "--line",   "--board",
        "--since",     "--failed",        "--summary", "--flush"};
    for (const vellumin::jobs::Command& c : vellumin::jobs::Commands()) {
        const std::string name(c.name);
        const std::vector<std::string_view> taken = vellumin::jobs::OptionsOf(c);
        const Result help = Cli(name + " --help");
        ASSERT_EQ(help.exit, 0) << name;
        for (const std::string_view option : all) {
            // The expectation comes from the command table itself, so a command added to the table
            // is tested without a change here.
            const bool takes = std::find(taken.begin(), taken.end(), option) != taken.end();
            // Where the help lists it: at the start of a line, before its value or its text.
            const std::regex listed("\n  " + std::string(option) + "[= ]");
            // The character after the name keeps options with a common start apart: --stamp must
            // be followed by "=" or a space and so does not match the line of --stamp-counter.
            EXPECT_EQ(std::regex_search(help.out, listed), takes) << name << " " << option;
        }

        // A valid argument, so that a refusal can only be due to --watch. The write command gets
        // the raw file because it refuses a .bit file with status 2, the very status being tested
        // for.
        std::string argument;
        if (c.argument == vellumin::jobs::CommandArgument::BitFile)
            argument = " " + Quote(name == "write" ? raw : std::string(VELLUMIN_EXAMPLE_BIT));
        if (c.argument == vellumin::jobs::CommandArgument::OutFile)
            argument = " " + Quote((Dir() / "dump.bin").string());
        // Removed for each command, because one that ran under --watch may have created it and the
        // check for a refused one needs it absent.
        fs::remove(Flash());
        const Result watched = Cli(Emulate() + " --watch --count=1 " + name + argument);
        if (c.takes.watch) {
            // Only a refusal is ruled out. The operation itself may still fail, and the label in
            // the output shows that a module was reached.
            EXPECT_NE(watched.exit, 2) << name << ": " << watched.err;
            EXPECT_NE(watched.out.find("[EMU0001] "), std::string::npos) << name;
        } else {
            EXPECT_EQ(watched.exit, 2) << name;
            EXPECT_EQ(watched.err, "vellumin-cli: " + name + " does not run with --watch.\n");
            EXPECT_FALSE(fs::exists(Flash())) << name << ": the emulated module was started";
        }
    }
}

// Each command's help shows what applies to it, by the names the user types; the faults have
// a help of their own.
TEST_F(CliTest, HelpShowsWhatAppliesToTheCommand) {
    struct Case {
        std::string args;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    // May not appear in any of the help texts below: wording of the option parser, the name of a
    // fault, which has its own help, and names that begin with FT_.
    const std::vector<std::string> artefacts = {"-h,--help", "Needs:",    "Excludes:", "REQUIRED",
                                                "TEXT",      "no-device", "FT_"};
    const std::vector<Case> cases = {
        {"--help",
         {"Usage: vellumin-cli [OPTIONS] COMMAND", "-q, --quiet", "--report=REPORT_FILE",
          "--help-faults", "program", "erase-sector"},
         {}},
        {"program --help",
         {"Usage: vellumin-cli program [OPTIONS] FILE", "FILE", "--fast", "--sck=HZ", "--all",
          "--serial=SERIAL"},
         {"--json", "erase-sector"}},
        {"read --help", {"OUT_FILE", "--fast", "--all"}, {"--json", "FILE.bit"}},
        {"info --help", {"--json", "--serial", "--all"}, {"--fast", "--sck"}},
        {"list --help",
         {"--json", "--emulate"},
         {"--serial", "--bus-path", "--all", "--fast", "--report"}},
    };
    for (const Case& c : cases) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exit, 0) << c.args;
        for (const std::string& text : c.shown)
            EXPECT_NE(r.out.find(text), std::string::npos) << c.args << " lacks " << text;
        for (const std::string& text : c.hidden)
            EXPECT_EQ(r.out.find(text), std::string::npos) << c.args << " shows " << text;
        for (const std::string& text : artefacts)
            EXPECT_EQ(r.out.find(text), std::string::npos) << c.args << " shows " << text;
    }
    const Result faults = Cli("--help-faults");
    EXPECT_EQ(faults.exit, 0);
    EXPECT_TRUE(faults.out.starts_with("Faults of --emulate-fault:\n")) << faults.out;
    EXPECT_NE(faults.out.find("\n  no-device          no module is attached\n"), std::string::npos)
        << faults.out;
    EXPECT_NE(faults.out.find("\n  unplug:N  "), std::string::npos) << faults.out;
    EXPECT_EQ(faults.out.find("FT_"), std::string::npos) << faults.out;
    const Result version = Cli("-V");
    EXPECT_EQ(version.exit, 0);
    EXPECT_TRUE(version.out.starts_with("Vellumin ")) << version.out;
}

// list --json: one array, parsed back; a module without a serial has null.
TEST_F(ModulesTest, ListJsonIsOneArrayOfModules) {
    const Result r = Cli(EmulateThree() + " list --json");
    EXPECT_EQ(r.exit, 0) << r.err;
    const auto list = nlohmann::json::parse(r.out);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 3u);
    for (int m = 0; m < 3; ++m) {
        EXPECT_EQ(list[m]["serial"], "EMU000" + std::to_string(m + 1));
        EXPECT_EQ(list[m]["bus_path"], "emu-" + std::to_string(m + 1));
        EXPECT_EQ(list[m]["description"], "KVX-FPGA A");
        // Exactly the three keys checked above; a further one would fail here and remind the
        // maintainer that the format has changed.
        EXPECT_EQ(list[m].size(), 3u) << list[m];
    }
    // None attached: still an array for the parser, and the status says so.
    const Result none = Cli("--emulate --emulate-fault=no-device --json list");
    EXPECT_EQ(none.exit, 1);
    EXPECT_EQ(nlohmann::json::parse(none.out), nlohmann::json::array());
    EXPECT_EQ(none.err, "No KVX-FPGA module found.\n");

    // The serials are separated by colons, and the text before the first colon is empty, so the
    // first module has no serial and the second has KVX0002.
    const std::string env = "LD_LIBRARY_PATH=" + Quote(VELLUMIN_VUSB_DIR) +
                            " VELLUMIN_VUSB_SERIAL=:KVX0002 VELLUMIN_VUSB_FLASH=" +
                            Quote(FlashOf(1).string() + ":" + FlashOf(2).string()) + " ";
    const Result usb = Cli("list --json", env);
    EXPECT_EQ(usb.exit, 0) << usb.err;
    const auto modules = nlohmann::json::parse(usb.out);
    ASSERT_EQ(modules.size(), 2u) << usb.out;
    // Sorted because the order of the USB modules is not assumed. In the JSON library's ordering
    // null comes before any string.
    std::vector<nlohmann::json> serials{modules[0]["serial"], modules[1]["serial"]};
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<nlohmann::json>{nullptr, "KVX0002"})) << usb.out;
    EXPECT_FALSE(modules[0]["bus_path"].get<std::string>().empty());

    // A serial that is not UTF-8, with a control character: \xNN in the list, its JSON, info's
    // JSON and the report alike, and --serial takes that form.
    const std::string odd =
        "LD_LIBRARY_PATH=" + Quote(VELLUMIN_VUSB_DIR) +
        " VELLUMIN_VUSB_SERIAL=\"$(printf 'K\\377\\376\\001')\" VELLUMIN_VUSB_FLASH=" +
        Quote(FlashOf(1).string()) + " ";
    // The text as shown, with real backslashes: the octal bytes 377, 376 and 001 set above become
    // \xFF, \xFE and \x01, and the printable K stays. JSON text must be UTF-8, so the raw bytes
    // could not be put into it.
    const std::string shown = "K\\xFF\\xFE\\x01";
    // The extra character is the space that ends the column, so a longer serial would not match.
    EXPECT_EQ(Cli("list", odd).out.substr(0, shown.size() + 1), shown + " ");
    EXPECT_EQ(nlohmann::json::parse(Cli("list --json", odd).out)[0]["serial"], shown);
    const std::string report = (Dir() / "odd.jsonl").string();
    // Hands the shown form back to --serial, so a user can copy it from the list and reach the
    // module.
    const Result info =
        Cli("--serial=" + Quote(shown) + " info --json --report=" + Quote(report), odd);
    EXPECT_EQ(info.exit, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["serial"], shown) << info.out;
    EXPECT_EQ(nlohmann::json::parse(Slurp(report))["serial"], shown);
}

// info --json: one object per module on standard output, each line parsed back; the texts go to
// standard error. A flash that stays busy has no identification to give: it fails in words.
TEST_F(ModulesTest, InfoJsonIsOneObjectPerModule) {
    const Result r = Cli(EmulateThree() + " --emulate-fault=EMU0002=write-protected," +
                         "EMU0003=stuck-busy --all info --json");
    EXPECT_EQ(r.exit, 1) << r.err;
    // Keyed by serial because the order of the lines under --all is not assumed.
    std::map<std::string, nlohmann::json> bySerial;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto object = nlohmann::json::parse(line);
        bySerial[object["serial"].get<std::string>()] = object;
    }
    // Two objects and not three: the module that stays busy puts nothing on standard output, so a
    // script never gets a half-filled object.
    ASSERT_EQ(bySerial.size(), 2u) << r.out;
    // Compared as a whole object, which also fails on a missing or an additional key. The order of
    // the keys plays no part.
    const nlohmann::json plain = {{"serial", "EMU0001"},
                                  {"bus_path", "emu-1"},
                                  {"jedec_id", "20 20 12"},
                                  {"chip", "M25P20 (2 Mbit, 64 KiB sectors)"},
                                  {"status_register", 0},
                                  {"busy", false},
                                  {"write_enabled", false},
                                  {"status_register_locked", false},
                                  {"protected", nlohmann::json::array()},
                                  {"protection", "nothing"}};
    EXPECT_EQ(bySerial["EMU0001"], plain);
    const nlohmann::json& locked = bySerial["EMU0002"];
    EXPECT_EQ(locked["status_register"], 0x0C);
    // "end" is the last protected address, not the one after it, so the whole flash is 0 to
    // 0x3FFFF.
    EXPECT_EQ(locked["protected"],
              nlohmann::json::array({nlohmann::json{{"start", 0}, {"end", 0x3FFFF}}}));
    EXPECT_NE(r.err.find("[EMU0003] SPI Flash is busy."), std::string::npos) << r.err;
    // The texts and the summary go to standard error.
    EXPECT_NE(r.err.find("[EMU0001] Port Open...\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 modules: 2 passed, 1 failed\n"), std::string::npos) << r.err;

    const Result one = Cli("--emulate --emulate-timing=instant info --json -q");
    EXPECT_EQ(one.exit, 0);
    EXPECT_EQ(nlohmann::json::parse(one.out)["serial"], "EMU0001") << one.out;
    EXPECT_EQ(one.err, "");
}

// program --verify: the standard verify in the same run, one exit status.
TEST_F(CliTest, ProgramVerifyRunsTheStandardVerifyInTheSameRun) {
    const std::string bit = VELLUMIN_EXAMPLE_BIT;
    const std::string report = (Dir() / "report.jsonl").string();
    const Result r =
        Cli(Emulate() + " program --verify --report=" + Quote(report) + " " + Quote(bit));
    EXPECT_EQ(r.exit, 0) << r.err;
    // The port is opened a second time, so the verify is a pass of its own that reads back the
    // finished flash.
    EXPECT_TRUE(r.out.ends_with(
        "Program Complete\nPort Open...\nVerifying SPI Flash...\nPort Closed\nPass!\n"))
        << r.out;
    // Parsing the file as one value also shows that both steps left a single record; a second line
    // would make parse throw.
    EXPECT_EQ(nlohmann::json::parse(Slurp(report))["outcome"], "success");
    // A program that fails is not followed by a verify.
    const Result failed =
        Cli(Emulate() + " --emulate-fault=unplug:20000 program --verify " + Quote(bit));
    EXPECT_EQ(failed.exit, 1);
    EXPECT_EQ(failed.out.find("Verifying"), std::string::npos) << failed.out;
    EXPECT_EQ(failed.out.find("Pass!"), std::string::npos) << failed.out;
    // The fast program verifies anyway: --verify is taken and adds nothing.
    const Result fast = Cli(Emulate() + " --fast program --verify " + Quote(bit));
    EXPECT_EQ(fast.exit, 0) << fast.err;
    EXPECT_TRUE(fast.out.ends_with("Program Complete\nPass!\n")) << fast.out;
    // The first and the last match are the same, so the text appears once and the fast run does
    // not verify a second time.
    EXPECT_EQ(fast.out.find("Pass!"), fast.out.rfind("Pass!")) << fast.out;
}

namespace {

// Runs vellumin-cli with standard output and standard error on a pseudo-terminal, and returns
// everything it wrote there.
std::string OnTerminal(const std::vector<std::string>& args) {
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    // The child's side of the fork. execv wants pointers to non-const characters but does not
    // write through them, so the casts only satisfy its signature. The strings stay valid until
    // execv replaces the process.
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit ends the child at once, without running the exit
        // handlers and flushing the buffers that it inherited from the test process.
        _exit(127);
    }
    std::string text;
    char buffer[4096];
    // Reads until the child's side is closed, and only then waits for it. The other way round, a
    // child that writes more than the terminal's buffer holds would block while the parent waits
    // for its end.
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;  // EIO once the child has closed its side
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
}

// The percentages of the bars drawn after `label` ("" for a lone bar), in the order drawn.
std::vector<int> BarPercents(const std::string& text, const std::string& label) {
    std::vector<int> percents;
    // `label` becomes part of the pattern, so its square brackets must arrive escaped. The bar is
    // 30 characters of "#" or "." in brackets, followed by the byte counts and the percentage: a
    // bar followed by "65536/262144 bytes 25%" yields 25. A redrawn bar counts again, so the
    // vector is the history of one bar.
    const std::regex bar(label + R"(\[[#.]{30}\] +\d+/\d+ bytes +(\d+)%)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), bar);
         it != std::sregex_iterator(); ++it)
        percents.push_back(std::stoi((*it)[1].str()));
    return percents;
}

// The bar moved on with the time and ended at 100%, never showing 100% before the end.
void ExpectMovedToTheEnd(const std::vector<int>& percents, const std::string& what) {
    ASSERT_FALSE(percents.empty()) << what;
    EXPECT_EQ(percents.back(), 100) << what;
    // Equal neighbours are allowed, since a redraw may show the same percentage; a step back is
    // not.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << what;
    const auto between =
        std::count_if(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 100; });
    // At least ten intermediate values show that the bar followed the time and did not just jump
    // from 0 to 100.
    EXPECT_GE(between, 10) << what;
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 1) << what;
}

}  // namespace

// On a terminal an erase draws the bar of the page writes, moved on by the time elapsed against
// the typical erase time, and ends at 100% when the flash says it is done.
TEST_F(ModulesTest, EraseDrawsAProgressBarOnATerminal) {
    // Not quoted, because OnTerminal uses no shell, and without instant timing, because an erase
    // that takes no time would leave no bar to watch.
    const std::string flash = "--emulate=" + FlashOf(1).string();
    {
        const std::string out = OnTerminal({flash, "erase"});
        const std::size_t erasing = out.find("Erasing SPI Flash...");
        const std::size_t after = out.find("Disable Writes");
        ASSERT_NE(erasing, std::string::npos) << out;
        ASSERT_NE(after, std::string::npos) << out;
        // Only the text between the start of the erase and the next step is searched, so that no
        // other bar of this run can be counted.
        ExpectMovedToTheEnd(BarPercents(out.substr(erasing, after - erasing), ""), "erase");
        EXPECT_NE(out.find("262144/262144 bytes 100%"), std::string::npos) << out;
    }
    {
        const std::string out = OnTerminal({flash, "--fast", "erase-sector"});
        ExpectMovedToTheEnd(BarPercents(out, ""), "erase-sector");
        // The total is one sector, 64 KiB = 65536 bytes, not the size of the whole flash.
        EXPECT_NE(out.find("65536/65536 bytes 100%"), std::string::npos) << out;
    }
    {
        // The erase step of program, then the page writes from 0% again.
        const std::string out = OnTerminal({flash, "program", VELLUMIN_EXAMPLE_BIT});
        const std::size_t programming = out.find("Programming SPI Flash...");
        ASSERT_NE(programming, std::string::npos) << out;
        // Cut at the start of the programming step. The page writes begin at 0% again, so taking
        // both bars together would look like a step back.
        ExpectMovedToTheEnd(BarPercents(out.substr(0, programming), ""), "program's erase");
        EXPECT_FALSE(BarPercents(out.substr(programming), "").empty()) << out;
    }
    {
        // One bar per module under --all.
        const std::string out = OnTerminal(
            {"--emulate=" + FlashOf(1).string() + "," + FlashOf(2).string(), "--all", "erase"});
        // Escaped for BarPercents, which builds a regular expression from the label. The bars of
        // the two modules are mixed in one output, and the label tells them apart.
        for (const char* label : {"\\[EMU0001\\] ", "\\[EMU0002\\] "}) {
            const std::vector<int> percents = BarPercents(out, label);
            ASSERT_FALSE(percents.empty()) << label << out;
            EXPECT_EQ(percents.back(), 100) << label;
            EXPECT_GT(std::count_if(percents.begin(), percents.end(),
                                    [](int p) { return p > 0 && p < 100; }),
                      5)
                << label;
        }
    }
    // Not with --quiet.
    const std::string quiet = OnTerminal({flash, "-q", "erase"});
    // On a terminal too, where bars would otherwise be drawn, --quiet leaves a successful erase
    // without any output.
    EXPECT_EQ(quiet, "");
}
