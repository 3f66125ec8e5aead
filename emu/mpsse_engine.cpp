#include "emu/mpsse_engine.h"

#include <algorithm>
#include <array>

#include "emu/spi_flash.h"

namespace vellumin::emu {
namespace {

// Command bytes (AN_108).
enum class Cmd : std::uint8_t {
    SetLow = 0x80,
    ReadLow = 0x81,
    SetHigh = 0x82,
    ReadHigh = 0x83,
    LoopbackOn = 0x84,
    LoopbackOff = 0x85,
    Divisor = 0x86,
    SendImmediate = 0x87,
    DivideBy5Off = 0x8A,
    DivideBy5On = 0x8B,
    ThreePhaseOn = 0x8C,
    ThreePhaseOff = 0x8D,
    ClockBits = 0x8E,
    ClockBytes = 0x8F,
    AdaptiveOn = 0x96,
    AdaptiveOff = 0x97,
};

// Bits of the data-shifting opcodes 0x10-0x3F (and of the TMS commands).
constexpr std::uint8_t kWriteFalling = 0x01;
constexpr std::uint8_t kBitMode = 0x02;
constexpr std::uint8_t kReadFalling = 0x04;
constexpr std::uint8_t kLsbFirst = 0x08;
constexpr std::uint8_t kWriteDo = 0x10;
constexpr std::uint8_t kReadDi = 0x20;
constexpr std::uint8_t kTms = 0x40;

bool IsShift(std::uint8_t op) {
    return op >= 0x10 && op <= 0x3F;
}

// 0x4A, 0x4B, 0x4E, 0x4F, 0x6A, 0x6B, 0x6E, 0x6F: TMS out, bit mode, LSB first, optional read.
bool IsTms(std::uint8_t op) {
    return (op & 0xD2) == kTms + kBitMode && (op & kLsbFirst) != 0 && (op & kWriteDo) == 0;
}

// Base clock in kHz-independent form: one half period of SCK is (1 + divisor) * kHalfNum / 3 ns,
// with kHalfNum 250 at 12 MHz (divide-by-5 on) and 50 at 60 MHz.
constexpr std::int64_t kHalfNum12MHz = 250;
constexpr std::int64_t kHalfNum60MHz = 50;

// A byte with its bit order reversed: LSB-first shifting in time order.
constexpr std::array<std::uint8_t, 256> kReversed = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t v = 0; v < table.size(); ++v) {
        std::uint8_t r = 0;
        for (int b = 0; b < 8; ++b)
            r = static_cast<std::uint8_t>(r | (((v >> b) & 1) << (7 - b)));
        table[v] = r;
    }
    return table;
}();

}  // namespace

MpsseEngine::MpsseEngine(SpiFlash* flash) : m_flash(flash) {
    ResetState(Nanos{0});
}

bool MpsseEngine::SetBitMode(std::uint8_t mode, Nanos at) {
    if (mode != 0x00 && mode != 0x02)
        return false;
    ResetState(std::max(at, m_cursor));
    m_mpsse = mode == 0x02;
    return true;
}

void MpsseEngine::ResetState(Nanos at) {
    m_cursor = std::max(m_cursor, at);
    m_mpsse = false;
    m_command.clear();
    m_lowValue = 0;
    m_lowDir = 0;
    m_highValue = 0;
    m_highDir = 0;
    m_divisor = 0;
    m_divideBy5 = true;
    m_threePhase = false;
    m_loopback = false;
    // Every pin is an input now: the flash sees the pulled-up levels (and is deselected).
    m_edgeTime = m_cursor;
    DriveFlash();
}

Nanos MpsseEngine::Feed(std::span<const std::uint8_t> bytes, Nanos engineStart) {
    m_cursor = std::max(m_cursor, engineStart);
    if (!m_mpsse)
        return m_cursor;
    m_command.insert(m_command.end(), bytes.begin(), bytes.end());
    std::size_t pos = 0;
    while (pos < m_command.size()) {
        const std::span<const std::uint8_t> rest(m_command.data() + pos, m_command.size() - pos);
        const std::size_t len = CommandLength(rest[0], rest);
        if (len == 0 || len > rest.size())
            break;  // wait for the rest of the command
        Execute(rest.first(len));
        pos += len;
    }
    m_command.erase(m_command.begin(), m_command.begin() + static_cast<std::ptrdiff_t>(pos));
    return m_cursor;
}

