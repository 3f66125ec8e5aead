// The spool: the records that the line's store could not take when they were made, one JSON line
// each (ReportLine, with its id), kept on this host until the store answers again. A record is
// reported as kept only once it is in the store or fsynced into the spool, so that Ctrl-C, a
// killed process or a full disk loses none that was reported.
//
// The processes of one host share a spool under an exclusive flock on the file itself. Flushing
// sends every record to the store and empties the file only when all of them went; a flush cut
// short leaves the file as it was, and the records that did go are sent again next time, which
// the store takes as already written (the records' ids).
#pragma once

#include <sys/types.h>

#include <string>

#include "jobs/line_store.h"
#include "jobs/report.h"
#include "link/refusal.h"

namespace vellumin::jobs {

// The spool of a store without a folder of its own (PostgreSQL):
// $XDG_STATE_HOME/vellumin/line-HASH.spool, or ~/.local/state/vellumin/..., HASH standing for
// the URL (which may hold a password, so it is not written out).
std::string StateSpoolPath(const std::string& url);

// The record as a spool line reads it back; a refusal for a line that is no record.
Checked<ReportRecord> RecordFromLine(const std::string& line);

struct SpoolFlush {
    int written = 0;  // records sent to the store by this flush
    int waiting = 0;  // records still in the spool after it
};

class LineSpool {
  public:
    explicit LineSpool(std::string path) : m_path(std::move(path)) {}

    const std::string& path() const { return m_path; }

    // Appends the record and fsyncs it (the folder too, when the file is new); a record that
    // could not go whole is cut off again. The refusal holds the path and the system's reason.
    CheckStatus Append(const ReportRecord& record);

    // Whether the spool holds anything (cheap: no lock, no read).
    bool Waiting() const;

    // Sends every record in the spool to `store`, oldest first, and empties the spool when all
    // went. A refusal only when the spool cannot be read or emptied; a store that fails ends the
    // flush with the records left waiting (and its reason in `storeFailure`).
    Checked<SpoolFlush> Flush(LineStore& store, std::string* storeFailure = nullptr);

  private:
    std::string m_path;
};

}  // namespace vellumin::jobs
