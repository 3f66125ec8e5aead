// The record of one job on one module, as both front-ends write it (the command line with
// --report or --line, the station with the same), and keeping it.
#pragma once

#include <chrono>
#include <string>

#include "jobs/module_run.h"
#include "jobs/multi_run.h"
#include "jobs/report.h"
#include "link/refusal.h"

namespace vellumin::jobs {

class LineKeeper;  // jobs/line_keeper.h

// The record of `job` (its command, its file; a dump's own file with --all) on `module`, which
// ended with `result` after starting at `started`. The file names are made absolute ("-" stays
// as it is); the host is this machine's; the mode is the job's; the board's number, and whether
// it was kept, are the result's. The id is left to KeepRecord.
ReportRecord RecordOf(const ModuleJob& job, const AttachedModule& module,
                      const ModuleResult& result, std::chrono::system_clock::time_point started);

// Opens `writer` on the report `path` (see ReportWriter::Open). Refused: "Cannot write the report
// PATH: reason.".
Checked<> OpenReport(ReportWriter& writer, const std::string& path);

// Where a run keeps one record per module or board: the report (--report) and the line's store
// (--line); neither: none kept.
struct LineReport {
    ReportWriter* writer = nullptr;
    std::string path;            // the report as the operator named it, for the refusal
    LineKeeper* line = nullptr;  // set: the line's store, with its spool
};

// Keeps `record` in each of `where`'s places, with one id (NewRecordId, when it has none) in all
// of them, so that the line's store keeps it once however often it is sent; a place that fails
// does not keep the record from the other. Refused: "Could not write the report PATH: reason."
// and/or, for the line, a record that went neither to the store nor to its spool
// (LineKeeper::Keep). `waits`, when the record went to the spool: the words for the
// operator ("The record waits in SPOOL: the line database cannot be reached (...)."); else empty.
Checked<> KeepRecord(const LineReport& where, ReportRecord record, std::string* waits = nullptr);

}  // namespace vellumin::jobs
