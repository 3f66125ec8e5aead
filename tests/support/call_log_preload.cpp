// A preloaded library (LD_PRELOAD) that records, for a test, the calls by which a program makes
// its files durable: every write, fsync, rename and link on a path under $VELLUMIN_CALL_LOG_UNDER,
// one line each in $VELLUMIN_CALL_LOG, in the order they were made:
//   write PATH | fsync PATH | rename FROM TO | link FROM TO
// (pwrite is "write", fdatasync is "fsync"; an fsync of a folder names the folder). The calls
// themselves go on to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using SyncFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);
using LinkAtFn = int (*)(int, const char*, int, const char*, int);

std::string PathOfFd(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A name as the call gave it, made absolute against its folder descriptor or the working folder.
std::string Absolute(int dirFd, const char* name) {
    if (name == nullptr)
        return {};
    if (name[0] == '/')
        return name;
    std::string folder;
    if (dirFd == AT_FDCWD) {
        char cwd[PATH_MAX];
        folder = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    } else {
        folder = PathOfFd(dirFd);
    }
    return folder + "/" + name;
}

void Record(const std::string& call, const std::string& path, const std::string& other = "") {
    const char* log = std::getenv("VELLUMIN_CALL_LOG");
    const char* under = std::getenv("VELLUMIN_CALL_LOG_UNDER");
    if (log == nullptr || under == nullptr || path.rfind(under, 0) != 0)
        return;
    const int saved = errno;
    std::string line = call + " " + path + (other.empty() ? "" : " " + other) + "\n";
    static const WriteFn write = Next<WriteFn>("write");
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const ssize_t ignored = write(fd, line.data(), line.size());
        static_cast<void>(ignored);
        close(fd);
    }
    errno = saved;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static const WriteFn next = Next<WriteFn>("write");
    const ssize_t n = next(fd, data, size);
    if (n > 0)
        Record("write", PathOfFd(fd));
    return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static const PwriteFn next = Next<PwriteFn>("pwrite");
    const ssize_t n = next(fd, data, size, offset);
    if (n > 0)
        Record("write", PathOfFd(fd));
    return n;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    static const PwriteFn next = Next<PwriteFn>("pwrite64");
    const ssize_t n = next(fd, data, size, offset);
    if (n > 0)
        Record("write", PathOfFd(fd));
    return n;
}

int fsync(int fd) {
    static const SyncFn next = Next<SyncFn>("fsync");
    const int r = next(fd);
    if (r == 0)
        Record("fsync", PathOfFd(fd));
    return r;
}

int fdatasync(int fd) {
    static const SyncFn next = Next<SyncFn>("fdatasync");
    const int r = next(fd);
    if (r == 0)
        Record("fsync", PathOfFd(fd));
    return r;
}

int rename(const char* from, const char* to) noexcept {
    static const RenameFn next = Next<RenameFn>("rename");
    const std::string a = Absolute(AT_FDCWD, from);
    const std::string b = Absolute(AT_FDCWD, to);
    const int r = next(from, to);
    if (r == 0)
        Record("rename", a, b);
    return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    static const RenameAtFn next = Next<RenameAtFn>("renameat");
    const std::string a = Absolute(fromDir, from);
    const std::string b = Absolute(toDir, to);
    const int r = next(fromDir, from, toDir, to);
    if (r == 0)
        Record("rename", a, b);
    return r;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
    static const RenameAt2Fn next = Next<RenameAt2Fn>("renameat2");
    const std::string a = Absolute(fromDir, from);
    const std::string b = Absolute(toDir, to);
    const int r = next(fromDir, from, toDir, to, flags);
    if (r == 0)
        Record("rename", a, b);
    return r;
}

int link(const char* from, const char* to) noexcept {
    static const LinkAtFn next = Next<LinkAtFn>("linkat");
    const std::string a = Absolute(AT_FDCWD, from);
    const std::string b = Absolute(AT_FDCWD, to);
    const int r = next(AT_FDCWD, from, AT_FDCWD, to, 0);
    if (r == 0)
        Record("link", a, b);
    return r;
}

}  // extern "C"