std::size_t MpsseEngine::CommandLength(std::uint8_t op, std::span<const std::uint8_t> head) {
    if (IsShift(op)) {
        if (op & kBitMode)
            return (op & kWriteDo) ? 3 : 2;
        if (head.size() < 3)
            return 0;  // the length is not in yet
        if (!(op & kWriteDo))
            return 3;
        const std::size_t count = (std::size_t{head[1]} | (std::size_t{head[2]} << 8)) + 1;
        return 3 + count;
    }
    if (IsTms(op))
        return 3;
    switch (static_cast<Cmd>(op)) {
        case Cmd::SetLow:
        case Cmd::SetHigh:
        case Cmd::Divisor:
        case Cmd::ClockBytes:
            return 3;
        case Cmd::ClockBits:
            return 2;
        default:
            return 1;  // the one-byte commands, and unknown bytes (answered at once)
    }
}

void MpsseEngine::Execute(std::span<const std::uint8_t> c) {
    const std::uint8_t op = c[0];
    m_edgeTime = m_cursor;
    if (IsShift(op)) {
        ShiftData(c);
        return;
    }
    if (IsTms(op)) {
        ShiftTms(c);
        return;
    }
    switch (static_cast<Cmd>(op)) {
        case Cmd::SetLow:
            SetLowPins(c[1], c[2]);
            return;
        case Cmd::ReadLow:
            Produce(LowPinLevels());
            return;
        case Cmd::SetHigh:
            m_highValue = c[1];
            m_highDir = c[2];
            return;
        case Cmd::ReadHigh:
            // Undriven lines are pulled up.
            Produce(static_cast<std::uint8_t>((m_highValue & m_highDir) | ~m_highDir));
            return;
        case Cmd::LoopbackOn:
            m_loopback = true;
            return;
        case Cmd::LoopbackOff:
            m_loopback = false;
            return;
        case Cmd::Divisor:
            m_divisor = static_cast<std::uint16_t>(c[1] | (c[2] << 8));
            return;
        case Cmd::SendImmediate:
            FlushAll(m_cursor);
            return;
        case Cmd::DivideBy5Off:
            m_divideBy5 = false;
            return;
        case Cmd::DivideBy5On:
            m_divideBy5 = true;
            return;
        case Cmd::ThreePhaseOn:
            m_threePhase = true;
            return;
        case Cmd::ThreePhaseOff:
            m_threePhase = false;
            return;
        case Cmd::ClockBits:
            ClockOnly(std::uint64_t{c[1]} % 8 + 1);
            return;
        case Cmd::ClockBytes:
            ClockOnly((std::uint64_t{c[1]} | (std::uint64_t{c[2]} << 8)) * 8 + 8);
            return;
        case Cmd::AdaptiveOn:
        case Cmd::AdaptiveOff:
            // Nothing on the module returns a clock, so adaptive clocking changes nothing.
            return;
    }
    Produce(kBadCommandReply);
    Produce(op);
}

Nanos MpsseEngine::HalfPeriods(std::uint64_t halves) const {
    const std::int64_t num = m_divideBy5 ? kHalfNum12MHz : kHalfNum60MHz;
    const std::int64_t scaled =
        static_cast<std::int64_t>(halves) * (1 + std::int64_t{m_divisor}) * num;
    return Nanos{(scaled + 1) / 3};  // rounded to the nearest nanosecond
}

std::uint64_t MpsseEngine::HalvesPerBit() const {
    return m_threePhase ? 3 : 2;
}

double MpsseEngine::ClockHz() const {
    const double base = m_divideBy5 ? 12e6 : 60e6;
    const double sck = base / ((1.0 + m_divisor) * 2.0);
    return m_threePhase ? sck * 2.0 / 3.0 : sck;
}

