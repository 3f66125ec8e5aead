// The record of one job on one module, as both front-ends write it (the command line with
// --report, the station with --report), and keeping it.
#pragma once

#include <chrono>
#include <string>

#include "jobs/module_run.h"
#include "jobs/multi_run.h"
#include "jobs/report.h"
#include "link/refusal.h"

namespace vellumin::jobs {

// The record of `job` (its command, its file; a dump's own file with --all) on `module`, which
// ended with `result` after starting at `started`. The file names are made absolute ("-" stays
// as it is); the host is this machine's.
ReportRecord RecordOf(const ModuleJob& job, const AttachedModule& module,
                      const ModuleResult& result, std::chrono::system_clock::time_point started);

// Opens `writer` on the report `path` (see ReportWriter::Open). Refused: "Cannot write the report
// PATH: reason.".
Checked<> OpenReport(ReportWriter& writer, const std::string& path);

// Appends `record` to `writer`; nothing to do without one (null). Refused: "Could not write the
// report PATH: reason.", `path` being the report's name as the operator gave it.
Checked<> KeepRecord(ReportWriter* writer, const std::string& path, const ReportRecord& record);

}  // namespace vellumin::jobs
