#include "emu/flash_store.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "link/posix_io.h"
#include "link/write_open.h"

namespace vellumin::emu {
namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(20);

std::string Reason(int error) {
    return std::strerror(error);
}

// Closes a descriptor unless it is handed on.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd;
};

// Makes a name just given to a file (renamed or linked into place) survive a power cut.
void SyncFolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Creates `path` holding an erased flash, unless something has that name already (then true
// with `exists` set). The file is made whole under a unique name beside it first.
bool CreateErased(const std::string& path, bool& exists, std::string& error) {
    exists = false;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A name of our own beside the file, made with O_EXCL (never one that exists, never through
    // a symlink); the mode is the usual one for a new file, as the umask leaves it.
    std::random_device random;
    std::string temp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        temp = folder + (slash == std::string::npos ? "/" : "") + "." + base + "." +
               std::to_string(::getpid()) + "-" + std::to_string(random()) + ".tmp";
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0 && errno != EEXIST)
            break;
    }
    if (fd.get() < 0) {
        error = "Cannot create the emulated flash file " + path + ": " + Reason(errno) + ".";
        return false;
    }
    FlashBytes erased;
    erased.fill(0xFF);
    const IoResult put = WriteAll(fd.get(), erased);
    const bool written = put.ok() && ::fsync(fd.get()) == 0;
    const int writeError = put.ok() ? errno : put.error;
    if (!written) {
        ::unlink(temp.c_str());
        error = "Cannot create the emulated flash file " + path + ": " + Reason(writeError) + ".";
        return false;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int renameError = errno;
        ::unlink(temp.c_str());
        if (renameError == EEXIST) {
            exists = true;  // another run made it first: use theirs
            return true;
        }
        error = "Cannot create the emulated flash file " + path + ": " + Reason(renameError) + ".";
        return false;
    }
    SyncFolderOf(path);
    return true;
}

// Waits for the exclusive lock, at most `wait`.
bool Lock(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kLockPoll, deadline - now));
    }
}

// The non-volatile status bits in the status file at `path`: 0 when there is none. False with
// `error` for a file that cannot be read or does not hold one line "0xNN" with only those bits.
bool ReadStatusFile(const std::string& path, std::uint8_t& bits, std::string& error) {
    bits = 0;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return true;
        error = "Cannot read the emulated flash's status file " + path + ": " + Reason(errno) + ".";
        return false;
    }
    char text[16] = {};
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    std::string_view line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    unsigned value = 0;
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const bool wellFormed = line.size() == 4 && line[0] == '0' &&
                            (line[1] == 'x' || line[1] == 'X') && hex(line[2]) && hex(line[3]);
    if (wellFormed)
        value = static_cast<unsigned>(std::stoul(std::string(line.substr(2)), nullptr, 16));
    if (!wellFormed || (value & ~unsigned{kStatusWritable}) != 0) {
        error = "The emulated flash's status file " + path +
                " does not hold the status register's non-volatile bits (one line such as 0x0C).";
        return false;
    }
    bits = static_cast<std::uint8_t>(value);
    return true;
}

}  // namespace

std::string StatusPath(const std::string& path) {
    return path + ".status";
}

bool FlashStore::StatusWritten(std::uint8_t bits) {
    if (!m_failure.empty())
        return false;
    m_status = bits & kStatusWritable;
    if (!shared())
        return true;
    const std::string path = StatusPath(m_path);
    const auto fail = [&](int error) {
        return Fail("Cannot write the emulated flash's status file " + path + ": " + Reason(error) +
                    ".");
    };
    // Replaced under the name its links lead to, by the rule for every file opened for writing.
    const Checked<WritePlace> place = FollowForWriting(path);
    if (!place)
        return Fail("Cannot write the emulated flash's status file " + path + ": " +
                    place.refusal().words + ".");
    const std::string& file = place->path;
    const std::string temp = file + "." + std::to_string(::getpid()) + ".tmp";
    char line[8];
    std::snprintf(line, sizeof line, "0x%02X\n", m_status);
    // Made afresh: a name left by a run that died, or planted, is removed first, never written.
    const int tempFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(::open(temp.c_str(), tempFlags, 0666));
    if (fd.get() < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0)
        fd.reset(::open(temp.c_str(), tempFlags, 0666));
    if (fd.get() < 0)
        return fail(errno);
    const IoResult put = WriteAll(
        fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(line), std::strlen(line)));
    const bool written = put.ok() && ::fsync(fd.get()) == 0;
    const int writeError = put.ok() ? errno : put.error;
    fd.reset(-1);
    if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
        const int error = written ? errno : writeError;
        ::unlink(temp.c_str());
        return fail(error);
    }
    SyncFolderOf(file);
    return true;
}

