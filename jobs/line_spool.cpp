/*
 * Holds records in a local file, one JSON object per line, until a store takes them. Append adds a
 * line and syncs it to disk; Flush reads the whole file, hands the parsed records to the store in
 * file order and empties the file only after the last is taken. Both hold an exclusive flock on
 * the file while they work, which keeps processes that share a spool apart. StateSpoolPath derives
 * the file's name from the line's URL, so runs with the same URL and state folder meet in one
 * spool.
 */
#include "jobs/line_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
#include <vector>

#include "jobs/sha256.h"
#include "link/posix_io.h"
#include "link/write_open.h"

namespace vellumin::jobs {
namespace {

std::string Reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

Refusal SpoolRefusal(const std::string& path, int error) {
    return Refusal{"Cannot keep the record in the spool " + path + ": " + Reason(error) + ".",
                   kStatusFailed};
}

// Closes the descriptor on every path out.
class Fd {
  public:
    // Takes over the descriptor. A negative one, from an open that failed, is accepted and left
    // alone by the destructor.
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same number twice, and the second close could hit a file opened
    // since.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// Makes the spool's folder (and those above it), each for this user alone when it is new.
int MakeFolders(const std::filesystem::path& folder) {
    // Ends the recursion for a relative path: the parent of "state" is empty and stands for the
    // current folder.
    if (folder.empty())
        return 0;
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    // Parents come first: for /a/b/c with only /a present, this makes /a/b and then /a/b/c.
    // Folders that exist keep their mode.
    if (const int above = MakeFolders(folder.parent_path()); above != 0)
        return above;
    // EEXIST counts as made, since another process may create the folder between the stat and
    // here.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

std::optional<std::int64_t> Number(const nlohmann::json& value) {
    // Null, a string or 3.0 counts as absent; get() would throw on the first two.
    if (!value.is_number_integer())
        return std::nullopt;
    return value.get<std::int64_t>();
}

}  // namespace

std::string StateSpoolPath(const std::string& url) {
    std::filesystem::path state;
    // A relative XDG_STATE_HOME is ignored, as it would make the spool depend on the folder the
    // program was started in.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
        state = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        state = std::filesystem::path(home) / ".local" / "state";
    else
        state = "/tmp";
    // Hashing gives a name of fixed length that shows neither the URL's slashes nor a password in
    // it; 16 hex digits keep 64 bits of the digest.
    const std::string digest =
        Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(url.data()), url.size()));
    return (state / "vellumin" / ("line-" + digest.substr(0, 16) + ".spool")).string();
}

// Reads back what Append wrote with ReportLine. The id, the operation and a readable time are
// required; other fields, when missing or of the wrong type, stay empty or unset and do not cost
// the record.
Checked<ReportRecord> RecordFromLine(const std::string& line) {
    // With exceptions off, a malformed line gives a discarded value, which is_object() turns away
    // before text() touches it.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    const auto text = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    if (!j.is_object() || text("id").empty() || text("operation").empty())
        return Refusal{"not a record", kStatusFailed};
    ReportRecord r;
    r.id = text("id");
    const auto time = ParseIsoTimeUtc(text("time"));
    if (!time)
        return Refusal{"a record without a time", kStatusFailed};
    r.time = *time;
    r.host = text("host");
    r.serial = text("serial");
    r.busPath = text("bus_path");
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    // "EF 40 18" gives {0xEF, 0x40, 0x18}; with fewer than three numbers the ID stays unset.
    if (std::sscanf(text("jedec_id").c_str(), "%2X %2X %2X", &a, &b, &c) == 3)
        r.jedecId =
            std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                        static_cast<std::uint8_t>(c)};
    r.operation = text("operation");
    r.mode = text("mode");
    r.bitFile = text("bit_file");
    r.dumpFile = text("dump_file");
    // A missing key yields the null default, which Number() turns into nothing, so the field stays
    // unset and not 0.
    if (const auto v = Number(j.value("offset", nlohmann::json())))
        r.offset = static_cast<std::int32_t>(*v);
    if (const auto v = Number(j.value("length", nlohmann::json())))
        r.length = static_cast<std::int32_t>(*v);
    r.sha256 = text("sha256");
    // Anything other than "success", a missing outcome included, reads as a failure.
    r.success = text("outcome") == "success";
    r.failure = text("failure");
    if (j.contains("seconds") && j["seconds"].is_number())
        r.seconds = j["seconds"].get<double>();
    if (const auto v = Number(j.value("first_difference", nlohmann::json())))
        r.firstDifference = static_cast<std::int32_t>(*v);
    if (const auto v = Number(j.value("board_number", nlohmann::json())))
        r.boardNumber = static_cast<std::uint32_t>(*v);
    if (const std::string stamp = text("stamp"); !stamp.empty())
        r.numberKept = stamp == "kept";
    return r;
}

