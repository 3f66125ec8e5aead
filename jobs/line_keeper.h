// The line as a run uses it: the store of --line (or VELLUMIN_LINE) with its spool. It hands out
// the board numbers and keeps every record: in the store when it answers, else in the spool,
// which is flushed when the run opens the line, before each record it keeps, and by
// `vellumin-cli history --flush`.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "jobs/line_spool.h"
#include "jobs/line_store.h"
#include "jobs/stamping.h"

namespace vellumin::jobs {

// Where a record went.
enum class KeptIn { Store, Spool };

class LineKeeper final : public BoardNumbers {
  public:
    // Opens the store (see OpenLineStore) and flushes its spool when the store answers. Refused
    // for a URL of no known kind (status 2), a store of a newer schema, or an SQLite file that
    // cannot be opened; a PostgreSQL server away is no refusal.
    static Checked<std::unique_ptr<LineKeeper>> Open(const std::string& url);

    explicit LineKeeper(std::unique_ptr<LineStore> store);

    // A board number from the store; refused as "the line database cannot be reached (REASON)".
    Checked<std::uint32_t> Take() override;

    // Keeps `record` (given an id when it has none): the spool first, when it holds records, then
    // the record, in the store or, when the store fails, in the spool. Refused only when it went
    // to neither: then it is lost, and the refusal says so with both reasons. `why`, when the
    // record went to the spool: the store's reason.
    Checked<KeptIn> Keep(ReportRecord record, std::string* why = nullptr);

    // Sends the spool's records to the store now (history --flush).
    Checked<SpoolFlush> Flush(std::string* storeFailure = nullptr);

    LineStore& store() { return *m_store; }
    LineSpool& spool() { return m_spool; }

  private:
    std::unique_ptr<LineStore> m_store;
    LineSpool m_spool;
    std::mutex m_mutex;  // the records of one process's boards go one at a time
};

// The line that a run uses: `option` (--line) when given, else $VELLUMIN_LINE, else none ("").
std::string LineUrlFrom(const std::string& option);

}  // namespace vellumin::jobs
