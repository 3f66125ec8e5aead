// The byte streams of fast mode: the same SPI flash commands as the standard frames, but clocked
// at up to 30 MHz and shifted with the MPSSE byte commands, one command per SPI transaction, so
// that one USB write can carry many transactions. These builders are pure: bytes in, bytes out,
// no device behind them.
//
// Hardware facts:
//  - MPSSE commands from FTDI's application note AN_108 (command processor for MPSSE): 0x8A
//    divide-by-5 off (60 MHz base clock), 0x97 adaptive clocking off, 0x8D three-phase clocking
//    off, 0x86 clock divisor (low, high): SCK = 60 MHz / ((1 + divisor) * 2), so 30 MHz at
//    divisor 0 and 15 MHz at divisor 1. 0x11 clocks bytes out on the falling edge MSB first,
//    0x20 clocks bytes in on the rising edge MSB first, 0x31 does both at once; each takes a
//    16-bit length (count minus one, low byte first), so at most 65536 bytes. 0x87 sends what
//    has been read to the host at once. 0x80/0x82 set the low/high pins as in the standard frames.
//  - FT2232H datasheet: each channel has a 4 KiB transmit and a 4 KiB receive buffer.
//  - Channel A wiring and the pin states (0xFE idle, 0xEE flash selected, direction 0xFB) and the
//    control lines are the standard frames' (link/frames.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/frames.h"

namespace vellumin::fast {

inline constexpr std::uint32_t kBaseClockHz = 60'000'000;  // divide-by-5 off
inline constexpr std::uint32_t kMaxSckHz = kBaseClockHz / 2;
inline constexpr std::uint32_t kDefaultSckHz = 15'000'000;
inline constexpr std::size_t kMaxShiftBytes = 65536;
inline constexpr std::size_t kChipBufferSize = 4096;

// A rate the chip can make: its divisor and the SCK that divisor gives.
struct Sck {
    std::uint16_t divisor = 1;
    std::uint32_t hz = kDefaultSckHz;
    bool operator==(const Sck&) const = default;
};

// The fastest rate not above `hz`, with divide-by-5 and three-phase clocking off; nothing when
// `hz` is below the slowest (divisor 0xFFFF, about 458 Hz). Rates above kMaxSckHz give kMaxSckHz.
std::optional<Sck> SckAtMost(std::uint32_t hz);

// Nanoseconds that clocking `bits` bits takes at `sck` (rounded up).
std::uint64_t ShiftNanos(const Sck& sck, std::uint64_t bits);

// A stream of MPSSE commands under construction, sent in one write.
class Stream {
  public:
    // Divide-by-5, adaptive and three-phase clocking off, then the divisor.
    void ClockSetup(const Sck& sck);
    void HoldControlLines();     // 82 04 0C
    void ReleaseControlLines();  // 82 00 00
    void Select();               // 80 EE FB
    void Deselect();             // 80 FE FB
    void SendImmediate();        // 87
    // 0x11 commands that clock `bytes` out (one per 65536 bytes).
    void BytesOut(std::span<const std::uint8_t> bytes);
    // 0x20 commands that clock `count` bytes in (one per 65536 bytes); count 0 adds nothing.
    void BytesIn(std::size_t count);

    // Whole SPI transactions: select, the command bytes, deselect.
    void Command(frames::Spi opcode);
    // The opcode and a 3-byte address, most significant byte first.
    void CommandAt(frames::Spi opcode, std::uint32_t address);
    // Write enable, then page program of the 256 bytes `data` at `pageAddress`.
    void WriteEnabledPageProgram(std::uint32_t pageAddress,
                                 std::span<const std::uint8_t, frames::kPageSize> data);
    // Write enable, then `opcode` (bulk erase, or sector erase of the sector at `address`).
    void WriteEnabledErase(frames::Spi opcode, std::uint32_t address);
    // Write enable, then write status register (WRSR) with `value`.
    void WriteEnabledStatusWrite(std::uint8_t value);
    // One read-status command that clocks `count` status bytes in: the flash sends the register
    // afresh with every byte for as long as it stays selected.
    void StatusPoll(std::size_t count);
    // Selects the flash and sends READ from `address`; the data is then clocked in with BytesIn
    // for as long as the flash stays selected.
    void ReadFrom(std::uint32_t address);

    std::span<const std::uint8_t> bytes() const { return m_bytes; }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    void clear() { m_bytes.clear(); }

  private:
    void Put(std::initializer_list<std::uint8_t> bytes);
    void Length(std::size_t count);  // count minus one, low byte first

    std::vector<std::uint8_t> m_bytes;
};

}  // namespace vellumin::fast
