#include "ops/dump_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "link/posix_io.h"
#include "link/write_open.h"

namespace vellumin {
namespace {

// EINTR is kDumpInterrupted: a signal (Ctrl-C), not a fault of the destination.
std::string Reason(int error) {
    return IoReason(error);
}

constexpr const char* kNoFifoReader = "no process reads the FIFO";
constexpr const char* kNoLinkTarget = "The link's target does not exist";

// Where the bytes go once links are followed.
struct Destination {
    enum class Kind { NewFile, RegularFile, Direct } kind = Kind::NewFile;
    std::string path;  // the regular file, the new name, or the device to write: never a link
    bool throughLink = false;  // `path` is a descriptor's link that only the kernel follows
    struct stat info {};
};

std::string FolderOf(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// Follows the links of `path` by the rule for every file opened for writing (link/write_open.h):
// the tool renames over a link's target, where the kernel's own check does not reach.
bool Resolve(const std::string& path, Destination& dest, std::string& error) {
    Checked<WritePlace> place = FollowForWriting(path);
    if (!place) {
        error = place.refusal().words;
        return false;
    }
    dest.path = place->path;
    dest.throughLink = place->kernelLink;
    struct stat given {};
    const bool link = lstat(path.c_str(), &given) == 0 && S_ISLNK(given.st_mode);
    if (stat(dest.path.c_str(), &dest.info) != 0) {
        if (errno != ENOENT) {
            error = Reason(errno);
            return false;
        }
        if (link) {
            error = kNoLinkTarget;
            return false;
        }
        dest.kind = Destination::Kind::NewFile;
        return true;
    }
    // A file is replaced under its own name in its own folder; a descriptor's link to a file
    // names no folder to put the new file in.
    if (S_ISREG(dest.info.st_mode) && dest.throughLink) {
        error = kNoLinkTarget;
        return false;
    }
    if (S_ISDIR(dest.info.st_mode)) {
        error = Reason(EISDIR);
        return false;
    }
    dest.kind =
        S_ISREG(dest.info.st_mode) ? Destination::Kind::RegularFile : Destination::Kind::Direct;
    return true;
}

// Write ends of FIFOs that CheckDumpDestination found a reader on, held open until the dump is
// written to them: closing the probe would show the reader the end of its input, and it would be
// gone by the time the dump comes.
std::mutex g_keptMutex;
std::vector<int> g_keptFifos;

void KeepFifo(int fd) {
    const std::lock_guard lock(g_keptMutex);
    g_keptFifos.push_back(fd);
}

// A kept write end of the FIFO `info` describes; -1 when there is none.
int TakeKeptFifo(const struct stat& info) {
    const std::lock_guard lock(g_keptMutex);
    for (auto it = g_keptFifos.begin(); it != g_keptFifos.end(); ++it) {
        struct stat kept {};
        if (fstat(*it, &kept) == 0 && kept.st_dev == info.st_dev && kept.st_ino == info.st_ino) {
            const int fd = *it;
            g_keptFifos.erase(it);
            return fd;
        }
    }
    return -1;
}

// Opens the device or FIFO `dest` for writing without waiting: a FIFO that no process reads is
// refused at once instead of blocking until one does. The descriptor then blocks as usual.
int OpenDirect(const Destination& dest, std::string& error) {
    const int fd = open(dest.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK |
                                               (dest.throughLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        error = errno == ENXIO && S_ISFIFO(dest.info.st_mode) ? kNoFifoReader : Reason(errno);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Creates a new file with a name no one else holds, beside `path`; -1 with errno on failure.
int CreateTemporary(const std::string& path, std::string& tempPath) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::filesystem::path target(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        tempPath = (target.parent_path() / ("." + target.filename().string() + suffix)).string();
        const int fd =
            open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

bool WritableByUs(const std::string& path, std::string& error) {
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        error = Reason(errno);
        return false;
    }
    return true;
}

bool WriteReplacing(const Destination& dest, std::span<const std::uint8_t> bytes,
                    std::string& error) {
    std::string temp;
    int fd = CreateTemporary(dest.path, temp);
    if (fd < 0) {
        error = "Cannot create a file in the folder " + FolderOf(dest.path) + " (" + Reason(errno) +
                ")";
        return false;
    }
    bool ok = true;
    if (dest.kind == Destination::Kind::RegularFile) {
        ok = fchmod(fd, dest.info.st_mode & 07777) == 0;
        // Root saving over someone else's dump leaves it theirs; anyone else cannot, and the
        // file then becomes theirs, as with any editor that saves by renaming.
        if (ok && (dest.info.st_uid != geteuid() || dest.info.st_gid != getegid())) {
            const int ignored = fchown(fd, dest.info.st_uid, dest.info.st_gid);
            static_cast<void>(ignored);
        }
    }
    const IoResult written = ok ? WriteAll(fd, bytes) : IoResult{};
    ok = ok && written.ok() && fsync(fd) == 0;
    int saved = written.ok() ? errno : written.error;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), dest.path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        error = Reason(saved);
        return false;
    }
    // Makes the rename itself durable; the bytes are already on disk either way.
    const int folder = open(FolderOf(dest.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

bool WriteDirect(const Destination& dest, std::span<const std::uint8_t> bytes, std::string& error) {
    int fd = S_ISFIFO(dest.info.st_mode) ? TakeKeptFifo(dest.info) : -1;
    if (fd < 0)
        fd = OpenDirect(dest, error);
    if (fd < 0)
        return false;
    // A signal (Ctrl-C while a FIFO's reader is slow) ends the write (link/posix_io.h).
    const IoResult written = WriteAll(fd, bytes);
    bool ok = written.ok();
    int saved = written.error;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok)
        error = saved == EPIPE && S_ISFIFO(dest.info.st_mode)
                    ? "the process that read the FIFO stopped reading it"
                    : Reason(saved);
    return ok;
}

}  // namespace

bool WriteDumpFile(const std::string& path, std::span<const std::uint8_t> bytes,
                   std::string& error) {
    Destination dest;
    if (!Resolve(path, dest, error))
        return false;
    switch (dest.kind) {
        case Destination::Kind::Direct:
            return WriteDirect(dest, bytes, error);
        case Destination::Kind::RegularFile:
            // Renaming over a file needs only the folder's permission; the file's own is kept.
            if (!WritableByUs(dest.path, error))
                return false;
            return WriteReplacing(dest, bytes, error);
        case Destination::Kind::NewFile:
            return WriteReplacing(dest, bytes, error);
    }
    return false;
}

bool CheckDumpDestination(const std::string& path, std::string& error) {
    Destination dest;
    if (!Resolve(path, dest, error))
        return false;
    if (dest.kind != Destination::Kind::NewFile && !WritableByUs(dest.path, error))
        return false;
    if (dest.kind == Destination::Kind::Direct) {
        // A FIFO needs a reader now; its write end stays open for the dump.
        if (!S_ISFIFO(dest.info.st_mode))
            return true;
        const int fd = OpenDirect(dest, error);
        if (fd < 0)
            return false;
        KeepFifo(fd);
        return true;
    }
    // Only creating a file shows that one can be created (permissions, a read-only file
    // system, a missing folder); the probe is removed at once.
    std::string probe;
    const int fd = CreateTemporary(dest.path, probe);
    if (fd < 0) {
        const int saved = errno;
        error = "Cannot create a file in the folder " + FolderOf(dest.path) + " (" + Reason(saved) +
                ")";
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

}  // namespace vellumin
