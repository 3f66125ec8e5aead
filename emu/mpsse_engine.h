// The MPSSE engine of channel A of the module's USB chip, with the module's wiring to the flash.
// It takes the bytes the host writes, runs them as MPSSE commands on a time cursor of its own,
// and puts the bytes it reads into the chip's reply buffer, each stamped with the time it was
// produced and the time the chip sends it to the host.
//
// Hardware facts, from FTDI's application note AN_108 (command processor for MPSSE):
//  - 0x80/0x82 set the low/high pins (value, direction; 1 = output), 0x81/0x83 read them,
//    0x84/0x85 loopback DO->DI on/off, 0x86 clock divisor (low, high), 0x87 send immediate,
//    0x8A/0x8B divide-by-5 off/on, 0x8C/0x8D three-phase clocking on/off, 0x8E clock n+1 bits
//    and 0x8F clock (n+1)*8 bits without data, 0x96/0x97 adaptive clocking on/off.
//  - Data shifting 0x10-0x3F: bit 0 writes on the falling edge, bit 1 counts bits instead of
//    bytes, bit 2 reads on the falling edge, bit 3 LSB first, bit 4 writes DO, bit 5 reads DI.
//    Byte commands take a 16-bit length (count minus one, low byte first) and then the data to
//    write; bit commands take one length byte (0-7 for 1-8 bits) and one data byte.
//    A bit-mode read returns one byte: MSB first the bits come in at bit 0 and move up, LSB
//    first they come in at bit 7 and move down.
//  - TMS commands 0x4A/0x4B (out only) and 0x6A/0x6B/0x6E/0x6F (with read), and 0x4E/0x4F:
//    length byte (0-6), then a byte whose bits 0-6 go out LSB first on TMS (ADBUS3) while bit 7
//    is held on DO. They are emulated; ADBUS3 goes nowhere on the module, but the clock and DO
//    still reach the flash.
//  - A byte that is not a command the engine knows is answered with 0xFA followed by that byte,
//    and the engine goes on with the next byte. The wait-on-I/O commands (0x88, 0x89, 0x94,
//    0x95, 0x9C, 0x9D) and the FT232H-only 0x9E are answered this way too: nothing on the module
//    drives GPIOL1.
//  - Base clock 60 MHz, divided by 5 after reset (12 MHz) until 0x8A. SCK = base / ((1 + div) *
//    2), so divisor 1 with divide-by-5 gives 3 MHz. Three-phase clocking makes a bit last 1.5
//    clock periods, so the bit rate is 2/3 of that. Data shifting is charged at that rate per
//    clocked bit; every other command takes no time. The flash is told the rate before each
//    shift, so that it can judge it against its own limits.
//  - Bit mode: only after mode 0x02 are bytes MPSSE commands; mode 0x00 resets the engine (pins
//    back to inputs, divisor 0, divide-by-5 on, loopback and three-phase off) and bytes written
//    while in reset mode are thrown away.
//  - Replies: the chip sends what it holds at a send immediate (0x87), when a full USB packet's
//    worth has gathered (510 data bytes of a 512-byte packet) or when the latency timer (16 ms
//    by default) runs out after the first byte that is still waiting.
//
// Module wiring of channel A: ADBUS0 SK -> flash C, ADBUS1 DO -> flash SI, ADBUS2 DI <- flash SO,
// ADBUS4 -> flash S# (active low); ADBUS3 and ADBUS5-7 are not connected. A pin set as input
// drives nothing: its level is pulled high, so an undriven S# deselects the flash and an undriven
// SK or DO reads 1. DI reads 1 whenever the flash does not drive SO. The high-byte pins (ACBUS)
// are the module's control lines; the engine only records them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "link/clock.h"

namespace vellumin::emu {

class SpiFlash;

// A byte of pins as last set: value, and direction (1 = output).
struct PinState {
    std::uint8_t value = 0;
    std::uint8_t direction = 0;
};

// One byte in the chip's reply buffer.
struct ReplyByte {
    std::uint8_t value;
    Nanos producedAt;  // engine time at which the byte was read in
    Nanos flushedAt;   // engine time at which the chip sends it; may still move earlier while it
                       // waits (a later 0x87 or a full packet), never later
};

inline constexpr Nanos kDefaultLatencyTimer = std::chrono::milliseconds(16);
inline constexpr std::size_t kReplyPacketPayload = 510;
inline constexpr std::uint8_t kBadCommandReply = 0xFA;

// Low-byte pin bits of channel A on the module.
inline constexpr std::uint8_t kPinSk = 0x01;
inline constexpr std::uint8_t kPinDo = 0x02;
inline constexpr std::uint8_t kPinDi = 0x04;
inline constexpr std::uint8_t kPinTms = 0x08;
inline constexpr std::uint8_t kPinFlashCs = 0x10;

class MpsseEngine {
  public:
    // `flash` is the chip on the bus, or null for a module without one (DI then stays high).
    // The flash must outlive the engine. The engine starts in reset mode.
    explicit MpsseEngine(SpiFlash* flash);

    // FT_SetBitMode: 0x00 resets the engine, 0x02 resets it and enters MPSSE mode. Returns false
    // (and changes nothing) for any other mode. `at` is the engine time of the change.
    bool SetBitMode(std::uint8_t mode, Nanos at);
    bool mpsseMode() const { return m_mpsse; }

    // Runs `bytes` as a continuation of everything fed before (a command may be split across
    // calls at any byte). The engine starts at max(engineStart, cursor()) and returns the cursor
    // after the last complete command. In reset mode the bytes are thrown away.
    Nanos Feed(std::span<const std::uint8_t> bytes, Nanos engineStart);
    // Engine time at which the last fed command finished.
    Nanos cursor() const { return m_cursor; }
    // Bytes of an incomplete command waiting for the rest of it.
    std::size_t pendingCommandBytes() const { return m_command.size(); }

