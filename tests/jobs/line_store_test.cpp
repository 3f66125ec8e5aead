// The line's record store against real servers: an SQLite file, and a PostgreSQL server that
// each test starts for itself. Every case runs on both stores; the ones about a server that goes
// away run on PostgreSQL, the ones about the file beside it on SQLite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "jobs/history.h"
#include "jobs/line_keeper.h"
#include "jobs/line_spool.h"
#include "jobs/line_store.h"
#include "jobs/record.h"
#include "jobs/report.h"
#include "tests/support/postgres_server.h"

namespace {

namespace fs = std::filesystem;
using namespace vellumin;
using namespace vellumin::jobs;
using std::chrono::system_clock;

// The schema of version 1 as it was shipped, for the migration.
constexpr const char* kSqliteV1 = R"(
CREATE TABLE vellumin_schema (version INTEGER NOT NULL);
CREATE TABLE board_counter (id INTEGER PRIMARY KEY CHECK (id = 1), next_number INTEGER NOT NULL);
INSERT INTO board_counter VALUES (1, 41);
CREATE TABLE records (
  id TEXT PRIMARY KEY, time TEXT NOT NULL, host TEXT NOT NULL, serial TEXT, bus_path TEXT,
  jedec_id TEXT, operation TEXT NOT NULL, bit_file TEXT, dump_file TEXT, flash_offset INTEGER,
  flash_length INTEGER, sha256 TEXT, outcome TEXT NOT NULL, failure TEXT, seconds REAL,
  first_difference INTEGER, board_number INTEGER);
CREATE INDEX records_time ON records (time);
INSERT INTO vellumin_schema VALUES (1);
INSERT INTO records (id, time, host, serial, operation, outcome, seconds, board_number)
  VALUES ('old-1', '2026-12-01T08:00:00.000Z', 'station-1', 'KVX0001', 'program', 'success', 4.5, 40);
)";
constexpr const char* kPostgresV1 = R"(
CREATE TABLE vellumin_schema (version INTEGER NOT NULL);
CREATE SEQUENCE board_numbers MINVALUE 1 MAXVALUE 4294967295 NO CYCLE START 41;
CREATE TABLE records (
  id TEXT PRIMARY KEY, time TEXT NOT NULL, host TEXT NOT NULL, serial TEXT, bus_path TEXT,
  jedec_id TEXT, operation TEXT NOT NULL, bit_file TEXT, dump_file TEXT, flash_offset BIGINT,
  flash_length BIGINT, sha256 TEXT, outcome TEXT NOT NULL, failure TEXT,
  seconds DOUBLE PRECISION, first_difference BIGINT, board_number BIGINT);
CREATE INDEX records_time ON records (time);
INSERT INTO vellumin_schema VALUES (1);
INSERT INTO records (id, time, host, serial, operation, outcome, seconds, board_number)
  VALUES ('old-1', '2026-12-01T08:00:00.000Z', 'station-1', 'KVX0001', 'program', 'success', 4.5, 40);
)";

ReportRecord Board(const std::string& serial, std::uint32_t number, bool success,
                   system_clock::time_point time = system_clock::now()) {
    ReportRecord r;
    r.id = NewRecordId();
    r.time = std::chrono::floor<std::chrono::milliseconds>(time);
    r.host = "station-1";
    r.serial = serial;
    r.busPath = "emu-1";
    r.jedecId = std::array<std::uint8_t, 3>{0x20, 0x20, 0x12};
    r.operation = "program";
    r.mode = "fast";
    r.bitFile = "/designs/top.bit";
    r.sha256 = std::string(64, 'a');
    r.offset = 0;
    r.length = 0x40000;
    r.success = success;
    r.failure = success ? "" : "Verify failed at 0x00010";
    r.firstDifference = success ? std::nullopt : std::optional<std::int32_t>(16);
    r.seconds = 1.25;
    r.boardNumber = number;
    r.numberKept = number % 2 == 0;
    return r;
}

enum class Kind { Sqlite, Postgres };

void PrintTo(Kind kind, std::ostream* os) {
    *os << (kind == Kind::Sqlite ? "SQLite" : "PostgreSQL");
}

