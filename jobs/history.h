// `vellumin-cli history`: the line's records, newest first, and the day's summary per station and
// design; and the totals of today that the station window's footer shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "jobs/line_store.h"
#include "jobs/report.h"

namespace vellumin::jobs {

// Midnight of today in this host's time zone.
std::chrono::system_clock::time_point StartOfToday();

// One record as history prints it:
// "2027-01-03T10:15:02.120Z  station-2  KVX0007  board 17 (new)  program fast  passed  3.2 s
// top.bit" (a failure: "failed: <its first failure text>").
std::string HistoryLine(const ReportRecord& record);

// The footer's words: "Line today: 42 boards, 41 passed, 1 failed", or the store's refusal.
Checked<std::string> LineTotalsToday(LineStore& store);

// What `history` was asked.
struct HistoryRequest {
    std::string url;  // --line or VELLUMIN_LINE
    HistoryQuery query;
    bool json = false;
    bool summary = false;
    bool flush = false;
};

// Runs `history`: the lines (or JSON Lines) on `out`, errors on `err`. The exit status: 0, 1 when
// the store cannot be read (or with --flush, when records still wait), 2 for no line given.
int RunHistory(const HistoryRequest& request, std::FILE* out, std::FILE* err);

}  // namespace vellumin::jobs