CheckStatus LineSpool::Append(const ReportRecord& record) {
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    if (const int made = MakeFolders(folder); made != 0)
        return SpoolRefusal(m_path, made);
    struct stat before {};
    // Must be asked before the open, whose O_CREAT would make the file exist. The answer decides
    // whether the folder is synced too.
    const bool existed = stat(m_path.c_str(), &before) == 0;
    // Every file opened for writing follows the protected_symlinks rule (link/write_open.h).
    const Checked<int> opened = OpenForWriting(m_path, O_RDWR | O_CREAT | O_APPEND, 0600);
    if (!opened)
        return Refusal{
            "Cannot keep the record in the spool " + m_path + ": " + opened.refusal().words + ".",
            kStatusFailed};
    const Fd fd(*opened);
    // The lock comes before the size is measured: that size is where a failed write is cut back
    // to, and a record appended by another process in between would be cut away with it.
    if (flock(fd.get(), LOCK_EX) != 0)
        return SpoolRefusal(m_path, errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0)
        return SpoolRefusal(m_path, errno);
    std::string text = ReportLine(record) + "\n";
    // Starts as a newline, so an empty file gets none added. When a crash left a half line such as
    // {"id":"a at the end, the new record starts with a newline, and only the half line is lost.
    char last = '\n';
    if (info.st_size > 0 && pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n')
        text.insert(text.begin(), '\n');
    int error = WriteAll(fd.get(),
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                    .error;
    if (error == 0 && fsync(fd.get()) != 0)
        error = errno;
    if (error == 0 && !existed) {
        // The new file's name must survive a crash as well as its bytes.
        const Fd dir(
            open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0 && fsync(dir.get()) != 0)
            error = errno;
    }
    if (error != 0) {
        // The reason stays the write's; a cut that fails too leaves a line the flush drops.
        const int cut = ftruncate(fd.get(), info.st_size);
        static_cast<void>(cut);
        return SpoolRefusal(m_path, error);
    }
    return {};
}

// Looks at the size alone, without the lock. A missing file and an empty one both mean that
// nothing waits; unreadable lines count until a flush drops them.
bool LineSpool::Waiting() const {
    struct stat info {};
    return stat(m_path.c_str(), &info) == 0 && info.st_size > 0;
}

// Trouble with the spool file is a refusal; a store that does not take a record is a result with
// `waiting` above 0 and its reason in `storeFailure`. The lock is held while the store is written
// to, until `fd` closes.
Checked<SpoolFlush> LineSpool::Flush(LineStore& store, std::string* storeFailure) {
    SpoolFlush flush;
    if (!Waiting())
        return flush;
    const Checked<int> opened = OpenForWriting(m_path, O_RDWR, 0600);
    if (!opened)
        return Refusal{"Cannot read the spool " + m_path + ": " + opened.refusal().words + ".",
                       kStatusFailed};
    const Fd fd(*opened);
    if (flock(fd.get(), LOCK_EX) != 0)
        return Refusal{"Cannot lock the spool " + m_path + ": " + Reason(errno) + ".",
                       kStatusFailed};
    struct stat info {};
    if (fstat(fd.get(), &info) != 0)
        return Refusal{"Cannot read the spool " + m_path + ": " + Reason(errno) + ".",
                       kStatusFailed};
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    const IoResult read =
        ReadAll(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!read.ok())
        return Refusal{"Cannot read the spool " + m_path + ": " + IoReason(read.error) + ".",
                       kStatusFailed};
    // Locked, the spool holds what it held when it was measured: nobody appends meanwhile.
    text.resize(read.count);
    std::vector<ReportRecord> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without its newline runs to the end of the text; `start` then lands past the
        // size and the loop ends.
        if (end == std::string::npos)
            end = text.size();
        // A line that is no record (one cut short by a crash before it was reported) is dropped.
        if (Checked<ReportRecord> record = RecordFromLine(text.substr(start, end - start)))
            records.push_back(std::move(*record));
        start = end + 1;
    }
    for (const ReportRecord& record : records) {
        if (const CheckStatus written = store.Write(record); !written) {
            if (storeFailure != nullptr)
                *storeFailure = written.refusal().words;
            // With 5 records and the third failing, `written` is 2 and `waiting` 3. The file stays
            // whole, so the next flush hands over all 5 again, the first two under the ids they
            // had.
            flush.waiting = static_cast<int>(records.size()) - flush.written;
            return flush;
        }
        ++flush.written;
    }
    // Emptied only after the last write, so a crash before this repeats records but does not lose
    // them. The file is cut, not removed: a process waiting for the lock has this same file open
    // and would otherwise append to one without a name.
    if (ftruncate(fd.get(), 0) != 0 || fsync(fd.get()) != 0)
        return Refusal{"Cannot empty the spool " + m_path + ": " + Reason(errno) + ".",
                       kStatusFailed};
    return flush;
}

}  // namespace vellumin::jobs
