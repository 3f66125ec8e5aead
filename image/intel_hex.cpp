/*
 * Turns Intel HEX text into a SparseImage, or into a refusal that names the line at fault. Feed
 * cuts the incoming pieces into lines, TakeLine drops blanks, TakeRecord checks and decodes one
 * record, and PlaceData stores its bytes in a flash-sized array. Address records change m_base and
 * m_segmented, which govern the data records after them, so lines must be taken in file order. The
 * first failure is kept in m_error and stops further parsing; Finish reports it, or builds the
 * runs of defined addresses.
 */
#include "image/intel_hex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "image/format_text.h"
#include "link/posix_io.h"

namespace vellumin {

namespace {

// Unscoped, so that the raw type byte of a record can be compared with these values in a switch
// without a cast.
enum RecordType : std::uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegmentAddress = 0x02,
    kStartSegmentAddress = 0x03,
    kExtendedLinearAddress = 0x04,
    kStartLinearAddress = 0x05,
};

// Length, offset (2), type, checksum: the bytes of a record without data.
constexpr std::size_t kRecordOverhead = 5;

// Each character's value as a hex digit, or -1.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> table{};
    // Without this fill, characters that are no digits would keep the value 0 and pass as the
    // digit '0'.
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c) {
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    }
    // Fills upper and lower case in one pass: 'C' and 'c' both become 12.
    for (int c = 'A'; c <= 'F'; ++c) {
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
        table[static_cast<std::size_t>(c - 'A' + 'a')] = static_cast<std::int8_t>(c - 'A' + 10);
    }
    return table;
}();

bool IsTrailingBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

using image_text::Format;

}  // namespace

// Adding up the run lengths suffices because the runs do not overlap; there is no need to scan
// `defined`.
std::int64_t SparseImage::DefinedCount() const {
    std::int64_t count = 0;
    for (const ImageRange& range : ranges) {
        count += range.length;
    }
    return count;
}

// Bytes start as 0xFF, the value the finished image shows where nothing is defined. The reserve
// lets m_partial grow to a full-length line without reallocating.
IntelHexReader::IntelHexReader(std::string name)
    : m_name(std::move(name)), m_bytes(kFlashSize, 0xFF), m_definedBy(kFlashSize, 0) {
    m_partial.reserve(kMaxHexLineLength);
}

// Returns false so that a caller can fail with `return Fail(...)`. The text it stores is also the
// state: a non-empty m_error means the file is refused.
bool IntelHexReader::Fail(const std::string& cause) {
    m_error = m_name + " line " + std::to_string(m_line) + ": " + cause;
    return false;
}

// Handles the lines that end in this piece and keeps an unfinished rest in m_partial for the next
// call.
bool IntelHexReader::Feed(std::span<const char> text) {
    if (!m_error.empty()) {
        return false;
    }
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at < end) {
        const auto* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
        const char* const pieceEnd = newline != nullptr ? newline : end;
        const auto pieceLength = static_cast<std::size_t>(pieceEnd - at);
        // Checked before the append, so m_partial stays within its limit: 590 stored characters
        // and 20 new ones make 610, over 600, and are refused without being copied.
        if (m_partial.size() + pieceLength > kMaxHexLineLength) {
            return Fail(Format("the line is longer than any record (more than %zu characters).",
                               kMaxHexLineLength));
        }
        // No line end yet, so the rest waits in m_partial; a later Feed or Finish completes the
        // line.
        if (newline == nullptr) {
            m_partial.append(at, pieceLength);
            return true;
        }
        // A line that lies whole in this piece is read where it stands, without a copy.
        bool taken;
        if (m_partial.empty()) {
            taken = TakeLine(std::string_view(at, pieceLength));
        } else {
            m_partial.append(at, pieceLength);
            taken = TakeLine(m_partial);
            m_partial.clear();
        }
        if (!taken) {
            return false;
        }
        // Counted only after the line is accepted, so that Fail names the line being read and not
        // the next one.
        ++m_line;
        at = newline + 1;
    }
    return true;
}

