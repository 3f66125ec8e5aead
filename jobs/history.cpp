/*
 * Reads the line's records through a LineKeeper and turns them into text or JSON Lines. RunHistory
 * refuses an empty URL, opens the keeper, then follows one of three paths: the flush, the single
 * records or the summary. Their results go to `out` and complaints to `err`, and the return value
 * is the exit status. StartOfToday gives the default start of the summary and the start of
 * LineTotalsToday, which queries a store it is handed and opens none.
 */
#include "jobs/history.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "jobs/line_keeper.h"
#include "jobs/printable.h"

namespace vellumin::jobs {
namespace {

// One decimal, rounded: 3.24 gives "3.2 s". A number too long for the buffer is cut short by
// snprintf, not written past its end.
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

void Complain(std::FILE* err, const std::string& words) {
    std::fprintf(err, "vellumin-cli: %s\n", words.c_str());
}

}  // namespace

std::chrono::system_clock::time_point StartOfToday() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // localtime_r set this flag for the present moment. -1 makes mktime work it out for midnight;
    // on a day when the clocks change, the old flag could move the result by an hour.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::string HistoryLine(const ReportRecord& r) {
    // The module column falls back from the serial to the bus path to "-", so the first three
    // columns are there in every line. The board number, the mode and the bit file appear only
    // when the record has them.
    std::string line =
        IsoTimeUtc(r.time) + "  " + (r.host.empty() ? "-" : r.host) + "  " +
        (r.serial.empty() ? r.busPath.empty() ? "-" : r.busPath : PrintableSerial(r.serial));
    // numberKept has three states: board 17 prints as "board 17 (kept)", "board 17 (new)" or, when
    // unset, plain "board 17".
    if (r.boardNumber) {
        line += "  board " + std::to_string(*r.boardNumber);
        if (r.numberKept)
            line += *r.numberKept ? " (kept)" : " (new)";
    }
    line += "  " + r.operation + (r.mode.empty() ? "" : " " + r.mode);
    line += r.success ? "  passed" : "  failed: " + r.failure;
    line += "  " + Seconds(r.seconds);
    if (!r.bitFile.empty())
        line += "  " + r.bitFile;
    return line;
}

// Adds up today's rows over stations and designs: rows of 30 boards (29 passed) and 12 boards (12
// passed) give 42 boards, 41 passed, 1 failed. No rows give zeros, not a refusal.
Checked<std::string> LineTotalsToday(LineStore& store) {
    const Checked<std::vector<SummaryRow>> rows = store.Summary(StartOfToday());
    if (!rows)
        return Refusal{UnreachableWords(rows.refusal().words), kStatusFailed};
    std::int64_t boards = 0;
    std::int64_t passed = 0;
    for (const SummaryRow& row : *rows) {
        boards += row.boards;
        passed += row.passed;
    }
    return "Line today: " + std::to_string(boards) + (boards == 1 ? " board, " : " boards, ") +
           std::to_string(passed) + " passed, " + std::to_string(boards - passed) + " failed";
}

int RunHistory(const HistoryRequest& request, std::FILE* out, std::FILE* err) {
    if (request.url.empty()) {
        Complain(err,
                 "history needs the line: --line=URL or VELLUMIN_LINE (sqlite:PATH or a "
                 "postgresql:// URL).");
        return kStatusUsage;
    }
    Checked<std::unique_ptr<LineKeeper>> keeper = LineKeeper::Open(request.url);
    if (!keeper) {
        Complain(err, keeper.refusal().words);
        return keeper.refusal().status;
    }
    LineKeeper& line = **keeper;
    // The flush is answered alone: the query, `summary` and `json` are not looked at on this path.
    if (request.flush) {
        // Open flushed already; this tells what is left.
        std::string failure;
        const Checked<SpoolFlush> flushed = line.Flush(&failure);
        if (!flushed) {
            Complain(err, flushed.refusal().words);
            return kStatusFailed;
        }
        // A store that fails is no refusal of Flush: it comes back as a count of waiting records,
        // with the store's reason in `failure`.
        if (flushed->waiting > 0) {
            Complain(err, std::to_string(flushed->waiting) + " records still wait in " +
                              line.spool().path() + ": " + UnreachableWords(failure) + ".");
            return kStatusFailed;
        }
        std::fprintf(out, "No records wait in %s.\n", line.spool().path().c_str());
        return 0;
    }
    HistoryQuery query = request.query;
    // The summary dereferences `since` below, so it must be set by then. A plain listing may leave
    // it unset.
    if (request.summary && !query.since)
        query.since = StartOfToday();
    // Only one of the two questions reaches the store; the other variable gets an empty success,
    // so that the checks below let it through.
    Checked<std::vector<ReportRecord>> records =
        request.summary ? std::vector<ReportRecord>() : line.store().History(query);
    Checked<std::vector<SummaryRow>> summary =
        request.summary ? line.store().Summary(*query.since) : std::vector<SummaryRow>();
    // Moves a summary's failure into `records`, so that one check reports either. Past that check
    // both hold values.
    if (!summary)
        records = summary.refusal();
    if (!records) {
        Complain(err, "Cannot read the line database " + line.store().Name() + ": " +
                          UnreachableWords(records.refusal().words) + ".");
        return kStatusFailed;
    }
    // Only a notice: the listing still follows and the status stays 0.
    if (line.spool().Waiting())
        Complain(err, "records wait in " + line.spool().path() +
                          " and are not shown (vellumin-cli history --flush sends them).");
    if (!request.summary) {
        for (const ReportRecord& r : *records) {
            const std::string text = request.json ? ReportLine(r) : HistoryLine(r);
            std::fprintf(out, "%s\n", text.c_str());
        }
        return 0;
    }
    const std::vector<SummaryRow>& rows = *summary;
    if (request.json) {
        for (const SummaryRow& row : rows) {
            const nlohmann::ordered_json j = {
                {"since", IsoTimeUtc(*query.since)},
                {"host", row.host},
                {"design", row.design.empty() ? nlohmann::ordered_json()
                                              : nlohmann::ordered_json(row.design)},
                {"boards", row.boards},
                {"passed", row.passed},
                {"failed", row.failed},
                {"boards_per_hour", row.BoardsPerHour()}};
            // Indent -1 keeps each object on one line. With `replace`, bytes that are not UTF-8
            // become U+FFFD; the default handler would throw in the middle of the listing.
            std::fprintf(
                out, "%s\n",
                j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        }
        return 0;
    }
    std::fprintf(out, "Since %s, per station and design:\n", IsoTimeUtc(*query.since).c_str());
    // 7 is the length of "STATION". A host of 12 bytes widens the column to 12 for the heading and
    // the rows alike, so the rows are measured before anything is printed in columns.
    std::size_t hostWidth = 7;
    for (const SummaryRow& row : rows)
        hostWidth = std::max(hostWidth, row.host.size());
    std::fprintf(out, "%-*s  %6s  %6s  %6s  %9s  %s\n", static_cast<int>(hostWidth), "STATION",
                 "BOARDS", "PASSED", "FAILED", "PER HOUR", "DESIGN");
    for (const SummaryRow& row : rows) {
        std::fprintf(out, "%-*s  %6lld  %6lld  %6lld  %9.1f  %s\n", static_cast<int>(hostWidth),
                     row.host.c_str(), static_cast<long long>(row.boards),
                     static_cast<long long>(row.passed), static_cast<long long>(row.failed),
                     row.BoardsPerHour(), row.design.empty() ? "-" : row.design.c_str());
    }
    if (rows.empty())
        std::fprintf(out, "No records.\n");
    return 0;
}

}  // namespace vellumin::jobs
