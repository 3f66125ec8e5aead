/*
 * Builds, byte by byte, the MPSSE command sequences that drive the SPI flash. A FrameWriter sized
 * to the finished frame collects pin states, opcodes and data through chained calls, and Done
 * hands the array over only when it is full. The closing writes and the clean-up frame are
 * composed from smaller frames plus the release of the control lines. No frame that erases,
 * programs or writes the status register enables writing itself, so the caller has to send
 * WriteEnableFrame before it, or the flash ignores the instruction.
 */
#include "link/frames.h"

#include <algorithm>
#include <stdexcept>

namespace vellumin::frames {
namespace {

// Appends bytes to a fixed-size frame and checks, when the frame is done, that it was filled
// exactly: a builder that forgets or adds a byte fails loudly in every test.
template <std::size_t N>
class FrameWriter {
  public:
    FrameWriter& Put(std::uint8_t b) {
        // The bounds check of at() catches a frame that grows too long: byte N + 1 throws
        // std::out_of_range here, so Done only has to look for one that is too short.
        m_frame.at(m_len++) = b;
        return *this;
    }
    FrameWriter& Pins(std::uint8_t value) {
        return Put(Byte(Mpsse::SetLowPins)).Put(value).Put(kLowDirection);
    }
    FrameWriter& Idle() { return Pins(kPinsIdle); }
    FrameWriter& Select() { return Pins(kPinsSelect); }
    // Every byte that reaches the flash goes out as a byte-out triple of its own.
    FrameWriter& Out(std::uint8_t b) { return Put(Byte(Mpsse::BitsOutFalling)).Put(0x07).Put(b); }
    // An opcode costs three bytes on the wire: 0x13, then 0x07 for eight bits (count minus one),
    // then the opcode.
    FrameWriter& Out(Spi op) { return Out(Byte(op)); }
    // Value and direction both zero turn every high-byte pin into an input, so the chip stops
    // driving them.
    FrameWriter& Release() { return Put(Byte(Mpsse::SetHighPins)).Put(0x00).Put(0x00); }
    FrameWriter& Immediate() { return Put(Byte(Mpsse::SendImmediate)); }
    template <std::size_t M>
    FrameWriter& Append(std::span<const std::uint8_t, M> bytes) {
        for (std::uint8_t b : bytes)
            Put(b);
        return *this;
    }
    std::array<std::uint8_t, N> Done() const {
        if (m_len != N)
            throw std::logic_error("frame length mismatch");
        return m_frame;
    }

