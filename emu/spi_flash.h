// A bit-level model of the module's configuration flash: a 2-Mbit SPI NOR flash of the M25P20
// class (four 64 KiB sectors, 1024 pages of 256 bytes), driven through its four pins.
//
// Hardware facts, all from the M25P20 datasheet:
//  - SPI modes 0 and 3: SI is sampled on the rising edge of C, SO changes on the falling edge.
//    The flash acts on clock edges, so it works whichever level the clock idles at.
//  - An instruction starts on the falling edge of S# and ends on its rising edge. Program, erase
//    and write-status instructions (PP, SE, BE, WRSR) and WREN/WRDI/DP run on the rising edge of
//    S# only if the number of clock pulses since S# fell is a whole number of bytes; PP, SE, BE
//    and WRSR also need the write enable latch (WEL) set. Otherwise they are not executed.
//  - WEL is reset by the completion of WRDI, WRSR, PP, SE and BE (and at power-up). An
//    instruction that is not executed (wrong bit count, protected area, BE with BP bits set)
//    does not complete, so it leaves WEL as it was.
//  - While a write cycle runs (WIP set) only Read Status Register is decoded; everything else is
//    ignored and SO stays high-impedance.
//  - Status register: bit 0 WIP, bit 1 WEL, bit 2 BP0, bit 3 BP1, bits 4-6 read 0, bit 7 SRWD.
//    The W# pin of the module's flash is tied high, so SRWD only is stored: WRSR is always
//    accepted. With W# low (SetWriteProtectPin) and SRWD set, the flash is in the hardware
//    protected mode: WRSR is not executed.
//  - Protected area (BP1:BP0): 00 none, 01 sector 3 (upper quarter), 10 sectors 2-3 (upper
//    half), 11 all sectors.
//  - Page program ANDs the data into the page (it only clears bits); the address wraps within
//    the 256-byte page and, when more than 256 bytes are sent, only the last 256 are kept.
//  - Reads (0x03, and 0x0B after one dummy byte) continue for as long as S# stays low; the
//    address rolls over from the top of the memory to 0.
//  - Read Identification 0x9F: 20 20 12 (manufacturer, memory type, capacity). Release from
//    deep power-down / Read Electronic Signature 0xAB: three dummy bytes, then 0x11, repeated.
//    Deep power-down 0xB9: afterwards only 0xAB is decoded.
//  - Clock (AC characteristics): READ (0x03) up to fR = 20 MHz, every other instruction up to
//    fC = 25 MHz. The master tells the model the rate at which it clocks (SetClockRate); an
//    instruction clocked faster than its limit counts as a violation. The datasheet promises
//    nothing for such an instruction; with the overclock fault the model shows what a marginal
//    part does: output sampled one bit late (every byte shifted by one bit) and writes not taken.
//
// Time: every pin change carries the time (on the shared clock) at which it happens. A write
// cycle sets WIP from the S# rising edge that starts it until that time plus its duration; its
// effect on the memory is applied at the start (nothing can read the memory while it runs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "link/clock.h"
#include "link/flash_chip.h"

namespace vellumin::emu {

// The geometry, the status bits and the JEDEC ID are the chip's facts in link/flash_chip.h.
using FlashBytes = std::array<std::uint8_t, kFlashSize>;

// Instruction set (M25P20 datasheet, instruction set table).
enum class FlashOp : std::uint8_t {
    WriteEnable = 0x06,
    WriteDisable = 0x04,
    ReadId = 0x9F,
    ReadStatus = 0x05,
    WriteStatus = 0x01,
    Read = 0x03,
    FastRead = 0x0B,
    PageProgram = 0x02,
    SectorErase = 0xD8,
    BulkErase = 0xC7,
    DeepPowerDown = 0xB9,
    ReleasePowerDown = 0xAB,
};

// The two bits of the block-protect field (BP0, BP1), and the bits WRSR writes, which survive
// power cycles.
inline constexpr std::uint8_t kStatusBp0 = 0x04;
inline constexpr std::uint8_t kStatusBp1 = 0x08;
static_assert((kStatusBp0 | kStatusBp1) == kStatusBlockProtect);
inline constexpr std::uint8_t kStatusWritable = kStatusSrwd | kStatusBlockProtect;

inline constexpr std::uint8_t kElectronicSignature = 0x11;

// Busy-time profiles of the flash model, as the command line, the window and the benchmark name
// them.
enum class TimingProfile { Typical, Maximum, Instant };

// "typical", "max" or "instant".
inline std::optional<TimingProfile> ParseTimingProfile(std::string_view name) {
    if (name == "typical")
        return TimingProfile::Typical;
    if (name == "max")
        return TimingProfile::Maximum;
    if (name == "instant")
        return TimingProfile::Instant;
    return std::nullopt;
}

// Durations of the write cycles.
struct FlashTimings {
    Nanos pageProgram;  // tPP
    Nanos sectorErase;  // tSE
    Nanos bulkErase;    // tBE
    Nanos writeStatus;  // tW
};

// M25P20 datasheet, AC characteristics: tPP, tSE and tBE from the typical and maximum columns;
// tW is taken at its 15 ms maximum in both profiles. Instant makes every cycle end where it
// starts.
inline constexpr FlashTimings kTypicalTimings = {std::chrono::microseconds(1400),
                                                 std::chrono::seconds(1), std::chrono::seconds(3),
                                                 std::chrono::milliseconds(15)};
inline constexpr FlashTimings kMaximumTimings = {std::chrono::milliseconds(5),
                                                 std::chrono::seconds(3), std::chrono::seconds(6),
                                                 std::chrono::milliseconds(15)};
inline constexpr FlashTimings kInstantTimings = {Nanos{0}, Nanos{0}, Nanos{0}, Nanos{0}};

constexpr FlashTimings TimingsFor(TimingProfile profile) {
    switch (profile) {
        case TimingProfile::Maximum:
            return kMaximumTimings;
        case TimingProfile::Instant:
            return kInstantTimings;
        case TimingProfile::Typical:
            break;
    }
    return kTypicalTimings;
}

class SpiFlash {
  public:
    using Memory = FlashBytes;

