// The production line through vellumin-cli --watch on emulated modules, with the test as the
// operator: it plugs boards in and out by rewriting the plug file as the lines come, and judges
// the run on its lines, the flash files, the report and the exit status. Also the board stamps
// that the run writes into each board's image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/bitfile.h"
#include "image/board_stamp.h"
#include "jobs/watch.h"

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kBit = VELLUMIN_EXAMPLE_BIT;
constexpr std::size_t kStampAt = 0x3F000;

using vellumin::test::Slurp;

void Put(const fs::path& path, const std::string& text) {
    const fs::path next = path.string() + ".new";
    std::ofstream(next, std::ios::binary) << text;
    fs::rename(next, path);  // whole or not at all, as the emulator reads it
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<json> Records(const fs::path& report) {
    std::vector<json> records;
    std::istringstream in(Slurp(report));
    for (std::string line; std::getline(in, line);)
        records.push_back(json::parse(line));
    return records;
}

// The flash image that programming the example leaves.
std::string ExampleImage() {
    static const std::string image = [] {
        auto buffer = std::make_unique<vellumin::ImageBuffer>();
        EXPECT_TRUE(vellumin::LoadBitFile(kBit, *buffer).syncFound);
        return std::string(buffer->begin(), buffer->begin() + vellumin::kFlashSize);
    }();
    return image;
}
const std::string kErased(vellumin::kFlashSize, '\xFF');

// What the operator does once a text has been on standard output `times` times: writes the plug
// file, sends a signal, or fills a flash file (a new board's content).
struct Step {
    std::string shown;
    std::size_t times = 1;
    std::function<void()> act;
};

struct CliRun {
    int exit = -1;  // -1: ended by a signal, or did not end
    std::string out;
    std::string err;
};

pid_t Start(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    return vellumin::test::SpawnChild(VELLUMIN_CLI, args, out, err);
}

CliRun Finish(pid_t child, const fs::path& out, const fs::path& err) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CliRun r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

class WatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("vellumin-watch-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path Dir() const { return m_dir; }
    fs::path FlashOf(int k) const { return m_dir / ("flash" + std::to_string(k) + ".bin"); }
    fs::path Plug() const { return m_dir / "plugged"; }
    fs::path Report() const { return m_dir / "report.jsonl"; }

    // --emulate with `modules` flash files on the plug file, and --report.
    std::vector<std::string> Line(int modules, const std::string& timing) const {
        std::string files;
        for (int k = 1; k <= modules; ++k)
            files += (k > 1 ? "," : "") + FlashOf(k).string();
        return {"--emulate=" + files, "--emulate-timing=" + timing,
                "--emulate-plugged=" + Plug().string(), "--report=" + Report().string(), "--watch"};
    }

    // Runs vellumin-cli with `args`, plugging in `plugged` first and taking `steps` in order.
    CliRun Play(std::vector<std::string> args, const std::string& plugged,
                const std::vector<Step>& steps, const std::string& tag = "") {
        Put(Plug(), plugged);
        const fs::path out = m_dir / ("stdout" + tag);
        const fs::path err = m_dir / ("stderr" + tag);
        const pid_t child = Start(args, out, err);
        for (const Step& step : steps) {
            vellumin::test::AwaitText(out, step.shown, step.times);
            EXPECT_GE(Count(Slurp(out), step.shown), step.times) << step.shown << Slurp(out);
            step.act();
        }
        return Finish(child, out, err);
    }

  private:
    fs::path m_dir;
};

TEST_F(WatchTest, TheLineRunsEveryBoardAsItIsPluggedIn) {
    const auto plug = [this](std::string serials) { return [=, this] { Put(Plug(), serials); }; };
    struct Scenario {
        std::string name;
        std::vector<std::string> args;  // after the line's own
        std::string timing;
        std::string plugged;
        std::vector<Step> steps;
        int exit;
        std::string summary;
        std::vector<std::string> lines;              // each on standard output
        std::vector<std::string> serials;            // of the records, in order
        std::vector<std::string> failures;           // "" for a pass, in the records' order
        std::vector<const std::string*> flashAfter;  // module 1, 2, ...
    };
    const std::string& image = ExampleImage();
    const std::vector<Scenario> scenarios = {
        // The first board stays plugged in after it has passed: it is not programmed again,
        // however long it stays; the next board is another.
        {"one after another",
         {"--count=2"},
         "instant",
         "EMU0001",
         {{"[EMU0001] passed", 1,
           [&] {
               std::this_thread::sleep_for(std::chrono::milliseconds(700));
               Put(Plug(), "EMU0001\nEMU0002\n");
           }}},
         0,
         "2 boards: 2 passed, 0 failed\n",
         {"[EMU0001] passed\n", "[EMU0002] passed\n"},
         {"EMU0001", "EMU0002"},
         {"", ""},
         {&image, &image}},
        {"two at once",
         {"--count=2"},
         "instant",
         "EMU0002 EMU0001",
         {},
         0,
         "2 boards: 2 passed, 0 failed\n",
         {"[EMU0001] passed\n", "[EMU0002] passed\n"},
         {},
         {"", ""},
         {&image, &image}},
        // --count takes no more boards than it counts, even when more are plugged in.
        {"count",
         {"--count=1"},
         "instant",
         "EMU0001 EMU0002",
         {},
         0,
         "1 board: 1 passed, 0 failed\n",
         {"[EMU0001] passed\n"},
         {"EMU0001"},
         {""},
         {&image, &kErased}},
        {"one unplugged mid-program",
         {"--count=2"},
         "typical",
         "EMU0001 EMU0002",
         {{"[EMU0002] Programming SPI Flash...", 1, plug("EMU0001")}},
         1,
         "2 boards: 1 passed, 1 failed\n",
         {"[EMU0001] passed\n", "[EMU0002] failed: "},
         {},
         {"", "!"},
         {&image, nullptr}},
        // A flash that does not take a byte: the standard program cannot tell, its verify can.
        {"a byte not taken",
         {"--count=1", "--emulate-fault=drops-byte:0"},
         "instant",
         "EMU0001",
         {},
         1,
         "1 board: 0 passed, 1 failed\n",
         {"[EMU0001] Program Complete\n", "[EMU0001] failed: Verify failed at index 0."},
         {"EMU0001"},
         {"!"},
         {nullptr}},
        // Plugged in again with a new board's content (not erased): a second attempt, which
        // programs it whole.
        {"one plugged in again",
         {"--count=3"},
         "typical",
         "EMU0001 EMU0002",
         {{"[EMU0002] Programming SPI Flash...", 1, plug("EMU0001")},
          {"[EMU0002] failed: ", 1,
           [&] {
               std::ofstream(FlashOf(2), std::ios::binary | std::ios::in)
                   << std::string(4096, '\x5A');
               Put(Plug(), "EMU0001 EMU0002");
           }}},
         1,
         "3 boards: 2 passed, 1 failed\n",
         {"[EMU0001] passed\n", "[EMU0002] failed: ", "[EMU0002] passed\n"},
         {},
         {"", "!", ""},
         {&image, &image}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        fs::remove(Report());
        for (int k = 1; k <= 3; ++k)
            fs::remove(FlashOf(k));
        std::vector<std::string> args = Line(2, s.timing);
        args.insert(args.end(), s.args.begin(), s.args.end());
        args.insert(args.end(), {"program", kBit});
        const CliRun r = Play(args, s.plugged, s.steps);
        EXPECT_EQ(r.exit, s.exit) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(s.summary)) << r.out;
        for (const std::string& line : s.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_EQ(Count(r.out, "] passed\n") + Count(r.out, "] failed: "), s.failures.size())
            << r.out;
        // A board passes on its verify: "Pass!" after the program, then "passed".
        for (const std::string serial : {"EMU0001", "EMU0002"}) {
            const std::string tag = "[" + serial + "] ";
            const std::size_t passed = r.out.rfind(tag + "passed\n");
            if (passed == std::string::npos)
                continue;
            const std::size_t programmed = r.out.rfind(tag + "Program Complete\n", passed);
            const std::size_t verified = r.out.rfind(tag + "Pass!\n", passed);
            ASSERT_NE(programmed, std::string::npos) << r.out;
            EXPECT_TRUE(verified != std::string::npos && verified > programmed)
                << serial << " passed without a verify:\n"
                << r.out;
            EXPECT_NE(r.out.find(tag + "Verifying SPI Flash...\n", programmed), std::string::npos)
                << r.out;
        }
        const std::vector<json> records = Records(Report());
        ASSERT_EQ(records.size(), s.failures.size()) << Slurp(Report());
        // Records come as boards end; judge them by serial where the order is the line's own.
        if (!s.serials.empty()) {
            for (std::size_t i = 0; i < records.size(); ++i)
                EXPECT_EQ(records[i]["serial"], s.serials[i]) << i;
        }
        std::multiset<std::string> failedWanted;
        std::multiset<std::string> failedSeen;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i]["operation"], "program");
            EXPECT_TRUE(records[i]["board_number"].is_null());
            failedWanted.insert(s.failures[i].empty() ? "success" : "failure");
            failedSeen.insert(records[i]["outcome"].get<std::string>());
            if (records[i]["outcome"] == "failure") {
                EXPECT_FALSE(records[i]["failure"].get<std::string>().empty());
            }
        }
        EXPECT_EQ(failedSeen, failedWanted);
        for (std::size_t k = 0; k < s.flashAfter.size(); ++k) {
            if (s.flashAfter[k] != nullptr) {
                EXPECT_TRUE(Slurp(FlashOf(static_cast<int>(k) + 1)) == *s.flashAfter[k])
                    << "module " << k + 1;
            }
        }
    }
}

