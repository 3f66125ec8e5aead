#include "jobs/line_sql.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "jobs/printable.h"

namespace vellumin::jobs::detail {
namespace {

// Version 1: the board numbers and the records, indexed by time. Version 2: the mode and the
// stamp's kept/new in the records, and the indexes of history --serial and --board.
constexpr std::string_view kSqliteV1 = R"(
CREATE TABLE vellumin_schema (version INTEGER NOT NULL);
CREATE TABLE board_counter (id INTEGER PRIMARY KEY CHECK (id = 1), next_number INTEGER NOT NULL);
INSERT INTO board_counter VALUES (1, 1);
CREATE TABLE records (
  id TEXT PRIMARY KEY, time TEXT NOT NULL, host TEXT NOT NULL, serial TEXT, bus_path TEXT,
  jedec_id TEXT, operation TEXT NOT NULL, bit_file TEXT, dump_file TEXT, flash_offset INTEGER,
  flash_length INTEGER, sha256 TEXT, outcome TEXT NOT NULL, failure TEXT, seconds REAL,
  first_difference INTEGER, board_number INTEGER);
CREATE INDEX records_time ON records (time);
INSERT INTO vellumin_schema VALUES (1);
)";

constexpr std::string_view kPostgresV1 = R"(
CREATE TABLE vellumin_schema (version INTEGER NOT NULL);
CREATE SEQUENCE board_numbers MINVALUE 1 MAXVALUE 4294967295 NO CYCLE;
CREATE TABLE records (
  id TEXT PRIMARY KEY, time TEXT NOT NULL, host TEXT NOT NULL, serial TEXT, bus_path TEXT,
  jedec_id TEXT, operation TEXT NOT NULL, bit_file TEXT, dump_file TEXT, flash_offset BIGINT,
  flash_length BIGINT, sha256 TEXT, outcome TEXT NOT NULL, failure TEXT,
  seconds DOUBLE PRECISION, first_difference BIGINT, board_number BIGINT);
CREATE INDEX records_time ON records (time);
INSERT INTO vellumin_schema VALUES (1);
)";

constexpr std::string_view kV2 = R"(
ALTER TABLE records ADD COLUMN mode TEXT;
ALTER TABLE records ADD COLUMN stamp TEXT;
CREATE INDEX records_serial ON records (serial, time);
CREATE INDEX records_board ON records (board_number, time);
UPDATE vellumin_schema SET version = 2;
)";

constexpr std::array<SchemaStep, 2> kSqliteSteps{{{1, kSqliteV1}, {2, kV2}}};
constexpr std::array<SchemaStep, 2> kPostgresSteps{{{1, kPostgresV1}, {2, kV2}}};
static_assert(kSqliteSteps.back().version == kLineSchemaVersion);
static_assert(kPostgresSteps.back().version == kLineSchemaVersion);

constexpr std::string_view kColumns =
    "id, time, host, serial, bus_path, jedec_id, operation, mode, bit_file, dump_file, "
    "flash_offset, flash_length, sha256, outcome, failure, seconds, first_difference, "
    "board_number, stamp";
constexpr std::size_t kColumnCount = 19;

SqlValue TextOrNull(const std::string& text) {
    return text.empty() ? SqlValue() : SqlValue(text);
}

template <typename T>
SqlValue NumberOrNull(const std::optional<T>& value) {
    return value ? SqlValue(std::to_string(*value)) : SqlValue();
}

template <typename T>
std::optional<T> NumberOf(const SqlValue& value) {
    if (!value)
        return std::nullopt;
    T number{};
    const char* end = value->data() + value->size();
    if (std::from_chars(value->data(), end, number).ptr != end)
        return std::nullopt;
    return number;
}

std::string Seconds(double seconds) {
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), seconds);
    return std::string(text.data(), written.ptr);
}

std::string StoreLimitWords(std::int64_t number) {
    return "the line's board numbers are used up (the next would be " + std::to_string(number) +
           ", above 4294967295)";
}

}  // namespace

std::span<const SchemaStep> SqliteSchemaSteps() {
    return kSqliteSteps;
}
std::span<const SchemaStep> PostgresSchemaSteps() {
    return kPostgresSteps;
}

Refusal NewerSchemaRefusal(const std::string& name, int version) {
    return Refusal{"The line database " + name + " has schema version " + std::to_string(version) +
                       "; this Vellumin knows versions up to " +
                       std::to_string(kLineSchemaVersion) +
                       ". Install the Vellumin that the line's other stations run.",
                   kStatusFailed};
}

const std::string kInsertRecordSql =
    "INSERT INTO records (" + std::string(kColumns) +
    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
    "$19) ON CONFLICT (id) DO NOTHING";

SqlRow RecordValues(const ReportRecord& r) {
    SqlValue jedec;
    if (r.jedecId)
        jedec = JedecIdText(*r.jedecId);
    SqlValue stamp;
    if (r.numberKept)
        stamp = *r.numberKept ? "kept" : "new";
    return {r.id,
            IsoTimeUtc(r.time),
            r.host,
            TextOrNull(r.serial),
            TextOrNull(r.busPath),
            jedec,
            r.operation,
            TextOrNull(r.mode),
            TextOrNull(r.bitFile),
            TextOrNull(r.dumpFile),
            NumberOrNull(r.offset),
            NumberOrNull(r.length),
            TextOrNull(r.sha256),
            std::string(r.success ? "success" : "failure"),
            r.success ? SqlValue() : SqlValue(r.failure),
            Seconds(r.seconds),
            NumberOrNull(r.firstDifference),
            NumberOrNull(r.boardNumber),
            stamp};
}