std::unique_ptr<FlashStore> FlashStore::Open(const FlashStoreOptions& options, std::string& error,
                                             FlashFileProblem& problem) {
    problem = FlashFileProblem::None;
    std::unique_ptr<FlashStore> store(new FlashStore());
    store->m_path = options.path;
    store->m_bytes.fill(0xFF);
    if (options.path.empty())
        return store;
    const std::string& path = options.path;
    const auto refuse = [&](FlashFileProblem why, std::string text) {
        problem = why;
        error = std::move(text);
        return nullptr;
    };

    if (!ReadStatusFile(StatusPath(path), store->m_status, error)) {
        problem = FlashFileProblem::Unusable;
        return nullptr;
    }
    // A file that may be written is reached by the rule for every file opened for writing
    // (link/write_open.h): not through a link that another user made in a shared folder. It is
    // opened, or made, under the name the links lead to.
    std::string file = path;
    int noFollow = 0;
    if (!options.readOnly) {
        const Checked<WritePlace> place = FollowForWriting(path);
        if (!place)
            return refuse(FlashFileProblem::Access, "Cannot open the emulated flash file " + path +
                                                        " for writing: " + place.refusal().words +
                                                        ".");
        file = place->path;
        noFollow = place->kernelLink ? 0 : O_NOFOLLOW;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    const int flags = (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | noFollow;
    Fd fd(::open(file.c_str(), flags));
    for (int attempt = 0; fd.get() < 0 && errno == ENOENT && attempt < 2; ++attempt) {
        if (options.readOnly)
            return store;  // nothing to read from: an erased flash, and no file made for it
        bool exists = false;
        if (!CreateErased(file, exists, error)) {
            problem = FlashFileProblem::Access;
            return nullptr;
        }
        fd.reset(::open(file.c_str(), flags));
    }
    if (fd.get() < 0) {
        const int openError = errno;
        const bool access = openError == EACCES || openError == EPERM || openError == EROFS;
        return refuse(access ? FlashFileProblem::Access : FlashFileProblem::Unusable,
                      std::string("Cannot open the emulated flash file ") + path +
                          (options.readOnly ? "" : " for writing") + ": " + Reason(openError) +
                          ".");
    }

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(FlashFileProblem::Unusable,
                      "The emulated flash file " + path + " is not a regular file.");
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    if (!Lock(fd.get(), options.lockWait))
        return refuse(FlashFileProblem::InUse, "The emulated flash " + path + " is in use.");
    const auto wrongSize = [&](off_t size) {
        return refuse(FlashFileProblem::Unusable,
                      "The emulated flash file " + path + " holds " + std::to_string(size) +
                          " bytes; it must hold exactly " + std::to_string(kFlashSize) + ".");
    };
    // Only now is the size settled: a run that held the lock may have been creating the file.
    if (::fstat(fd.get(), &info) != 0 || info.st_size != kFlashSize)
        return wrongSize(info.st_size);

    if (!options.readOnly) {
        // Every block of the file on the disk now, so that no page program meets a full disk.
        if (const int reserve = ::posix_fallocate(fd.get(), 0, kFlashSize); reserve != 0)
            return refuse(FlashFileProblem::Access,
                          "Cannot reserve the space of the emulated "
                          "flash file " +
                              path + ": " + Reason(reserve) + ".");
    }
    const IoResult got = ReadAllAt(fd.get(), store->m_bytes, 0);
    if (!got.ok())
        return refuse(FlashFileProblem::Access, "Cannot read the emulated flash file " + path +
                                                    ": " + Reason(got.error) + ".");
    if (got.count != kFlashSize)
        return wrongSize(static_cast<off_t>(got.count));  // cut short since the look above
    store->m_fd = fd.release();
    store->m_readOnly = options.readOnly;
    store->m_device = info.st_dev;
    store->m_inode = info.st_ino;
    return store;
}

bool FlashStore::Fail(std::string text) const {
    if (m_failure.empty())
        m_failure = std::move(text);
    return false;
}

bool FlashStore::Intact() const {
    if (!m_failure.empty())
        return false;
    if (m_fd < 0)
        return true;
    struct stat open {};
    if (::fstat(m_fd, &open) != 0)
        return Fail("Cannot look at the emulated flash file " + m_path + ": " + Reason(errno) +
                    ".");
    if (open.st_size != kFlashSize)
        return Fail("The emulated flash file " + m_path + " changed under the run: it now holds " +
                    std::to_string(open.st_size) + " bytes, not " + std::to_string(kFlashSize) +
                    ".");
    struct stat named {};
    if (::stat(m_path.c_str(), &named) != 0) {
        if (errno == ENOENT)
            return Fail("The emulated flash file " + m_path + " was removed under the run.");
        return Fail("Cannot look at the emulated flash file " + m_path + ": " + Reason(errno) +
                    ".");
    }
    if (named.st_dev != m_device || named.st_ino != m_inode)
        return Fail("The emulated flash file " + m_path +
                    " was replaced by another file under the run.");
    return true;
}

bool FlashStore::Written(std::uint32_t address, std::uint32_t size) {
    if (!shared())
        return Intact();
    if (!Intact())
        return false;
    if (address > kFlashSize || size > kFlashSize - address)
        return Fail("A write beyond the emulated flash file " + m_path + ".");
    const IoResult done =
        WriteAllAt(m_fd, std::span(m_bytes).subspan(address, size), static_cast<off_t>(address));
    if (!done.ok())
        return Fail("Cannot write the emulated flash file " + m_path + ": " + Reason(done.error) +
                    ".");
    // A file cut short while the page was on its way has been lengthened by it again.
    return Intact();
}

bool SameFlashFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty())
        return false;
    // Two names of one existing file, however they reach it.
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    std::error_code ignored;
    const auto normal = [&ignored](const std::string& name) {
        return std::filesystem::weakly_canonical(std::filesystem::absolute(name, ignored), ignored);
    };
    return normal(a) == normal(b);
}

FlashStore::~FlashStore() {
    if (m_fd < 0)
        return;
    if (shared() && Intact())
        ::fdatasync(m_fd);
    ::close(m_fd);
}

bool FlashStore::Sync(std::string& error) {
    if (shared() && Intact() && ::fdatasync(m_fd) != 0)
        Fail("Cannot write the emulated flash file " + m_path + ": " + Reason(errno) + ".");
    if (!Intact()) {
        error = m_failure;
        return false;
    }
    return true;
}

}  // namespace vellumin::emu
