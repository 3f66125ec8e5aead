// The board stamp: a 64-byte record that a production run writes into each board's flash image,
// so that every board carries its own number, when it was programmed and by which module; and
// the counter file that hands out the numbers.
//
// Layout (every integer little-endian):
//
// | Offset | Size | Content                                                                  |
// |--------|------|--------------------------------------------------------------------------|
// | 0      | 4    | magic: the ASCII letters "KVXS" (4B 56 58 53)                            |
// | 4      | 1    | version: 1                                                               |
// | 5      | 3    | zero                                                                     |
// | 8      | 4    | board number (u32)                                                       |
// | 12     | 8    | UTC time of programming, in seconds since 1970-01-01 00:00:00 (u64)      |
// | 20     | 32   | the module's USB serial: ASCII, NUL-padded (no NUL when it fills all 32) |
// | 52     | 8    | zero                                                                     |
// | 60     | 4    | CRC-32 of bytes 0 to 59 (u32): the IEEE 802.3 polynomial, reflected,     |
// |        |      | initial value and final XOR 0xFFFFFFFF, as zlib's crc32() computes it    |
//
// The serial field holds the serial's bytes 0x20 to 0x7E as they are; every other byte (a control
// character, a byte of a UTF-8 sequence) becomes '?', so the field is always printable ASCII
// followed by NULs. A serial longer than 32 bytes keeps its first 32. The board number, not the
// serial, is what tells boards apart.
//
// The stamp sits at a page boundary inside the flash, on bytes that the image leaves undefined:
// it never replaces a byte of the design. For a .bit file's image the defined bytes are the
// prefix and the bitstream, [0, 8 + bitstream bytes); for a HEX file they are its ranges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "image/intel_hex.h"

namespace vellumin {

inline constexpr std::size_t kBoardStampSize = 64;
inline constexpr std::array<std::uint8_t, 4> kBoardStampMagic{'K', 'V', 'X', 'S'};
inline constexpr std::uint8_t kBoardStampVersion = 1;
inline constexpr std::size_t kBoardStampSerialSize = 32;

using BoardStampBytes = std::array<std::uint8_t, kBoardStampSize>;

struct BoardStamp {
    std::uint32_t boardNumber = 0;
    std::uint64_t utcSeconds = 0;
    // The module's USB serial. Encoding makes it printable ASCII of at most 32 bytes (above).
    std::string serial;

    friend bool operator==(const BoardStamp&, const BoardStamp&) = default;
};

// The record for `stamp`. Never fails: the serial is fitted to its field as described above.
BoardStampBytes EncodeBoardStamp(const BoardStamp& stamp);

struct BoardStampDecode {
    bool ok = false;
    BoardStamp stamp;   // when ok; the serial without its NUL padding
    std::string error;  // when !ok: what is wrong with the record, in words
};

// Reads a record back and checks all of it: its size, magic, version, CRC, zero bytes, and that
// the serial field is printable ASCII followed only by NULs.
BoardStampDecode DecodeBoardStamp(std::span<const std::uint8_t> record);

// Whether a stamp may go at `address` in an image whose defined bytes are `defined` (any order):
// the address must be a page boundary (a multiple of kFlashPageSize) inside the flash, and none
// of the stamp's 64 bytes may be one the image defines. Returns "" when it may, else the refusal
// in words (naming the nearest page boundaries, or the defined bytes it would cover and the first
// page boundary behind them where it would fit).
std::string CheckStampAddress(std::int64_t address, std::span<const ImageRange> defined);

struct BoardNumberTake {
    bool ok = false;
    std::uint32_t number = 0;  // when ok: the number this board takes
    std::string error;         // when !ok: the counter file's path and what is wrong
};

// Takes the next board number from the counter file at `path`, which holds it as decimal text
// (white space around it is allowed, so `echo 1000 > FILE` starts a line at 1000).
//
// - Links are followed by the rule for every file opened for writing (link/write_open.h: not
//   one that another user made in a sticky folder that every user may write); the file is
//   opened, or made, under the name they lead to.
// - A missing file is created holding "1", so a new counter's first board is number 1. It appears
//   whole or not at all (written beside it, then linked into place), so no other process can
//   find it empty.
// - Under an exclusive flock on the file itself, held for at most 10 s of waiting (a process that
//   keeps it longer is reported), the number is read, the following number is written back in
//   place as "N\n" and the file is fsynced; only then is the lock released and the number
//   returned. The new text is written over the old, and the file then cut to its length (never
//   emptied first), so a crash mid-write leaves the old number, the new one, or text that is
//   refused, never a smaller number.
// - Every number taken is used up: a board that then fails keeps it, and it is never issued
//   again by any process on this host that uses the same file.
// - Refused with the path and the reason: a file that is empty, holds anything but one decimal
//   number, holds 0 (numbers start at 1), or a number above 4294967295 (the largest u32; when that
//   one is taken, the file holds 4294967296 and every later take is refused); a file that cannot be
//   opened, locked, written or synced (the system's reason).
BoardNumberTake TakeBoardNumber(const std::string& path);

}  // namespace vellumin
