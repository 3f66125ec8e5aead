// Where an emulated module's flash lives: in memory for a run, or in a flash file, which then IS
// the flash. The file (exactly 262144 raw bytes) is mapped shared, so every byte the flash model
// programs or erases is in the file at once, as a real flash keeps each page it has programmed:
// a run that is killed half way leaves the pages written so far, and nothing else.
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
//    device, a folder), is refused and left as it is; a symlink's target is used;
//  - read-only (for runs that only read the flash): the file is opened O_RDONLY and mapped
//    privately, so that a file the user may only read works and nothing ever reaches the file;
//    a missing file is then an erased flash and is not created;
//  - otherwise a file that may not be written, or a folder in which it cannot be created, is
//    refused at once, with the path and the reason.
#pragma once

#include <chrono>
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

class FlashStore {
  public:
    // Opens (or creates) the flash. Null with `error` (naming the path) and `problem` set when
    // the file is refused.
    static std::unique_ptr<FlashStore> Open(const FlashStoreOptions& options, std::string& error,
                                            FlashFileProblem& problem);
    // Unmaps and closes the file, which releases the lock.
    ~FlashStore();
    FlashStore(const FlashStore&) = delete;
    FlashStore& operator=(const FlashStore&) = delete;

    FlashBytes& bytes() { return *m_bytes; }
    const std::string& path() const { return m_path; }
    // Whether the bytes are the file's own (false in memory or read-only).
    bool shared() const { return m_shared; }
    // Writes what has changed to the disk (msync). The file holds the changes already, for every
    // other reader, without it; this is for a power cut. False with `error` on failure.
    bool Sync(std::string& error);

  private:
    FlashStore() = default;

    std::string m_path;
    int m_fd = -1;
    void* m_map = nullptr;
    std::unique_ptr<FlashBytes> m_memory;  // when there is no file
    FlashBytes* m_bytes = nullptr;
    bool m_shared = false;
};

}  // namespace vellumin::emu
