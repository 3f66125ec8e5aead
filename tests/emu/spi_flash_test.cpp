// The flash model against the behaviour its datasheet gives, driven pin by pin in SPI mode 0.
#include "emu/spi_flash.h"

#include <gtest/gtest.h>

#include <vector>

namespace vellumin::emu {
namespace {

using std::chrono::milliseconds;

// A bit-banged SPI master in mode 0: data set while the clock is low, sampled on the rise.
class Bus {
  public:
    explicit Bus(SpiFlash& flash) : m_flash(flash) {}

    // One transaction: clocks `out` (then `readCount` bytes of 0xFF) and returns the bytes seen
    // on SO during the read bytes. `extraBits` adds clock pulses before S# rises.
    std::vector<std::uint8_t> Xfer(const std::vector<std::uint8_t>& out, std::size_t readCount = 0,
                                   int extraBits = 0) {
        m_flash.SetPins(false, false, true, m_now);
        for (std::uint8_t b : out)
            Byte(b);
        std::vector<std::uint8_t> in;
        for (std::size_t i = 0; i < readCount; ++i)
            in.push_back(Byte(0xFF));
        for (int i = 0; i < extraBits; ++i)
            Bit(true);
        m_flash.SetPins(true, false, true, m_now);
        return in;
    }
    std::uint8_t Status() { return Xfer({0x05}, 1).at(0); }
    std::vector<std::uint8_t> Read(std::uint32_t a, std::size_t n) {
        return Xfer({0x03, static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                     static_cast<std::uint8_t>(a)},
                    n);
    }
    void Program(std::uint32_t a, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> out = {0x02, static_cast<std::uint8_t>(a >> 16),
                                         static_cast<std::uint8_t>(a >> 8),
                                         static_cast<std::uint8_t>(a)};
        out.insert(out.end(), data.begin(), data.end());
        Xfer(out);
    }
    void Wren() { Xfer({0x06}); }
    void Wait(Nanos d) { m_now += d; }
    Nanos now() const { return m_now; }

  private:
    bool Bit(bool si) {
        m_flash.SetPins(false, false, si, m_now);
        const bool sampled = m_flash.so().value_or(true);  // SO floats high when not driven
        m_flash.SetPins(false, true, si, m_now);
        m_flash.SetPins(false, false, si, m_now);
        return sampled;
    }
    std::uint8_t Byte(std::uint8_t out) {
        std::uint8_t in = 0;
        for (int i = 7; i >= 0; --i)
            in = static_cast<std::uint8_t>((in << 1) | (Bit(((out >> i) & 1) != 0) ? 1 : 0));
        return in;
    }

