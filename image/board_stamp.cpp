#include "image/board_stamp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "image/format_text.h"
#include "link/flash_chip.h"
#include "link/posix_io.h"
#include "link/write_open.h"

namespace vellumin {

namespace {

// Byte offsets within the record. The number takes 4 bytes (8 to 11), the time 8 (12 to 19), the
// serial starts at 20, and the CRC takes the last 4 (60 to 63). Each zero range below is
// half-open: {5, 8} means bytes 5, 6 and 7.
constexpr std::size_t kNumberOffset = 8;
constexpr std::size_t kTimeOffset = 12;
constexpr std::size_t kSerialOffset = 20;
constexpr std::size_t kCrcOffset = 60;
// The bytes that must be zero: after the version, and after the serial.
constexpr std::size_t kZeroRanges[][2] = {{5, 8}, {52, 60}};

// How long TakeBoardNumber waits for another process to release the counter file.
constexpr auto kCounterLockWait = std::chrono::seconds(10);
// A counter file holds one number; anything much longer is not one.
constexpr std::size_t kCounterMaxBytes = 64;

using image_text::Format;

// The lowest byte goes first whatever the host's byte order: a 32-bit 0x00000102 is stored as 02
// 01 00 00. T sets how many bytes are written, so the type of the stamp's field fixes its width in
// the record.
template <typename T>
void PutLittleEndian(BoardStampBytes& record, std::size_t offset, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

template <typename T>
T GetLittleEndian(std::span<const std::uint8_t> record, std::size_t offset) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened to T before the shift. Left as a byte it would be promoted to int,
        // which is too narrow for the shifts of up to 56 bits that a 64-bit value needs.
        value |= static_cast<T>(static_cast<T>(record[offset + i]) << (8 * i));
    }
    return value;
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    // The inner call with Z_NULL yields zlib's starting value, which the outer call then runs over
    // the bytes.
    return static_cast<std::uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

bool IsPrintableAscii(std::uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// Negative addresses are shown in decimal, since the cast to unsigned would print -1 as
// 0xFFFFFFFFFFFFFFFF.
std::string Address(std::int64_t address) {
    if (address < 0) {
        return std::to_string(address);
    }
    return Format("0x%05llX", static_cast<unsigned long long>(address));
}

}  // namespace

BoardStampBytes EncodeBoardStamp(const BoardStamp& stamp) {
    // Value-initialised to zero, which supplies the reserved bytes and the serial's NUL padding
    // that DecodeBoardStamp insists on.
    BoardStampBytes record{};
    std::copy(kBoardStampMagic.begin(), kBoardStampMagic.end(), record.begin());
    record[4] = kBoardStampVersion;
    PutLittleEndian(record, kNumberOffset, stamp.boardNumber);
    PutLittleEndian(record, kTimeOffset, stamp.utcSeconds);
    // A serial longer than its field is cut without notice, and a character outside printable
    // ASCII becomes '?'. That includes an embedded NUL, which would otherwise look like the start
    // of the padding and make the decoder refuse what follows. A serial changed this way does not
    // decode to the original text.
    const std::size_t serialLength = std::min(stamp.serial.size(), kBoardStampSerialSize);
    for (std::size_t i = 0; i < serialLength; ++i) {
        const auto c = static_cast<std::uint8_t>(stamp.serial[i]);
        record[kSerialOffset + i] = IsPrintableAscii(c) ? c : std::uint8_t{'?'};
    }
    // This has to be the last write: the CRC covers all 60 bytes ahead of it, so a field set
    // afterwards would make the record fail its own check.
    PutLittleEndian(record, kCrcOffset, Crc32(std::span(record).first(kCrcOffset)));
    return record;
}

BoardStampDecode DecodeBoardStamp(std::span<const std::uint8_t> record) {
    BoardStampDecode decode;
    // The size is settled first because every later step indexes fixed offsets. Magic and version
    // come before the CRC, so that a record of another kind is named as such: erased flash is
    // reported as beginning FF FF FF FF, not as a CRC mismatch.
    if (record.size() != kBoardStampSize) {
        decode.error =
            Format("A board stamp is %zu bytes, not %zu.", kBoardStampSize, record.size());
        return decode;
    }
    if (!std::equal(kBoardStampMagic.begin(), kBoardStampMagic.end(), record.begin())) {
        decode.error =
            Format("The record begins %02X %02X %02X %02X, not KVXS: it is no board stamp.",
                   record[0], record[1], record[2], record[3]);
        return decode;
    }
    if (record[4] != kBoardStampVersion) {
        decode.error = Format("The board stamp is of version %u; this program reads version %u.",
                              record[4], kBoardStampVersion);
        return decode;
    }
    const std::uint32_t crc = Crc32(record.first(kCrcOffset));
    const auto recorded = GetLittleEndian<std::uint32_t>(record, kCrcOffset);
    if (crc != recorded) {
        decode.error =
            Format("The board stamp's CRC-32 is 0x%08X, the record says 0x%08X.", crc, recorded);
        return decode;
    }
    for (const auto& zeros : kZeroRanges) {
        for (std::size_t i = zeros[0]; i < zeros[1]; ++i) {
            if (record[i] != 0) {
                decode.error =
                    Format("The board stamp's byte %zu is 0x%02X; bytes %zu to %zu are zero.", i,
                           record[i], zeros[0], zeros[1] - 1);
                return decode;
            }
        }
    }
    const auto serial = record.subspan(kSerialOffset, kBoardStampSerialSize);
    // Without a NUL, the padding begins at the field's end and the serial fills it entirely.
    // Otherwise everything from the first NUL on must be zero: 'A', 'B', 0, 'C' is refused at the
    // 'C', reported as byte 23 (20 + 3).
    const auto padding = std::find(serial.begin(), serial.end(), std::uint8_t{0});
    for (auto at = serial.begin(); at != serial.end(); ++at) {
        const bool fits = at < padding ? IsPrintableAscii(*at) : *at == 0;
        if (!fits) {
            decode.error = Format(
                "The board stamp's serial holds 0x%02X at byte %zu, where only printable ASCII "
                "and then NUL padding may stand.",
                *at, kSerialOffset + static_cast<std::size_t>(at - serial.begin()));
            return decode;
        }
    }
    // Set only after every check has passed; the early returns leave the stamp's fields at their
    // defaults.
    decode.ok = true;
    decode.stamp.boardNumber = GetLittleEndian<std::uint32_t>(record, kNumberOffset);
    decode.stamp.utcSeconds = GetLittleEndian<std::uint64_t>(record, kTimeOffset);
    decode.stamp.serial.assign(serial.begin(), padding);
    return decode;
}

// Returns an empty string when the stamp may stand at the address, else a sentence saying why not
// and, where possible, which address would do. The ranges may come unsorted, overlapping or empty.
std::string CheckStampAddress(std::int64_t address, std::span<const ImageRange> defined) {
    constexpr auto kStamp = static_cast<std::int64_t>(kBoardStampSize);
    if (address < 0 || address + kStamp > kFlashSize) {
        return Format("The stamp address %s lies outside the flash (0x00000 to 0x%05X).",
                      Address(address).c_str(), kFlashSize - 1);
    }
    if (address % kFlashPageSize != 0) {
        const std::int64_t below = address - address % kFlashPageSize;
        const std::int64_t above = below + kFlashPageSize;
        // In the flash's last page the boundary above leaves no room for a stamp, so only the one
        // below is suggested.
        if (above + kStamp > kFlashSize) {
            return Format(
                "The stamp address %s is not on a page boundary (a multiple of 0x%X): "
                "the nearest is %s.",
                Address(address).c_str(), kFlashPageSize, Address(below).c_str());
        }
        return Format(
            "The stamp address %s is not on a page boundary (a multiple of 0x%X): the "
            "nearest are %s and %s.",
            Address(address).c_str(), kFlashPageSize, Address(below).c_str(),
            Address(above).c_str());
    }

    // The defined bytes as sorted, disjoint runs, so that each page boundary is judged by a
    // binary search.
    std::vector<ImageRange> runs;
    for (const ImageRange& range : defined) {
        if (range.length > 0) {
            runs.push_back(range);
        }
    }
    std::sort(runs.begin(), runs.end(),
              [](const ImageRange& a, const ImageRange& b) { return a.address < b.address; });
    std::vector<ImageRange> merged;
    for (const ImageRange& range : runs) {
        // Touching runs are joined as well as overlapping ones: 0 to 15 and 16 to 31 become one
        // run of 32 bytes. The larger end is kept because a run may lie inside the one before it.
        // The merge also puts the ends in ascending order, which the binary search below depends
        // on; nested runs ending at 100 and then 20 would break it.
        if (!merged.empty() && range.address <= merged.back().End()) {
            merged.back().length =
                std::max(merged.back().End(), range.End()) - merged.back().address;
        } else {
            merged.push_back(range);
        }
    }
    // The first run that ends after `at`, if it begins before at + 64, is one the stamp covers.
    const auto covered = [&merged](std::int64_t at) -> const ImageRange* {
        // The search is by end, and an end is exclusive, so a run that stops exactly at `at` is
        // passed over. For a stamp at 0x100, a run from 0x120 to 0x12F is found: it ends after
        // 0x100 and begins before 0x140.
        const auto run = std::upper_bound(
            merged.begin(), merged.end(), at,
            [](std::int64_t value, const ImageRange& r) { return value < r.End(); });
        if (run == merged.end() || run->address >= at + kStamp) {
            return nullptr;
        }
        return &*run;
    };

    const ImageRange* run = covered(address);
    if (run == nullptr) {
        return "";
    }
    // Clips the run to the stamp. A stamp at 0x100 against a run from 0x120 to 0x1FF reports bytes
    // 0x120 to 0x13F. Only the first run in the way is named.
    const std::int64_t first = std::max<std::int64_t>(address, run->address);
    const std::int64_t last = std::min<std::int64_t>(address + kStamp, run->End()) - 1;
    std::string refusal =
        Format("The stamp at %s to %s would cover bytes %s to %s, which the image defines",
               Address(address).c_str(), Address(address + kStamp - 1).c_str(),
               Address(first).c_str(), Address(last).c_str());
    // Where it would fit: the first free page boundary above, else the last one below.
    std::int64_t fit = -1;
    // The address was found to be page-aligned above, so whole-page steps stay on boundaries.
    for (std::int64_t at = address + kFlashPageSize; at + kStamp <= kFlashSize && fit < 0;
         at += kFlashPageSize) {
        if (covered(at) == nullptr) {
            fit = at;
        }
    }
    for (std::int64_t at = address - kFlashPageSize; at >= 0 && fit < 0; at -= kFlashPageSize) {
        if (covered(at) == nullptr) {
            fit = at;
        }
    }
    if (fit < 0) {
        return refusal + ", and no page boundary in the flash leaves it room.";
    }
    return refusal + ": the nearest page boundary where it fits is " + Address(fit) + ".";
}

namespace {

std::string CounterError(const std::string& path, const std::string& cause) {
    return "The board counter file " + path + " " + cause;
}

// Reads errno as it stands, so a caller that cleans up first must save the value and put it back
// before asking.
std::string SystemReason() {
    return std::strerror(errno);
}

// Makes the counter file `file` (the name `path` leads to) holding "1", whole: written and synced
// under another name beside it, then linked into place, which fails harmlessly when another
// process was first. Returns "" or the refusal.
std::string CreateCounter(const std::string& path, const std::string& file) {
    std::string scratch;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        scratch = file + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return CounterError(path, "does not exist and cannot be created (" + SystemReason() + ").");
    }
    static constexpr char kFirst[] = "1\n";
    const IoResult put =
        WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(kFirst), sizeof kFirst - 1));
    const bool written = put.ok();
    const int writeErrno = put.error;
    const bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) {
        ::unlink(scratch.c_str());
        errno = written ? errno : writeErrno;
        return CounterError(path, "does not exist and cannot be created (" + SystemReason() + ").");
    }
    const bool linked = ::link(scratch.c_str(), file.c_str()) == 0 || errno == EEXIST;
    const int linkErrno = errno;
    ::unlink(scratch.c_str());
    if (!linked) {
        errno = linkErrno;
        return CounterError(path, "does not exist and cannot be created (" + SystemReason() + ").");
    }
    // The new name must survive a power cut as well as the numbers written into it.
    std::filesystem::path directory = std::filesystem::path(file).parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return "";
}