    // The reply buffer, oldest first.
    const std::deque<ReplyByte>& replies() const { return m_replies; }
    // Number of leading reply bytes that the chip has sent by engine time `t`.
    std::size_t FlushedBy(Nanos t) const;
    // Removes up to out.size() bytes from the front of the reply buffer into `out`, whether
    // flushed or not (the caller decides what it may take). Returns the count.
    std::size_t TakeReplies(std::span<std::uint8_t> out);
    // Throws the reply buffer away (a purge). Nothing is left waiting for a send, so the next
    // reply starts a latency period of its own.
    void PurgeReplies() {
        m_replies.clear();
        m_waiting = 0;
    }
    // Adds a byte to the back of the reply buffer, produced and sent together with the byte
    // before it (at cursor() when the buffer is empty): a stray byte riding on a reply.
    void PushReply(std::uint8_t value);

    void SetLatencyTimer(Nanos timer) { m_latencyTimer = timer; }

    // Byte commands (0x10-0x3F without bit 1) are shifted into the flash a byte at a time where
    // the wiring lets a byte stand for its eight bits (the clock and DO driven, DI reading SO,
    // no loopback, and DO not changed after the edge that samples it); each byte's edges keep
    // the times and order of the bit-level run, so what the flash sees, what comes back and the
    // time charged are the same. Off, every command is run edge by edge, which serves to check
    // that.
    void SetByteShifting(bool on) { m_byteShifting = on; }

    // Watches the flash's pins: called after each change the engine makes to S#, C or SI, with
    // the levels (SO as the flash drives it after the change) and the engine time of the change.
    // While a watcher is set every command is run edge by edge (see SetByteShifting), so that it
    // sees each edge. Empty: none.
    using PinWatcher = std::function<void(Nanos at, bool csHigh, bool clock, bool si, bool so)>;
    void SetPinWatcher(PinWatcher watcher) { m_watcher = std::move(watcher); }

    // Pin registers (value and direction as last set; direction bit 1 = output).
    std::uint8_t lowValue() const { return m_lowValue; }
    std::uint8_t lowDirection() const { return m_lowDir; }
    std::uint8_t highValue() const { return m_highValue; }
    std::uint8_t highDirection() const { return m_highDir; }
    // Levels on the low pins as 0x81 reads them.
    std::uint8_t LowPinLevels() const;

    // Bits clocked per second (SCK, times 2/3 with three-phase clocking), and the time that
    // clocking `bits` bits takes at it.
    double ClockHz() const;
    Nanos ShiftTime(std::uint64_t bits) const;
    std::uint16_t divisor() const { return m_divisor; }
    bool divideBy5() const { return m_divideBy5; }
    bool threePhase() const { return m_threePhase; }
    bool loopback() const { return m_loopback; }

  private:
    void ResetState(Nanos at);
    // Length of the command starting with `opcode` (including it), or 0 while too few of its
    // bytes are in to tell.
    static std::size_t CommandLength(std::uint8_t opcode, std::span<const std::uint8_t> head);
    void Execute(std::span<const std::uint8_t> command);
    void ShiftData(std::span<const std::uint8_t> command);
    // The byte-at-a-time form of ShiftData, for `bytes` bytes of `data` (empty when not
    // writing); only where ByteShiftIsExact(op) holds.
    void ShiftBytes(std::uint8_t op, std::size_t bytes, std::span<const std::uint8_t> data);
    bool ByteShiftIsExact(std::uint8_t op) const;
    void ShiftTms(std::span<const std::uint8_t> command);
    void ClockOnly(std::uint64_t bits);
    // Bit period number `index` of a command that started at `start`: both clock edges, with
    // `pin` set to `level` at the write edge when `write`; returns DI as sampled at the read edge.
    bool ClockBit(Nanos start, std::uint64_t index, bool write, bool level, std::uint8_t pin,
                  bool writeFalling, bool readFalling);
    Nanos HalfPeriods(std::uint64_t halves) const;
    std::uint64_t HalvesPerBit() const;
    void SetLowPins(std::uint8_t value, std::uint8_t direction);
    // Hands the current pin levels to the flash, at m_edgeTime.
    void DriveFlash();
    // Tells the flash the bit rate of the shift that follows.
    void TellFlashTheClock();
    bool ReadDi() const;
    // Puts a byte read at cursor() into the reply buffer.
    void Produce(std::uint8_t value);
    void FlushAll(Nanos at);

    SpiFlash* m_flash;
    bool m_mpsse = false;
    Nanos m_cursor{0};
    // Time inside the command being run, advanced edge by edge so the flash sees every edge at
    // its own time.
    Nanos m_edgeTime{0};
    std::vector<std::uint8_t> m_command;

    std::uint8_t m_lowValue = 0;
    std::uint8_t m_lowDir = 0;
    std::uint8_t m_highValue = 0;
    std::uint8_t m_highDir = 0;
    std::uint16_t m_divisor = 0;
    bool m_divideBy5 = true;
    bool m_threePhase = false;
    bool m_loopback = false;
    bool m_byteShifting = true;
    PinWatcher m_watcher;

    std::deque<ReplyByte> m_replies;
    // Reply bytes at the back of m_replies that the chip has not sent yet.
    std::size_t m_waiting = 0;
    // When the chip sends the bytes waiting (one time for all of them), while any wait.
    Nanos m_waitingFlush{0};
    Nanos m_latencyTimer = kDefaultLatencyTimer;
};

}  // namespace vellumin::emu
