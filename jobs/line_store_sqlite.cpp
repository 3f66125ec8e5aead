// The record store in an SQLite file: WAL, so that readers never wait for the writer, a busy
// timeout, so that the processes of one host take turns instead of failing, and synchronous=FULL,
// so that a commit that returned is on the disk.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "jobs/line_spool.h"
#include "jobs/line_sql.h"
#include "link/write_open.h"

namespace vellumin::jobs::detail {
namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

class SqliteLineStore final : public SqlLineStore {
  public:
    SqliteLineStore(std::string name, std::string path, Database db)
        : m_name(std::move(name)), m_path(std::move(path)), m_db(std::move(db)) {}

    const std::string& Name() const override { return m_name; }
    std::string SpoolPath() const override { return m_path + ".spool"; }

    // WAL, durable commits, and the schema brought to kLineSchemaVersion (a newer one refused).
    CheckStatus Prepare() {
        const std::lock_guard lock(m_mutex);
        for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
            if (const CheckStatus set = Exec(pragma); !set)
                return set;
        }
        if (const CheckStatus begun = Exec("BEGIN IMMEDIATE"); !begun)
            return begun;
        const Checked<int> version = Version();
        CheckStatus done = version ? CheckStatus() : CheckStatus(version.refusal());
        if (done && *version > kLineSchemaVersion)
            done = NewerSchemaRefusal(m_name, *version);
        for (const SchemaStep& step : SqliteSchemaSteps()) {
            if (done && step.version > *version)
                done = Exec(std::string(step.sql));
        }
        if (done)
            done = Exec("COMMIT");
        if (!done) {
            const int failed = m_lastCode;
            static_cast<void>(Exec("ROLLBACK"));
            m_lastCode = failed;
        }
        return done;
    }

    // Whether the last call failed on another connection's lock.
    bool Busy() const { return m_lastCode == SQLITE_BUSY || m_lastCode == SQLITE_LOCKED; }

  protected:
    Checked<std::vector<SqlRow>> Execute(const std::string& sql, const SqlRow& values) override {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(m_db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
            return Failure();
        const Statement statement(raw);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const int bound =
                values[i] ? sqlite3_bind_text(raw, at, values[i]->data(),
                                              static_cast<int>(values[i]->size()), SQLITE_TRANSIENT)
                          : sqlite3_bind_null(raw, at);
            if (bound != SQLITE_OK)
                return Failure();
        }
        std::vector<SqlRow> rows;
        for (;;) {
            const int step = sqlite3_step(raw);
            if (step == SQLITE_DONE)
                break;
            if (step != SQLITE_ROW)
                return Failure();
            SqlRow row;
            const int columns = sqlite3_column_count(raw);
            for (int c = 0; c < columns; ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
                row.push_back(text != nullptr ? SqlValue(text) : SqlValue());
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // One row updated in one transaction: the number is the row's, the row then holds the next.
    Checked<std::int64_t> NextNumber() override {
        Checked<std::vector<SqlRow>> rows = Execute(
            "UPDATE board_counter SET next_number = next_number + 1 WHERE id = 1 "
            "RETURNING next_number - 1",
            {});
        if (!rows)
            return rows.refusal();
        if (rows->size() != 1 || !rows->front()[0])
            return Refusal{"the board counter row of " + m_name + " is missing", kStatusFailed};
        return std::stoll(*rows->front()[0]);
    }

  private:
    Refusal Failure() const {
        m_lastCode = sqlite3_errcode(m_db.get());
        return Refusal{std::string(sqlite3_errmsg(m_db.get())), kStatusFailed};
    }

    CheckStatus Exec(const std::string& sql) {
        if (sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return Failure();
        return {};
    }

    // 0 for a file without the schema's table (a new, empty file).
    Checked<int> Version() {
        Checked<std::vector<SqlRow>> table = Execute(
            "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vellumin_schema'",
            {});
        if (!table)
            return table.refusal();
        if (table->empty() || table->front()[0] == SqlValue("0"))
            return 0;
        Checked<std::vector<SqlRow>> rows = Execute("SELECT max(version) FROM vellumin_schema", {});
        if (!rows)
            return rows.refusal();
        if (rows->empty() || !rows->front()[0])
            return Refusal{m_name + " holds a schema table without a version", kStatusFailed};
        return std::stoi(*rows->front()[0]);
    }

    std::string m_name;
    std::string m_path;
    Database m_db;
    mutable int m_lastCode = SQLITE_OK;  // of the last call that failed
};

}  // namespace

Checked<std::unique_ptr<LineStore>> OpenSqliteStore(const std::string& url,
                                                    const std::string& path) {
    const std::string name = LineNameOf(url);
    const auto refused = [&](const std::string& reason) {
        return Refusal{"Cannot open the line database " + name + ": " + reason + ".",
                       kStatusFailed};
    };
    // The file is made (or opened) as every file this program writes, so that a planted link
    // in a shared folder is refused; SQLite then opens what is there.
    const Checked<int> fd = OpenForWriting(path, O_RDWR | O_CREAT, 0666);
    if (!fd)
        return refused(fd.refusal().words);
    close(*fd);
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK)
        return refused(raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    sqlite3_busy_timeout(raw, kSqliteBusyMs);
    auto store = std::make_unique<SqliteLineStore>(
        name, std::filesystem::absolute(path).lexically_normal().string(), std::move(db));
    // Switching a new file to WAL, and a migration, may meet another process doing the same:
    // SQLite then answers "busy" without waiting, so the wait is here, as long as the busy
    // timeout.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqliteBusyMs);
    for (;;) {
        const CheckStatus ready = store->Prepare();
        if (ready)
            break;
        if (!store->Busy() || std::chrono::steady_clock::now() > deadline) {
            if (ready.refusal().words.rfind("The line database", 0) == 0)
                return ready.refusal();
            return refused(ready.refusal().words);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::unique_ptr<LineStore>(std::move(store));
}

}  // namespace vellumin::jobs::detail