class LineStoreTest : public testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/vellumin-line-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // The spool of a PostgreSQL store goes under the state folder: the test's own.
        setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
        if (GetParam() == Kind::Sqlite) {
            m_url = "sqlite:" + (m_dir / "line.db").string();
            return;
        }
        VELLUMIN_NEED_POSTGRES();
        std::string error;
        ASSERT_TRUE(m_server.Start(error)) << error;
        ASSERT_TRUE(Sql("CREATE DATABASE line", m_server.Url()));
        m_url = m_server.Url("line");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Runs `sql` on the store behind the program's back.
    bool Sql(const std::string& sql, const std::string& url = {}) {
        const std::string target = url.empty() ? m_url : url;
        if (target.rfind("sqlite:", 0) == 0) {
            sqlite3* db = nullptr;
            const bool opened = sqlite3_open(target.substr(7).c_str(), &db) == SQLITE_OK;
            char* message = nullptr;
            const bool done =
                opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
            if (message != nullptr) {
                ADD_FAILURE() << message;
                sqlite3_free(message);
            }
            sqlite3_close(db);
            return done;
        }
        PGconn* conn = PQconnectdb(target.c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        const bool done = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!done)
            ADD_FAILURE() << PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
        return done;
    }

    std::unique_ptr<LineStore> Open() {
        Checked<std::unique_ptr<LineStore>> store = OpenLineStore(m_url);
        EXPECT_TRUE(store.ok()) << (store ? "" : store.refusal().words);
        return store ? std::move(*store) : nullptr;
    }

    std::vector<ReportRecord> All(LineStore& store) {
        Checked<std::vector<ReportRecord>> records = store.History({});
        EXPECT_TRUE(records.ok()) << (records ? "" : records.refusal().words);
        return records ? *records : std::vector<ReportRecord>{};
    }

    fs::path m_dir;
    std::string m_url;
    vellumin::test::PostgresServer m_server;
};

// Four processes, as four stations on one store, each taking fifty numbers and keeping a record
// for each board at once: two hundred numbers, none twice, two hundred records.
TEST_P(LineStoreTest, FourProcessesOfFiftyBoardsGetTwoHundredDistinctNumbers) {
    constexpr int kProcesses = 4;
    constexpr int kBoards = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Checked<std::unique_ptr<LineKeeper>> line = LineKeeper::Open(m_url);
            if (!line) {
                std::fprintf(stderr, "%s\n", line.refusal().words.c_str());
                _exit(2);
            }
            std::ofstream out(m_dir / ("numbers-" + std::to_string(p)));
            for (int b = 0; b < kBoards; ++b) {
                const Checked<std::uint32_t> number = (*line)->Take();
                if (!number) {
                    std::fprintf(stderr, "%s\n", number.refusal().words.c_str());
                    _exit(3);
                }
                out << *number << "\n";
                std::string why;
                const Checked<KeptIn> kept =
                    (*line)->Keep(Board("KVX" + std::to_string(p), *number, true), &why);
                if (!kept || *kept != KeptIn::Store) {
                    std::fprintf(stderr, "%s\n", kept ? why.c_str() : kept.refusal().words.c_str());
                    _exit(4);
                }
            }
            out.close();
            _exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    std::set<std::uint32_t> numbers;
    for (int p = 0; p < kProcesses; ++p) {
        std::ifstream in(m_dir / ("numbers-" + std::to_string(p)));
        for (std::uint32_t n = 0; in >> n;)
            numbers.insert(n);
    }
    EXPECT_EQ(numbers.size(), 200u);
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), 200u);
    const auto store = Open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(All(*store).size(), 200u);
}

// Every field goes in and comes out as it was; a record sent twice (its commit's answer lost) is
// stored once.
TEST_P(LineStoreTest, ARecordComesBackWholeAndIsStoredOnceHoweverOftenItIsSent) {
    const auto store = Open();
    ASSERT_NE(store, nullptr);
    const ReportRecord failed = Board("KVX0002", 7, false);
    ReportRecord bare;  // the fields a record may leave unknown
    bare.id = NewRecordId();
    bare.time = failed.time + std::chrono::seconds(1);
    bare.host = "station-2";
    bare.operation = "erase";
    bare.success = true;
    for (const ReportRecord& r : {failed, failed, bare, bare})
        EXPECT_TRUE(store->Write(r).ok());
    const std::vector<ReportRecord> records = All(*store);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(ReportLine(records[0]), ReportLine(bare));  // newest first
    EXPECT_EQ(ReportLine(records[1]), ReportLine(failed));
}