TEST_F(WatchTest, CtrlCTakesNoNewBoardAndStopsTheBoardsInProgress) {
    std::vector<std::string> args = Line(3, "typical");
    args.insert(args.end(), {"program", kBit});
    Put(Plug(), "EMU0001 EMU0002");
    const fs::path out = Dir() / "stdout";
    const fs::path err = Dir() / "stderr";
    const pid_t child = Start(args, out, err);
    vellumin::test::AwaitText(out, "Programming SPI Flash...", 2);
    kill(child, SIGINT);
    // A board plugged in after Ctrl-C is not taken.
    Put(Plug(), "EMU0001 EMU0002 EMU0003");
    const CliRun r = Finish(child, out, err);
    EXPECT_EQ(r.exit, 130) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("2 boards: 0 passed, 2 failed\n")) << r.out;
    for (const char* serial : {"EMU0001", "EMU0002"})
        EXPECT_NE(r.out.find(std::string("[") + serial +
                             "] failed: Program interrupted: the flash is only partly programmed."),
                  std::string::npos)
            << r.out;
    EXPECT_EQ(r.out.find("EMU0003"), std::string::npos) << r.out;
    EXPECT_EQ(Records(Report()).size(), 2u);
    EXPECT_EQ(Slurp(FlashOf(3)), kErased);
}

