// The byte frames that carry SPI flash commands through the MPSSE engine of channel A.
// Every frame goes to the module in one write of exactly its length. These builders are pure:
// bytes in, bytes out, no device behind them.
//
// Hardware facts:
//  - MPSSE commands from FTDI's application note AN_108 (command processor for MPSSE):
//    0x80/0x82 set low/high pins (value, direction), 0x86 clock divisor, 0x13 clock bits out on
//    the falling edge MSB first, 0x11 clock bytes out on the falling edge MSB first, 0x20 clock
//    bytes in on the rising edge MSB first, 0x87 send immediate; 0x8A divide-by-5 off, 0x8D
//    three-phase clocking off, 0x97 adaptive clocking off (the fast streams' clock set-up).
//    Lengths are little-endian and hold the count minus one.
//  - Channel A wiring on the module: ADBUS0 SK -> flash C, ADBUS1 DO -> flash D, ADBUS2 DI <- flash
//    Q, flash S# on ADBUS4 (active low). Direction 0xFB makes every low pin an output but DI.
//  - SPI NOR opcodes of the 25-series flash (M25P20 datasheet, instruction set table).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/flash_chip.h"

namespace vellumin::frames {

// Low-byte pin states (value, direction).
inline constexpr std::uint8_t kPinsIdle = 0xFE;    // chip select high, clock low
inline constexpr std::uint8_t kPinsSelect = 0xEE;  // as idle, bit 4 (flash S#) low
inline constexpr std::uint8_t kLowDirection = 0xFB;

// MPSSE command bytes, for the standard frames and the fast streams alike.
enum class Mpsse : std::uint8_t {
    SetLowPins = 0x80,
    SetHighPins = 0x82,
    SetDivisor = 0x86,
    BitsOutFalling = 0x13,
    BytesOutFalling = 0x11,
    BytesInRising = 0x20,
    SendImmediate = 0x87,
    DivideBy5Off = 0x8A,
    ThreePhaseOff = 0x8D,
    AdaptiveOff = 0x97,
};

// SPI NOR opcodes.
enum class Spi : std::uint8_t {
    Read = 0x03,
    ReadStatus = 0x05,
    WriteEnable = 0x06,
    WriteDisable = 0x04,
    PageProgram = 0x02,
    BulkErase = 0xC7,
    SectorErase = 0xD8,
    ReadId = 0x9F,
    WriteStatus = 0x01,
};

// The byte a command or an opcode is on the wire.
constexpr std::uint8_t Byte(Mpsse c) {
    return static_cast<std::uint8_t>(c);
}
constexpr std::uint8_t Byte(Spi c) {
    return static_cast<std::uint8_t>(c);
}

inline constexpr std::size_t kPageSize = static_cast<std::size_t>(kFlashPageSize);
inline constexpr std::size_t kReadChunk = 4096;

inline constexpr std::size_t kShortFrameLen = 13;  // write enable, write disable, bulk erase
inline constexpr std::size_t kStatusReadLen = 16;
inline constexpr std::size_t kReadCommandLen = 18;
inline constexpr std::size_t kSectorEraseLen = 22;
inline constexpr std::size_t kPageProgramLen = 789;
inline constexpr std::size_t kEraseClosingLen = 16;
inline constexpr std::size_t kSectorClosingLen = 25;
inline constexpr std::size_t kProgramClosingLen = 792;
inline constexpr std::size_t kCleanUpLen = 16;
inline constexpr std::size_t kWriteStatusLen = 16;

using Frame3 = std::array<std::uint8_t, 3>;
using ShortFrame = std::array<std::uint8_t, kShortFrameLen>;

Frame3 ClockDivisor();         // 86 01 00
Frame3 HoldControlLines();     // 82 04 0C
Frame3 ReleaseControlLines();  // 82 00 00
ShortFrame WriteEnableFrame();
ShortFrame WriteDisableFrame();
ShortFrame BulkEraseFrame();
std::array<std::uint8_t, kStatusReadLen> StatusReadFrame();
// Reads the three JEDEC identification bytes (manufacturer, memory type, capacity).
std::array<std::uint8_t, kStatusReadLen> ReadIdFrame();
std::array<std::uint8_t, kReadCommandLen> ReadCommandFrame();  // leaves the flash selected
// The read command from `address` (below 0x40000): the frame above at address 0.
std::array<std::uint8_t, kReadCommandLen> ReadCommandFrame(std::uint32_t address);
std::array<std::uint8_t, 4> ReadChunkRequest();  // 20 FF 0F 87: 4096 bytes in
// `count` bytes in (1 to 4096): the request above at 4096.
std::array<std::uint8_t, 4> ReadChunkRequest(std::size_t count);
std::array<std::uint8_t, 6> ReadBackClosingFrame();            // 80 FE FB 82 00 00
std::array<std::uint8_t, kSectorEraseLen> SectorEraseFrame();  // sector at address 0
// The sector erase of the sector that holds `address`: the frame above at address 0.
std::array<std::uint8_t, kSectorEraseLen> SectorEraseFrame(std::uint32_t address);
// Write status register (WRSR) with `value`: select, 01, the value, deselect, send immediate.
std::array<std::uint8_t, kWriteStatusLen> WriteStatusFrame(std::uint8_t value);

// Page program of the 256 bytes `data` at `pageAddress` (a multiple of 256 below 0x40000; the
// lowest address byte always goes out as 0x00).
std::array<std::uint8_t, kPageProgramLen> PageProgramFrame(
    std::uint32_t pageAddress, std::span<const std::uint8_t, kPageSize> data);

std::array<std::uint8_t, kEraseClosingLen> EraseClosingWrite();    // bulk erase + release
std::array<std::uint8_t, kSectorClosingLen> SectorClosingWrite();  // sector erase + release
std::array<std::uint8_t, kSectorClosingLen> SectorClosingWrite(std::uint32_t address);
// The last page's frame once more, followed by release control lines.
std::array<std::uint8_t, kProgramClosingLen> ProgramClosingWrite(
    std::span<const std::uint8_t, kPageProgramLen> lastPageFrame);

// What an operation that ends early sends: the write-disable frame, whose leading idle pin state
// also ends a read in progress, then release control lines. The flash is left deselected and
// write-disabled, the control lines released.
std::array<std::uint8_t, kCleanUpLen> CleanUpFrame();

}  // namespace vellumin::frames