// What history asks for, as a table: each query and the boards it answers, newest first.
TEST_P(LineStoreTest, HistoryAnswersEachQueryNewestFirst) {
    const auto store = Open();
    ASSERT_NE(store, nullptr);
    const system_clock::time_point t0 = *ParseIsoTimeUtc("2027-01-02T08:00:00Z");
    const std::vector<ReportRecord> boards = {
        Board("KVX0001", 1, true, t0),
        Board("KVX0002", 2, false, t0 + std::chrono::hours(1)),
        Board("KVX0001", 3, true, t0 + std::chrono::hours(2)),
        Board("KVX0003", 4, false, t0 + std::chrono::hours(3)),
    };
    for (const ReportRecord& r : boards)
        ASSERT_TRUE(store->Write(r).ok());
    struct Case {
        const char* what;
        HistoryQuery query;
        std::vector<std::uint32_t> numbers;
    };
    const auto q = [](auto set) {
        HistoryQuery query;
        set(query);
        return query;
    };
    const std::vector<Case> cases = {
        {"everything", {}, {4, 3, 2, 1}},
        {"--serial", q([](HistoryQuery& h) { h.serial = "KVX0001"; }), {3, 1}},
        {"--board", q([](HistoryQuery& h) { h.boardNumber = 2; }), {2}},
        {"--since", q([&](HistoryQuery& h) { h.since = t0 + std::chrono::minutes(90); }), {4, 3}},
        {"--failed", q([](HistoryQuery& h) { h.failedOnly = true; }), {4, 2}},
        {"--serial --failed",
         q([](HistoryQuery& h) {
             h.serial = "KVX0001";
             h.failedOnly = true;
         }),
         {}},
        {"a limit", q([](HistoryQuery& h) { h.limit = 1; }), {4}},
        {"no such serial", q([](HistoryQuery& h) { h.serial = "KVX9999"; }), {}},
    };
    for (const Case& c : cases) {
        const Checked<std::vector<ReportRecord>> found = store->History(c.query);
        ASSERT_TRUE(found.ok()) << c.what;
        std::vector<std::uint32_t> numbers;
        for (const ReportRecord& r : *found)
            numbers.push_back(r.boardNumber.value_or(0));
        EXPECT_EQ(numbers, c.numbers) << c.what;
    }
}

// The summary per station and design, counted by the store: the records of the day only, and
// boards per hour over their span.
TEST_P(LineStoreTest, TheSummaryCountsTheBoardsOfEachStationAndDesign) {
    const auto store = Open();
    ASSERT_NE(store, nullptr);
    const system_clock::time_point t0 = *ParseIsoTimeUtc("2026-12-03T08:00:00Z");
    std::vector<ReportRecord> records;
    for (int i = 0; i < 6; ++i)  // one board every 12 minutes: 6 in 1 h 0 min 1.25 s
        records.push_back(Board("KVX", 1, i != 2, t0 + std::chrono::minutes(12 * i)));
    ReportRecord other = Board("KVX", 1, true, t0);
    other.host = "station-2";
    other.bitFile.clear();
    records.push_back(other);
    records.push_back(Board("KVX", 1, false, t0 - std::chrono::hours(1)));  // before the day
    for (const ReportRecord& r : records)
        ASSERT_TRUE(store->Write(r).ok());
    const Checked<std::vector<SummaryRow>> rows = store->Summary(t0);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    const SummaryRow& first = (*rows)[0];
    EXPECT_EQ(first.host, "station-1");
    EXPECT_EQ(first.design, "/designs/top.bit");
    EXPECT_EQ(first.boards, 6);
    EXPECT_EQ(first.passed, 5);
    EXPECT_EQ(first.failed, 1);
    EXPECT_NEAR(first.BoardsPerHour(), 6 * 3600.0 / 3601.25, 1e-9);
    // The station window's footer: the whole line's boards of today.
    ASSERT_TRUE(store->Write(Board("KVX", 1, true)).ok());
    ASSERT_TRUE(store->Write(Board("KVX", 2, false)).ok());
    const Checked<std::string> footer = LineTotalsToday(*store);
    ASSERT_TRUE(footer.ok());
    EXPECT_EQ(*footer, "Line today: 2 boards, 1 passed, 1 failed");
    EXPECT_EQ((*rows)[1].host, "station-2");
    EXPECT_EQ((*rows)[1].design, "");
    EXPECT_EQ((*rows)[1].boards, 1);
    EXPECT_NEAR((*rows)[1].BoardsPerHour(), 3600.0 / 1.25, 1e-9);
}