// Two lines on one counter file: every board a number of its own, each in its flash with a CRC
// that checks, the image around the stamp the design's, and the number in the report.
TEST_F(WatchTest, StampsNumberEveryBoardOnceAcrossProcesses) {
    const fs::path counter = Dir() / "counter";
    const fs::path plugB = Dir() / "plugged-b";
    const fs::path reportB = Dir() / "report-b.jsonl";
    Put(Plug(), "EMU0001 EMU0002");
    Put(plugB, "EMU0001 EMU0002");
    const std::vector<std::string> stamp = {
        "--stamp=0x3F000", "--stamp-counter=" + counter.string(), "--count=2", "program", kBit};
    std::vector<std::string> a = Line(2, "instant");
    a.insert(a.end(), stamp.begin(), stamp.end());
    std::vector<std::string> b = {"--emulate=" + FlashOf(3).string() + "," + FlashOf(4).string(),
                                  "--emulate-timing=instant", "--emulate-plugged=" + plugB.string(),
                                  "--report=" + reportB.string(), "--watch"};
    b.insert(b.end(), stamp.begin(), stamp.end());
    const pid_t first = Start(a, Dir() / "out-a", Dir() / "err-a");
    const pid_t second = Start(b, Dir() / "out-b", Dir() / "err-b");
    const CliRun ra = Finish(first, Dir() / "out-a", Dir() / "err-a");
    const CliRun rb = Finish(second, Dir() / "out-b", Dir() / "err-b");
    ASSERT_EQ(ra.exit, 0) << ra.out << ra.err;
    ASSERT_EQ(rb.exit, 0) << rb.out << rb.err;

    std::map<std::string, std::uint32_t> reported;  // flash file -> board number
    for (const auto& [report, base] : {std::pair{Report(), 1}, std::pair{reportB, 3}}) {
        for (const json& record : Records(report)) {
            const int k = base + (record["serial"] == "EMU0002" ? 1 : 0);
            reported[FlashOf(k).string()] = record["board_number"].get<std::uint32_t>();
            EXPECT_EQ(record["sha256"].get<std::string>().size(), 64u);
        }
    }
    ASSERT_EQ(reported.size(), 4u);
    std::set<std::uint32_t> numbers;
    const std::string& image = ExampleImage();
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        const std::string flash = Slurp(FlashOf(k));
        ASSERT_EQ(flash.size(), image.size());
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(flash.data()) + kStampAt;
        const vellumin::BoardStampDecode stampRead =
            vellumin::DecodeBoardStamp({bytes, vellumin::kBoardStampSize});
        ASSERT_TRUE(stampRead.ok) << stampRead.error;
        EXPECT_EQ(stampRead.stamp.serial, k % 2 == 1 ? "EMU0001" : "EMU0002");
        EXPECT_EQ(stampRead.stamp.boardNumber, reported[FlashOf(k).string()]);
        numbers.insert(stampRead.stamp.boardNumber);
        EXPECT_TRUE(flash.substr(0, kStampAt) == image.substr(0, kStampAt));
        EXPECT_TRUE(flash.substr(kStampAt + vellumin::kBoardStampSize) ==
                    image.substr(kStampAt + vellumin::kBoardStampSize));
    }
    EXPECT_EQ(numbers, (std::set<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(Slurp(counter), "5\n");
}

TEST_F(WatchTest, StampRefusals) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string error;  // part of standard error
    };
    const std::string counter = "--stamp-counter=" + (Dir() / "counter").string();
    const std::vector<Case> cases = {
        {{"--stamp=0x3F010", counter, "program", kBit}, 1, "page boundary"},
        {{"--stamp=0x100", counter, "program", kBit}, 1, "--stamp=0x100: "},
        // Outside the flash, whether the stamp would begin there or only end there: one text.
        {{"--stamp=0x40000", counter, "program", kBit}, 2, vellumin::jobs::kStampNeedsAddress},
        {{"--stamp=0x3FFFF", counter, "program", kBit}, 2, vellumin::jobs::kStampNeedsAddress},
        {{"--stamp=0x3FFC1", counter, "program", kBit}, 2, vellumin::jobs::kStampNeedsAddress},
        {{"--stamp=0x80000000", counter, "program", kBit}, 2, vellumin::jobs::kStampNeedsAddress},
        {{"--stamp=-256", counter, "program", kBit}, 2, "--stamp"},
        {{"--stamp=0x3F000", counter, "erase"}, 2, "--stamp stamps the boards of program"},
        {{"--stamp=0x3F000", "program", kBit}, 2, "--stamp-counter"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = Line(1, "instant");
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun r =
            Finish(Start(args, Dir() / "out", Dir() / "err"), Dir() / "out", Dir() / "err");
        EXPECT_EQ(r.exit, c.exit) << c.args[0] << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args[0] << r.err;
        // Refused before any module is opened: its flash file was never made.
        EXPECT_FALSE(fs::exists(FlashOf(1))) << c.args[0];
    }
    EXPECT_FALSE(fs::exists(Dir() / "counter"));
}

