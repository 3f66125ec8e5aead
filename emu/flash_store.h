// Where an emulated module's flash lives: in memory for a run, or in a flash file, which then IS
// the flash. The file (exactly 262144 raw bytes) is read whole when it is opened; every change the
// flash model makes (a page programmed, a sector or the chip erased) is written to it at once with
// pwrite, as a real flash keeps each page it has programmed: a run that is killed half way leaves
// the pages written so far, and nothing else.
//
// One run at a time: the store holds an exclusive flock on the file for as long as it exists. A
// second store on the same file (in this process or another) waits up to `lockWait` for it, then
// fails with "The emulated flash FILE is in use.".
//
// The file is never truncated, renamed over or written through a temporary name:
//  - a missing file is created erased: written under a unique name in its folder (O_EXCL), then
//    moved to its name only if that name is still free (renameat2 RENAME_NOREPLACE), so no other
//    run ever sees it half made;
//  - an existing file of the wrong size, or anything that is not a regular file (a FIFO, a
//    device, a folder), is refused and left as it is; a symlink's target is used, reached by
//    the rule for every file opened for writing (link/write_open.h), and so is the status file;
//  - a file that may be written has its whole space reserved when it is opened (posix_fallocate),
//    so that a full disk (under a sparse file, say) is an error before anything is sent;
//  - read-only (for runs that only read the flash): the file is opened O_RDONLY and only read, so
//    that a file the user may only read works and nothing ever reaches the file; a missing file
//    is then an erased flash and is not created;
//  - otherwise a file that may not be written, or a folder in which it cannot be created, is
//    refused at once, with the path and the reason.
//
// The file may change under the run (another program truncates, extends, replaces or removes
// it), and the disk may refuse a write. The store then fails for the rest of its life, with a
// message naming the file and what happened: Intact() is false, every later write and Sync fail
// with that message, and the module that it belongs to leaves the bus as an unplugged one would,
// so that its run ends through the ordinary failure path. Nothing of that ever stops the process.
//
// The status register's non-volatile bits (SRWD, BP1, BP0), which a real flash keeps across power
// cycles, live beside the flash file in its status file, FILE.status (StatusPath): one line
// "0xNN" with those bits, written whole under a temporary name and renamed over the old one each
// time a write-status instruction changes them. A missing status file is a register of 0 (no
// protection) and is made only when the bits are first written; a read-only run only reads it.
// The flash file itself stays exactly 262144 raw bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "emu/spi_flash.h"

namespace vellumin::emu {

// Why a flash file was refused.
enum class FlashFileProblem {
    None,
    Unusable,  // wrong size, or not a regular file: a mistake in what was asked for
    InUse,     // another run holds it
    Access,    // it cannot be opened, created or written (permissions, a read-only folder, ...)
};

inline constexpr std::chrono::milliseconds kFlashFileLockWait = std::chrono::seconds(10);

struct FlashStoreOptions {
    std::string path;  // empty: an erased flash in memory, kept only for the run
    bool readOnly = false;
    std::chrono::milliseconds lockWait = kFlashFileLockWait;
};

// Whether two flash-file names name one file (whether or not it exists yet): two names of one
// existing file (a hard link, a symlink, another spelling of the path) are one file, as are two
// spellings of one name that does not exist yet. Empty names (no file) never do.
bool SameFlashFile(const std::string& a, const std::string& b);

// The status file of the flash file `path`: "PATH.status".
std::string StatusPath(const std::string& path);

class FlashStore {
  public:
    // Opens (or creates) the flash. Null with `error` (naming the path) and `problem` set when
    // the file is refused.
    static std::unique_ptr<FlashStore> Open(const FlashStoreOptions& options, std::string& error,
                                            FlashFileProblem& problem);
    // Flushes the file to the disk (when it is intact and may be written) and closes it, which
    // releases the lock.
    ~FlashStore();
    FlashStore(const FlashStore&) = delete;
    FlashStore& operator=(const FlashStore&) = delete;

    // The flash's memory. With a flash file, what the flash model changes reaches the file
    // through Written; a byte changed here directly does not.
    FlashBytes& bytes() { return m_bytes; }
    const std::string& path() const { return m_path; }
    // The non-volatile status bits as the status file held them when the store was opened, or as
    // last written.
    std::uint8_t nonVolatileStatus() const { return m_status; }
    // Keeps the non-volatile status bits `bits` (SRWD, BP1, BP0) in the status file (in memory
    // only, without a flash file). False once the store has failed, or when the status file
    // cannot be written (the store then fails with a message naming it).
    bool StatusWritten(std::uint8_t bits);
    // Whether changes reach a file (false in memory or read-only).
    bool shared() const { return m_fd >= 0 && !m_readOnly; }
    // Writes bytes [address, address + size) of the memory to the file, checking the file first
    // and after. False once the store has failed.
    bool Written(std::uint32_t address, std::uint32_t size);
    // Whether the flash file is still the one opened, with its size (always true without a
    // file). The first time it is not, the store fails with a message that says so.
    bool Intact() const;
    // The message of the store's failure; empty while it has not failed.
    const std::string& failure() const { return m_failure; }
    // Writes what has changed to the disk (fdatasync). The file holds the changes already, for
    // every other reader, without it; this is for a power cut. False with `error` on failure,
    // and after any earlier failure of the store.
    bool Sync(std::string& error);

  private:
    FlashStore() = default;
    bool Fail(std::string text) const;

    std::string m_path;
    int m_fd = -1;
    bool m_readOnly = false;
    // The file as it was opened: the device and inode that `m_path` must still name.
    dev_t m_device = 0;
    ino_t m_inode = 0;
    FlashBytes m_bytes{};
    std::uint8_t m_status = 0;
    mutable std::string m_failure;
};

}  // namespace vellumin::emu
