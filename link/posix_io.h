// Reading and writing whole buffers through POSIX descriptors: the one loop that every file the
// programs read or write by hand goes through (dumps, reports, counters, flash files, images).
//
// Signals: a call that a signal interrupts (EINTR) ends the transfer, and the result says
// EINTR with the count done so far; it is never retried. The programs catch only the signals
// that ask them to stop (SIGINT, SIGTERM, installed without SA_RESTART; SIGPIPE is ignored), so
// an interrupted transfer means the operator asked to stop: a dump into a FIFO that nobody reads
// ends on Ctrl-C instead of waiting for ever. A regular file on a local disk is never
// interrupted. Callers show IoReason(EINTR), "Interrupted", or end the run as interrupted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace vellumin {

// The reason shown for a transfer that a signal ended.
inline constexpr const char* kIoInterrupted = "Interrupted";

struct [[nodiscard]] IoResult {
    std::size_t count = 0;  // bytes transferred, also when it failed
    int error = 0;          // 0, or the errno that ended it (EINTR for a signal)
    bool ok() const { return error == 0; }
};

// Writes all of `bytes`, in pieces of at most `piece` bytes; into a pipe, a FIFO or a socket in
// pieces of at most PIPE_BUF, which go whole or not at all, so that a signal while a reader is
// slow ends the transfer at once instead of being lost in a short write. A write that takes
// nothing ends it with EIO.
IoResult WriteAll(int fd, std::span<const std::uint8_t> bytes,
                  std::size_t piece = std::numeric_limits<std::size_t>::max());
// The same at `offset` (pwrite), leaving the file offset as it was.
IoResult WriteAllAt(int fd, std::span<const std::uint8_t> bytes, off_t offset);
// Reads until `buffer` is full or the end of the file; `count` short of the size with no error
// means the file ended.
IoResult ReadAll(int fd, std::span<std::uint8_t> buffer);
// The same from `offset` (pread).
IoResult ReadAllAt(int fd, std::span<std::uint8_t> buffer, off_t offset);

// The words for an errno: "Interrupted" for EINTR, else the system's ("No space left on device").
std::string IoReason(int error);

}  // namespace vellumin