// A counter that cannot give a number fails the board before anything is written to it.
TEST_F(WatchTest, ABoardWithoutANumberIsNotProgrammed) {
    const fs::path counter = Dir() / "counter";
    std::ofstream(counter) << "twelve\n";
    std::vector<std::string> args = Line(1, "instant");
    args.insert(args.end(), {"--stamp=0x3F000", "--stamp-counter=" + counter.string(), "--count=1",
                             "program", kBit});
    const CliRun r = Play(args, "EMU0001", {});
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[EMU0001] failed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(counter.string()), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(FlashOf(1)), kErased);
    EXPECT_EQ(Slurp(counter), "twelve\n");
}

// As root, a link that another user (nobody) made in a sticky folder that every user may write
// is followed by no file the run writes, whether it leads to a file of root's or to a name that
// does not exist yet (which root would make); the refusal names the link. The caller's own link
// there is followed.
TEST_F(WatchTest, LinksThatAnotherUserMadeInASharedFolderAreNotFollowed) {
    constexpr uid_t kNobody = 65534;
    const fs::path shared = Dir() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a link to another user";
    using Args = std::function<std::vector<std::string>(const std::string& link)>;
    struct Case {
        std::string name;
        Args args;
        std::string held;  // what the file behind the link holds
    };
    const std::vector<Case> cases = {
        {"counter",
         [this](const std::string& link) {
             std::vector<std::string> args = Line(1, "instant");
             args.insert(args.end(), {"--stamp=0x3F000", "--stamp-counter=" + link, "--count=1",
                                      "program", kBit});
             return args;
         },
         "7\n"},
        {"report.jsonl",
         [this](const std::string& link) {
             return std::vector<std::string>{"--emulate=" + FlashOf(1).string(),
                                             "--emulate-timing=instant", "--report=" + link,
                                             "erase"};
         },
         "{}\n"},
        {"flash.bin",
         [](const std::string& link) {
             return std::vector<std::string>{"--emulate=" + link, "--emulate-timing=instant",
                                             "erase"};
         },
         std::string(vellumin::kFlashSize, '\x5A')},
    };
    for (const Case& c : cases) {
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(c.name + (dangling ? ", dangling" : ""));
            const fs::path victim = Dir() / ("root-" + c.name);
            fs::remove(victim);
            if (!dangling)
                std::ofstream(victim, std::ios::binary) << c.held;
            const fs::path link = shared / c.name;
            fs::create_symlink(victim, link);
            ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
            Put(Plug(), "EMU0001");
            const CliRun r = Finish(Start(c.args(link.string()), Dir() / "out", Dir() / "err"),
                                    Dir() / "out", Dir() / "err");
            EXPECT_NE(r.exit, 0) << r.out << r.err;
            EXPECT_NE((r.out + r.err)
                          .find(link.string() +
                                " is a link that another user made in a folder that every user "
                                "may write (" +
                                shared.string() + "), and such a link is not followed"),
                      std::string::npos)
                << r.out << r.err;
            if (dangling)
                EXPECT_FALSE(fs::exists(victim));
            else
                EXPECT_EQ(Slurp(victim), c.held);
            fs::remove(link);
        }
    }
    // The caller's own link in the same folder leads to its file.
    const fs::path mine = Dir() / "mine.jsonl";
    fs::create_symlink(mine, shared / "own.jsonl");
    const CliRun own =
        Finish(Start(cases[1].args((shared / "own.jsonl").string()), Dir() / "out", Dir() / "err"),
               Dir() / "out", Dir() / "err");
    EXPECT_EQ(own.exit, 0) << own.out << own.err;
    EXPECT_EQ(Records(mine).size(), 1u);
}

}  // namespace