// Shows a counter file's text in a message: printable ASCII as it is, other bytes as '?'.
std::string Shown(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        shown += IsPrintableAscii(static_cast<std::uint8_t>(c)) ? c : '?';
    }
    return shown;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Takes the number under the lock held on `fd`. Returns "" or the refusal.
std::string TakeLocked(const std::string& path, int fd, std::uint32_t& number) {
    std::uint8_t buffer[kCounterMaxBytes + 1];
    const IoResult read = ReadAllAt(fd, buffer, 0);
    if (!read.ok()) {
        return CounterError(path, "cannot be read (" + IoReason(read.error) + ").");
    }
    const std::size_t got = read.count;
    if (got > kCounterMaxBytes) {
        return CounterError(
            path, Format("holds more than %zu bytes, not one board number.", kCounterMaxBytes));
    }
    std::string_view text(reinterpret_cast<const char*>(buffer), got);
    while (!text.empty() && IsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSpace(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return CounterError(path, "is empty: it must hold the next board number as decimal text.");
    }
    constexpr std::uint64_t kLargest = 0xFFFFFFFF;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return CounterError(
                path, "does not hold a decimal number (it holds \"" + Shown(text) + "\").");
        }
        // Stop growing past the largest number, so that any count of digits is judged alike.
        value = std::min(value * 10 + static_cast<std::uint64_t>(c - '0'), kLargest + 1);
    }
    if (value == 0) {
        return CounterError(path, "holds 0, but board numbers start at 1.");
    }
    if (value > kLargest) {
        return CounterError(
            path, "holds " + std::string(text) + ", above the largest board number 4294967295.");
    }

    const std::string next = std::to_string(value + 1) + "\n";
    const IoResult put = WriteAllAt(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(next.data()), next.size()), 0);
    if (!put.ok()) {
        return CounterError(path, "cannot be written (" + IoReason(put.error) + ").");
    }
    if (::ftruncate(fd, static_cast<off_t>(next.size())) != 0) {
        return CounterError(path, "cannot be written (" + SystemReason() + ").");
    }
    if (::fsync(fd) != 0) {
        return CounterError(path, "cannot be synced (" + SystemReason() + ").");
    }
    number = static_cast<std::uint32_t>(value);
    return "";
}

}  // namespace