    // A flash with erased memory of its own (all 0xFF), status register 0, deselected.
    explicit SpiFlash(const FlashTimings& timings = kTypicalTimings);
    // A flash whose memory is `memory` as it stands (a flash store's, say), which must
    // outlive the flash.
    SpiFlash(Memory& memory, const FlashTimings& timings);
    SpiFlash(const SpiFlash&) = delete;
    SpiFlash& operator=(const SpiFlash&) = delete;

    // Sets the levels of the flash's inputs at time `at` (times must not go backwards). S# high
    // means deselected. The flash reacts to the changes from the previous levels: a clock edge
    // is taken before a change of S# made in the same call.
    void SetPins(bool csHigh, bool clock, bool si, Nanos at);

    // Eight bit periods in one call, as eight rounds of SetPins would clock them with S# held:
    // each period takes the clock away from the level it rests at and back (the rising edge
    // first when it rests low), with SI at bit 7 - b of `si` (MSB first) from before period b
    // until after its rising edge. `edgeTime(b, k)` gives the time of edge k (0 the first, 1
    // the second) of period b; it is asked only for the edges whose time the flash can tell.
    // While deselected only SI follows. Returns what SO showed just before each period's first
    // and second edge, MSB first (bit 7 is period 0), 1 where it floats (a pulled-up input reads
    // it so).
    struct ByteSamples {
        std::uint8_t beforeFirst;
        std::uint8_t beforeSecond;
    };
    template <typename EdgeTime>
    ByteSamples ClockByte(std::uint8_t si, const EdgeTime& edgeTime) {
        if (m_csHigh)
            return Deselected(si);
        if (!m_clock && m_phase == Phase::Operand && m_bits % 8 == 0)
            return ClockOperandByte(si, edgeTime(7, 0), edgeTime(7, 1));
        // The same edges, in the same order and at the same times, as SetPins would take them;
        // what a call per edge costs in between (comparing levels, finding the edge) is left out.
        const bool risingFirst = !m_clock;
        ByteSamples seen{0, 0};
        for (int b = 0; b < 8; ++b) {
            const bool bit = ((si >> (7 - b)) & 1) != 0;
            seen.beforeFirst = static_cast<std::uint8_t>((seen.beforeFirst << 1) | SoLevel());
            if (risingFirst)
                OnRisingEdge(bit, edgeTime(b, 0));
            else
                OnFallingEdge(edgeTime(b, 0));
            seen.beforeSecond = static_cast<std::uint8_t>((seen.beforeSecond << 1) | SoLevel());
            if (risingFirst)
                OnFallingEdge(edgeTime(b, 1));
            else
                OnRisingEdge(bit, edgeTime(b, 1));
        }
        m_si = (si & 1) != 0;
        return seen;
    }
    // What the flash drives on SO: the bit, or nothing when SO is high-impedance (deselected, not
    // in an output phase, or ignoring the instruction).
    std::optional<bool> so() const { return m_so; }

    // The status register as a read at time `at` would return it.
    std::uint8_t Status(Nanos at) const;
    bool Busy(Nanos at) const;
    bool deepPowerDown() const { return m_deepPowerDown; }

    Memory& memory() { return *m_memory; }
    const Memory& memory() const { return *m_memory; }
    // Called each time a write cycle has changed the memory (a page programmed, a sector or the
    // whole memory erased), with the range it changed, so that a flash file can keep it at once.
    using WriteObserver = std::function<void(std::uint32_t address, std::uint32_t size)>;
    void SetWriteObserver(WriteObserver observer) { m_onWrite = std::move(observer); }
    // Called each time a write-status instruction has run, with the non-volatile bits (SRWD,
    // BP1, BP0) it left, so that they survive the run as a real flash keeps them.
    using StatusObserver = std::function<void(std::uint8_t bits)>;
    void SetStatusObserver(StatusObserver observer) { m_onStatus = std::move(observer); }
    // The level of the W# pin: low, with SRWD set, puts the flash in the hardware protected mode,
    // in which write-status instructions are not executed. The module ties it high.
    void SetWriteProtectPin(bool low) { m_wpLow = low; }

