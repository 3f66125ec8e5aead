// The facts of the module's configuration flash, an M25P20 (2 Mbit SPI NOR), in one place.
// Everything that sizes a buffer, walks the flash or judges a status byte takes them from here.
//
// Source: M25P20 datasheet — memory organisation (4 sectors of 64 KiB, 1024 pages of 256 bytes),
// status register format, READ IDENTIFICATION (manufacturer 0x20, memory type 0x20, capacity
// 0x12), and the AC characteristics (fR for READ, fC for every other instruction).
// Busy times (tPP, tSE, tBE) belong to the emulator's flash model, which is the one table of them.
#pragma once

#include <array>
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

// Highest serial clock: READ (0x03) up to fR, every other instruction up to fC.
inline constexpr std::uint32_t kFlashMaxReadClockHz = 20'000'000;
inline constexpr std::uint32_t kFlashMaxClockHz = 25'000'000;

}  // namespace vellumin
