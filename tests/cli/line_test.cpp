// The line's store through vellumin-cli on emulated modules: stamps kept, renewed and replaced,
// the record of each board in the store and the report, history, a store that cannot be reached,
// and the rules between the line's options. Judged on the flash files, the store's records (read
// back by history), the texts and the exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/board_stamp.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_server.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vellumin::test::Slurp;

const std::string kBit = VELLUMIN_EXAMPLE_BIT;
// The same address as the --stamp=0x3F000 that the tests pass, so the two must change together. In
// a flash file of 0x40000 bytes it leaves the last 0x1000 bytes, 4096, for the stamp.
constexpr std::size_t kStampAt = 0x3F000;

// The status stays -1 when the child was ended by a signal or could not be waited for, so it can
// never match an expected exit status of 0, 1 or 2.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

class LineCliTest : public testing::Test {
  protected:
    // mkdtemp writes the folder's name over the X's, so the template has to be a writable array.
    // The store's file is only named here; a folder of its own gives each test an empty store, so
    // its board numbers start at 1.
    void SetUp() override {
        char dir[] = "/tmp/vellumin-line-cli-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_url = "sqlite:" + (m_dir / "line.db").string();
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail a test that has passed.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Runs the program to its end and then reads what it wrote. The output goes to the same two
    // files each time, so calls must follow one another; tests that need several processes, or one
    // that keeps running, call SpawnChild themselves.
    CliRun Cli(const std::vector<std::string>& args, std::vector<std::string> environment = {}) {
        // Keeps the spool of waiting records inside the test's folder, so that runs neither pick
        // up records from the user's own state folder nor leave any there. The tests with a server
        // away look for the spool at this place.
        environment.push_back("XDG_STATE_HOME=" + (m_dir / "state").string());
        const pid_t child = vellumin::test::SpawnChild(VELLUMIN_CLI, args, m_dir / "out",
                                                       m_dir / "err", environment);
        CliRun run;
        int status = 0;
        if (waitpid(child, &status, 0) == child && WIFEXITED(status))
            run.status = WEXITSTATUS(status);
        run.out = Slurp(m_dir / "out");
        run.err = Slurp(m_dir / "err");
        return run;
    }

    // Asks the store that m_url names, so a test that used another store sets m_url first. The
    // records come newest first, one JSON object to a line; `more` adds filters such as
    // --board=77.
    std::vector<json> History(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"history", "--line=" + m_url, "--json"};
        args.insert(args.end(), more.begin(), more.end());
        const CliRun run = Cli(args);
        // An EXPECT because ASSERT macros return without a value, which a function returning a
        // vector cannot do. After a failure the records that could be read are still returned.
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<json> records;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);)
            records.push_back(json::parse(line));
        return records;
    }

    // The stamp that the flash file holds, decoded.
    static vellumin::BoardStampDecode StampIn(const fs::path& flash) {
        // A file that ends before the stamp's last byte gives a default-constructed result;
        // without the size check the span would reach past the end of the string.
        const std::string bytes = Slurp(flash);
        if (bytes.size() < kStampAt + vellumin::kBoardStampSize)
            return {};
        return vellumin::DecodeBoardStamp(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + kStampAt,
                      vellumin::kBoardStampSize));
    }

    // A flash file that holds the stamp of board `number`, with its CRC spoiled when `damaged`.
    fs::path FlashWithStamp(const std::string& name, std::uint32_t number, bool damaged) {
        // All 0xFF is the erased state, so apart from the stamp this flash holds nothing: a verify
        // of the design against it has to fail.
        std::string bytes(0x40000, '\xFF');
        const vellumin::BoardStampBytes stamp =
            vellumin::EncodeBoardStamp({number, 1700000000, "EMU0001"});
        std::copy(stamp.begin(), stamp.end(), bytes.begin() + kStampAt);
        // One bit is flipped in byte 60 of the stamp, at 0x3F03C in the file, after the CRC was
        // computed. The decoder then meets a stamp that is present but wrong, which is a different
        // case from an erased one.
        if (damaged)
            bytes[kStampAt + 60] ^= 0x01;
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path m_dir;
    std::string m_url;
};