void MpsseEngine::TellFlashTheClock() {
    if (m_flash)
        m_flash->SetClockRate(ClockHz());
}

Nanos MpsseEngine::ShiftTime(std::uint64_t bits) const {
    return HalfPeriods(bits * HalvesPerBit());
}

void MpsseEngine::ShiftData(std::span<const std::uint8_t> c) {
    const std::uint8_t op = c[0];
    const bool bitMode = (op & kBitMode) != 0;
    const bool lsb = (op & kLsbFirst) != 0;
    const bool write = (op & kWriteDo) != 0;
    const bool read = (op & kReadDi) != 0;

    TellFlashTheClock();
    std::size_t bytes = 1;
    std::size_t lastBits = 8;
    std::span<const std::uint8_t> data;
    if (bitMode) {
        lastBits = c[1] % 8 + 1;
        if (write)
            data = c.subspan(2, 1);
    } else {
        bytes = (std::size_t{c[1]} | (std::size_t{c[2]} << 8)) + 1;
        if (write)
            data = c.subspan(3, bytes);
    }

    if (!bitMode && m_byteShifting && !m_watcher && ByteShiftIsExact(op)) {
        ShiftBytes(op, bytes, data);
        return;
    }

    const Nanos start = m_cursor;
    std::uint64_t bitIndex = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::size_t nbits = bitMode ? lastBits : 8;
        const std::uint8_t out = write ? data[i] : 0;
        std::uint8_t in = 0;
        for (std::size_t b = 0; b < nbits; ++b) {
            const bool level = lsb ? ((out >> b) & 1) != 0 : ((out >> (7 - b)) & 1) != 0;
            const bool sampled = ClockBit(start, bitIndex++, write, level, kPinDo,
                                          (op & kWriteFalling) != 0, (op & kReadFalling) != 0);
            if (lsb)
                in = static_cast<std::uint8_t>((in >> 1) | (sampled ? 0x80 : 0));
            else
                in = static_cast<std::uint8_t>((in << 1) | (sampled ? 1 : 0));
        }
        if (read) {
            m_cursor = start + ShiftTime(bitIndex);
            Produce(in);
        }
    }
    m_cursor = start + ShiftTime(bitIndex);
}

bool MpsseEngine::ByteShiftIsExact(std::uint8_t op) const {
    // An undriven clock idles high and gives the flash no edge at all; a loopback or a driven DI
    // reads DO instead of SO; with the clock idling low, a write on the rising edge changes DO
    // just after the flash has sampled it, so the flash takes each bit one period late.
    const bool idleHigh = (m_lowValue & kPinSk) != 0;
    const bool lateWrite = (op & kWriteDo) != 0 && !idleHigh && (op & kWriteFalling) == 0;
    return (m_lowDir & kPinSk) != 0 && !m_loopback && (m_lowDir & kPinDi) == 0 && !lateWrite;
}

