// The run report: one JSON object per module per operation, one per line (JSON Lines), appended
// to a file and flushed as soon as the operation ends, so that a crash loses no finished record.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vellumin::jobs {

struct ReportRecord {
    // Unique to this record (NewRecordId in jobs/line_store.h), so that a line's store keeps it
    // once however often it is sent; empty until the record is first kept.
    std::string id;
    std::chrono::system_clock::time_point time;  // when the operation started
    std::string host;
    std::string serial;   // empty: not known (one module opened by its description)
    std::string busPath;  // empty: not known
    std::optional<std::array<std::uint8_t, 3>> jedecId;
    std::string operation;  // the command's name: "program", "verify", ...
    std::string mode;       // "standard" or "fast"; empty: not known
    std::string bitFile;    // the bit file's absolute path; empty for the commands without one
    std::string dumpFile;   // where "read" saved the flash; empty otherwise
    // The part of the flash the operation worked on: for write and verify of a HEX or raw file
    // from the lowest to the highest address it defines; for read, erase and blank-check the
    // range asked for (the whole flash by default); unset for the others.
    std::optional<std::int32_t> offset;
    std::optional<std::int32_t> length;
    // SHA-256 of the flash image written (program) or compared (verify of a bit file), of the
    // bytes a HEX or raw file defines in address order (write, verify), or of the dump (read).
    std::string sha256;
    bool success = false;
    std::string failure;  // the first message the operator was shown
    double seconds = 0;
    std::optional<std::int32_t> firstDifference;  // a verify failure's first differing address
    std::optional<std::uint32_t> boardNumber;     // the board stamp's number, when stamped
    // With a board number: true when the board kept the number of the stamp its flash held,
    // false when it was given a new one ("stamp": "kept" or "new").
    std::optional<bool> numberKept;
};

// "2026-12-22T07:52:21.123Z".
std::string IsoTimeUtc(std::chrono::system_clock::time_point time);

// The record as one line of JSON, without the line end. Every field is present; what is not
// known is null.
std::string ReportLine(const ReportRecord& record);

// Appends records to one file; safe to call from several threads.
class ReportWriter {
  public:
    ReportWriter() = default;
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;
    ~ReportWriter();

    // Opens (creating it when missing) `path` for appending; false with the reason. Links are
    // followed by the rule for every file opened for writing (link/write_open.h). A FIFO that
    // no process reads is refused at once ("no process reads the FIFO").
    bool Open(const std::string& path, std::string& error);
    // Writes the record as one line in one write, then flushes it to disk (and, after the first
    // record of a file that Open created, the folder that holds its name); false with the
    // reason when it could not ("Interrupted" when a signal ended the write). In a file that
    // does not end with a line end, the record starts on a line of its own; a record that could
    // not be written whole is cut off again, leaving the file as it was.
    bool Append(const ReportRecord& record, std::string& error);

  private:
    std::mutex m_mutex;
    int m_fd = -1;
    // The folder of a file that Open created, synced after the first record reaches the disk.
    std::optional<std::string> m_newFileFolder;
};

// This machine's host name, for the records.
std::string HostName();

}  // namespace vellumin::jobs