// A board keeps the number of a valid stamp; --new-stamp and a damaged stamp give a new one; the
// flash, the store's record and the report say the same.
TEST_F(LineCliTest, AStampedBoardKeepsItsNumberUnlessTheStampIsDamagedOrRenewed) {
    // `held` and `damaged` describe the flash before the run, `renew` adds --new-stamp, and `kept`
    // and `told` are what the run must then do and say.
    struct Case {
        const char* what;
        std::uint32_t held;  // 0: an erased flash
        bool damaged;
        bool renew;
        bool kept;
        const char* told;
    };
    // All four cases share one store, so their order sets the numbers expected: the erased board
    // gets 1, the valid stamp keeps 77, --new-stamp gets 2 and the damaged one 3. Recording the
    // kept 77 must not move the store's own count.
    const std::vector<Case> cases = {
        {"an erased board", 0, false, false, false, "(new)"},
        {"a valid stamp", 77, false, false, true, "Board number 77 (kept)"},
        {"--new-stamp", 78, false, true, false, "(new, in place of 78)"},
        {"a damaged stamp", 79, true, false, false, "was damaged: The board stamp's CRC-32"},
    };
    const fs::path report = m_dir / "report.jsonl";
    std::uint32_t expectedNew = 1;
    for (const Case& c : cases) {
        // Nothing has written erased.bin yet, so the first case starts from a flash that the
        // program makes itself. held.bin is written afresh for each of the other cases, so no case
        // sees the stamp of the one before.
        const fs::path flash = c.held == 0 ? m_dir / (std::string("erased.bin"))
                                           : FlashWithStamp("held.bin", c.held, c.damaged);
        std::vector<std::string> args{"program",
                                      "--emulate=" + flash.string(),
                                      "--emulate-timing=instant",
                                      "--stamp=0x3F000",
                                      "--line=" + m_url,
                                      "--verify",
                                      "--report=" + report.string(),
                                      kBit};
        // The option goes in just after the command word, which has to stay first.
        if (c.renew)
            args.insert(args.begin() + 1, "--new-stamp");
        const CliRun run = Cli(args);
        ASSERT_EQ(run.status, 0) << c.what << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find(c.told), std::string::npos) << c.what << "\n" << run.out;
        EXPECT_NE(run.out.find("Pass!"), std::string::npos) << c.what;
        const vellumin::BoardStampDecode stamp = StampIn(flash);
        ASSERT_TRUE(stamp.ok) << c.what << ": " << stamp.error;
        // The counter moves on only when a new number is expected, since the other branch of the
        // conditional is not evaluated. A kept number therefore leaves no gap in the expected
        // sequence.
        const std::uint32_t number = c.kept ? c.held : expectedNew++;
        EXPECT_EQ(stamp.stamp.boardNumber, number) << c.what;
        EXPECT_EQ(stamp.stamp.serial, "EMU0001") << c.what;
        // Exactly one record must carry the number. For the kept 77 this also shows that a number
        // the store never gave out is still recorded.
        const std::vector<json> newest = History({"--board=" + std::to_string(number)});
        ASSERT_EQ(newest.size(), 1u) << c.what;
        EXPECT_EQ(newest[0]["stamp"], c.kept ? "kept" : "new") << c.what;
        EXPECT_EQ(newest[0]["outcome"], "success") << c.what;
        EXPECT_EQ(newest[0]["mode"], "standard") << c.what;
        EXPECT_EQ(newest[0]["jedec_id"], "20 20 12") << c.what;
        EXPECT_EQ(newest[0]["operation"], "program") << c.what;
    }
    // The report holds the same records, field for field, ids and all.
    std::vector<json> reported;
    // The four runs named the same report, so it must have grown by a line at each run, oldest
    // first.
    std::istringstream in(Slurp(report));
    for (std::string line; std::getline(in, line);)
        reported.push_back(json::parse(line));
    // History lists the newest first, hence the reversal before comparing. The store is read
    // before the verify runs below, so the comparison covers just the four programmed boards.
    std::vector<json> stored = History();
    std::reverse(stored.begin(), stored.end());
    EXPECT_EQ(reported, stored);

    // verify --stamp checks the design with the board's stamp, and fails a board without one.
    const fs::path kept = FlashWithStamp("held.bin", 77, false);
    // (verify takes no numbers: it needs neither --line nor --stamp-counter.)
    CliRun verify = Cli({"verify", "--emulate=" + kept.string(), "--stamp=0x3F000", kBit});
    EXPECT_EQ(verify.status, 1) << "the design is not on this flash\n" << verify.out;
    // erased.bin was programmed and stamped as board 1 by the first case, so here both the design
    // and the stamp are in place.
    verify = Cli({"verify", "--emulate=" + (m_dir / "erased.bin").string(), "--stamp=0x3F000",
                  "--line=" + m_url, kBit});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // The copy still carries board 1's stamp. Programming it again without --stamp must leave the
    // design with no valid stamp, which is what the last verify needs to find.
    fs::copy_file(m_dir / "erased.bin", m_dir / "unstamped.bin");
    const CliRun programmed = Cli({"program", "--emulate=" + (m_dir / "unstamped.bin").string(),
                                   "--emulate-timing=instant", kBit});
    ASSERT_EQ(programmed.status, 0);
    verify = Cli({"verify", "--emulate=" + (m_dir / "unstamped.bin").string(), "--stamp=0x3F000",
                  "--line=" + m_url, kBit});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.err.find("The board holds no valid stamp at 0x3F000"), std::string::npos)
        << verify.err;
}