    // Fault hooks. Stuck busy: every write cycle runs forever, and with `busyNow` one is already
    // running (WIP set from the start).
    void SetStuckBusy(bool busyNow);
    // Write cycle number `cycle` (from 1, counted since the flash was made) never ends, nor does
    // any after it: the flash is idle until then.
    void SetNeverFinishesFrom(std::uint64_t cycle) { m_hangAtCycle = cycle; }
    // Write cycles started since the flash was made.
    std::uint64_t writeCycles() const { return m_cycles; }
    // The next sector or bulk erase that would run is not executed: it leaves the latch set and
    // the flash idle, as a command the flash did not decode.
    void SetIgnoreNextErase() { m_ignoreNextErase = true; }
    // Every page program leaves the byte at `address` as it was, as a cell that no longer takes
    // a charge.
    void SetDroppedByte(std::uint32_t address) { m_droppedByte = address; }
    // Sets the non-volatile status bits (SRWD, BP1, BP0) as a power-up would find them.
    void SetNonVolatileStatus(std::uint8_t bits) { m_status = bits & kStatusWritable; }

    // Whether `address` lies in the area that the BP bits protect now.
    bool IsProtected(std::uint32_t address) const;

    // The rate (bits per second) at which the master clocks the edges that follow; 0 (the start)
    // is a rate that is not known and never judged.
    void SetClockRate(double hz) { m_clockHz = hz; }
    // Instructions clocked above their limit since the flash was made.
    std::uint64_t clockViolations() const { return m_clockViolations; }
    // Overclock fault: an instruction clocked above its limit returns every output byte shifted
    // by one bit, and is not executed at all when it would write (or set the latch).
    void SetOverclockFaults(bool on) { m_overclockFaults = on; }

  private:
    enum class Phase {
        Opcode,   // receiving the instruction byte
        Operand,  // receiving address / data bytes of an accepted instruction
        Ignore,   // instruction not decoded: drives nothing, does nothing
    };

    // ClockByte while deselected, and for a whole byte after the opcode with the clock resting
    // low (given the times of the last rising and the last falling edge).
    ByteSamples Deselected(std::uint8_t si);
    ByteSamples ClockOperandByte(std::uint8_t si, Nanos lastRise, Nanos lastFall);
    int SoLevel() const { return m_so.value_or(true) ? 1 : 0; }
    void OnSelect();
    void OnDeselect(Nanos at);
    void OnRisingEdge(bool si, Nanos at);
    void OnFallingEdge(Nanos at);
    void OnByte(std::uint8_t byte, Nanos at);
    // The byte that goes out on SO as byte number `index` of the transaction (0 = the opcode).
    std::optional<std::uint8_t> OutputByte(std::size_t index, Nanos at);
    void StartCycle(Nanos duration, Nanos at);
    void Written(std::uint32_t address, std::uint32_t size) {
        if (m_onWrite)
            m_onWrite(address, size);
    }
    // Whether the transaction so far was clocked above the limit of its instruction.
    bool Overclocked() const;
    void Settle(Nanos at) const;
    std::uint32_t Address() const;

    FlashTimings m_timings;
    std::unique_ptr<Memory> m_ownMemory;  // only when no memory was given
    Memory* m_memory;
    WriteObserver m_onWrite;
    StatusObserver m_onStatus;
    bool m_wpLow = false;

    // Pin levels last seen.
    bool m_csHigh = true;
    bool m_clock = false;
    bool m_si = true;
    std::optional<bool> m_so;

    // Status register without WIP (WIP is derived from the busy time).
    mutable std::uint8_t m_status = 0;
    // End of the running write cycle; WEL clears when it is reached.
    mutable std::optional<Nanos> m_busyUntil;
    bool m_stuckBusy = false;
    std::uint64_t m_hangAtCycle = 0;  // 0: none
    std::uint64_t m_cycles = 0;
    bool m_ignoreNextErase = false;
    std::optional<std::uint32_t> m_droppedByte;
    bool m_deepPowerDown = false;
    double m_clockHz = 0;
    std::uint64_t m_clockViolations = 0;
    bool m_overclockFaults = false;

    // The transaction in progress.
    Phase m_phase = Phase::Opcode;
    std::uint8_t m_opcode = 0;
    std::size_t m_bits = 0;  // rising edges since S# fell
    std::uint8_t m_shiftIn = 0;
    std::array<std::uint8_t, 4> m_operand{};  // address bytes (and the WRSR data byte)
    std::size_t m_operandBytes = 0;           // bytes after the opcode
    std::uint32_t m_readAddress = 0;
    std::uint8_t m_shiftOut = 0;
    double m_fastestClockHz = 0;  // the fastest rate of any edge since S# fell
    bool m_lastOutBit = true;     // the bit SO drove last (high while it floats)
    // Page program latch: the data for each column of the page and whether it was sent.
    std::array<std::uint8_t, kFlashPageSize> m_pageLatch{};
    std::array<bool, kFlashPageSize> m_pageLatched{};
};

}  // namespace vellumin::emu