BoardNumberTake TakeBoardNumber(const std::string& path) {
    BoardNumberTake take;
    if (path.empty()) {
        take.error = "No board counter file was named.";
        return take;
    }
    // Links are followed by the rule for every file opened for writing (link/write_open.h); the
    // file is then opened, or made, under the name they lead to.
    const Checked<WritePlace> place = FollowForWriting(path);
    if (!place) {
        take.error = CounterError(path, "cannot be opened (" + place.refusal().words + ").");
        return take;
    }
    const std::string& file = place->path;
    const int flags = O_RDWR | O_CLOEXEC | (place->kernelLink ? 0 : O_NOFOLLOW);
    int fd = ::open(file.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        take.error = CreateCounter(path, file);
        if (!take.error.empty()) {
            return take;
        }
        fd = ::open(file.c_str(), flags);
    }
    if (fd < 0) {
        take.error = CounterError(path, "cannot be opened (" + SystemReason() + ").");
        return take;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        take.error = CounterError(path, "is not a regular file.");
        ::close(fd);
        return take;
    }

    // Wait for the lock, but not for ever: a process stopped while it holds it is reported.
    const auto deadline = std::chrono::steady_clock::now() + kCounterLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            break;
        }
        const int reason = errno;
        if (reason == EINTR) {
            continue;
        }
        if (reason != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            errno = reason;
            take.error = reason == EWOULDBLOCK
                             ? CounterError(path, "stayed locked by another process for 10 s.")
                             : CounterError(path, "cannot be locked (" + SystemReason() + ").");
            ::close(fd);
            return take;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    take.error = TakeLocked(path, fd, take.number);
    take.ok = take.error.empty();
    // Closing releases the lock, after the new number is on the disk.
    ::close(fd);
    return take;
}

}  // namespace vellumin