// Every module of --all gets a number of its own from the store; history finds each by serial
// and --failed finds none.
TEST_F(LineCliTest, EveryModuleOfAllIsNumberedAndRecorded) {
    const CliRun run =
        Cli({"program", "--all",
             "--emulate=" + (m_dir / "a.bin").string() + "," + (m_dir / "b.bin").string() + "," +
                 (m_dir / "c.bin").string(),
             "--emulate-timing=instant", "--fast", "--stamp=0x3F000", "--line=" + m_url, kBit});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // A set, because which module gets which number is left open; the test asks just that 1, 2 and
    // 3 are each given once.
    std::set<std::uint32_t> numbers;
    for (const char* flash : {"a.bin", "b.bin", "c.bin"}) {
        const vellumin::BoardStampDecode stamp = StampIn(m_dir / flash);
        ASSERT_TRUE(stamp.ok) << flash;
        numbers.insert(stamp.stamp.boardNumber);
    }
    EXPECT_EQ(numbers, (std::set<std::uint32_t>{1, 2, 3}));
    // Emulated modules take their serials from the order of the --emulate list, so EMU0002 is
    // b.bin.
    const std::vector<json> second = History({"--serial=EMU0002"});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["mode"], "fast");
    EXPECT_TRUE(History({"--failed"}).empty());
    const CliRun summary = Cli({"history", "--summary", "--line=" + m_url});
    EXPECT_EQ(summary.status, 0);
    // The spaces are part of the match, so a change to the widths of the summary's columns fails
    // here even when the counts are right.
    EXPECT_NE(summary.out.find("      3       3       0"), std::string::npos) << summary.out;
}