// Moves m_bytes out of the reader on success, so the reader cannot be used again afterwards.
IntelHexLoad IntelHexReader::Finish() {
    IntelHexLoad load;
    // The last line may lack its line end.
    if (m_error.empty() && !m_partial.empty()) {
        if (TakeLine(m_partial)) {
            ++m_line;
        }
        m_partial.clear();
    }
    if (m_error.empty() && m_endLine == 0) {
        // m_line is one past the last line read.
        if (m_line == 1) {
            m_error = m_name + ": the file is empty; it has no end record.";
        } else {
            --m_line;
            Fail("the file ends without an end record (type 01).");
        }
    }
    // Bytes placed before the failure stay inside the reader; the caller gets an image that
    // defines nothing.
    if (!m_error.empty()) {
        load.error = m_error;
        return load;
    }

    load.ok = true;
    load.image.bytes = std::move(m_bytes);
    // Walking the addresses upward gives sorted, maximal runs whatever the order of the records.
    // Data at 0 to 15 and at 16 to 31 becomes the one run {0, 32}, while a gap starts a new run.
    for (std::int32_t address = 0; address < kFlashSize; ++address) {
        if (m_definedBy[static_cast<std::size_t>(address)] == 0) {
            continue;
        }
        load.image.defined[static_cast<std::size_t>(address)] = 1;
        if (!load.image.ranges.empty() && load.image.ranges.back().End() == address) {
            ++load.image.ranges.back().length;
        } else {
            load.image.ranges.push_back({address, 1});
        }
    }
    return load;
}

bool IntelHexReader::TakeLine(std::string_view line) {
    while (!line.empty() && IsTrailingBlank(line.back())) {
        line.remove_suffix(1);
    }
    // Comes before the end-record check, which is what allows blank lines after the end record.
    if (line.empty()) {
        return true;
    }
    if (m_endLine != 0) {
        return Fail(Format("there is more after the end record of line %llu.",
                           static_cast<unsigned long long>(m_endLine)));
    }
    return TakeRecord(line);
}

// Checks the text first, then length and checksum, and only then acts on the type, so a damaged
// record never changes the base address or the stored bytes.
bool IntelHexReader::TakeRecord(std::string_view line) {
    if (line.front() != ':') {
        return Fail("the line does not begin with ':'.");
    }
    const std::string_view digits = line.substr(1);
    // All characters are checked before any pair is decoded, so the decoding below never meets a
    // -1 from the table.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const auto c = static_cast<unsigned char>(digits[i]);
        if (kHexValue[c] < 0) {
            // Column 1 is the ':'.
            if (c >= 0x20 && c < 0x7F) {
                return Fail(Format("'%c' (column %zu) is not a hex digit.", c, i + 2));
            }
            return Fail(Format("the byte 0x%02X (column %zu) is not a hex digit.", c, i + 2));
        }
    }
    if (digits.size() % 2 != 0) {
        return Fail(Format("the record has an odd number of hex digits (%zu).", digits.size()));
    }
    // At most 255 data bytes: kMaxHexLineLength bounds the line, so this fits.
    std::array<std::uint8_t, kMaxHexLineLength / 2> record;
    // A line of 600 characters has at most 599 after the ':', which makes 299 whole bytes; the
    // array holds 300.
    const std::size_t count = digits.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        // The first digit of a pair is the high half: "1F" gives 1 << 4 | 15, which is 0x1F.
        record[i] =
            static_cast<std::uint8_t>(kHexValue[static_cast<unsigned char>(digits[2 * i])] << 4 |
                                      kHexValue[static_cast<unsigned char>(digits[2 * i + 1])]);
    }
    // Must precede the length check: with fewer than 5 bytes the unsigned subtraction there would
    // wrap around, and the header fields might not have been filled.
    if (count < kRecordOverhead) {
        return Fail(
            Format("the record is too short: %zu bytes, where a record has at least 5 "
                   "(length, offset, type, checksum).",
                   count));
    }
    const std::size_t dataLength = record[0];
    if (count - kRecordOverhead != dataLength) {
        return Fail(Format("the length field says %zu data bytes, the record holds %zu.",
                           dataLength, count - kRecordOverhead));
    }
    unsigned sum = 0;
    // Leaves out the last byte, which is the checksum itself.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        sum += record[i];
    }
    // The two's complement of the sum. For ":00000001FF" the sum is 1 and the result 0xFF; for a
    // sum of 0 the cast turns 0x100 into 0.
    const auto checksum = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    if (checksum != record[count - 1]) {
        return Fail(
            Format("the checksum is 0x%02X, the record says 0x%02X.", checksum, record[count - 1]));
    }

    const auto offset = static_cast<std::uint16_t>(record[1] << 8 | record[2]);
    const std::uint8_t type = record[3];
    // A view into the local array past the four header bytes, valid only during this call.
    const std::span<const std::uint8_t> data(record.data() + 4, dataLength);
    switch (type) {
        case kData:
            return PlaceData(offset, data);
        case kEndOfFile:
            if (!data.empty()) {
                return Fail(
                    Format("the end record has a length of %zu; an end record holds "
                           "no data.",
                           data.size()));
            }
            if (offset != 0) {
                return Fail(Format(
                    "the end record's address field is %04X; an end record's is 0000.", offset));
            }
            // Line numbers start at 1, so a stored line can never be mistaken for the 0 that means
            // no end record yet.
            m_endLine = m_line;
            return true;
        case kExtendedSegmentAddress:
        case kExtendedLinearAddress: {
            const bool linear = type == kExtendedLinearAddress;
            if (data.size() != 2) {
                return Fail(
                    Format("the extended %s address record has a length of %zu; it "
                           "must be 2.",
                           linear ? "linear" : "segment", data.size()));
            }
            const auto value = static_cast<std::uint32_t>(data[0] << 8 | data[1]);
            // Both kinds can name the same base: linear 0x0001 shifted by 16 and segment 0x1000
            // shifted by 4 both give 0x10000. They differ in how offsets run past 64 KiB, hence
            // m_segmented.
            m_base = linear ? value << 16 : value << 4;
            m_segmented = !linear;
            return true;
        }
        case kStartSegmentAddress:
        case kStartLinearAddress: {
            // Where a processor would start; a flash has no use for it, but a record of the
            // wrong shape says the file is not what it seems.
            const char* kind = type == kStartLinearAddress ? "linear" : "segment";
            if (data.size() != 4) {
                return Fail(Format("the start %s address record has a length of %zu; it must be 4.",
                                   kind, data.size()));
            }
            if (offset != 0) {
                return Fail(
                    Format("the start %s address record's address field is %04X; it must be 0000.",
                           kind, offset));
            }
            return true;
        }
        default:
            return Fail(Format("unknown record type 0x%02X.", type));
    }
}