void MpsseEngine::ShiftBytes(std::uint8_t op, std::size_t bytes,
                             std::span<const std::uint8_t> data) {
    const bool lsb = (op & kLsbFirst) != 0;
    const bool write = (op & kWriteDo) != 0;
    const bool read = (op & kReadDi) != 0;
    const bool idleHigh = (m_lowValue & kPinSk) != 0;
    const bool readOnFirst = ((op & kReadFalling) != 0) == idleHigh;
    const bool doDriven = (m_lowDir & kPinDo) != 0;
    // What SI sees when nothing is written: DO as it stands, or the pull-up.
    const std::uint8_t idleSi = (!doDriven || (m_lowValue & kPinDo) != 0) ? 0xFF : 0x00;
    const std::uint64_t halvesPerBit = HalvesPerBit();
    const Nanos start = m_cursor;
    // HalfPeriods, worked out here for the edges of every byte.
    const std::int64_t unit =
        (1 + std::int64_t{m_divisor}) * (m_divideBy5 ? kHalfNum12MHz : kHalfNum60MHz);
    const auto edge = [&](std::uint64_t halves) {
        return start + Nanos{(static_cast<std::int64_t>(halves) * unit + 1) / 3};
    };

    for (std::size_t i = 0; i < bytes; ++i) {
        // The byte in the order its bits go out.
        const std::uint8_t wire = write ? (lsb ? kReversed[data[i]] : data[i]) : 0;
        std::uint8_t in = 0xFF;  // DI pulled high with no flash on the bus
        if (m_flash) {
            const std::uint64_t base = i * 8 * halvesPerBit;
            const auto edgeTime = [&](int b, int k) {
                return edge(base + static_cast<std::uint64_t>(b) * halvesPerBit + 1 +
                            static_cast<std::uint64_t>(k));
            };
            const SpiFlash::ByteSamples samples =
                m_flash->ClockByte(write && doDriven ? wire : idleSi, edgeTime);
            in = readOnFirst ? samples.beforeFirst : samples.beforeSecond;
        }
        if (read) {
            m_cursor = edge((i + 1) * 8 * halvesPerBit);  // start + ShiftTime((i + 1) * 8)
            Produce(lsb ? kReversed[in] : in);
        }
    }
    // DO holds the last bit written (whether or not the pin drives it); the clock is back at
    // its idle level.
    if (write) {
        const std::uint8_t lastByte = data[bytes - 1];
        const bool last = ((lsb ? lastByte >> 7 : lastByte) & 1) != 0;
        m_lowValue =
            static_cast<std::uint8_t>(last ? (m_lowValue | kPinDo) : (m_lowValue & ~kPinDo));
    }
    m_edgeTime = start + HalfPeriods((bytes * 8 - 1) * halvesPerBit + 2);
    m_cursor = start + ShiftTime(bytes * 8);
}

void MpsseEngine::ShiftTms(std::span<const std::uint8_t> c) {
    const std::uint8_t op = c[0];
    const std::size_t nbits = c[1] % 8 + 1;
    const std::uint8_t data = c[2];
    TellFlashTheClock();
    // Bit 7 is held on DO for the whole command.
    SetLowPins(static_cast<std::uint8_t>((m_lowValue & ~kPinDo) | ((data & 0x80) ? kPinDo : 0)),
               m_lowDir);
    const Nanos start = m_cursor;
    std::uint8_t in = 0;
    for (std::size_t b = 0; b < nbits; ++b) {
        const bool sampled = ClockBit(start, b, true, ((data >> b) & 1) != 0, kPinTms,
                                      (op & kWriteFalling) != 0, (op & kReadFalling) != 0);
        in = static_cast<std::uint8_t>((in >> 1) | (sampled ? 0x80 : 0));
    }
    m_cursor = start + ShiftTime(nbits);
    if (op & kReadDi)
        Produce(in);
}

void MpsseEngine::ClockOnly(std::uint64_t bits) {
    TellFlashTheClock();
    const Nanos start = m_cursor;
    for (std::uint64_t b = 0; b < bits; ++b)
        ClockBit(start, b, false, false, kPinDo, false, false);
    m_cursor = start + ShiftTime(bits);
}

bool MpsseEngine::ClockBit(Nanos start, std::uint64_t index, bool write, bool level,
                           std::uint8_t pin, bool writeFalling, bool readFalling) {
    // The clock leaves its idle level on the first edge and returns on the second: with the
    // clock idling low the first edge rises. Whatever changes on an edge is seen by the other
    // side only after that edge (the flash samples SI, and the engine samples DI, as they stood).
    const bool idleHigh = (m_lowValue & kPinSk) != 0;
    const bool writeOnFirst = writeFalling == idleHigh;
    const bool readOnFirst = readFalling == idleHigh;
    const std::uint64_t base = index * HalvesPerBit();
    const auto setOut = [&] {
        m_lowValue = static_cast<std::uint8_t>(level ? (m_lowValue | pin) : (m_lowValue & ~pin));
        DriveFlash();
    };

    bool sampled = true;
    m_edgeTime = start + HalfPeriods(base);
    if (write && !writeOnFirst)
        setOut();  // in place before the first edge
    for (int edge = 0; edge < 2; ++edge) {
        const bool first = edge == 0;
        m_edgeTime = start + HalfPeriods(base + 1 + static_cast<std::uint64_t>(edge));
        if (first == readOnFirst)
            sampled = ReadDi();
        m_lowValue ^= kPinSk;
        DriveFlash();
        if (write && first && writeOnFirst)
            setOut();
    }
    return sampled;
}