std::string HistorySql(const HistoryQuery& query, SqlRow& values) {
    std::string where;
    const auto add = [&](const std::string& condition, SqlValue value) {
        values.push_back(std::move(value));
        where += (where.empty() ? " WHERE " : " AND ") + condition + " $" +
                 std::to_string(values.size());
    };
    if (!query.serial.empty())
        add("serial =", query.serial);
    if (query.boardNumber)
        add("board_number =", std::to_string(*query.boardNumber));
    if (query.since)
        add("time >=", IsoTimeUtc(*query.since));
    if (query.failedOnly)
        where += std::string(where.empty() ? " WHERE " : " AND ") + "outcome <> 'success'";
    std::string sql = "SELECT " + std::string(kColumns) + " FROM records" + where +
                      " ORDER BY time DESC, id DESC";
    if (query.limit)
        sql += " LIMIT " + std::to_string(*query.limit);
    return sql;
}

ReportRecord RecordFromRow(const SqlRow& row) {
    ReportRecord r;
    if (row.size() != kColumnCount)
        return r;
    const auto text = [&](std::size_t i) { return row[i].value_or(std::string()); };
    r.id = text(0);
    r.time = ParseIsoTimeUtc(text(1)).value_or(std::chrono::system_clock::time_point());
    r.host = text(2);
    r.serial = text(3);
    r.busPath = text(4);
    if (row[5]) {
        unsigned a = 0;
        unsigned b = 0;
        unsigned c = 0;
        if (std::sscanf(row[5]->c_str(), "%2X %2X %2X", &a, &b, &c) == 3)
            r.jedecId = std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(a),
                                                    static_cast<std::uint8_t>(b),
                                                    static_cast<std::uint8_t>(c)};
    }
    r.operation = text(6);
    r.mode = text(7);
    r.bitFile = text(8);
    r.dumpFile = text(9);
    r.offset = NumberOf<std::int32_t>(row[10]);
    r.length = NumberOf<std::int32_t>(row[11]);
    r.sha256 = text(12);
    r.success = text(13) == "success";
    r.failure = text(14);
    r.seconds = row[15] ? std::strtod(row[15]->c_str(), nullptr) : 0;
    r.firstDifference = NumberOf<std::int32_t>(row[16]);
    r.boardNumber = NumberOf<std::uint32_t>(row[17]);
    if (row[18])
        r.numberKept = *row[18] == "kept";
    return r;
}

CheckStatus SqlLineStore::Write(const ReportRecord& record) {
    if (record.id.empty())
        return Refusal{"a record without an id cannot be stored", kStatusFailed};
    const std::lock_guard lock(m_mutex);
    Checked<std::vector<SqlRow>> done = Execute(kInsertRecordSql, RecordValues(record));
    if (!done)
        return done.refusal();
    return {};
}

Checked<std::vector<ReportRecord>> SqlLineStore::History(const HistoryQuery& query) {
    SqlRow values;
    const std::string sql = HistorySql(query, values);
    Checked<std::vector<SqlRow>> rows = [&] {
        const std::lock_guard lock(m_mutex);
        return Execute(sql, values);
    }();
    if (!rows)
        return rows.refusal();
    std::vector<ReportRecord> records;
    records.reserve(rows->size());
    for (const SqlRow& row : *rows)
        records.push_back(RecordFromRow(row));
    return records;
}

Checked<std::vector<SummaryRow>> SqlLineStore::Summary(
    std::chrono::system_clock::time_point since) {
    // Counted by the store (the time index finds the day), so that only a row per station and
    // design comes back.
    const std::string sql =
        "SELECT host, COALESCE(bit_file, ''), count(*), "
        "sum(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END), min(time), max(time), "
        "avg(seconds) FROM records WHERE time >= $1 GROUP BY host, COALESCE(bit_file, '') "
        "ORDER BY 1, 2";
    Checked<std::vector<SqlRow>> found = [&] {
        const std::lock_guard lock(m_mutex);
        return Execute(sql, {IsoTimeUtc(since)});
    }();
    if (!found)
        return found.refusal();
    std::vector<SummaryRow> rows;
    for (const SqlRow& row : *found) {
        if (row.size() != 7)
            continue;
        SummaryRow s;
        s.host = row[0].value_or("");
        s.design = row[1].value_or("");
        s.boards = NumberOf<std::int64_t>(row[2]).value_or(0);
        s.passed = NumberOf<std::int64_t>(row[3]).value_or(0);
        s.failed = s.boards - s.passed;
        const auto first = ParseIsoTimeUtc(row[4].value_or(""));
        const auto last = ParseIsoTimeUtc(row[5].value_or(""));
        if (first && last)
            s.spanSeconds = std::chrono::duration<double>(*last - *first).count() +
                            (row[6] ? std::strtod(row[6]->c_str(), nullptr) : 0);
        rows.push_back(std::move(s));
    }
    return rows;
}

Checked<std::uint32_t> SqlLineStore::TakeBoardNumber() {
    Checked<std::int64_t> next = [&] {
        const std::lock_guard lock(m_mutex);
        return NextNumber();
    }();
    if (!next)
        return next.refusal();
    if (*next < 1 || *next > std::numeric_limits<std::uint32_t>::max())
        return Refusal{StoreLimitWords(*next), kStatusFailed};
    return static_cast<std::uint32_t>(*next);
}

}  // namespace vellumin::jobs::detail
