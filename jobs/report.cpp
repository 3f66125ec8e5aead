#include "jobs/report.h"

#include "jobs/printable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "link/posix_io.h"
#include "link/write_open.h"

namespace vellumin::jobs {
namespace {

nlohmann::ordered_json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

std::string IsoTimeUtc(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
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
    nlohmann::ordered_json line;
    line["id"] = TextOrNull(record.id);
    line["time"] = IsoTimeUtc(record.time);
    line["host"] = record.host;
    line["serial"] = TextOrNull(ShownSerial(record.serial));
    line["bus_path"] = TextOrNull(record.busPath);
    line["jedec_id"] = record.jedecId ? nlohmann::ordered_json(JedecIdText(*record.jedecId))
                                      : nlohmann::ordered_json(nullptr);
    line["operation"] = record.operation;
    line["mode"] = TextOrNull(record.mode);
    line["bit_file"] = TextOrNull(record.bitFile);
    line["dump_file"] = TextOrNull(record.dumpFile);
    line["offset"] =
        record.offset ? nlohmann::ordered_json(*record.offset) : nlohmann::ordered_json(nullptr);
    line["length"] =
        record.length ? nlohmann::ordered_json(*record.length) : nlohmann::ordered_json(nullptr);
    line["sha256"] = TextOrNull(record.sha256);
    line["outcome"] = record.success ? "success" : "failure";
    line["failure"] =
        record.success ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(record.failure);
    line["seconds"] = record.seconds;
    line["first_difference"] = record.firstDifference
                                   ? nlohmann::ordered_json(*record.firstDifference)
                                   : nlohmann::ordered_json(nullptr);
    line["board_number"] = record.boardNumber ? nlohmann::ordered_json(*record.boardNumber)
                                              : nlohmann::ordered_json(nullptr);
    line["stamp"] = record.numberKept ? nlohmann::ordered_json(*record.numberKept ? "kept" : "new")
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
    // O_NONBLOCK: a FIFO that no process reads is refused at once instead of waiting for one.
    // A file is opened for reading too, to see how it ends (a FIFO never: it would be its own
    // reader), or write-only when the user may not read it.
    // Links are followed by the rule for every file opened for writing (link/write_open.h).
    constexpr int kFlags = O_CREAT | O_APPEND | O_NOCTTY | O_NONBLOCK;
    struct stat existing {};
    const bool fifo = stat(path.c_str(), &existing) == 0 && S_ISFIFO(existing.st_mode);
    const Checked<WritePlace> place = FollowForWriting(path);
    const bool created = place && lstat(place->path.c_str(), &existing) != 0 && errno == ENOENT;
    Checked<int> opened = fifo ? Checked<int>(Refusal{}) : OpenForWriting(path, O_RDWR | kFlags);
    if (opened && fstat(*opened, &existing) == 0 && !S_ISREG(existing.st_mode)) {
        close(*opened);
        opened = Refusal{};
    }
    if (!opened)
        opened = OpenForWriting(path, O_WRONLY | kFlags);
    if (!opened) {
        const int reason = errno;
        struct stat info {};
        error = reason == ENXIO && stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)
                    ? "no process reads the FIFO"
                    : opened.refusal().words;
        return false;
    }
    m_fd = *opened;
    // A file made here has its name made durable with its first record.
    if (created)
        m_newFileFolder = std::filesystem::path(place->path).parent_path().string();
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool ReportWriter::Append(const ReportRecord& record, std::string& error) {
    std::string text = ReportLine(record) + "\n";
    const std::lock_guard lock(m_mutex);
    // Runs that share the file take turns, so that the length before the record is its own.
    struct stat info {};
    const bool regular = fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular)
        flock(m_fd, LOCK_EX);
    off_t before = 0;
    if (regular && fstat(m_fd, &info) == 0) {
        before = info.st_size;
        // A file that does not end with a line end (edited by hand, or a record cut short)
        // gets one first: a record glued to a fragment would be lost to every JSON reader.
        char last = '\n';
        if (before > 0 && pread(m_fd, &last, 1, before - 1) == 1 && last != '\n')
            text.insert(text.begin(), '\n');
    }
    // One write per record where it goes at once: with O_APPEND, records of runs that share the
    // file stay whole. A signal (Ctrl-C while a FIFO's reader is slow) ends the write.
    const IoResult written =
        WriteAll(m_fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::size_t done = written.count;
    int failure = written.error;
    if (failure == 0 && fsync(m_fd) != 0 && errno != EINVAL)
        failure = errno;
    if (failure == 0 && m_newFileFolder) {
        const std::string folder = m_newFileFolder->empty() ? "." : *m_newFileFolder;
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        m_newFileFolder.reset();
    }
    // A record that did not go whole (or not to the disk) is taken back, so that the file ends
    // as it did; the reason stays the write's.
    if (failure != 0 && regular && done > 0) {
        const int cut = ftruncate(m_fd, before);
        static_cast<void>(cut);
    }
    if (regular)
        flock(m_fd, LOCK_UN);
    if (failure != 0) {
        error = IoReason(failure);  // EINTR: a signal (Ctrl-C), not a fault of the file
        return false;
    }
    return true;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

}  // namespace vellumin::jobs
