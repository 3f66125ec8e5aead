// Intel HEX ("PROM") files, as a synthesis tool's PROM generator writes them (".mcs", ".hex"),
// read into the bytes of the flash they define.
//
// The rules the reader keeps, as Intel's 1988 definition of the format has them:
// - A record is one line: ':', then pairs of hex digits (upper or lower case): the data length
//   n, a 16-bit load offset (big-endian), the record type, n data bytes, and a checksum that
//   makes the sum of all the record's bytes 0 modulo 256. Lines end in LF or CR LF; spaces, tabs
//   and CRs at a line's end are ignored; a line holding nothing else is blank and skipped.
// - Type 00, data: byte i goes to base + offset + i. Type 04, extended linear address (two data
//   bytes U): base = U << 16. Type 02, extended segment address (two data bytes S): base = S * 16,
//   and while it rules, offset + i wraps at 0x10000 within the segment, as Intel's definition has
//   it. The last address record of either type rules until the next; before any, base is 0.
// - Types 03 and 05 (start addresses) are checked like any record and otherwise ignored.
// - Type 01 ends the file; it carries no data. After it only blank lines may follow, and a file
//   without one is refused (it may have been cut short).
// - Every byte must lie inside the flash (0 to kFlashSize - 1). A byte that two records define
//   is accepted when both give it the same value, refused when they differ.
//
// Memory: the reader keeps a fixed state of about 1.5 MiB (the flash's bytes, which line
// defined each) whatever the file's size, and reads a file in fixed chunks; a line longer than
// kMaxHexLineLength is refused before it is stored. Time is linear in the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "link/flash_chip.h"

namespace vellumin {

struct IntelHexLoad {
    bool ok = false;
    // When !ok, the refusal in words: "NAME line N: cause." (or "NAME: cause." when the file
    // cannot be read at all), NAME being the name the reader was given.
    std::string error;
    // When ok, what the file defines; when !ok, nothing defined.
    SparseImage image;
};

// The longest line read as a record, trailing blanks included. The longest record has 255 data
// bytes: 1 + 2 * 260 = 521 characters.
inline constexpr std::size_t kMaxHexLineLength = 600;

// Reads a HEX file fed in pieces of any size, split anywhere (the same result for every split).
// Refusals name `name`, which is the file's name as the operator gave it.
class IntelHexReader {
  public:
    explicit IntelHexReader(std::string name);

    // Takes the next bytes of the file. Returns false once the file is refused; further bytes are
    // then ignored.
    bool Feed(std::span<const char> text);
    bool Feed(std::string_view text) {
        return Feed(std::span<const char>(text.data(), text.size()));
    }
    // The file has ended: judges its last line and the end record. Call once, after the last Feed.
    IntelHexLoad Finish();

  private:
    bool Fail(const std::string& cause);
    bool TakeLine(std::string_view line);
    bool TakeRecord(std::string_view line);
    bool PlaceData(std::uint16_t offset, std::span<const std::uint8_t> data);

    std::string m_name;
    std::string m_error;
    std::string m_partial;  // the current line's characters so far (at most kMaxHexLineLength)
    bool m_overlong = false;
    std::uint64_t m_line = 1;     // number of the line being read, from 1
    std::uint64_t m_endLine = 0;  // the end record's line, 0 before it
    std::uint32_t m_base = 0;
    bool m_segmented = false;
    std::vector<std::uint8_t> m_bytes;
    // For each flash address, the line that defined it (saturated at 2^32 - 1), 0 if none.
    std::vector<std::uint32_t> m_definedBy;
};

// Reads the HEX text `text`, named `name` in refusals.
IntelHexLoad ParseIntelHex(const std::string& name, std::string_view text);

// Reads the HEX file at `path`, named by `path` in refusals. A file that cannot be opened or read
// (missing, a directory, no access) is refused with the system's reason.
IntelHexLoad LoadIntelHexFile(const std::string& path);

}  // namespace vellumin
