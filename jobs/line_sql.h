// What the two record stores share: the schema's steps, the records table's columns, the SQL of
// a write and of a history query, and a base class that keeps the calls of one store in turn.
// The SQL is the subset both dialects speak: $1, $2... placeholders, each used once and in order
// (SQLite numbers them by first appearance), INSERT ... ON CONFLICT (id) DO NOTHING, and every
// value sent and read as text (SQLite's column affinity and PostgreSQL's input functions turn it
// into the column's type).
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/line_store.h"

namespace vellumin::jobs::detail {

using SqlValue = std::optional<std::string>;  // nullopt: NULL
using SqlRow = std::vector<SqlValue>;

// One step of the schema: the SQL (several statements) that takes a store from version - 1 to
// version, ending by recording the version. Step 1 makes the store from nothing.
struct SchemaStep {
    int version;
    std::string_view sql;
};

std::span<const SchemaStep> SqliteSchemaSteps();
std::span<const SchemaStep> PostgresSchemaSteps();

// The refusal of a store whose schema is newer than this program's.
Refusal NewerSchemaRefusal(const std::string& name, int version);

// The record as the values of kInsertRecordSql, in its column order.
SqlRow RecordValues(const ReportRecord& record);
extern const std::string kInsertRecordSql;

// The query for `query`, with its values in `values`; its rows are read by RecordFromRow.
std::string HistorySql(const HistoryQuery& query, SqlRow& values);
ReportRecord RecordFromRow(const SqlRow& row);

// A store over one connection, whose calls take turns under one lock.
class SqlLineStore : public LineStore {
  public:
    CheckStatus Write(const ReportRecord& record) final;
    Checked<std::vector<ReportRecord>> History(const HistoryQuery& query) final;
    Checked<std::uint32_t> TakeBoardNumber() final;
    Checked<std::vector<SummaryRow>> Summary(std::chrono::system_clock::time_point since) final;

  protected:
    // Runs one statement (in a transaction of its own) and returns its rows; a failure in the
    // words the operator is shown.
    virtual Checked<std::vector<SqlRow>> Execute(const std::string& sql, const SqlRow& values) = 0;
    // The next number, as a 64-bit value (checked against the u32 range by the caller).
    virtual Checked<std::int64_t> NextNumber() = 0;

    std::mutex m_mutex;
};

}  // namespace vellumin::jobs::detail