// Four stations at once on one store, fifty boards each (--all over fifty emulated modules,
// instant busy times), on an SQLite file and on a PostgreSQL server: two hundred boards, two
// hundred distinct numbers in their flash, two hundred records.
TEST_F(LineCliTest, FourProcessesOfFiftyBoardsNumberTwoHundredBoardsOnce) {
    vellumin::test::PostgresServer server;
    std::vector<std::string> urls{m_url};
    // Without the server's programs the test covers SQLite alone on a developer's machine, but
    // with CI set it fails, so that the PostgreSQL half cannot drop out unnoticed.
    if (vellumin::test::PostgresServer::BinDir()) {
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
        urls.push_back(server.Url());
    } else if (std::getenv("CI") != nullptr) {
        FAIL() << "CI is set and the PostgreSQL server's programs are missing";
    }
    constexpr int kProcesses = 4;
    constexpr int kBoards = 50;
    for (const std::string& url : urls) {
        // The processes are all started before the first is waited for, so that they compete for
        // numbers. Flash files and outputs are named by process, from p0-0.bin to p3-49.bin, while
        // the store and the state folder are shared.
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            std::string files;
            for (int b = 0; b < kBoards; ++b)
                files +=
                    (b > 0 ? "," : "") +
                    (m_dir / ("p" + std::to_string(p) + "-" + std::to_string(b) + ".bin")).string();
            children.push_back(vellumin::test::SpawnChild(
                VELLUMIN_CLI,
                {"program", "--all", "--fast", "--emulate=" + files, "--emulate-timing=instant",
                 "--stamp=0x3F000", "--line=" + url, kBit},
                m_dir / ("out" + std::to_string(p)), m_dir / ("err" + std::to_string(p)),
                {"XDG_STATE_HOME=" + (m_dir / "state").string()}));
        }
        // Waiting in the order of starting is enough: a child that ends early keeps its status
        // until its turn comes. The flash files are read after all four have ended.
        for (int p = 0; p < kProcesses; ++p) {
            int status = 0;
            ASSERT_EQ(waitpid(children[static_cast<std::size_t>(p)], &status, 0),
                      children[static_cast<std::size_t>(p)]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << url << "\n"
                << Slurp(m_dir / ("err" + std::to_string(p)));
        }
        std::set<std::uint32_t> numbers;
        for (int p = 0; p < kProcesses; ++p) {
            for (int b = 0; b < kBoards; ++b) {
                const fs::path flash =
                    m_dir / ("p" + std::to_string(p) + "-" + std::to_string(b) + ".bin");
                const vellumin::BoardStampDecode stamp = StampIn(flash);
                EXPECT_TRUE(stamp.ok) << flash;
                numbers.insert(stamp.stamp.boardNumber);
                fs::remove(flash);  // the next store's boards start erased
            }
        }
        // A number given twice would make the set smaller than 200, and a number skipped would
        // push the largest above 200. Together the two checks ask for 1 to 200 with no repeat and
        // no gap.
        EXPECT_EQ(numbers.size(), 200u) << url;
        EXPECT_EQ(*numbers.rbegin(), 200u) << url;
        // History reads m_url, so it is pointed at the store of this round. The loop runs over the
        // copy in `urls` and is not affected.
        m_url = url;
        EXPECT_EQ(History().size(), 200u) << url;
    }
}

