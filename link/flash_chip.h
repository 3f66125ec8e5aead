// The facts of the module's configuration flash, an M25P20 (2 Mbit SPI NOR), in one place.
// Everything that sizes a buffer, walks the flash or judges a status byte takes them from here.
//
// Source: M25P20 datasheet — memory organisation (4 sectors of 64 KiB, 1024 pages of 256 bytes),
// status register format, READ IDENTIFICATION (manufacturer 0x20, memory type 0x20, capacity
// 0x12), and the AC characteristics (fR for READ, fC for every other instruction).
// Busy times (tPP, tSE, tBE) belong to the emulator's flash model, which is the one table of them;
// the product keeps only the typical erase times below, to show an erase's progress.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace vellumin {

inline constexpr std::int32_t kFlashSize = 0x40000;  // 262144 bytes, the whole flash as one image
inline constexpr std::int32_t kFlashPageSize = 256;
inline constexpr std::int32_t kFlashSectorSize = 0x10000;
inline constexpr std::int32_t kFlashSectorCount = kFlashSize / kFlashSectorSize;
inline constexpr std::int32_t kFlashPageCount = kFlashSize / kFlashPageSize;
static_assert(kFlashSectorCount == 4 && kFlashPageCount == 1024);

// Status register bits.
inline constexpr std::uint8_t kStatusWip = 0x01;           // write in progress
inline constexpr std::uint8_t kStatusWel = 0x02;           // write-enable latch
inline constexpr std::uint8_t kStatusBlockProtect = 0x0C;  // BP1:BP0
inline constexpr std::uint8_t kStatusSrwd = 0x80;          // status register write disable

// JEDEC identification (answer to 0x9F): manufacturer, memory type, capacity.
inline constexpr std::array<std::uint8_t, 3> kFlashJedecId{0x20, 0x20, 0x12};
// The capacity byte is log2 of the size in bytes: 0x12 is 2^18 = 256 KiB.
inline constexpr std::uint8_t kFlashCapacityByte = 0x12;
static_assert(std::int32_t{1} << kFlashCapacityByte == kFlashSize);

// The area that the block-protect bits BP1:BP0 protect (M25P20 datasheet, protected area sizes):
// 00 none, 01 the upper quarter (sector 3), 10 the upper half (sectors 2-3), 11 everything. The
// lowest protected address; kFlashSize when nothing is protected.
constexpr std::uint32_t ProtectedFrom(std::uint8_t status) {
    switch ((status & kStatusBlockProtect) >> 2) {
        case 1:
            return 3u * kFlashSectorSize;
        case 2:
            return 2u * kFlashSectorSize;
        case 3:
            return 0;
        default:
            return static_cast<std::uint32_t>(kFlashSize);
    }
}
// Whether `address` lies in the protected area: a page program or sector erase there is ignored.
constexpr bool IsProtected(std::uint8_t status, std::uint32_t address) {
    return address >= ProtectedFrom(status);
}
// A bulk erase is ignored while any block is protected, whichever.
constexpr bool BulkEraseRefused(std::uint8_t status) {
    return (status & kStatusBlockProtect) != 0;
}

// What a part's status register says is write-protected: the addresses [from, end) (empty when
// from == end), or, when `someSectors`, a set of sectors that the register does not name (parts
// that protect each sector on its own).
struct ProtectedArea {
    std::uint32_t from = 0;
    std::uint32_t end = 0;
    bool someSectors = false;
    bool None() const { return from == end && !someSectors; }
    bool Whole() const { return from == 0 && end == static_cast<std::uint32_t>(kFlashSize); }
    friend bool operator==(const ProtectedArea&, const ProtectedArea&) = default;
};

// The M25P20's (and MX25L2005's) rule: BP1:BP0 from the top (see ProtectedFrom).
constexpr ProtectedArea TopQuartersArea(std::uint8_t status) {
    return {ProtectedFrom(status), static_cast<std::uint32_t>(kFlashSize), false};
}

// W25X20 (datasheet, status register memory protection): BP2:BP0 in bits 2-4 and TB in bit 5.
// BP 000 nothing; 001 one 64 KiB block, 010 two, from the top (TB 0) or the bottom (TB 1);
// 011 and 1xx the whole array.
constexpr ProtectedArea W25X20Area(std::uint8_t status) {
    const unsigned bp = (status >> 2) & 0x07;
    const bool bottom = (status & 0x20) != 0;
    const auto size = static_cast<std::uint32_t>(kFlashSize);
    if (bp == 0)
        return {size, size, false};
    if (bp >= 3)
        return {0, size, false};
    const std::uint32_t blocks = bp * static_cast<std::uint32_t>(kFlashSectorSize);
    return bottom ? ProtectedArea{0, blocks, false} : ProtectedArea{size - blocks, size, false};
}

// AT25DF021 (datasheet, status register): each sector has its own protection; bits 3:2 (SWP)
// read 00 when none is protected, 11 when all are, 01 when some are. A global protect or
// unprotect writes bits 5:2 all ones or all zeros.
constexpr ProtectedArea SectorFlagsArea(std::uint8_t status) {
    const auto size = static_cast<std::uint32_t>(kFlashSize);
    switch ((status >> 2) & 0x03) {
        case 0:
            return {size, size, false};
        case 3:
            return {0, size, false};
        default:
            return {0, 0, true};
    }
}

// Flash parts known by their JEDEC identification, from their datasheets. The module carries the
// first; the others are pin-compatible 2-Mbit parts.
struct KnownChip {
    std::array<std::uint8_t, 3> id;
    const char* name;
    // The status bits that protect the array, and the value of them that protects all of it.
    std::uint8_t protectBits;
    std::uint8_t protectAll;
    // The bit that, set with the write-protect pin low, locks the status register (SRWD, SRP,
    // SPRL); unprotect clears it with the protect bits.
    std::uint8_t lockBit;
    ProtectedArea (*area)(std::uint8_t status);
};
inline constexpr auto kKnownChips = std::to_array<KnownChip>({
    {kFlashJedecId, "M25P20 (2 Mbit, 64 KiB sectors)", kStatusBlockProtect, kStatusBlockProtect,
     kStatusSrwd, TopQuartersArea},
    {{0xEF, 0x30, 0x12}, "W25X20 (2 Mbit)", 0x3C, 0x1C, 0x80, W25X20Area},
    {{0xC2, 0x20, 0x12},
     "MX25L2005 (2 Mbit)",
     kStatusBlockProtect,
     kStatusBlockProtect,
     0x80,
     TopQuartersArea},
    {{0x1F, 0x43, 0x01}, "AT25DF021 (2 Mbit)", 0x3C, 0x3C, 0x80, SectorFlagsArea},
});
// The known part with this identification; null for any other.
constexpr const KnownChip* FindKnownChip(const std::array<std::uint8_t, 3>& id) {
    for (const KnownChip& chip : kKnownChips) {
        if (chip.id == id)
            return &chip;
    }
    return nullptr;
}

// Typical erase times (M25P20 datasheet, AC characteristics, as the emulated flash model has
// them): an erase cannot tell how far it has got, so the progress shown while it runs is the time
// elapsed against these.
inline constexpr std::chrono::milliseconds kTypicalSectorErase{1000};  // tSE
inline constexpr std::chrono::milliseconds kTypicalBulkErase{3000};    // tBE

// Highest serial clock: READ (0x03) up to fR, every other instruction up to fC.
inline constexpr std::uint32_t kFlashMaxReadClockHz = 20'000'000;
inline constexpr std::uint32_t kFlashMaxClockHz = 25'000'000;

}  // namespace vellumin
