// The record store in a PostgreSQL database shared by a line of hosts. The connection is made
// when a call needs it and made again after it broke, so that a server that was away is used as
// soon as it answers; each new connection checks (and migrates) the schema first.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "jobs/line_spool.h"
#include "jobs/line_sql.h"

namespace vellumin::jobs::detail {
namespace {

// Taken for the migration, so that stations opening a new database at once migrate it once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7420023)";

struct FinishConnection {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, FinishConnection>;
using Result = std::unique_ptr<PGresult, ClearResult>;

// libpq's message without its "ERROR:" decoration and line ends, on one line.
std::string OneLine(const char* message) {
    std::string text = message != nullptr ? message : "";
    for (const char* prefix : {"ERROR:  ", "FATAL:  "}) {
        if (text.rfind(prefix, 0) == 0)
            text.erase(0, std::char_traits<char>::length(prefix));
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    }
    // One space for each run of them.
    text.erase(
        std::unique(text.begin(), text.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
        text.end());
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? std::string("no answer") : text;
}

class PostgresLineStore final : public SqlLineStore {
  public:
    PostgresLineStore(std::string url, std::string name)
        : m_url(std::move(url)), m_name(std::move(name)) {}

    const std::string& Name() const override { return m_name; }
    std::string SpoolPath() const override { return StateSpoolPath(m_url); }

    // Connects now, when the server answers: a refusal only for a schema this program cannot use.
    CheckStatus Try() {
        const std::lock_guard lock(m_mutex);
        static_cast<void>(Connected());
        if (m_schemaRefusal)
            return *m_schemaRefusal;
        return {};
    }

  protected:
    Checked<std::vector<SqlRow>> Execute(const std::string& sql, const SqlRow& values) override {
        if (const CheckStatus up = Connected(); !up)
            return up.refusal();
        std::vector<const char*> params;
        for (const SqlValue& v : values)
            params.push_back(v ? v->c_str() : nullptr);
        Result result(PQexecParams(m_conn.get(), sql.c_str(), static_cast<int>(params.size()),
                                   nullptr, params.data(), nullptr, nullptr, 0));
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            return Lost(result.get());
        std::vector<SqlRow> rows;
        const int count = PQntuples(result.get());
        const int columns = PQnfields(result.get());
        for (int r = 0; r < count; ++r) {
            SqlRow row;
            for (int c = 0; c < columns; ++c) {
                row.push_back(PQgetisnull(result.get(), r, c)
                                  ? SqlValue()
                                  : SqlValue(PQgetvalue(result.get(), r, c)));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    Checked<std::int64_t> NextNumber() override {
        Checked<std::vector<SqlRow>> rows = Execute("SELECT nextval('board_numbers')", {});
        if (!rows)
            return rows.refusal();
        if (rows->size() != 1 || !rows->front()[0])
            return Refusal{"nextval gave no number", kStatusFailed};
        return std::stoll(*rows->front()[0]);
    }

  private:
    // The failure of the last call; a connection that broke is dropped, to be made again.
    Refusal Lost(const PGresult* result) {
        std::string reason = OneLine(result != nullptr ? PQresultErrorMessage(result) : nullptr);
        if (reason == "no answer")
            reason = OneLine(PQerrorMessage(m_conn.get()));
        if (PQstatus(m_conn.get()) != CONNECTION_OK)
            m_conn.reset();
        return Refusal{reason, kStatusFailed};
    }

    CheckStatus Connected() {
        if (m_schemaRefusal)
            return *m_schemaRefusal;
        if (m_conn && PQstatus(m_conn.get()) == CONNECTION_OK)
            return {};
        m_conn.reset();
        // The bounds come first, so that the URL's own settings win over them.
        const std::string timeout = std::to_string(kConnectSeconds);
        const std::array<const char*, 8> keys{"connect_timeout", "tcp_user_timeout",
                                              "keepalives_idle", "application_name",
                                              "dbname",          nullptr};
        const std::array<const char*, 8> values{timeout.c_str(), "10000",       "10",
                                                "vellumin",      m_url.c_str(), nullptr};
        Connection conn(PQconnectdbParams(keys.data(), values.data(), 1));
        if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
            return Refusal{OneLine(conn ? PQerrorMessage(conn.get()) : "out of memory"),
                           kStatusFailed};
        m_conn = std::move(conn);
        if (CheckStatus migrated = Migrate(); !migrated) {
            m_conn.reset();
            return migrated;
        }
        return {};
    }

    CheckStatus Run(const std::string& sql) {
        Result result(PQexec(m_conn.get(), sql.c_str()));
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            return Lost(result.get());
        return {};
    }

    CheckStatus Migrate() {
        if (CheckStatus begun = Run("BEGIN"); !begun)
            return begun;
        CheckStatus done = Run(kMigrationLock);
        int version = 0;
        if (done) {
            Result result(PQexec(m_conn.get(),
                                 "SELECT CASE WHEN to_regclass('vellumin_schema') IS NULL THEN 0 "
                                 "ELSE 1 END"));
            if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK)
                done = Lost(result.get());
            else if (std::string(PQgetvalue(result.get(), 0, 0)) == "1") {
                Result v(PQexec(m_conn.get(), "SELECT max(version) FROM vellumin_schema"));
                if (!v || PQresultStatus(v.get()) != PGRES_TUPLES_OK)
                    done = Lost(v.get());
                else
                    version = std::atoi(PQgetvalue(v.get(), 0, 0));
            }
        }
        if (done && version > kLineSchemaVersion) {
            m_schemaRefusal = NewerSchemaRefusal(m_name, version);
            done = *m_schemaRefusal;
        }
        for (const SchemaStep& step : PostgresSchemaSteps()) {
            if (done && step.version > version)
                done = Run(std::string(step.sql));
        }
        if (done)
            done = Run("COMMIT");
        if (!done && m_conn)
            static_cast<void>(Run("ROLLBACK"));
        return done;
    }

    std::string m_url;
    std::string m_name;
    Connection m_conn;
    std::optional<Refusal> m_schemaRefusal;  // set once: a newer schema is never used
};

}  // namespace

Checked<std::unique_ptr<LineStore>> OpenPostgresStore(const std::string& url) {
    auto store = std::make_unique<PostgresLineStore>(url, LineNameOf(url));
    if (const CheckStatus tried = store->Try(); !tried)
        return tried.refusal();
    return std::unique_ptr<LineStore>(std::move(store));
}

}  // namespace vellumin::jobs::detail