    SpiFlash& m_flash;
    Nanos m_now{0};
};

class SpiFlashTest : public ::testing::Test {
  protected:
    SpiFlash flash{kTypicalTimings};
    Bus bus{flash};
};

TEST_F(SpiFlashTest, IdentifiesItself) {
    EXPECT_EQ(bus.Xfer({0x9F}, 3), (std::vector<std::uint8_t>{0x20, 0x20, 0x12}));
    // Signature after three dummy bytes, read continuously.
    EXPECT_EQ(bus.Xfer({0xAB, 0, 0, 0}, 2), (std::vector<std::uint8_t>{0x11, 0x11}));
    EXPECT_EQ(bus.Status(), 0x00);
}

TEST_F(SpiFlashTest, ReadsAndFastReadsContinueAndRollOver) {
    flash.memory()[0x3FFFF] = 0x12;
    flash.memory()[0] = 0x34;
    flash.memory()[1] = 0x56;
    EXPECT_EQ(bus.Read(0x3FFFF, 3), (std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
    // Fast read: one dummy byte after the address. Upper address bits beyond 2 Mbit are ignored.
    EXPECT_EQ(bus.Xfer({0x0B, 0xFC, 0x00, 0x00, 0xAA}, 2), (std::vector<std::uint8_t>{0x34, 0x56}));
}

TEST_F(SpiFlashTest, ProgramOnlyClearsBits) {
    bus.Wren();
    bus.Program(0x100, {0xF0, 0x0F});
    bus.Wait(milliseconds(2));
    bus.Wren();
    bus.Program(0x100, {0x3C, 0xFF});
    bus.Wait(milliseconds(2));
    EXPECT_EQ(bus.Read(0x100, 3), (std::vector<std::uint8_t>{0x30, 0x0F, 0xFF}));
}

TEST_F(SpiFlashTest, WriteEnableLatchRules) {
    // Page program without WREN is ignored.
    bus.Program(0, {0x00});
    EXPECT_EQ(flash.memory()[0], 0xFF);

    // WREN sets WEL, WRDI clears it.
    bus.Wren();
    EXPECT_EQ(bus.Status(), kStatusWel);
    bus.Xfer({0x04});
    EXPECT_EQ(bus.Status(), 0x00);

    // WEL stays set during the program cycle and clears when it completes.
    bus.Wren();
    bus.Program(0, {0x00});
    EXPECT_EQ(bus.Status(), kStatusWel | kStatusWip);
    bus.Wait(kTypicalTimings.pageProgram);
    EXPECT_EQ(bus.Status(), 0x00);
    EXPECT_EQ(flash.memory()[0], 0x00);

    // A second program needs a new WREN.
    bus.Program(1, {0x00});
    EXPECT_EQ(flash.memory()[1], 0xFF);
}

TEST_F(SpiFlashTest, PartialByteAtChipSelectRiseIsNotExecuted) {
    bus.Wren();
    bus.Xfer({0x02, 0, 0, 0, 0x00}, 0, 3);  // 43 clock pulses
    EXPECT_EQ(flash.memory()[0], 0xFF);
    EXPECT_EQ(bus.Status(), kStatusWel);  // the instruction did not complete: WEL stays

    bus.Xfer({0xD8, 0, 0}, 0, 1);  // sector erase cut short
    bus.Xfer({0x04}, 0, 7);        // WRDI with 15 pulses
    EXPECT_EQ(bus.Status(), kStatusWel);

    // WREN itself needs whole bytes too.
    bus.Xfer({0x04});
    bus.Xfer({}, 0, 7);
    bus.Xfer({0x06}, 0, 1);
    EXPECT_EQ(bus.Status(), 0x00);
}

TEST_F(SpiFlashTest, PageProgramWrapsInsideThePageAndKeepsTheLast256Bytes) {
    // Four bytes from column 0xFE: the last two wrap to the start of the same page.
    bus.Wren();
    bus.Program(0x1FE, {0x01, 0x02, 0x03, 0x04});
    bus.Wait(milliseconds(2));
    EXPECT_EQ(flash.memory()[0x1FE], 0x01);
    EXPECT_EQ(flash.memory()[0x1FF], 0x02);
    EXPECT_EQ(flash.memory()[0x100], 0x03);
    EXPECT_EQ(flash.memory()[0x101], 0x04);
    EXPECT_EQ(flash.memory()[0x200], 0xFF);

    // 300 bytes from column 0: bytes 44..299 are kept, 0..43 are overwritten in the latch.
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i < 256 ? 0xAA : 0x55);
    bus.Wren();
    bus.Program(0x400, data);
    bus.Wait(milliseconds(2));
    for (std::uint32_t c = 0; c < 256; ++c)
        ASSERT_EQ(flash.memory()[0x400 + c], c < 44 ? 0x55 : 0xAA) << c;
    EXPECT_EQ(flash.memory()[0x500], 0xFF);
}

TEST_F(SpiFlashTest, BusyAcceptsOnlyReadStatus) {
    bus.Wren();
    bus.Program(0, {0x00});
    ASSERT_TRUE(flash.Busy(bus.now()));
    EXPECT_EQ(bus.Read(0, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));  // SO floats
    EXPECT_EQ(bus.Xfer({0x9F}, 1), (std::vector<std::uint8_t>{0xFF}));
    bus.Xfer({0x04});  // WRDI ignored: WEL still set
    bus.Xfer({0x06});
    bus.Program(0x10, {0x00});
    // Status can be read continuously.
    EXPECT_EQ(bus.Xfer({0x05}, 2), (std::vector<std::uint8_t>{0x03, 0x03}));
    bus.Wait(kTypicalTimings.pageProgram);
    EXPECT_EQ(bus.Status(), 0x00);
    EXPECT_EQ(flash.memory()[0x10], 0xFF);
}

TEST_F(SpiFlashTest, WipClearsAfterEachCycleTime) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> command;
        Nanos duration;
    };
    const Case cases[] = {
        {"page program", {0x02, 0, 0, 0, 0x00}, kTypicalTimings.pageProgram},
        {"sector erase", {0xD8, 0, 0, 0}, kTypicalTimings.sectorErase},
        {"bulk erase", {0xC7}, kTypicalTimings.bulkErase},
        {"write status", {0x01, 0x00}, kTypicalTimings.writeStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.Wren();
        bus.Xfer(c.command);
        const Nanos start = bus.now();
        bus.Wait(c.duration - Nanos{1});
        EXPECT_EQ(bus.Status(), kStatusWip | kStatusWel);
        bus.Wait(Nanos{1});
        EXPECT_EQ(bus.Status(), 0x00);
        EXPECT_EQ(bus.now() - start, c.duration);
    }
}

TEST_F(SpiFlashTest, EraseRestoresFF) {
    flash.memory().fill(0x00);
    bus.Wren();
    bus.Xfer({0xD8, 0x01, 0x23, 0x45});  // any address inside sector 1
    bus.Wait(kTypicalTimings.sectorErase);
    EXPECT_EQ(flash.memory()[0xFFFF], 0x00);
    EXPECT_EQ(flash.memory()[0x10000], 0xFF);
    EXPECT_EQ(flash.memory()[0x1FFFF], 0xFF);
    EXPECT_EQ(flash.memory()[0x20000], 0x00);
    bus.Wren();
    bus.Xfer({0xC7});
    bus.Wait(kTypicalTimings.bulkErase);
    EXPECT_EQ(flash.memory()[0], 0xFF);
    EXPECT_EQ(flash.memory()[0x3FFFF], 0xFF);
}

// Protected area per BP1:BP0, as the datasheet's table gives it.
TEST(SpiFlashProtection, BlockProtectBitsGuardTheUpperSectors) {
    struct Case {
        std::uint8_t bp;
        std::array<bool, 4> sectorProtected;
    };
    const Case cases[] = {
        {0x00, {false, false, false, false}},
        {kStatusBp0, {false, false, false, true}},
        {kStatusBp1, {false, false, true, true}},
        {kStatusBp0 | kStatusBp1, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bp));
        SpiFlash flash(kInstantTimings);
        Bus bus(flash);
        bus.Wren();
        bus.Xfer({0x01, c.bp});
        EXPECT_EQ(bus.Status(), c.bp);
        for (std::uint32_t s = 0; s < 4; ++s) {
            const std::uint32_t base = s * kFlashSectorSize;
            bus.Wren();
            bus.Program(base + 0x80, {0x00});
            EXPECT_EQ(flash.memory()[base + 0x80] == 0xFF, c.sectorProtected[s]) << s;
            // A refused program does not complete, so WEL stays set; a done one clears it.
            EXPECT_EQ(bus.Status(), c.sectorProtected[s] ? kStatusWel | c.bp : c.bp) << s;
            bus.Xfer({0x04});
            bus.Wren();
            bus.Xfer({0xD8, static_cast<std::uint8_t>(base >> 16), 0, 0});
            EXPECT_EQ(flash.memory()[base + 0x80], 0xFF) << s;  // erased, or never programmed
            bus.Xfer({0x04});
        }
        // Bulk erase is refused whenever any BP bit is set.
        flash.memory()[0] = 0x00;
        bus.Wren();
        bus.Xfer({0xC7});
        EXPECT_EQ(flash.memory()[0], c.bp == 0 ? 0xFF : 0x00);
    }
}

TEST(SpiFlashProtection, ProtectedSectorEraseIsIgnored) {
    SpiFlash flash(kInstantTimings);
    flash.SetNonVolatileStatus(kStatusBp0);
    flash.memory()[0x30000] = 0x00;
    Bus bus(flash);
    bus.Wren();
    bus.Xfer({0xD8, 0x03, 0, 0});
    EXPECT_EQ(flash.memory()[0x30000], 0x00);
    EXPECT_EQ(bus.Status(), kStatusWel | kStatusBp0);
}

TEST(SpiFlashStatus, WriteStatusStoresOnlyItsBits) {
    SpiFlash flash(kInstantTimings);
    Bus bus(flash);
    bus.Wren();
    bus.Xfer({0x01, 0xFF});
    EXPECT_EQ(bus.Status(), 0x8C);  // SRWD, BP1, BP0; bits 4-6 read 0
    bus.Xfer({0x01, 0x00});         // no WREN: ignored
    EXPECT_EQ(bus.Status(), 0x8C);
    // W# is tied high on the module, so SRWD does not lock the register.
    bus.Wren();
    bus.Xfer({0x01, 0x00});
    EXPECT_EQ(bus.Status(), 0x00);
}

TEST(SpiFlashStatus, StuckBusyNeverFinishes) {
    SpiFlash flash(kInstantTimings);
    flash.SetStuckBusy(true);
    Bus bus(flash);
    EXPECT_EQ(bus.Status(), kStatusWip);
    bus.Wait(std::chrono::hours(1));
    bus.Wren();
    EXPECT_EQ(bus.Status(), kStatusWip);
}

// The fault hooks that strike once a write has begun: the second cycle never ends (the flash
// idle until then), an erase not executed (latch left set, never busy; the next one runs), and a
// byte that a page program does not take (the rest of the page is written).
TEST(SpiFlashStatus, FaultsThatStrikeOnceAWriteBegins) {
    {
        SpiFlash flash(kInstantTimings);
        flash.SetNeverFinishesFrom(2);
        Bus bus(flash);
        bus.Wren();
        bus.Program(0x100, {0x00});
        EXPECT_EQ(bus.Status(), 0x00);
        bus.Wren();
        bus.Program(0x200, {0x00});
        bus.Wait(std::chrono::hours(1));
        EXPECT_EQ(bus.Status(), kStatusWip | kStatusWel);
        EXPECT_EQ(flash.writeCycles(), 2u);
    }
    {
        SpiFlash flash(kInstantTimings);
        flash.memory().fill(0x00);
        flash.SetIgnoreNextErase();
        Bus bus(flash);
        bus.Wren();
        bus.Xfer({0xD8, 0x01, 0x00, 0x00});
        EXPECT_EQ(bus.Status(), kStatusWel);
        EXPECT_EQ(flash.memory()[0x10000], 0x00);
        bus.Xfer({0xC7});
        EXPECT_EQ(bus.Status(), 0x00);
        EXPECT_EQ(flash.memory()[0x10000], 0xFF);
    }
    {
        SpiFlash flash(kInstantTimings);
        flash.SetDroppedByte(0x1FFFF);
        Bus bus(flash);
        bus.Wren();
        bus.Program(0x1FF00, std::vector<std::uint8_t>(256, 0x00));
        EXPECT_EQ(bus.Read(0x1FFFD, 4), (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
        EXPECT_EQ(bus.Status(), 0x00);
    }
}

TEST(SpiFlashPower, DeepPowerDownIgnoresAllButRelease) {
    SpiFlash flash(kInstantTimings);
    Bus bus(flash);
    bus.Xfer({0xB9});
    EXPECT_TRUE(flash.deepPowerDown());
    EXPECT_EQ(bus.Xfer({0x05}, 1), (std::vector<std::uint8_t>{0xFF}));
    bus.Wren();
    bus.Xfer({0xAB});
    EXPECT_FALSE(flash.deepPowerDown());
    EXPECT_EQ(bus.Status(), 0x00);  // the WREN sent while powered down was ignored
}

TEST(SpiFlashModes, Mode3WorksToo) {
    // Clock idling high: the flash acts on edges, not levels.
    SpiFlash flash(kInstantTimings);
    flash.SetPins(true, true, true, Nanos{0});
    flash.SetPins(false, true, true, Nanos{0});
    std::uint8_t id = 0;
    const std::uint8_t op = 0x9F;
    for (int i = 7; i >= 0; --i) {
        flash.SetPins(false, false, ((op >> i) & 1) != 0, Nanos{0});
        flash.SetPins(false, true, ((op >> i) & 1) != 0, Nanos{0});
    }
    for (int i = 0; i < 8; ++i) {
        flash.SetPins(false, false, true, Nanos{0});
        id = static_cast<std::uint8_t>((id << 1) | (flash.so().value_or(true) ? 1 : 0));
        flash.SetPins(false, true, true, Nanos{0});
    }
    EXPECT_EQ(id, 0x20);
}

}  // namespace
}  // namespace vellumin::emu
