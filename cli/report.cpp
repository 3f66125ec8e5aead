/*
 * Turns the record of one operation into a single line of JSON and appends it to a report file
 * that several runs may share. ReportWriter::Open has to succeed before Append, which gets its
 * text from ReportLine, writes it under the writer's mutex and then syncs it to the device. The
 * writer owns the descriptor and closes it when destroyed.
 */
#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vellumin::cli {
namespace {

// An empty string stands for "no value" and becomes null, so the key is still present in the line.
nlohmann::ordered_json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

std::string IsoTimeUtc(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    // Rounding down, not towards zero, keeps the milliseconds from 0 to 999 for times before 1970
    // too: -0.25 s becomes second -1 plus 750 ms, printed as 23:59:59.750.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

std::string ReportLine(const ReportRecord& record) {
    // The ordered type keeps keys as they are inserted, so the order of the assignments below is
    // the order in the file.
    nlohmann::ordered_json line;
    line["time"] = IsoTimeUtc(record.time);
    line["host"] = record.host;
    line["serial"] = TextOrNull(record.serial);
    line["bus_path"] = TextOrNull(record.busPath);
    if (record.jedecId) {
        char id[16];
        std::snprintf(id, sizeof id, "%02X %02X %02X", (*record.jedecId)[0], (*record.jedecId)[1],
                      (*record.jedecId)[2]);
        line["jedec_id"] = id;
    } else {
        line["jedec_id"] = nullptr;
    }
    line["operation"] = record.operation;
    line["bit_file"] = TextOrNull(record.bitFile);
    line["dump_file"] = TextOrNull(record.dumpFile);
    line["sha256"] = TextOrNull(record.sha256);
    line["outcome"] = record.success ? "success" : "failure";
    // The failure text is dropped on success, even if the record carries one.
    line["failure"] =
        record.success ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(record.failure);
    line["seconds"] = record.seconds;
    // The test is for presence, not value: a difference at 0 is written as 0, not null.
    line["first_difference"] = record.firstDifference
                                   ? nlohmann::ordered_json(*record.firstDifference)
                                   : nlohmann::ordered_json(nullptr);
    // Invalid UTF-8 (a path in another encoding) is replaced rather than failing the record.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ReportWriter::~ReportWriter() {
    if (m_fd >= 0)
        close(m_fd);
}

bool ReportWriter::Open(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "No file name was given";
        return false;
    }
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (m_fd < 0) {
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    return true;
}

bool ReportWriter::Append(const ReportRecord& record, std::string& error) {
    // The newline belongs to the same buffer, so that record and line end go out in one write.
    const std::string text = ReportLine(record) + "\n";
    const std::lock_guard lock(m_mutex);
    // One write per record: with O_APPEND, records of runs that share the file stay whole.
    ssize_t written = -1;
    // A write interrupted by a signal before it moved any data returns -1 with EINTR, so repeating
    // it cannot duplicate a record.
    do {
        written = write(m_fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    // A short write is reported, not continued: another run may already have appended after the
    // fragment.
    if (written != static_cast<ssize_t>(text.size())) {
        error = written < 0 ? std::error_code(errno, std::generic_category()).message()
                            : std::string("Only part of the record was written");
        return false;
    }
    // Pipes and some other special files cannot be synced and answer EINVAL; the record still
    // counts as written there.
    if (fsync(m_fd) != 0 && errno != EINVAL) {
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    return true;
}

std::string HostName() {
    // The zeroed array and the size less one keep the last byte zero, so a name cut short is still
    // terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

}  // namespace vellumin::cli