// Through libftdi1 on the stand-in libusb: both virtual modules are boards of the line, each
// numbered.
TEST_F(WatchTest, TheLineRunsThroughLibftdi) {
    if (std::string(VELLUMIN_VUSB_DIR).empty())
        GTEST_SKIP() << "no stand-in libusb in this build";
    const fs::path counter = Dir() / "counter";
    const std::string env = "LD_LIBRARY_PATH=" + std::string(VELLUMIN_VUSB_DIR);
    const std::string flash =
        "VELLUMIN_VUSB_FLASH=" + FlashOf(1).string() + ":" + FlashOf(2).string();
    putenv(const_cast<char*>(env.c_str()));
    putenv(const_cast<char*>(flash.c_str()));
    putenv(const_cast<char*>("VELLUMIN_VUSB_TIMING=instant"));
    const CliRun r = Finish(Start({"--watch", "--count=2", "--fast", "--stamp=0x3F000",
                                   "--stamp-counter=" + counter.string(), "program", kBit},
                                  Dir() / "out", Dir() / "err"),
                            Dir() / "out", Dir() / "err");
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("VELLUMIN_VUSB_FLASH");
    unsetenv("VELLUMIN_VUSB_TIMING");
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[KVX0001] passed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[KVX0002] passed\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("2 boards: 2 passed, 0 failed\n")) << r.out;
    EXPECT_EQ(Slurp(counter), "3\n");
}

