#include "link/posix_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace vellumin {
namespace {

// One loop for the four calls: `step(data, size, done)` transfers at most `size` bytes at `data`,
// `done` bytes into the buffer, as read or write would.
template <typename Byte, typename Step>
IoResult Transfer(std::span<Byte> bytes, std::size_t piece, bool endIsError, Step step) {
    IoResult result;
    while (result.count < bytes.size()) {
        const std::size_t size = std::min(bytes.size() - result.count, piece);
        const ssize_t n = step(bytes.data() + result.count, size, result.count);
        if (n < 0) {
            result.error = errno;  // EINTR included: a signal ends the transfer
            return result;
        }
        if (n == 0) {
            if (endIsError)
                result.error = EIO;
            return result;
        }
        result.count += static_cast<std::size_t>(n);
    }
    return result;
}

}  // namespace

IoResult WriteAll(int fd, std::span<const std::uint8_t> bytes, std::size_t piece) {
    // Into a pipe, a write of more than PIPE_BUF that a signal interrupts returns the part that
    // went, not EINTR, and the next write would wait again: in pieces of PIPE_BUF, each goes
    // whole or fails with EINTR, so a signal always ends the transfer.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
        piece = std::min<std::size_t>(piece, PIPE_BUF);
    return Transfer(bytes, std::max<std::size_t>(piece, 1), true,
                    [fd](const std::uint8_t* data, std::size_t size, std::size_t) {
                        return ::write(fd, data, size);
                    });
}

IoResult WriteAllAt(int fd, std::span<const std::uint8_t> bytes, off_t offset) {
    return Transfer(bytes, bytes.size(), true,
                    [fd, offset](const std::uint8_t* data, std::size_t size, std::size_t done) {
                        return ::pwrite(fd, data, size, offset + static_cast<off_t>(done));
                    });
}

IoResult ReadAll(int fd, std::span<std::uint8_t> buffer) {
    return Transfer(
        buffer, buffer.size(), false,
        [fd](std::uint8_t* data, std::size_t size, std::size_t) { return ::read(fd, data, size); });
}

IoResult ReadAllAt(int fd, std::span<std::uint8_t> buffer, off_t offset) {
    return Transfer(buffer, buffer.size(), false,
                    [fd, offset](std::uint8_t* data, std::size_t size, std::size_t done) {
                        return ::pread(fd, data, size, offset + static_cast<off_t>(done));
                    });
}

std::string IoReason(int error) {
    if (error == EINTR)
        return kIoInterrupted;  // a signal (Ctrl-C): not a fault of the file
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace vellumin