// A store made by the previous version is migrated on open: its records and its counter stay,
// and the new fields are stored.
TEST_P(LineStoreTest, AStoreOfThePreviousSchemaIsMigratedOnOpen) {
    ASSERT_TRUE(Sql(GetParam() == Kind::Sqlite ? kSqliteV1 : kPostgresV1));
    const auto store = Open();
    ASSERT_NE(store, nullptr);
    const Checked<std::uint32_t> number = store->TakeBoardNumber();
    ASSERT_TRUE(number.ok());
    EXPECT_EQ(*number, 41u);
    ASSERT_TRUE(store->Write(Board("KVX0009", 41, true)).ok());
    const std::vector<ReportRecord> records = All(*store);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].id, "old-1");
    EXPECT_EQ(records[1].boardNumber, 40u);
    EXPECT_FALSE(records[1].numberKept.has_value());
    EXPECT_EQ(records[0].mode, "fast");
    EXPECT_TRUE(records[0].numberKept.has_value());
    // Opened again: nothing to migrate, nothing lost.
    EXPECT_EQ(All(*Open()).size(), 2u);
}

TEST_P(LineStoreTest, AStoreOfANewerSchemaIsRefusedInWords) {
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(Sql("UPDATE vellumin_schema SET version = 3"));
    const Checked<std::unique_ptr<LineStore>> newer = OpenLineStore(m_url);
    ASSERT_FALSE(newer.ok());
    EXPECT_NE(
        newer.refusal().words.find("has schema version 3; this Vellumin knows versions up to 2"),
        std::string::npos)
        << newer.refusal().words;
    EXPECT_EQ(newer.refusal().status, kStatusFailed);
}