bool IntelHexReader::PlaceData(std::uint16_t offset, std::span<const std::uint8_t> data) {
    // Never 0, which would mark the byte as undefined.
    const auto lineMark = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(m_line, std::numeric_limits<std::uint32_t>::max()));
    // With offset 0xFFFE the third byte goes to base + 0 under a segment base, but to base +
    // 0x10000 under a linear one.
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Under a segment base the offset wraps within its 64 KiB; under a linear base it runs on.
        const std::uint64_t address =
            m_segmented ? m_base + ((offset + i) & 0xFFFF) : std::uint64_t{m_base} + offset + i;
        // The sum is made in 64 bits, so a linear base near the top of the 32-bit range cannot
        // wrap round to a low address and slip past this check.
        if (address >= static_cast<std::uint64_t>(kFlashSize)) {
            return Fail(Format("data at 0x%05llX lies beyond the flash, which ends at 0x%05X.",
                               static_cast<unsigned long long>(address), kFlashSize - 1));
        }
        const auto at = static_cast<std::size_t>(address);
        // Asks the line table, not the stored value, because 0xFF is also a value that a file may
        // define.
        if (m_definedBy[at] != 0) {
            if (m_bytes[at] != data[i]) {
                return Fail(Format("byte 0x%05X is 0x%02X here and 0x%02X on line %u.",
                                   static_cast<unsigned>(address), data[i], m_bytes[at],
                                   m_definedBy[at]));
            }
            // The first line that defined the byte stays on record, and a later conflict is
            // reported against it.
            continue;
        }
        m_bytes[at] = data[i];
        m_definedBy[at] = lineMark;
    }
    return true;
}

IntelHexLoad ParseIntelHex(const std::string& name, std::string_view text) {
    IntelHexReader reader(name);
    // The result can be ignored: a refusal is kept in the reader, and Finish returns it.
    reader.Feed(text);
    return reader.Finish();
}

IntelHexLoad LoadIntelHexFile(const std::string& path) {
    IntelHexLoad load;
    if (path.empty()) {
        load.error = "No HEX file was named.";
        return load;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        load.error = path + ": cannot be opened (" + std::strerror(errno) + ").";
        return load;
    }
    IntelHexReader reader(path);
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
        const IoResult got = ReadAll(fd, chunk);
        if (!got.ok()) {
            load.error = path + ": cannot be read (" + IoReason(got.error) + ").";
            ::close(fd);
            return load;
        }
        const std::span<const char> text(reinterpret_cast<const char*>(chunk.data()), got.count);
        // The order of the tests matters: a short last chunk is fed before its length ends the
        // loop. A refusal by Feed also leaves the loop, and Finish below supplies its text.
        if (got.count == 0 || !reader.Feed(text) || got.count < chunk.size()) {
            break;
        }
    }
    ::close(fd);
    return reader.Finish();
}

}  // namespace vellumin
