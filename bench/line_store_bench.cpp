/*
 * Times the line store from two sides and prints the figures as a table or as CSV. LineRows runs
 * vellumin-cli on eight emulated boards with and without a store, while QueryRows calls a store
 * filled with 100,000 made-up records directly. RunLineStoreBench drives both inside one temporary
 * directory: it has the SQLite file filled first, then a PostgreSQL server if its programs are
 * found. The measurements are gathered as Row values in one vector and printed after the directory
 * is gone. A single row that is not ok makes the whole result false.
 */
#include "bench/line_store_bench.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/multi_module.h"
#include "jobs/line_sql.h"
#include "jobs/line_store.h"
#include "tests/support/postgres_server.h"

namespace vellumin::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBoards = 8;
// Odd, so that Median picks the true middle of the sorted times.
constexpr int kRepeats = 5;
// The row names spell this count out as 100,000, and the query for board 54321 needs at least that
// many records, so they have to change together with it.
constexpr int kRecords = 100000;

// Runs vellumin-cli with `args`, its output in `log`; its wall time, or a negative one when it
// failed.
double RunCli(const std::vector<std::string>& args, const fs::path& log) {
    // The program's path goes first because Start hands args[0] to execve as the file to run. The
    // empty environment list means the child simply inherits the bench's own.
    Command command{{VELLUMIN_CLI}, {}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    const auto start = Clock::now();
    const pid_t child = Start(command, log);
    // A negative pid means that fork failed. A program that cannot be executed still gets a pid
    // and shows up below as a nonzero exit status.
    if (child < 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A child killed by a signal has no exit status, so WIFEXITED has to be tested before
    // WEXITSTATUS is read.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with five
// values the result is element 2, and with an even count it is the upper of the two middle ones.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Row {
    std::string what;
    double seconds = 0;
    // The rows with a store: what it adds per board against the same row without one.
    std::optional<double> perBoardMs;
    // A failed run still puts its -1 into the times, so the seconds of a row that is not ok are no
    // measurement.
    bool ok = true;
};

// The eight boards as one --all run and as eight runs of one module, each without a store, with
// --line, and with --line and --stamp; the median of kRepeats.
void LineRows(const std::string& bitFile, const fs::path& dir, std::vector<Row>& rows) {
    // Builds one comma-separated list, as in flash1.bin,flash2.bin with the directory before each
    // name, because --emulate takes the flash files of all boards in a single argument.
    std::string files;
    for (int k = 1; k <= kBoards; ++k)
        files += (k > 1 ? "," : "") + (dir / ("flash" + std::to_string(k) + ".bin")).string();
    // The database and the counter file keep the same paths for all the runs below and are not
    // removed in between, so later runs work on what earlier ones left there.
    const std::string db = "--line=sqlite:" + (dir / "line.db").string();
    const std::string counter = "--stamp-counter=" + (dir / "counter").string();
    // Each row with a store against the same row without one: the records alone, and the stamps
    // numbered by the store against the stamps numbered by a counter file.
    struct Shape {
        const char* name;
        std::vector<std::string> extra;
        // Indexes both shapes and medians. It must name an earlier entry, since medians grows by
        // one as each shape finishes.
        int against;  // the row it is compared with; -1: none
    };
    const std::vector<Shape> shapes = {
        {"", {}, -1},
        {" --line", {db}, 0},
        {" --stamp --stamp-counter", {counter, "--stamp=0x3F000"}, -1},
        {" --stamp --line", {db, "--stamp=0x3F000"}, 2},
    };
    for (const bool all : {true, false}) {
        // Starts empty for each way of running, so an --all row is compared with another --all row
        // and not with eight separate processes.
        std::vector<double> medians;
        for (const Shape& shape : shapes) {
            std::vector<double> times;
            bool ok = true;
            for (int r = 0; r < kRepeats; ++r) {
                if (all) {
                    std::vector<std::string> args{"program", "--all", "--fast",
                                                  "--emulate=" + files, "--emulate-timing=instant"};
                    args.insert(args.end(), shape.extra.begin(), shape.extra.end());
                    args.push_back(bitFile);
                    const double t = RunCli(args, dir / "log");
                    ok = ok && t >= 0;
                    times.push_back(t);
                    // One process has already handled all eight boards, so the loop over single
                    // boards is skipped.
                    continue;
                }
                // RunCli waits for its child, so the eight processes run one after another and the
                // total is the sum of their wall times.
                double total = 0;
                for (int k = 1; k <= kBoards; ++k) {
                    std::vector<std::string> args{
                        "program", "--fast",
                        "--emulate=" + (dir / ("one" + std::to_string(k) + ".bin")).string(),
                        "--emulate-timing=instant"};
                    args.insert(args.end(), shape.extra.begin(), shape.extra.end());
                    args.push_back(bitFile);
                    // Every run writes to the same log path, and Start truncates it, so the log
                    // shows the latest run alone.
                    const double t = RunCli(args, dir / "log");
                    ok = ok && t >= 0;
                    total += t;
                }
                times.push_back(total);
            }
            Row row;
            row.what =
                std::string(all ? "8 boards, --all" : "8 boards, one process each") + shape.name;
            row.seconds = Median(times);
            row.ok = ok;
            medians.push_back(row.seconds);
            // The difference in seconds becomes milliseconds shared among the boards: 2.0 s
            // against 1.6 s gives 0.4 * 1000 / 8 = 50 ms per board. Noise between runs can make it
            // negative.
            if (shape.against >= 0)
                row.perBoardMs = (row.seconds - medians[static_cast<std::size_t>(shape.against)]) *
                                 1000.0 / kBoards;
            rows.push_back(row);
        }
    }
}

// Apart from the id, a record follows entirely from its index and the start time, so the number of
// records each query matches is known in advance. The moduli set those numbers.
jobs::ReportRecord Filler(int i, std::chrono::system_clock::time_point start) {
    jobs::ReportRecord r;
    r.id = jobs::NewRecordId();
    // One record every three seconds: the last one, index 99,999, lies 299,997 s after the start.
    r.time = start + std::chrono::seconds(3 * i);
    r.host = "station-" + std::to_string(i % 4);
    r.serial = "KVX" + std::to_string(i % 20000);
    r.busPath = "1-4." + std::to_string(i % 8);
    r.jedecId = std::array<std::uint8_t, 3>{0x20, 0x20, 0x12};
    r.operation = "program";
    r.mode = "fast";
    r.bitFile = "/designs/top-" + std::to_string(i % 3) + ".bit";
    r.sha256 = std::string(64, 'c');
    // Every fiftieth record fails, beginning with index 0, which makes 2,000 failures in 100,000
    // records.
    r.success = i % 50 != 0;
    r.failure = r.success ? "" : "Verify failed at 0x01000";
    r.seconds = 2.5;
    // Numbers begin at 1 and do not repeat, so a query for one board number matches a single
    // record.
    r.boardNumber = static_cast<std::uint32_t>(i + 1);
    r.numberKept = false;
    return r;
}

// The queries of history over the filled store, each timed as the median of kRepeats calls.
void QueryRows(const std::string& kind, jobs::LineStore& store,
               std::chrono::system_clock::time_point start, std::vector<Row>& rows) {
    struct Query {
        const char* what;
        std::function<bool()> run;
    };
    jobs::HistoryQuery bySerial;
    // Serials repeat every 20,000 records, so this one belongs to five: indexes 1234, 21234,
    // 41234, 61234 and 81234.
    bySerial.serial = "KVX1234";
    jobs::HistoryQuery byBoard;
    byBoard.boardNumber = 54321;
    jobs::HistoryQuery lastHour;
    // The hour is counted back from the end of the generated times, not from the present, so time
    // spent on filling the store does not shrink it. It covers indexes 98,800 to 99,999, which is
    // 1,200 records with 24 failures among them.
    lastHour.since = start + std::chrono::seconds(3 * kRecords) - std::chrono::hours(1);
    lastHour.failedOnly = true;
    jobs::HistoryQuery newest;
    newest.limit = 50;
    // The lambdas capture the query objects and the store by reference, so they may run only while
    // this function does.
    const std::vector<Query> queries = {
        {"--serial", [&] { return store.History(bySerial).ok(); }},
        {"--board", [&] { return store.History(byBoard).ok(); }},
        {"--since=<an hour ago> --failed", [&] { return store.History(lastHour).ok(); }},
        {"newest 50", [&] { return store.History(newest).ok(); }},
        {"--summary (a day: 28,800 records)",
         [&] {
             jobs::HistoryQuery day;
             // A day is 86,400 s, and at one record every three seconds that gives 28,800, the
             // count in the row's name.
             day.since = start + std::chrono::seconds(3 * kRecords) - std::chrono::hours(24);
             const auto summary = store.Summary(*day.since);
             // The day is known to hold records, so an empty summary counts as a failure.
             return summary.ok() && !summary->empty();
         }},
    };
    for (const Query& q : queries) {
        std::vector<double> times;
        bool ok = true;
        for (int r = 0; r < kRepeats; ++r) {
            const auto t0 = Clock::now();
            // The query stands before ok so that it runs on every repeat. The other way round, one
            // failure would skip the later calls and the loop would time nothing.
            ok = q.run() && ok;
            times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        rows.push_back({"history " + std::string(q.what) + ", 100,000 records, " + kind,
                        Median(times), std::nullopt, ok});
    }
}

// Inserts the records through the SQLite library with the store's own SQL text. It creates no
// tables, so the schema must already exist at this path; the caller opens a store there first.
bool FillSqlite(const fs::path& path, std::chrono::system_clock::time_point start) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    // One transaction around all the inserts. Without it each insert would commit by itself, and
    // the fill would take far longer.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // Compiled once and reused for every record; the loop changes nothing but the bound values.
    sqlite3_prepare_v2(db, jobs::detail::kInsertRecordSql.c_str(), -1, &insert, nullptr);
    for (int i = 0; i < kRecords; ++i) {
        const jobs::detail::SqlRow values = jobs::detail::RecordValues(Filler(i, start));
        for (std::size_t v = 0; v < values.size(); ++v) {
            // SQLite numbers parameters from 1, hence v + 1. A value that is absent is bound as
            // NULL. SQLITE_TRANSIENT makes SQLite copy the text, as the bindings outlive the row
            // they come from.
            if (values[v])
                sqlite3_bind_text(insert, static_cast<int>(v + 1), values[v]->c_str(), -1,
                                  SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(insert, static_cast<int>(v + 1));
        }
        sqlite3_step(insert);
        // A stepped statement must be reset before it can be bound and run again. Reset keeps the
        // old bindings, which is why the loop also binds the nulls: otherwise a value of the
        // previous record would carry over.
        sqlite3_reset(insert);
    }
    // Must come before sqlite3_close, which refuses to close a connection that still has
    // statements.
    sqlite3_finalize(insert);
    // ANALYZE collects the statistics from which the query planner chooses its indexes, so the
    // timed queries run with them in place.
    const bool ok = sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool FillPostgres(const std::string& url, std::chrono::system_clock::time_point start) {
    PGconn* conn = PQconnectdb(url.c_str());
    // A failed connection skips the inserts but does not return early, because PQfinish has to
    // release the connection object even then.
    bool ok = PQstatus(conn) == CONNECTION_OK;
    PQclear(PQexec(conn, "BEGIN"));
    for (int i = 0; ok && i < kRecords; ++i) {
        const jobs::detail::SqlRow values = jobs::detail::RecordValues(Filler(i, start));
        // Holds pointers into the strings of values, so that row must live until PQexecParams
        // returns. A null pointer stands for SQL NULL.
        std::vector<const char*> params;
        for (const auto& v : values)
            params.push_back(v ? v->c_str() : nullptr);
        PGresult* result = PQexecParams(conn, jobs::detail::kInsertRecordSql.c_str(),
                                        static_cast<int>(params.size()), nullptr, params.data(),
                                        nullptr, nullptr, 0);
        // The first failed insert ends the loop through its condition.
        ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
    }
    PGresult* committed = PQexec(conn, "COMMIT");
    // After a failed insert the server answers COMMIT with a rollback yet still reports the
    // command as completed, so the earlier ok has to stay in this test.
    ok = ok && PQresultStatus(committed) == PGRES_COMMAND_OK;
    PQclear(committed);
    PQclear(PQexec(conn, "ANALYZE records"));
    PQfinish(conn);
    return ok;
}

}  // namespace

bool RunLineStoreBench(bool csv, const std::string& bitFile) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dirName[] = "/tmp/vellumin-bench-line-XXXXXX";
    if (mkdtemp(dirName) == nullptr)
        return false;
    const fs::path dir = dirName;
    std::vector<Row> rows;
    LineRows(bitFile, dir, rows);

    // Places the 300,000 s of history, about three and a half days, so that it ends at roughly the
    // present.
    const auto start = std::chrono::system_clock::now() - std::chrono::seconds(3 * kRecords);
    const fs::path db = dir / "history.db";
    {
        // Opened before the fill because FillSqlite needs the tables to be there. The queries are
        // timed on a second store, opened once the records are in.
        auto store = jobs::OpenLineStore("sqlite:" + db.string());
        if (store && FillSqlite(db, start)) {
            auto reopened = jobs::OpenLineStore("sqlite:" + db.string());
            if (reopened)
                QueryRows("SQLite", **reopened, start, rows);
            // The whole command, as an operator types it: the process, the store's open, the
            // query and its lines.
            for (const char* query : {"--serial=KVX1234", "--summary"}) {
                std::vector<double> times;
                bool ok = true;
                for (int r = 0; r < kRepeats; ++r) {
                    const double t =
                        RunCli({"history", "--line=sqlite:" + db.string(), query}, dir / "log");
                    ok = ok && t >= 0;
                    times.push_back(t);
                }
                rows.push_back(
                    {std::string("vellumin-cli history ") + query + ", 100,000 records, SQLite",
                     Median(times), std::nullopt, ok});
            }
        } else {
            // A failed setup leaves a row that is not ok, so it shows in the output and turns the
            // result false.
            rows.push_back({"history, SQLite", 0, std::nullopt, false});
        }
    }
    // A machine without the server programs gets no PostgreSQL rows, and that does not count as a
    // failure.
    if (test::PostgresServer::BinDir()) {
        test::PostgresServer server;
        std::string error;
        if (server.Start(error)) {
            auto store = jobs::OpenLineStore(server.Url());
            if (store && FillPostgres(server.Url(), start))
                QueryRows("PostgreSQL", **store, start, rows);
            else
                rows.push_back({"history, PostgreSQL", 0, std::nullopt, false});
        } else {
            // A server that will not start is reported here but adds no row, so the result stays
            // as it was.
            std::fprintf(stderr, "vellumin-bench: no PostgreSQL server: %s\n", error.c_str());
        }
    }
    // With an error code, remove_all reports trouble through it and does not throw, and a
    // directory that cannot be removed leaves the result unchanged.
    std::error_code ec;
    fs::remove_all(dir, ec);

    if (csv)
        std::printf("\nline_row,seconds,added_ms_per_board\n");
    else
        std::printf("\n%-70s %9s %14s\n", "line", "time_s", "added_ms/board");
    bool ok = true;
    for (const Row& r : rows) {
        // Goes on after a failure so that the remaining rows are still printed.
        ok = ok && r.ok;
        if (csv)
            std::printf("%s,%.4f,%s\n", r.what.c_str(), r.seconds,
                        r.perBoardMs ? std::to_string(*r.perBoardMs).c_str() : "");
        else if (!r.perBoardMs)
            std::printf("%-70s %9.4f %14s%s\n", r.what.c_str(), r.seconds, "-",
                        r.ok ? "" : "  (FAILED)");
        else
            std::printf("%-70s %9.4f %14.2f%s\n", r.what.c_str(), r.seconds, *r.perBoardMs,
                        r.ok ? "" : "  (FAILED)");
    }
    return ok;
}

}  // namespace vellumin::bench
