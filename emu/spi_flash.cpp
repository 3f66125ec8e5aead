#include "emu/spi_flash.h"

#include <algorithm>
#include <utility>

namespace vellumin::emu {
namespace {

constexpr std::uint8_t B(FlashOp op) {
    return static_cast<std::uint8_t>(op);
}

bool Known(std::uint8_t opcode) {
    switch (static_cast<FlashOp>(opcode)) {
        case FlashOp::WriteEnable:
        case FlashOp::WriteDisable:
        case FlashOp::ReadId:
        case FlashOp::ReadStatus:
        case FlashOp::WriteStatus:
        case FlashOp::Read:
        case FlashOp::FastRead:
        case FlashOp::PageProgram:
        case FlashOp::SectorErase:
        case FlashOp::BulkErase:
        case FlashOp::DeepPowerDown:
        case FlashOp::ReleasePowerDown:
            return true;
    }
    return false;
}

// Bytes an instruction needs, opcode included, before S# rising can execute it.
constexpr std::size_t kWriteStatusBytes = 2;
constexpr std::size_t kSectorEraseBytes = 4;
constexpr std::size_t kPageProgramMinBytes = 5;  // opcode, address, at least one data byte
constexpr std::size_t kAddressBytes = 3;

}  // namespace

SpiFlash::SpiFlash(const FlashTimings& timings)
    : m_timings(timings), m_ownMemory(std::make_unique<Memory>()), m_memory(m_ownMemory.get()) {
    m_memory->fill(0xFF);
}

SpiFlash::SpiFlash(Memory& memory, const FlashTimings& timings)
    : m_timings(timings), m_memory(&memory) {}

void SpiFlash::SetPins(bool csHigh, bool clock, bool si, Nanos at) {
    if (clock != m_clock) {
        m_clock = clock;
        if (!m_csHigh) {
            // The edge samples SI as it stood before this change (hold time).
            if (clock)
                OnRisingEdge(m_si, at);
            else
                OnFallingEdge(at);
        }
    }
    m_si = si;
    if (csHigh != m_csHigh) {
        m_csHigh = csHigh;
        if (csHigh)
            OnDeselect(at);
        else
            OnSelect();
    }
}

SpiFlash::ByteSamples SpiFlash::Deselected(std::uint8_t si) {
    // Deselected the flash takes no edge and drives nothing.
    m_si = (si & 1) != 0;
    const std::uint8_t level = SoLevel() ? 0xFF : 0x00;
    return ByteSamples{level, level};
}

SpiFlash::ByteSamples SpiFlash::ClockOperandByte(std::uint8_t si, Nanos lastRise, Nanos lastFall) {
    // Rise 0, fall 0, ..., rise 7, fall 7 of a byte after the opcode, in closed form. Every rise
    // is at one rate and shifts SI in; only the eighth completes a byte (OnByte, which in this
    // phase changes nothing that SO depends on until the eighth fall). Falls 0-6 move SO to the
    // next bit of the byte being sent (the eighth fetches the next byte, run as it stands), so
    // SO is the same before a period's rise and before its fall.
    m_fastestClockHz = std::max(m_fastestClockHz, m_clockHz);
    const bool late = m_overclockFaults && Overclocked();
    std::uint8_t seen = 0xFF;
    if (m_so) {
        const std::uint8_t first = *m_so ? 0x80 : 0x00;
        if (late) {
            // Each fall shows the bit before the one it moves to.
            seen = static_cast<std::uint8_t>(first | (m_lastOutBit ? 0x40 : 0x00) |
                                             ((m_shiftOut >> 1) & 0x3F));
            m_so = ((m_shiftOut >> 1) & 1) != 0;
        } else {
            seen = static_cast<std::uint8_t>(first | (m_shiftOut & 0x7F));
            m_so = (m_shiftOut & 1) != 0;
        }
        m_lastOutBit = (m_shiftOut & 1) != 0;
    }
    m_shiftIn = si;
    m_bits += 8;
    OnByte(si, lastRise);
    OnFallingEdge(lastFall);
    m_si = (si & 1) != 0;
    return ByteSamples{seen, seen};
}

void SpiFlash::OnSelect() {
    m_phase = Phase::Opcode;
    m_opcode = 0;
    m_bits = 0;
    m_shiftIn = 0;
    m_operand.fill(0);
    m_operandBytes = 0;
    m_so.reset();
    m_pageLatched.fill(false);
    m_fastestClockHz = 0;
    m_lastOutBit = true;
}

bool SpiFlash::Overclocked() const {
    const double limit = m_opcode == B(FlashOp::Read) ? kFlashMaxReadClockHz : kFlashMaxClockHz;
    return m_fastestClockHz > limit;
}

void SpiFlash::OnRisingEdge(bool si, Nanos at) {
    m_fastestClockHz = std::max(m_fastestClockHz, m_clockHz);
    m_shiftIn = static_cast<std::uint8_t>((m_shiftIn << 1) | (si ? 1 : 0));
    ++m_bits;
    if (m_bits % 8 == 0)
        OnByte(m_shiftIn, at);
}

void SpiFlash::OnFallingEdge(Nanos at) {
    if (m_phase == Phase::Ignore) {
        m_so.reset();
        m_lastOutBit = true;
        return;
    }
    // The bit that the next rising edge will take.
    const std::size_t index = m_bits / 8;
    const std::size_t bit = m_bits % 8;
    if (bit == 0) {
        const std::optional<std::uint8_t> next = OutputByte(index, at);
        if (!next) {
            m_so.reset();
            m_lastOutBit = true;
            return;
        }
        m_shiftOut = *next;
    } else if (!m_so) {
        return;
    }
    const bool bitOut = ((m_shiftOut >> (7 - bit)) & 1) != 0;
    // Overclocked with the fault: the master samples each bit one bit late.
    m_so = m_overclockFaults && Overclocked() ? m_lastOutBit : bitOut;
    m_lastOutBit = bitOut;
}

void SpiFlash::OnByte(std::uint8_t byte, Nanos at) {
    if (m_phase == Phase::Ignore)
        return;
    if (m_phase == Phase::Opcode) {
        m_opcode = byte;
        const bool busy = Busy(at);
        if (!Known(byte) || (busy && byte != B(FlashOp::ReadStatus)) ||
            (m_deepPowerDown && byte != B(FlashOp::ReleasePowerDown))) {
            m_phase = Phase::Ignore;
            m_so.reset();
            return;
        }
        m_phase = Phase::Operand;
        return;
    }

    const std::size_t k = m_operandBytes++;
    if (k < m_operand.size())
        m_operand[k] = byte;
    switch (static_cast<FlashOp>(m_opcode)) {
        case FlashOp::Read:
        case FlashOp::FastRead:
            if (k == kAddressBytes - 1)
                m_readAddress = Address();
            break;
        case FlashOp::PageProgram:
            if (k >= kAddressBytes) {
                const std::size_t column = (m_operand[2] + (k - kAddressBytes)) % kFlashPageSize;
                m_pageLatch[column] = byte;
                m_pageLatched[column] = true;
            }
            break;
        default:
            break;
    }
}

std::optional<std::uint8_t> SpiFlash::OutputByte(std::size_t index, Nanos at) {
    if (m_phase != Phase::Operand)
        return std::nullopt;
    switch (static_cast<FlashOp>(m_opcode)) {
        case FlashOp::ReadStatus:
            // Read continuously: each byte shows the register as it is when the byte starts.
            return Status(at);
        case FlashOp::ReadId:
            if (index >= 1 && index <= kFlashJedecId.size())
                return kFlashJedecId[index - 1];
            return std::nullopt;
        case FlashOp::Read:
        case FlashOp::FastRead: {
            const std::size_t first = m_opcode == B(FlashOp::Read) ? 4 : 5;
            if (index < first)
                return std::nullopt;
            const std::uint8_t value = (*m_memory)[m_readAddress];
            m_readAddress = (m_readAddress + 1) % kFlashSize;
            return value;
        }
        case FlashOp::ReleasePowerDown:
            if (index >= 4)
                return kElectronicSignature;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void SpiFlash::OnDeselect(Nanos at) {
    m_so.reset();
    const Phase phase = m_phase;
    m_phase = Phase::Opcode;
    if (m_bits > 0 && Overclocked()) {
        ++m_clockViolations;
        if (m_overclockFaults)
            return;  // a marginal part takes no write that was clocked too fast
    }
    if (phase != Phase::Operand)
        return;
    const bool wholeBytes = m_bits % 8 == 0;
    const std::size_t bytes = m_bits / 8;
    const bool wel = (m_status & kStatusWel) != 0;

    switch (static_cast<FlashOp>(m_opcode)) {
        case FlashOp::WriteEnable:
            if (wholeBytes)
                m_status |= kStatusWel;
            break;
        case FlashOp::WriteDisable:
            if (wholeBytes)
                m_status &= static_cast<std::uint8_t>(~kStatusWel);
            break;
        case FlashOp::WriteStatus:
            if (wholeBytes && wel && bytes >= kWriteStatusBytes &&
                !(m_wpLow && (m_status & kStatusSrwd) != 0)) {
                m_status = static_cast<std::uint8_t>((m_status & ~kStatusWritable) |
                                                     (m_operand[0] & kStatusWritable));
                StartCycle(m_timings.writeStatus, at);
                if (m_onStatus)
                    m_onStatus(m_status & kStatusWritable);
            }
            break;
        case FlashOp::PageProgram:
            if (wholeBytes && wel && bytes >= kPageProgramMinBytes) {
                const std::uint32_t page = Address() & ~(kFlashPageSize - 1);
                if (IsProtected(page))
                    break;
                for (std::size_t c = 0; c < kFlashPageSize; ++c) {
                    if (m_pageLatched[c] && m_droppedByte != page + c)
                        (*m_memory)[page + c] &= m_pageLatch[c];
                }
                Written(page, kFlashPageSize);
                StartCycle(m_timings.pageProgram, at);
            }
            break;
        case FlashOp::SectorErase:
            if (wholeBytes && wel && bytes >= kSectorEraseBytes) {
                const std::uint32_t sector = Address() & ~(kFlashSectorSize - 1);
                if (IsProtected(sector) || std::exchange(m_ignoreNextErase, false))
                    break;
                std::fill_n(m_memory->begin() + sector, kFlashSectorSize, std::uint8_t{0xFF});
                Written(sector, kFlashSectorSize);
                StartCycle(m_timings.sectorErase, at);
            }
            break;
        case FlashOp::BulkErase:
            // Refused while any block is protected, whichever blocks.
            if (wholeBytes && wel && !BulkEraseRefused(m_status) &&
                !std::exchange(m_ignoreNextErase, false)) {
                m_memory->fill(0xFF);
                Written(0, kFlashSize);
                StartCycle(m_timings.bulkErase, at);
            }
            break;
        case FlashOp::DeepPowerDown:
            if (wholeBytes)
                m_deepPowerDown = true;
            break;
        case FlashOp::ReleasePowerDown:
            m_deepPowerDown = false;
            break;
        default:
            break;
    }
}

void SpiFlash::StartCycle(Nanos duration, Nanos at) {
    m_busyUntil = at + duration;
    if (++m_cycles == m_hangAtCycle)
        m_stuckBusy = true;
}

void SpiFlash::Settle(Nanos at) const {
    if (m_busyUntil && !m_stuckBusy && at >= *m_busyUntil) {
        // The cycle has completed: completion resets the write enable latch.
        m_status &= static_cast<std::uint8_t>(~kStatusWel);
        m_busyUntil.reset();
    }
}

bool SpiFlash::Busy(Nanos at) const {
    Settle(at);
    return m_busyUntil.has_value();
}

std::uint8_t SpiFlash::Status(Nanos at) const {
    const bool busy = Busy(at);
    return static_cast<std::uint8_t>(m_status | (busy ? kStatusWip : 0));
}

void SpiFlash::SetStuckBusy(bool busyNow) {
    m_stuckBusy = true;
    if (busyNow)
        m_busyUntil = Nanos{0};
}

bool SpiFlash::IsProtected(std::uint32_t address) const {
    return vellumin::IsProtected(m_status, address);
}

std::uint32_t SpiFlash::Address() const {
    // The top six of the 24 address bits are don't-care on a 2-Mbit part.
    const std::uint32_t a =
        (std::uint32_t{m_operand[0]} << 16) | (std::uint32_t{m_operand[1]} << 8) | m_operand[2];
    return a % kFlashSize;
}

}  // namespace vellumin::emu
