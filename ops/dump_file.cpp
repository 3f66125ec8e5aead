#include "ops/dump_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace vellumin {
namespace {

std::string Reason(int error) {
    if (error == EINTR)
        return kDumpInterrupted;  // a signal (Ctrl-C): not a fault of the destination
    return std::error_code(error, std::generic_category()).message();
}

constexpr const char* kNoFifoReader = "no process reads the FIFO";
// The most links followed from one name, as the kernel allows.
constexpr int kMaxLinks = 40;

// Where the bytes go once links are followed.
struct Destination {
    enum class Kind { NewFile, RegularFile, Direct } kind = Kind::NewFile;
    std::string path;  // the regular file, the new name, or the device to write
    struct stat info {};
};

std::string FolderOf(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// The kernel's rule for links in a shared folder (fs.protected_symlinks): in a folder that is
// sticky and that every user may write, a link is followed only when it belongs to the caller
// or to the folder's owner. Another user could otherwise plant one there that sends our dump over
// any file the caller may write. The tool follows links itself (and renames over their targets),
// where the kernel's own check does not reach, so it applies the rule itself.
bool MayFollow(const std::string& link, const struct stat& linkInfo, std::string& error) {
    struct stat folder {};
    if (stat(FolderOf(link).c_str(), &folder) != 0) {
        error = Reason(errno);
        return false;
    }
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (!shared || linkInfo.st_uid == geteuid() || linkInfo.st_uid == folder.st_uid)
        return true;
    error = "It is a link made by another user in a folder that every user may write (" +
            FolderOf(link) + "), and such a link is not followed";
    return false;
}

// Follows the link `path` to the name at its end, applying MayFollow to every link on the way.
// `end` is that name, or empty when a link leads to something that has no name in a folder (a
// pipe behind /proc/self/fd/N): only the kernel can open that.
bool FollowLinks(const std::string& path, std::string& end, std::string& error) {
    end = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (lstat(end.c_str(), &info) != 0) {
            end.clear();
            return true;
        }
        if (!S_ISLNK(info.st_mode))
            return true;
        if (!MayFollow(end, info, error))
            return false;
        if (hops == kMaxLinks) {
            error = Reason(ELOOP);
            return false;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(end.c_str(), target, sizeof target - 1);
        if (length < 0) {
            error = Reason(errno);
            return false;
        }
        const std::string to(target, static_cast<std::size_t>(length));
        end = !to.empty() && to[0] == '/' ? to : FolderOf(end) + "/" + to;
    }
}

bool Resolve(const std::string& path, Destination& dest, std::string& error) {
    if (path.empty()) {
        error = "No file name was given";
        return false;
    }
    dest.path = path;
    if (lstat(path.c_str(), &dest.info) != 0) {
        if (errno != ENOENT) {
            error = Reason(errno);
            return false;
        }
        dest.kind = Destination::Kind::NewFile;
        return true;
    }
    if (S_ISLNK(dest.info.st_mode)) {
        std::string end;
        if (!FollowLinks(path, end, error))
            return false;
        if (stat(path.c_str(), &dest.info) != 0) {
            error = errno == ENOENT ? "The link's target does not exist" : Reason(errno);
            return false;
        }
        // A file is replaced under the name at the end of the links (whose folders the kernel
        // walks); anything else is opened through the link itself.
        if (S_ISREG(dest.info.st_mode)) {
            if (end.empty()) {
                error = "The link's target does not exist";
                return false;
            }
            dest.path = end;
        }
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
    const int fd = open(dest.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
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

// Writes all of `bytes`, in pieces of at most `piece`; false with errno set on failure. A signal
// (EINTR) ends the write: the operator asked to stop. Pieces of at most PIPE_BUF go into a pipe
// whole or not at all, so that a signal while a reader is slow is seen at once, not after a short
// write.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes,
              std::size_t piece = std::numeric_limits<std::size_t>::max()) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), std::min(bytes.size(), piece));
        if (written < 0)
            return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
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
    ok = ok && WriteAll(fd, bytes) && fsync(fd) == 0;
    int saved = errno;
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
    bool ok = WriteAll(fd, bytes, S_ISFIFO(dest.info.st_mode) ? PIPE_BUF : bytes.size());
    int saved = errno;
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