// A record that was written, whose answer was lost, waits in the spool too: the flush sends it
// again and the store still holds it once.
TEST_P(LineStoreTest, ARecordBothStoredAndSpooledIsStoredOnce) {
    Checked<std::unique_ptr<LineKeeper>> line = LineKeeper::Open(m_url);
    ASSERT_TRUE(line.ok());
    const ReportRecord record = Board("KVX0004", 12, true);
    ASSERT_TRUE((*line)->store().Write(record).ok());
    ASSERT_TRUE((*line)->spool().Append(record).ok());
    const Checked<SpoolFlush> flushed = (*line)->Flush();
    ASSERT_TRUE(flushed.ok());
    EXPECT_EQ(flushed->written, 1);
    EXPECT_EQ(flushed->waiting, 0);
    EXPECT_FALSE((*line)->spool().Waiting());
    EXPECT_EQ(All((*line)->store()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, LineStoreTest, testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const testing::TestParamInfo<Kind>& p) {
                             return p.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

using PostgresLineTest = LineStoreTest;

// The server stopped in the middle of a line: a board that needs a number is refused in words,
// the records wait in the spool, and once the server is back the next record brings them in,
// each once.
TEST_P(PostgresLineTest, TheServerStoppedMidLineRefusesNumbersSpoolsRecordsAndTakesThemBackOnce) {
    Checked<std::unique_ptr<LineKeeper>> opened = LineKeeper::Open(m_url);
    ASSERT_TRUE(opened.ok());
    LineKeeper& line = **opened;
    // A millisecond apart, so that the newest-first order is the order they were made in.
    const auto at = [start = system_clock::now()](int k) {
        return start + std::chrono::milliseconds(k);
    };
    ASSERT_TRUE(line.Take().ok());
    ASSERT_EQ(line.Keep(Board("KVX0001", 1, true, at(1))).value(), KeptIn::Store);

    ASSERT_TRUE(m_server.Stop());
    const Checked<std::uint32_t> refused = line.Take();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().words.rfind("the line database cannot be reached (", 0), 0u)
        << refused.refusal().words;
    EXPECT_EQ(refused.refusal().words.back(), ')');
    std::string why;
    EXPECT_EQ(line.Keep(Board("KVX0002", 2, false, at(2)), &why).value(), KeptIn::Spool);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(line.Keep(Board("KVX0003", 3, true, at(3))).value(), KeptIn::Spool);
    EXPECT_TRUE(line.spool().Waiting());
    EXPECT_EQ(fs::path(line.spool().path()).parent_path(), m_dir / "state" / "vellumin");

    ASSERT_TRUE(m_server.Up());
    const Checked<std::uint32_t> again = line.Take();
    ASSERT_TRUE(again.ok()) << again.refusal().words;
    EXPECT_GT(*again, 1u);  // a server that crashed may skip numbers, never give one again
    EXPECT_EQ(line.Keep(Board("KVX0004", 4, true, at(4))).value(), KeptIn::Store);
    EXPECT_FALSE(line.spool().Waiting());
    std::vector<std::string> serials;
    for (const ReportRecord& r : All(line.store()))
        serials.push_back(r.serial);
    EXPECT_EQ(serials, (std::vector<std::string>{"KVX0004", "KVX0003", "KVX0002", "KVX0001"}));
}

// The spool of a run that ended while the server was away is flushed by the next run's open.
TEST_P(PostgresLineTest, TheNextRunFlushesTheSpoolOfTheLastOne) {
    ASSERT_TRUE(LineKeeper::Open(m_url).ok());  // makes the schema
    ASSERT_TRUE(m_server.Stop());
    {
        Checked<std::unique_ptr<LineKeeper>> away = LineKeeper::Open(m_url);
        ASSERT_TRUE(away.ok()) << "a server away is no refusal";
        ASSERT_EQ((*away)->Keep(Board("KVX0005", 5, true)).value(), KeptIn::Spool);
    }
    ASSERT_TRUE(m_server.Up());
    Checked<std::unique_ptr<LineKeeper>> next = LineKeeper::Open(m_url);
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE((*next)->spool().Waiting());
    EXPECT_EQ(All((*next)->store()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Server, PostgresLineTest, testing::Values(Kind::Postgres),
                         [](const testing::TestParamInfo<Kind>&) { return "Postgres"; });

using SqliteLineTest = LineStoreTest;

// The spool of an SQLite store lies beside its file; a record the file cannot take (another
// process holds its write lock past the busy timeout) waits there and goes in with the next one.
TEST_P(SqliteLineTest, ARecordTheFileCannotTakeWaitsBesideItAndGoesInLater) {
    Checked<std::unique_ptr<LineKeeper>> opened = LineKeeper::Open(m_url);
    ASSERT_TRUE(opened.ok());
    LineKeeper& line = **opened;
    EXPECT_EQ(line.spool().path(), (m_dir / "line.db.spool").string());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir / "line.db").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string why;
    EXPECT_EQ(line.Keep(Board("KVX0001", 1, true), &why).value(), KeptIn::Spool);
    EXPECT_EQ(why, "database is locked");
    const Checked<std::uint32_t> number = line.Take();
    ASSERT_FALSE(number.ok());
    EXPECT_EQ(number.refusal().words, "the line database cannot be reached (database is locked)");
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(line.Keep(Board("KVX0002", 2, true)).value(), KeptIn::Store);
    EXPECT_FALSE(line.spool().Waiting());
    EXPECT_EQ(All(line.store()).size(), 2u);
}

TEST_P(SqliteLineTest, URLsAreCheckedBeforeAnythingIsOpened) {
    struct Case {
        std::string url;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{"sqlite:/tmp/line.db", true},
                                           {"postgresql://line@db/line", true},
                                           {"postgres:///line?host=/run/postgresql", true},
                                           {"sqlite:", false},
                                           {"mysql://db/line", false},
                                           {"/tmp/line.db", false}}) {
        const CheckStatus checked = CheckLineUrl(c.url);
        EXPECT_EQ(checked.ok(), c.ok) << c.url;
        if (!checked.ok()) {
            EXPECT_EQ(checked.refusal().status, kStatusUsage) << c.url;
        }
    }
    const Checked<std::unique_ptr<LineStore>> missing =
        OpenLineStore("sqlite:" + (m_dir / "no-folder" / "line.db").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.refusal().words.find("No such file or directory"), std::string::npos)
        << missing.refusal().words;
}

INSTANTIATE_TEST_SUITE_P(File, SqliteLineTest, testing::Values(Kind::Sqlite),
                         [](const testing::TestParamInfo<Kind>&) { return "Sqlite"; });

// The spool's files follow the protected_symlinks rule: in a sticky folder that anyone may write,
// a link that another user planted is not followed.
TEST(LineSpoolTest, ALinkPlantedInASharedFolderIsNotFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making a link of another user needs root";
    char dir[] = "/tmp/vellumin-shared-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 01777), 0);
    const std::string target = std::string(dir) + "/target";
    const std::string link = std::string(dir) + "/line.db.spool";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);  // nobody's link
    LineSpool spool(link);
    ReportRecord record;
    record.id = NewRecordId();
    record.operation = "program";
    const CheckStatus refused = spool.Append(record);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.refusal().words.find("is a link that another user made"), std::string::npos)
        << refused.refusal().words;
    EXPECT_FALSE(fs::exists(target));
    // The same link of the folder's owner is followed.
    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    EXPECT_TRUE(spool.Append(record));
    EXPECT_TRUE(fs::exists(target));
    fs::remove_all(dir);
}

