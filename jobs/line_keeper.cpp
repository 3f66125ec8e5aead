/*
 * Keeps each record in the store or, failing that, in the spool. Open builds the store and makes a
 * first flush; Keep flushes again whenever records wait, and writes to the store only once the
 * spool is empty. Keep and Flush share one mutex, so threads of one process cannot overtake each
 * other between the flush and the write.
 */
#include "jobs/line_keeper.h"

#include <cstdlib>

namespace vellumin::jobs {

Checked<std::unique_ptr<LineKeeper>> LineKeeper::Open(const std::string& url) {
    Checked<std::unique_ptr<LineStore>> store = OpenLineStore(url);
    if (!store)
        return store.refusal();
    auto keeper = std::make_unique<LineKeeper>(std::move(*store));
    // The records an earlier run left waiting go first; a store still away keeps them waiting.
    static_cast<void>(keeper->Flush());
    return keeper;
}

// m_spool asks m_store for its path, not the parameter, which is already moved from. This relies
// on m_store being declared before m_spool.
LineKeeper::LineKeeper(std::unique_ptr<LineStore> store)
    : m_store(std::move(store)), m_spool(m_store->SpoolPath()) {}

Checked<std::uint32_t> LineKeeper::Take() {
    Checked<std::uint32_t> number = m_store->TakeBoardNumber();
    if (!number)
        return Refusal{UnreachableWords(number.refusal().words), kStatusFailed};
    return number;
}

Checked<KeptIn> LineKeeper::Keep(ReportRecord record, std::string* why) {
    // The id is fixed before the first attempt, so a record spooled now and sent later carries the
    // same one.
    if (record.id.empty())
        record.id = NewRecordId();
    const std::lock_guard lock(m_mutex);
    std::string failure;
    bool storeUp = true;
    if (m_spool.Waiting()) {
        const Checked<SpoolFlush> flushed = m_spool.Flush(*m_store, &failure);
        // A flush that stops part way, say 2 of 5 written and 3 waiting, counts as a store that is
        // down: the new record is then not tried there.
        storeUp = flushed && flushed->waiting == 0;
        if (!flushed)
            failure = flushed.refusal().words;
    }
    if (storeUp) {
        const CheckStatus written = m_store->Write(record);
        if (written)
            return KeptIn::Store;
        failure = written.refusal().words;
    }
    // Behind records that wait, a record waits too, so that the spool keeps their order.
    if (const CheckStatus spooled = m_spool.Append(record); !spooled)
        return Refusal{"The line database " + m_store->Name() + " did not take the record (" +
                           failure + "). " + spooled.refusal().words,
                       kStatusFailed};
    if (why != nullptr)
        *why = failure;
    return KeptIn::Spool;
}

Checked<SpoolFlush> LineKeeper::Flush(std::string* storeFailure) {
    const std::lock_guard lock(m_mutex);
    return m_spool.Flush(*m_store, storeFailure);
}

std::string LineUrlFrom(const std::string& option) {
    if (!option.empty())
        return option;
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* environment = std::getenv("VELLUMIN_LINE");
    return environment != nullptr ? environment : "";
}

}  // namespace vellumin::jobs