// Through libftdi1 on the stand-in libusb with its plug file: the operator takes the first board
// out once it has passed and plugs the second in; each passes and holds the design. The watch
// hears of the boards through libusb's hot-plug events, and with the stand-in's capability
// turned off it finds them by listing the bus.
TEST_F(WatchTest, BoardsPluggedInOneAfterAnotherThroughLibftdi) {
    if (std::string(VELLUMIN_VUSB_DIR).empty())
        GTEST_SKIP() << "no stand-in libusb in this build";
    for (const char* hotplug : {"VELLUMIN_VUSB_HOTPLUG=on", "VELLUMIN_VUSB_HOTPLUG=off"}) {
        SCOPED_TRACE(hotplug);
        fs::remove(FlashOf(1));
        fs::remove(FlashOf(2));
        const std::string env = "LD_LIBRARY_PATH=" + std::string(VELLUMIN_VUSB_DIR);
        const std::string flash =
            "VELLUMIN_VUSB_FLASH=" + FlashOf(1).string() + ":" + FlashOf(2).string();
        const std::string plugged = "VELLUMIN_VUSB_PLUGGED=" + Plug().string();
        putenv(const_cast<char*>(env.c_str()));
        putenv(const_cast<char*>(flash.c_str()));
        putenv(const_cast<char*>(plugged.c_str()));
        putenv(const_cast<char*>("VELLUMIN_VUSB_TIMING=instant"));
        putenv(const_cast<char*>(hotplug));
        const CliRun r = Play({"--watch", "--count=2", "program", kBit}, "KVX0001\n",
                              {{"[KVX0001] passed\n", 1, [this] { Put(Plug(), "KVX0002\n"); }}});
        unsetenv("LD_LIBRARY_PATH");
        unsetenv("VELLUMIN_VUSB_FLASH");
        unsetenv("VELLUMIN_VUSB_PLUGGED");
        unsetenv("VELLUMIN_VUSB_TIMING");
        unsetenv("VELLUMIN_VUSB_HOTPLUG");
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_EQ(Count(r.out, "[KVX0001] passed\n"), 1u) << r.out;
        EXPECT_EQ(Count(r.out, "[KVX0002] passed\n"), 1u) << r.out;
        // The second board was not on the bus before the first had passed.
        EXPECT_GT(r.out.find("[KVX0002]"), r.out.find("[KVX0001] passed\n")) << r.out;
        EXPECT_TRUE(r.out.ends_with("2 boards: 2 passed, 0 failed\n")) << r.out;
        EXPECT_TRUE(Slurp(FlashOf(1)) == ExampleImage());
        EXPECT_TRUE(Slurp(FlashOf(2)) == ExampleImage());
    }
}

// A module whose strings cannot be read yet makes the listing fail: the line says so once and
// keeps looking, rather than failing a board or ending.
TEST_F(WatchTest, AListingThatFailsIsToldOnceAndTriedAgain) {
    if (std::string(VELLUMIN_VUSB_DIR).empty())
        GTEST_SKIP() << "no stand-in libusb in this build";
    const std::string env = "LD_LIBRARY_PATH=" + std::string(VELLUMIN_VUSB_DIR);
    const std::string flash = "VELLUMIN_VUSB_FLASH=" + FlashOf(1).string();
    putenv(const_cast<char*>(env.c_str()));
    putenv(const_cast<char*>(flash.c_str()));
    putenv(const_cast<char*>("VELLUMIN_VUSB_FAULT=strings-fail"));
    const pid_t child = Start({"--watch", "program", kBit}, Dir() / "out", Dir() / "err");
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("VELLUMIN_VUSB_FLASH");
    unsetenv("VELLUMIN_VUSB_FAULT");
    // The failure is told once, however many looks follow it.
    EXPECT_TRUE(vellumin::test::AwaitText(Dir() / "err", "Cannot list the KVX-FPGA modules"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // several looks more
    kill(child, SIGTERM);
    const CliRun r = Finish(child, Dir() / "out", Dir() / "err");
    EXPECT_EQ(r.exit, 130) << r.out << r.err;
    EXPECT_EQ(Count(r.err, "Cannot list the KVX-FPGA modules"), 1u) << r.err;
    EXPECT_EQ(r.out, "0 boards: 0 passed, 0 failed\n");
    EXPECT_EQ(Slurp(FlashOf(1)), kErased);
}