// A full disk: a record that neither the store nor the spool takes is not reported as kept.
TEST(LineSpoolTest, ARecordThatCannotBeSpooledIsRefusedWithTheSystemsReason) {
    LineSpool full("/dev/full");
    const CheckStatus appended = full.Append(Board("KVX0001", 1, true));
    ASSERT_FALSE(appended.ok());
    EXPECT_NE(appended.refusal().words.find("No space left on device"), std::string::npos)
        << appended.refusal().words;
}

// A report that cannot take the record (a full disk) costs the line nothing: the record still goes
// to the store, and the refusal names the report.
TEST(LineSpoolTest, ARecordTheReportCannotTakeStillGoesToTheLine) {
    char dir[] = "/tmp/vellumin-keep-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Checked<std::unique_ptr<LineKeeper>> line =
        LineKeeper::Open(std::string("sqlite:") + dir + "/line.db");
    ASSERT_TRUE(line.ok());
    ReportWriter full;
    std::string error;
    ASSERT_TRUE(full.Open("/dev/full", error)) << error;
    const Checked<> kept = KeepRecord({&full, "/dev/full", line->get()}, Board("KVX0001", 1, true));
    ASSERT_FALSE(kept.ok());
    EXPECT_NE(kept.refusal().words.find("Could not write the report /dev/full: No space left"),
              std::string::npos)
        << kept.refusal().words;
    EXPECT_EQ((*line)->store().History({})->size(), 1u);
    fs::remove_all(dir);
}

// A spool line cut short by a crash (never reported as kept) is dropped; the whole ones go.
TEST(LineSpoolTest, ALineCutShortIsDroppedAndTheWholeOnesGo) {
    char dir[] = "/tmp/vellumin-spool-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string url = std::string("sqlite:") + dir + "/line.db";
    Checked<std::unique_ptr<LineKeeper>> line = LineKeeper::Open(url);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE((*line)->spool().Append(Board("KVX0001", 1, true)).ok());
    {
        std::ofstream cut((*line)->spool().path(), std::ios::app);
        cut << ReportLine(Board("KVX0002", 2, true)).substr(0, 40);
    }
    ASSERT_TRUE((*line)->spool().Append(Board("KVX0003", 3, true)).ok());
    const Checked<SpoolFlush> flushed = (*line)->Flush();
    ASSERT_TRUE(flushed.ok());
    EXPECT_EQ(flushed->written, 2);
    EXPECT_EQ((*line)->store().History({})->size(), 2u);
    fs::remove_all(dir);
}

TEST(LineTextTest, TimesAndPasswords) {
    struct TimeCase {
        const char* text;
        const char* iso;  // nullptr: refused
    };
    for (const TimeCase& c : std::vector<TimeCase>{
             {"2027-01-03", "2027-01-03T00:00:00.000Z"},
             {"2027-01-03T10:05", "2027-01-03T10:05:00.000Z"},
             {"2027-01-03 10:05:07", "2027-01-03T10:05:07.000Z"},
             {"2027-01-03T10:05:07.5Z", "2027-01-03T10:05:07.500Z"},
             {"2028-02-29T23:59:59.999Z", "2028-02-29T23:59:59.999Z"},
             {"2027-02-30", nullptr},
             {"2027-02-29T00:00:00.000Z", nullptr},
             {"2027-13-01T00:00:00.000Z", nullptr},
             {"2027-1-3", nullptr},
             {"yesterday", nullptr},
         }) {
        const auto parsed = ParseIsoTimeUtc(c.text);
        if (c.iso == nullptr) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(IsoTimeUtc(*parsed), c.iso) << c.text;
        }
    }
    EXPECT_EQ(LineNameOf("postgresql://line:s3cret@db.example/line"),
              "postgresql://line@db.example/line");
    EXPECT_EQ(LineNameOf("postgresql://db/line?user=a&password=s3cret&sslmode=require"),
              "postgresql://db/line?user=a&password=***&sslmode=require");
}

}  // namespace