// A store away: each board that needs a number is refused in words and the others go on; the
// records wait in the spool, and history --flush writes them, once, when the server is back.
TEST_F(LineCliTest, AServerAwayRefusesTheBoardsSpoolsTheirRecordsAndFlushWritesThemOnce) {
    VELLUMIN_NEED_POSTGRES();
    vellumin::test::PostgresServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const std::string url = server.Url();
    ASSERT_EQ(Cli({"history", "--line=" + url}).status, 0);  // makes the schema
    ASSERT_TRUE(server.Stop());
    // The store is named by VELLUMIN_LINE and not by --line, so this run also covers the
    // environment variable.
    const CliRun run =
        Cli({"program", "--all",
             "--emulate=" + (m_dir / "a.bin").string() + "," + (m_dir / "b.bin").string(),
             "--emulate-timing=instant", "--stamp=0x3F000", kBit},
            {"VELLUMIN_LINE=" + url});
    EXPECT_EQ(run.status, 1);
    for (const char* serial : {"EMU0001", "EMU0002"}) {
        EXPECT_NE(run.err.find(std::string("[") + serial +
                               "] the line database cannot be reached (connection to server"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.out.find(std::string("[") + serial + "] The record waits in " +
                               (m_dir / "state" / "vellumin").string()),
                  std::string::npos)
            << run.out;
    }
    // Finding no byte other than 0xFF means that nothing was programmed into the flash.
    EXPECT_EQ(Slurp(m_dir / "a.bin").find_first_not_of('\xFF'), std::string::npos)
        << "a board without a number is not started";
    CliRun flush = Cli({"history", "--flush", "--line=" + url});
    EXPECT_EQ(flush.status, 1) << "the records still wait";

    ASSERT_TRUE(server.Up());
    // Flushed twice on purpose: the first run writes the waiting records, and the second must
    // succeed without writing them again. The count of two records below would be four if it did.
    flush = Cli({"history", "--flush", "--line=" + url});
    EXPECT_EQ(flush.status, 0) << flush.err;
    flush = Cli({"history", "--flush", "--line=" + url});
    EXPECT_EQ(flush.status, 0) << flush.err;
    m_url = url;
    const std::vector<json> records = History();
    ASSERT_EQ(records.size(), 2u);
    for (const json& r : records) {
        EXPECT_EQ(r["outcome"], "failure");
        // rfind with position 0 can match only at the start of the text, so a result of 0 means
        // that the failure begins with these words.
        EXPECT_EQ(r["failure"].get<std::string>().rfind("the line database cannot be reached (", 0),
                  0u);
    }
}

// The server stopped in the middle of a --watch line: the board that needs a number then fails
// in words and is not programmed, the boards before and after it pass, and its record, spooled,
// goes into the store with the next board's, once.
TEST_F(LineCliTest, AWatchLineGoesOnWhileTheServerIsAwayAndLosesNoRecord) {
    VELLUMIN_NEED_POSTGRES();
    vellumin::test::PostgresServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const fs::path plug = m_dir / "plugged";
    // The running program watches this file, so the list is written under another name and renamed
    // into place; it then sees the old list or the new one, never half of one. The temporary
    // stream is closed at the end of its statement, before the rename.
    const auto put = [&](const std::string& serials) {
        std::ofstream(m_dir / "plugged.new") << serials;
        fs::rename(m_dir / "plugged.new", plug);
    };
    const auto await = [&](const std::string& text) {
        return vellumin::test::AwaitText(m_dir / "out", text);
    };
    // The list must exist before the program starts. Each later list repeats the serials already
    // plugged in, so that just the added one is a new board.
    put("EMU0001");
    std::string files;
    for (int k = 1; k <= 3; ++k)
        files += (k > 1 ? "," : "") + (m_dir / ("f" + std::to_string(k) + ".bin")).string();
    // The failed board counts towards --count=3 as well, so the process ends by itself after the
    // third and the waitpid below returns.
    const pid_t child = vellumin::test::SpawnChild(
        VELLUMIN_CLI,
        {"program", "--watch", "--count=3", "--emulate=" + files, "--emulate-timing=instant",
         "--emulate-plugged=" + plug.string(), "--stamp=0x3F000", "--line=" + server.Url(), kBit},
        m_dir / "out", m_dir / "err", {"XDG_STATE_HOME=" + (m_dir / "state").string()});
    // The server is stopped only once the first board is reported passed. Stopping it earlier
    // could take the number away from that board and change the expected result of two passed and
    // one failed.
    EXPECT_TRUE(await("[EMU0001] passed"));
    ASSERT_TRUE(server.Stop());
    put("EMU0001 EMU0002");
    EXPECT_TRUE(await("[EMU0002] failed: the line database cannot be reached ("));
    // The server has to be up again before EMU0003 is plugged in, as that board needs a number and
    // its record is to take the spooled one along.
    ASSERT_TRUE(server.Up());
    put("EMU0001 EMU0002 EMU0003");
    EXPECT_TRUE(await("[EMU0003] passed"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << Slurp(m_dir / "err");
    EXPECT_NE(Slurp(m_dir / "out").find("3 boards: 2 passed, 1 failed"), std::string::npos);
    EXPECT_EQ(Slurp(m_dir / "f2.bin").find_first_not_of('\xFF'), std::string::npos);
    m_url = server.Url();
    const std::vector<json> records = History();
    ASSERT_EQ(records.size(), 3u);
    // Three records with three different ids show that the spooled record was stored once and did
    // not replace another.
    std::set<std::string> ids;
    for (const json& r : records)
        ids.insert(r["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 3u);
    // Although it reached the store late, the record of EMU0002 must stand between the other two
    // in the history, where its board was in the line.
    EXPECT_EQ(records[0]["serial"], "EMU0003");
    EXPECT_EQ(records[1]["serial"], "EMU0002");
    EXPECT_EQ(records[1]["outcome"], "failure");
    EXPECT_TRUE(records[1]["board_number"].is_null());
    EXPECT_EQ(records[2]["board_number"], 1);
    // The flash and the store must agree on the third board's number. The number itself is not
    // fixed here, so the test does not depend on whether the failed board used one up.
    EXPECT_EQ(StampIn(m_dir / "f3.bin").stamp.boardNumber,
              records[0]["board_number"].get<std::uint32_t>());
}

// Status 2 stands for options refused before any work. The last case expects 1 because its option
// is well formed, but the folder "no" does not exist and the store cannot be opened.
TEST_F(LineCliTest, TheLinesOptionsRefuseWhatCannotWork) {
    const std::string emulate = "--emulate=" + (m_dir / "f.bin").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int status;
        const char* words;
    };
    // The first two cases are the same conflict, once by option and once through the environment;
    // the second must also name VELLUMIN_LINE, since the user sees no --line on the command line.
    const std::vector<Case> cases = {
        {{"program", emulate, "--stamp=0x3F000", "--stamp-counter=c", "--line=" + m_url, kBit},
         {},
         2,
         "--stamp-counter excludes --line"},
        {{"program", emulate, "--stamp=0x3F000", "--stamp-counter=c", kBit},
         {"VELLUMIN_LINE=" + m_url},
         2,
         "--stamp-counter excludes --line (VELLUMIN_LINE is set)"},
        {{"program", emulate, "--stamp=0x3F000", kBit}, {}, 2, "--stamp needs the board numbers"},
        {{"program", emulate, "--new-stamp", "--line=" + m_url, kBit},
         {},
         2,
         "--new-stamp requires --stamp"},
        {{"erase", emulate, "--failed"}, {}, 2, "--failed is an option of history"},
        {{"erase", emulate, "--stamp=0x3F000", "--line=" + m_url}, {}, 2, "--stamp stamps"},
        {{"program", emulate, "--line=mysql://db/line", kBit}, {}, 2, "--line needs sqlite:PATH"},
        {{"history"}, {}, 2, "history needs the line"},
        {{"list", emulate, "--line=" + m_url}, {}, 2, "list has no --line"},
        {{"history", "--line=" + m_url, "--since=last week"}, {}, 2, "--since needs a UTC time"},
        {{"history", "--line=sqlite:" + (m_dir / "no" / "line.db").string()},
         {},
         1,
         "Cannot open the line database"},
    };
    for (const Case& c : cases) {
        const CliRun run = Cli(c.args, c.environment);
        EXPECT_EQ(run.status, c.status) << c.words << "\n" << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    }
    // A started module would have made its flash file, so its absence after all the cases shows
    // that the refusals came first.
    EXPECT_FALSE(fs::exists(m_dir / "f.bin")) << "no module was started";
}

}  // namespace
