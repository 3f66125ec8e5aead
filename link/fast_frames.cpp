/*
 * Builds the MPSSE command bytes for SPI flash transactions and works out clock divisors and shift
 * times. The Stream methods here only append to m_bytes, so the order of calls is the order in
 * which the chip executes them. The transaction methods frame their bytes between Select and
 * Deselect, whereas ReadFrom leaves the flash selected for the caller to clock data in and then
 * deselect.
 */
#include "link/fast_frames.h"

#include <algorithm>

namespace vellumin::fast {
namespace {

using frames::Byte;
using frames::Mpsse;

constexpr std::uint32_t kMaxDivisor = 0xFFFF;

}  // namespace

std::optional<Sck> SckAtMost(std::uint32_t hz) {
    // SCK = base / ((1 + d) * 2): the smallest d with base / (2 * (1 + d)) <= hz.
    constexpr std::uint64_t half = kBaseClockHz / 2;
    if (hz == 0)
        return std::nullopt;
    // Rounding up keeps the rate at or below hz: for 20 MHz, 30 / 20 rounds up to 2 steps, so
    // divisor 1 and 15 MHz.
    const std::uint64_t steps = (half + hz - 1) / hz;  // 1 + d, rounded up
    if (steps - 1 > kMaxDivisor)
        return std::nullopt;
    const auto divisor = static_cast<std::uint16_t>(std::max<std::uint64_t>(steps, 1) - 1);
    return Sck{divisor, static_cast<std::uint32_t>(half / (1 + std::uint64_t{divisor}))};
}

std::uint64_t ShiftNanos(const Sck& sck, std::uint64_t bits) {
    // bits * 2 * (1 + d) / 60 MHz, exactly, in nanoseconds.
    const std::uint64_t halfPeriods = bits * 2 * (1 + std::uint64_t{sck.divisor});
    // Adding kBaseClockHz - 1 rounds up: 8 bits at divisor 1 are 32 base clocks, or 533.3 ns,
    // returned as 534.
    return (halfPeriods * 1'000'000'000 + kBaseClockHz - 1) / kBaseClockHz;
}

void Stream::Put(std::initializer_list<std::uint8_t> bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

void Stream::Length(std::size_t count) {
    // 256 is sent as FF 00 and 65536 as FF FF. A count of 0 would wrap to FF FF, so the callers'
    // loops stop before it.
    const std::size_t n = count - 1;
    Put({static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
}

void Stream::ClockSetup(const Sck& sck) {
    Put({Byte(Mpsse::DivideBy5Off), Byte(Mpsse::AdaptiveOff), Byte(Mpsse::ThreePhaseOff),
         Byte(Mpsse::SetDivisor), static_cast<std::uint8_t>(sck.divisor & 0xFF),
         static_cast<std::uint8_t>(sck.divisor >> 8)});
}

void Stream::HoldControlLines() {
    const auto hold = frames::HoldControlLines();
    m_bytes.insert(m_bytes.end(), hold.begin(), hold.end());
}

void Stream::ReleaseControlLines() {
    const auto release = frames::ReleaseControlLines();
    m_bytes.insert(m_bytes.end(), release.begin(), release.end());
}

void Stream::Select() {
    Put({Byte(Mpsse::SetLowPins), frames::kPinsSelect, frames::kLowDirection});
}

void Stream::Deselect() {
    Put({Byte(Mpsse::SetLowPins), frames::kPinsIdle, frames::kLowDirection});
}

void Stream::SendImmediate() {
    Put({Byte(Mpsse::SendImmediate)});
}

void Stream::BytesOut(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // 65537 bytes become two commands, of 65536 and 1; no pin command comes between them, so
        // the flash sees one unbroken transfer.
        const std::size_t n = std::min(bytes.size(), kMaxShiftBytes);
        Put({Byte(Mpsse::BytesOutFalling)});
        Length(n);
        m_bytes.insert(m_bytes.end(), bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
    }
}

void Stream::BytesIn(std::size_t count) {
    while (count > 0) {
        const std::size_t n = std::min(count, kMaxShiftBytes);
        // The command carries no data; the bytes it clocks in come back to the host, which has to
        // read them.
        Put({Byte(Mpsse::BytesInRising)});
        Length(n);
        count -= n;
    }
}

void Stream::Command(frames::Spi opcode) {
    Select();
    const std::uint8_t op = Byte(opcode);
    BytesOut(std::span(&op, 1));
    Deselect();
}

void Stream::CommandAt(frames::Spi opcode, std::uint32_t address) {
    Select();
    const std::uint8_t command[] = {Byte(opcode), static_cast<std::uint8_t>(address >> 16),
                                    static_cast<std::uint8_t>(address >> 8),
                                    static_cast<std::uint8_t>(address)};
    BytesOut(command);
    Deselect();
}

void Stream::WriteEnabledPageProgram(std::uint32_t pageAddress,
                                     std::span<const std::uint8_t, frames::kPageSize> data) {
    // Write enable needs a transaction of its own, because it takes effect when the flash is
    // deselected. The flash clears it after a program, so it is sent anew for every page.
    Command(frames::Spi::WriteEnable);
    Select();
    std::uint8_t command[4 + frames::kPageSize] = {
        Byte(frames::Spi::PageProgram), static_cast<std::uint8_t>(pageAddress >> 16),
        static_cast<std::uint8_t>(pageAddress >> 8), static_cast<std::uint8_t>(pageAddress)};
    std::copy(data.begin(), data.end(), command + 4);
    BytesOut(command);
    // Deselecting starts the program cycle; the flash is then busy until the status register says
    // otherwise.
    Deselect();
}

void Stream::WriteEnabledErase(frames::Spi opcode, std::uint32_t address) {
    Command(frames::Spi::WriteEnable);
    // Bulk erase takes no address bytes, so `address` is ignored for it.
    if (opcode == frames::Spi::BulkErase)
        Command(opcode);
    else
        CommandAt(opcode, address);
}

void Stream::WriteEnabledStatusWrite(std::uint8_t value) {
    Command(frames::Spi::WriteEnable);
    Select();
    const std::uint8_t command[] = {Byte(frames::Spi::WriteStatus), value};
    BytesOut(command);
    Deselect();
}

void Stream::StatusPoll(std::size_t count) {
    Select();
    const std::uint8_t op = Byte(frames::Spi::ReadStatus);
    BytesOut(std::span(&op, 1));
    BytesIn(count);
    Deselect();
}

void Stream::ReadFrom(std::uint32_t address) {
    Select();
    const std::uint8_t command[] = {
        Byte(frames::Spi::Read), static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    BytesOut(command);
}

}  // namespace vellumin::fast
