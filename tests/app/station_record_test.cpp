// The station and the command line's --watch keep the same record of the same board: one board
// through `vellumin --station` and one through `vellumin-cli --watch`, each on an emulated module
// of its own, give records with the same keys and the same values, the record's id (unique to
// each record), the time, the host and the seconds aside.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kBit = VELLUMIN_EXAMPLE_BIT;

// Runs `program` with `args` to its end; its exit status.
int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const fs::path& dir) {
    const pid_t child = vellumin::test::SpawnChild(program, args, dir / "out", dir / "err",
                                                   {"QT_QPA_PLATFORM=offscreen"});
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The one record of `report`, without what differs between two runs of the same board.
json BoardRecord(const fs::path& report) {
    const std::string text = vellumin::test::Slurp(report);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    json record = json::parse(text.substr(0, text.find('\n')));
    for (const char* key : {"id", "time", "host", "seconds"}) {
        EXPECT_TRUE(record.contains(key)) << key;
        record.erase(key);
    }
    return record;
}

struct Case {
    const char* what;
    std::vector<std::string> station;  // before the design
    std::vector<std::string> cli;      // before the design, after --watch
    bool stamped;                      // with --stamp: a counter file of its own
    int status;
};

TEST(StationRecordTest, TheStationAndWatchKeepTheSameRecord) {
    const fs::path root =
        fs::temp_directory_path() / ("vellumin-station-record-" + std::to_string(getpid()));
    fs::remove_all(root);
    const std::vector<Case> cases = {
        {"program", {}, {"program"}, false, 0},
        {"fast", {"--fast"}, {"--fast", "program"}, false, 0},
        {"fast-stamped",
         {"--fast", "--stamp=0x3F000"},
         {"--fast", "--stamp=0x3F000", "program"},
         true,
         0},
        // A blank flash: the verify fails, at the first byte of the image.
        {"verify", {"--verify"}, {"verify"}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<json> records;
        for (const bool station : {true, false}) {
            const fs::path dir = root / (std::string(c.what) + (station ? "-station" : "-cli"));
            fs::create_directories(dir);
            std::vector<std::string> args = {station ? "--station" : "--watch", "--count=1",
                                             "--emulate=" + (dir / "flash.bin").string(),
                                             "--emulate-timing=instant",
                                             "--report=" + (dir / "report.jsonl").string()};
            if (c.stamped)
                args.push_back("--stamp-counter=" + (dir / "counter").string());
            const std::vector<std::string>& own = station ? c.station : c.cli;
            args.insert(args.end(), own.begin(), own.end());
            args.push_back(kBit);
            EXPECT_EQ(RunToEnd(station ? VELLUMIN_APP : VELLUMIN_CLI, args, dir), c.status)
                << vellumin::test::Slurp(dir / "err");
            json record = BoardRecord(dir / "report.jsonl");
            // A stamp holds the time it was made, and so does the digest of the image with it.
            if (c.stamped)
                record.erase("sha256");
            records.push_back(record);
        }
        EXPECT_EQ(records[0], records[1])
            << "station: " << records[0].dump(1) << "\n--watch: " << records[1].dump(1);
        // What the station's records left out before: the chip, and a program's range.
        EXPECT_FALSE(records[0]["jedec_id"].is_null());
        if (c.cli.back() == "program") {
            EXPECT_EQ(records[0]["offset"], 0);
            EXPECT_EQ(records[0]["length"], 262144);
        }
    }
    fs::remove_all(root);
}

// The station on a line's SQLite store: each board it programs takes its number from the store
// and leaves its record there, as vellumin-cli's do; the same board programmed again keeps its
// number.
TEST(StationRecordTest, TheStationKeepsEachBoardInTheLinesStore) {
    const fs::path dir =
        fs::temp_directory_path() / ("vellumin-station-line-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string line = "--line=sqlite:" + (dir / "line.db").string();
    const std::vector<std::string> args = {"--station",
                                           "--count=1",
                                           "--emulate=" + (dir / "flash.bin").string(),
                                           "--emulate-timing=instant",
                                           "--stamp=0x3F000",
                                           line,
                                           kBit};
    const auto history = [&] {
        EXPECT_EQ(RunToEnd(VELLUMIN_CLI, {"history", "--json", line}, dir), 0)
            << vellumin::test::Slurp(dir / "err");
        std::vector<json> records;
        const std::string text = vellumin::test::Slurp(dir / "out");
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            records.push_back(json::parse(text.substr(at, end - at)));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return records;
    };

    ASSERT_EQ(RunToEnd(VELLUMIN_APP, args, dir), 0) << vellumin::test::Slurp(dir / "err");
    std::vector<json> records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["serial"], "EMU0001");
    EXPECT_EQ(records[0]["operation"], "program");
    EXPECT_EQ(records[0]["outcome"], "success");
    EXPECT_EQ(records[0]["board_number"], 1);
    EXPECT_EQ(records[0]["stamp"], "new");
    EXPECT_FALSE(records[0]["jedec_id"].is_null());

    // The board again: its flash holds the stamp, so it keeps its number.
    ASSERT_EQ(RunToEnd(VELLUMIN_APP, args, dir), 0) << vellumin::test::Slurp(dir / "err");
    records = history();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["board_number"], 1);
    EXPECT_EQ(records[0]["stamp"], "kept");
    EXPECT_NE(records[0]["id"], records[1]["id"]);
    fs::remove_all(dir);
}

// A flash file that cannot be a module's (the wrong size) is a usage error to the station as it is
// to the command line: the same status and the same words from both.
TEST(StationRecordTest, AWrongFlashFileIsTheSameUsageErrorToBoth) {
    const fs::path dir =
        fs::temp_directory_path() / ("vellumin-station-flash-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string flash = (dir / "short.bin").string();
    std::ofstream(flash, std::ios::binary) << std::string(10, '\0');
    const std::string said = "The emulated flash file " + flash + " holds 10 bytes";
    for (const auto& [program, args] :
         {std::pair{std::string(VELLUMIN_APP), std::vector<std::string>{"--station"}},
          std::pair{std::string(VELLUMIN_CLI), std::vector<std::string>{"program", "--watch"}}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--count=1", "--emulate=" + flash, kBit});
        EXPECT_EQ(RunToEnd(program, all, dir), 2) << program;
        const std::string err = vellumin::test::Slurp(dir / "err");
        EXPECT_NE(err.find(said), std::string::npos) << program << ": " << err;
    }
    fs::remove_all(dir);
}

}  // namespace
