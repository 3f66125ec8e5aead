/*
 * Reads a regular file whole and places it in the flash image as one run. LoadRawImageFile opens,
 * checks and reads the file, and calls PlaceBytes only once the size is known to fit, since
 * PlaceBytes checks no bounds itself. FlashAddress supplies the address text for the refusals.
 */
#include "image/raw_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "link/posix_io.h"

namespace vellumin {
namespace {

std::string Reason(int error) {
    return IoReason(error);
}

}  // namespace

std::string FlashAddress(std::uint32_t address) {
    char text[16];
    // Pads to five digits and does not cut longer ones: 0x1F0 is shown as "0x001F0".
    std::snprintf(text, sizeof text, "0x%05X", static_cast<unsigned>(address));
    return text;
}

SparseImage PlaceBytes(std::int32_t offset, std::span<const std::uint8_t> bytes) {
    SparseImage image;
    const auto at = static_cast<std::size_t>(offset);
    // Writes straight into the full-size vector, so `offset` must not be negative and the bytes
    // must end within the flash.
    std::copy(bytes.begin(), bytes.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::fill_n(image.defined.begin() + static_cast<std::ptrdiff_t>(at), bytes.size(),
                std::uint8_t{1});
    // No run is added for empty input, because runs are never empty and Empty() relies on that.
    if (!bytes.empty())
        image.ranges.push_back({offset, static_cast<std::int32_t>(bytes.size())});
    return image;
}

RawImageLoad LoadRawImageFile(const std::string& path, std::int32_t offset) {
    RawImageLoad load;
    const auto refuse = [&](const std::string& cause) {
        load.error = path + ": " + cause + ".";
        return load;
    };
    // O_NONBLOCK lets a FIFO be opened without waiting for a writer, so that the mode check below
    // can turn it away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return refuse(Reason(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        close(fd);
        return refuse(error != 0 ? Reason(error) : "not a regular file");
    }
    // One byte more than can fit tells a file that is too long, whatever its size says.
    const std::size_t room = static_cast<std::size_t>(kFlashSize - offset);
    // With 16 bytes left after `offset` the buffer holds 17, and a 17th byte read means the file
    // is too long.
    std::vector<std::uint8_t> bytes(room + 1);
    const IoResult read = ReadAll(fd, bytes);
    if (!read.ok()) {
        close(fd);
        return refuse(Reason(read.error));
    }
    const std::size_t got = read.count;
    close(fd);
    if (got == 0)
        return refuse("the file is empty: there is nothing to write");
    if (got > room) {
        // Reading stops at room + 1 bytes, so the file's own size is usually the true one; the
        // count read wins if it is larger.
        const auto size = std::max<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), got);
        return refuse(std::to_string(size) + " bytes at " +
                      FlashAddress(static_cast<std::uint32_t>(offset)) +
                      " do not fit in the flash, which ends at " + FlashAddress(kFlashSize - 1));
    }
    // Cuts off the unread tail, whose zeros would otherwise count as defined bytes.
    bytes.resize(got);
    load.image = PlaceBytes(offset, bytes);
    load.ok = true;
    return load;
}

}  // namespace vellumin
