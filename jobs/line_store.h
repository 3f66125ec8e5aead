// The line's record store: the board numbers and the records of a line of stations, in an SQLite
// file (one station, or several processes on one host) or a PostgreSQL database (a line of
// hosts). One interface, two implementations, chosen by the URL:
//
//   sqlite:PATH                        an SQLite file, made on first use
//   postgresql://... or postgres://...  any libpq connection URI
//
//   Checked<std::unique_ptr<LineStore>> store = OpenLineStore("sqlite:/var/lib/line.db");
//   Checked<std::uint32_t> number = (*store)->TakeBoardNumber();
//
// Every call may be made from any thread (the calls of one store take turns), and is bounded in
// time: SQLite waits at most kSqliteBusyMs for another process's lock, PostgreSQL connects within
// kConnectSeconds unless the URL says otherwise. A call that fails leaves nothing half done (each
// is one transaction) and says why in words; a store that went away is reached again at the next
// call.
//
// The schema has a version (table vellumin_schema). Opening a store of an older version migrates
// it, in one transaction, step by step; a store of a newer version is refused in words, and so is
// every call on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/report.h"
#include "link/refusal.h"

namespace vellumin::jobs {

inline constexpr int kLineSchemaVersion = 2;
inline constexpr int kSqliteBusyMs = 10000;
inline constexpr int kConnectSeconds = 5;

// What `history` asks for; every field set narrows the answer.
struct HistoryQuery {
    std::string serial;
    std::optional<std::uint32_t> boardNumber;
    std::optional<std::chrono::system_clock::time_point>
        since;  // records that started then or later
    bool failedOnly = false;
    std::optional<std::size_t> limit;
};

// The records of one station and design, for `history --summary`.
struct SummaryRow {
    std::string host;
    std::string design;  // the bit file's path; empty for the commands without one
    std::int64_t boards = 0;
    std::int64_t passed = 0;
    std::int64_t failed = 0;
    // From the first record's start to the last record's start, plus a record's mean seconds
    // (an estimate of the last one's end).
    double spanSeconds = 0;
    // Boards per hour over that span; 0 while the span is under a second.
    double BoardsPerHour() const;
};

class LineStore {
  public:
    virtual ~LineStore() = default;

    // The next board number: unique across every process and host on the store, never issued
    // again once returned (a board that then fails keeps it). Numbers start at 1 and stop at
    // 4294967295: after that one every take is refused.
    virtual Checked<std::uint32_t> TakeBoardNumber() = 0;

    // Stores `record`, whose id must be set. A record whose id is already stored is left as it
    // is and counts as written: a record sent again after a connection broke after its commit is
    // stored once.
    virtual CheckStatus Write(const ReportRecord& record) = 0;

    // The records that `query` asks for, newest first.
    virtual Checked<std::vector<ReportRecord>> History(const HistoryQuery& query) = 0;

    // Per station and design, the records that started at `since` or later, in the order of
    // host, then design; counted by the store.
    virtual Checked<std::vector<SummaryRow>> Summary(
        std::chrono::system_clock::time_point since) = 0;

    // The store as the operator may be shown it, without a password: "sqlite:/var/line.db",
    // "postgresql://line@db.example/line".
    virtual const std::string& Name() const = 0;

    // Where the records that cannot be written now wait: beside the SQLite file, or under
    // $XDG_STATE_HOME/vellumin/ (~/.local/state/vellumin/) named after the database.
    virtual std::string SpoolPath() const = 0;
};

// The URL's kind, or a usage refusal when it names none ("sqlite:" with no path, another scheme).
// Opens nothing.
CheckStatus CheckLineUrl(const std::string& url);

// Opens the store at `url`, migrating its schema. Refused (status 2) for a URL of no known kind;
// refused (status 1) for a store of a newer schema, or one that cannot be created. A PostgreSQL
// server that cannot be reached is no refusal here: the store is returned and each call says so,
// so that a line can go on with its spool while the server is away.
Checked<std::unique_ptr<LineStore>> OpenLineStore(const std::string& url);

// The words for a store that cannot be reached: "the line database cannot be reached (REASON)".
std::string UnreachableWords(const std::string& reason);

// A new record id: 128 random bits as a UUID ("0f9c...-...").
std::string NewRecordId();

// "2027-01-03", "2027-01-03T10:00", "2027-01-03T10:00:00" or "2027-01-03T10:00:00.123", each
// with or without a final "Z" (a space may stand for the "T"): a UTC time; nothing for anything
// else. Reads what IsoTimeUtc writes.
std::optional<std::chrono::system_clock::time_point> ParseIsoTimeUtc(const std::string& text);

// `url` without a password, for the operator's eyes.
std::string LineNameOf(const std::string& url);

namespace detail {
Checked<std::unique_ptr<LineStore>> OpenSqliteStore(const std::string& url,
                                                    const std::string& path);
Checked<std::unique_ptr<LineStore>> OpenPostgresStore(const std::string& url);
}  // namespace detail

}  // namespace vellumin::jobs