void MpsseEngine::SetLowPins(std::uint8_t value, std::uint8_t direction) {
    m_lowValue = value;
    m_lowDir = direction;
    m_edgeTime = m_cursor;
    DriveFlash();
}

void MpsseEngine::DriveFlash() {
    if (!m_flash)
        return;
    const auto level = [this](std::uint8_t pin) {
        return (m_lowDir & pin) == 0 || (m_lowValue & pin) != 0;  // inputs are pulled high
    };
    m_flash->SetPins(level(kPinFlashCs), level(kPinSk), level(kPinDo), m_edgeTime);
    if (m_watcher)
        m_watcher(m_edgeTime, level(kPinFlashCs), level(kPinSk), level(kPinDo),
                  m_flash->so().value_or(true));
}

bool MpsseEngine::ReadDi() const {
    if (m_loopback)
        return (m_lowDir & kPinDo) == 0 || (m_lowValue & kPinDo) != 0;
    if (m_lowDir & kPinDi)
        return (m_lowValue & kPinDi) != 0;  // the pin reads back what it drives
    if (m_flash) {
        const std::optional<bool> so = m_flash->so();
        if (so)
            return *so;
    }
    return true;  // pulled high
}

std::uint8_t MpsseEngine::LowPinLevels() const {
    std::uint8_t levels = static_cast<std::uint8_t>((m_lowValue & m_lowDir) | ~m_lowDir);
    if (!(m_lowDir & kPinDi)) {
        levels = static_cast<std::uint8_t>(ReadDi() ? (levels | kPinDi) : (levels & ~kPinDi));
    }
    return levels;
}

void MpsseEngine::Produce(std::uint8_t value) {
    const Nanos at = m_cursor;
    if (m_waiting > 0 && at >= m_waitingFlush)
        m_waiting = 0;  // the latency timer sent those already
    if (m_waiting == 0)
        m_waitingFlush = at + m_latencyTimer;
    m_replies.push_back(ReplyByte{value, at, m_waitingFlush});
    ++m_waiting;
    if (m_waiting >= kReplyPacketPayload)
        FlushAll(at);
}

void MpsseEngine::FlushAll(Nanos at) {
    for (auto it = m_replies.end() - static_cast<std::ptrdiff_t>(m_waiting); it != m_replies.end();
         ++it)
        it->flushedAt = std::min(it->flushedAt, at);
    m_waiting = 0;
}

void MpsseEngine::PushReply(std::uint8_t value) {
    if (m_replies.empty()) {
        Produce(value);
        return;
    }
    const ReplyByte last = m_replies.back();
    m_replies.push_back(ReplyByte{value, last.producedAt, last.flushedAt});
    if (m_waiting > 0)
        ++m_waiting;
}

std::size_t MpsseEngine::FlushedBy(Nanos t) const {
    // Send times never decrease along the buffer.
    const auto end = std::partition_point(m_replies.begin(), m_replies.end(),
                                          [t](const ReplyByte& r) { return r.flushedAt <= t; });
    return static_cast<std::size_t>(end - m_replies.begin());
}

std::size_t MpsseEngine::TakeReplies(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), m_replies.size());
    const auto end = m_replies.begin() + static_cast<std::ptrdiff_t>(n);
    std::transform(m_replies.begin(), end, out.begin(), [](const ReplyByte& r) { return r.value; });
    m_replies.erase(m_replies.begin(), end);
    m_waiting = std::min(m_waiting, m_replies.size());
    return n;
}

}  // namespace vellumin::emu
