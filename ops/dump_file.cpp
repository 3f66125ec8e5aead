#include "ops/dump_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

namespace vellumin {
namespace {

std::string Reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Where the bytes go once links are followed.
struct Destination {
    enum class Kind { NewFile, RegularFile, Direct } kind = Kind::NewFile;
    std::string path;  // the regular file, the new name, or the device to write
    struct stat info {};
};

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
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) == nullptr) {
            error = errno == ENOENT ? "The link's target does not exist" : Reason(errno);
            return false;
        }
        dest.path = resolved;
        if (stat(dest.path.c_str(), &dest.info) != 0) {
            error = Reason(errno);
            return false;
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

std::string FolderOf(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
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

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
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
    const int fd = open(dest.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = Reason(errno);
        return false;
    }
    bool ok = WriteAll(fd, bytes);
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok)
        error = Reason(saved);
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
    if (dest.kind == Destination::Kind::Direct)
        return true;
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