  private:
    std::array<std::uint8_t, N> m_frame{};
    std::size_t m_len = 0;
};

// Select, one opcode, deselect, send immediate.
ShortFrame CommandFrame(Spi op) {
    // 3 (idle) + 3 (select) + 3 (opcode) + 3 (idle) + 1 (send immediate) = 13 bytes. The second
    // Idle raises chip select, and it is that edge that makes the flash carry out the instruction.
    return FrameWriter<kShortFrameLen>().Idle().Select().Out(op).Idle().Immediate().Done();
}

}  // namespace

Frame3 ClockDivisor() {
    // Divisor 1, low byte first: the clock is the base clock / ((1 + 1) * 2), a quarter of it.
    return {Byte(Mpsse::SetDivisor), 0x01, 0x00};
}
Frame3 HoldControlLines() {
    // Direction 0x0C makes high pins 2 and 3 outputs; value 0x04 drives pin 2 high and pin 3 low.
    return {Byte(Mpsse::SetHighPins), 0x04, 0x0C};
}
Frame3 ReleaseControlLines() {
    return {Byte(Mpsse::SetHighPins), 0x00, 0x00};
}

ShortFrame WriteEnableFrame() {
    return CommandFrame(Spi::WriteEnable);
}
ShortFrame WriteDisableFrame() {
    return CommandFrame(Spi::WriteDisable);
}
ShortFrame BulkEraseFrame() {
    return CommandFrame(Spi::BulkErase);
}

std::array<std::uint8_t, kStatusReadLen> StatusReadFrame() {
    // The length 00 00 after 0x20 asks for one byte, as it holds the count minus one.
    return FrameWriter<kStatusReadLen>()
        .Idle()
        .Select()
        .Out(Spi::ReadStatus)
        .Put(Byte(Mpsse::BytesInRising))
        .Put(0x00)
        .Put(0x00)
        .Idle()
        .Immediate()
        .Done();
}

std::array<std::uint8_t, kStatusReadLen> ReadIdFrame() {
    // Length 02 00 asks for three bytes, matching the size of kFlashJedecId.
    return FrameWriter<kStatusReadLen>()
        .Idle()
        .Select()
        .Out(Spi::ReadId)
        .Put(Byte(Mpsse::BytesInRising))
        .Put(0x02)
        .Put(0x00)
        .Idle()
        .Immediate()
        .Done();
}

std::array<std::uint8_t, kReadCommandLen> ReadCommandFrame() {
    return ReadCommandFrame(0);
}

std::array<std::uint8_t, kReadCommandLen> ReadCommandFrame(std::uint32_t address) {
    // There is no closing Idle: the flash keeps sending successive bytes while selected, so
    // several ReadChunkRequest frames can follow one command. ReadBackClosingFrame ends the read.
    return FrameWriter<kReadCommandLen>()
        .Idle()
        .Select()
        .Out(Spi::Read)
        .Out(static_cast<std::uint8_t>(address >> 16))
        .Out(static_cast<std::uint8_t>(address >> 8))
        .Out(static_cast<std::uint8_t>(address))
        .Done();
}

std::array<std::uint8_t, 4> ReadChunkRequest() {
    return ReadChunkRequest(kReadChunk);
}

std::array<std::uint8_t, 4> ReadChunkRequest(std::size_t count) {
    // A count of 0 would wrap to 0xFFFF below and request 65536 bytes.
    if (count == 0 || count > kReadChunk)
        throw std::logic_error("read chunk out of range");
    // For 4096 bytes n is 0x0FFF, sent as FF 0F; for 256 it is 0x00FF, sent as FF 00.
    const auto n = static_cast<std::uint16_t>(count - 1);
    return {Byte(Mpsse::BytesInRising), static_cast<std::uint8_t>(n & 0xFF),
            static_cast<std::uint8_t>(n >> 8), Byte(Mpsse::SendImmediate)};
}

std::array<std::uint8_t, 6> ReadBackClosingFrame() {
    return FrameWriter<6>().Idle().Release().Done();
}

std::array<std::uint8_t, kSectorEraseLen> SectorEraseFrame() {
    return SectorEraseFrame(0);
}

std::array<std::uint8_t, kSectorEraseLen> SectorEraseFrame(std::uint32_t address) {
    // The address goes out high byte first: 0x030000 becomes 03 00 00.
    return FrameWriter<kSectorEraseLen>()
        .Idle()
        .Select()
        .Out(Spi::SectorErase)
        .Out(static_cast<std::uint8_t>(address >> 16))
        .Out(static_cast<std::uint8_t>(address >> 8))
        .Out(static_cast<std::uint8_t>(address))
        .Idle()
        .Immediate()
        .Done();
}

std::array<std::uint8_t, kWriteStatusLen> WriteStatusFrame(std::uint8_t value) {
    return FrameWriter<kWriteStatusLen>()
        .Idle()
        .Select()
        .Out(Spi::WriteStatus)
        .Out(value)
        .Idle()
        .Immediate()
        .Done();
}

std::array<std::uint8_t, kPageProgramLen> PageProgramFrame(
    std::uint32_t pageAddress, std::span<const std::uint8_t, kPageSize> data) {
    FrameWriter<kPageProgramLen> w;
    w.Idle().Select().Out(Spi::PageProgram);
    w.Out(static_cast<std::uint8_t>(pageAddress >> 16));
    w.Out(static_cast<std::uint8_t>((pageAddress >> 8) & 0xFF));
    // A program that starts inside a page wraps round to the page's start, so the low byte is
    // fixed at zero: 0x012345 goes out as 01 23 00.
    w.Out(0x00);
    for (std::uint8_t b : data)
        w.Out(b);
    // 6 bytes of pin set-up, 260 triples (opcode, three address bytes, 256 data bytes) and 3 to
    // deselect make 789. Nothing is read back, so no send immediate follows.
    return w.Idle().Done();
}

std::array<std::uint8_t, kEraseClosingLen> EraseClosingWrite() {
    const ShortFrame erase = BulkEraseFrame();
    return FrameWriter<kEraseClosingLen>()
        .Append(std::span<const std::uint8_t, kShortFrameLen>(erase))
        .Release()
        .Done();
}

std::array<std::uint8_t, kSectorClosingLen> SectorClosingWrite() {
    return SectorClosingWrite(0);
}

std::array<std::uint8_t, kSectorClosingLen> SectorClosingWrite(std::uint32_t address) {
    const auto erase = SectorEraseFrame(address);
    return FrameWriter<kSectorClosingLen>()
        .Append(std::span<const std::uint8_t, kSectorEraseLen>(erase))
        .Release()
        .Done();
}

std::array<std::uint8_t, kCleanUpLen> CleanUpFrame() {
    const ShortFrame disable = WriteDisableFrame();
    return FrameWriter<kCleanUpLen>()
        .Append(std::span<const std::uint8_t, kShortFrameLen>(disable))
        .Release()
        .Done();
}

std::array<std::uint8_t, kProgramClosingLen> ProgramClosingWrite(
    std::span<const std::uint8_t, kPageProgramLen> lastPageFrame) {
    // 789 + 3 = 792 bytes; the page frame already ends deselected, so the release can follow
    // directly.
    return FrameWriter<kProgramClosingLen>().Append(lastPageFrame).Release().Done();
}

}  // namespace vellumin::frames
