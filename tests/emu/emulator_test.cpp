// The emulated module through the driver seam: opening, time-outs and latency on the virtual
// clock, the program's frames reaching the flash, every fault, and the flash file.
#include "emu/emulator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "emu/spi_flash.h"
#include "link/frames.h"
#include "support/test_dir.h"

namespace vellumin::emu {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Fails the calling test with the emulator's own error text when creation is refused, but still
// returns null. The check is not fatal, since gtest's fatal asserts cannot be used in a function
// that returns a value, so a caller that expects refusal calls Emulator::Create itself.
std::unique_ptr<Emulator> Make(Clock& clock, EmulatorOptions options = {}) {
    std::string error;
    auto emu = Emulator::Create(clock, options, error);
    EXPECT_NE(emu, nullptr) << error;
    return emu;
}

// Opens the module as the program does, minus the drain.
FT_HANDLE OpenMpsse(Driver& d) {
    FT_HANDLE h = nullptr;
    EXPECT_EQ(d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    // Tests that measure a read against 100 ms rely on this time-out. It belongs to the open
    // connection, so a handle opened without this helper has the driver's default instead.
    EXPECT_EQ(d.FT_SetTimeouts(h, 100, 100), FT_OK);
    EXPECT_EQ(d.FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
    return h;
}

// Takes anything with data() and size(), since the frames differ in length and type. The written
// count is dropped and callers judge by the status alone; tests that care how many bytes got
// through look at the emulator's bytesOut.
template <typename Frame>
FT_STATUS Write(Driver& d, FT_HANDLE h, const Frame& frame) {
    std::uint32_t written = 0;
    return d.FT_Write(h, frame.data(), static_cast<std::uint32_t>(frame.size()), &written);
}

// Status read: write the frame, wait on the clock for the byte, take it.
std::uint8_t ReadStatus(Driver& d, FT_HANDLE h, Clock& clock) {
    EXPECT_EQ(Write(d, h, frames::StatusReadFrame()), FT_OK);
    std::uint32_t waiting = 0;
    // On a virtual clock nothing arrives unless someone sleeps, so the loop itself moves time on
    // in 20 µs steps. It gives up after 10000 steps, 200 ms, and the read below then comes back
    // short and fails the test. The small step keeps the overshoot low for the tests that time the
    // busy period.
    for (int i = 0; i < 10000 && waiting == 0; ++i) {
        d.FT_GetQueueStatus(h, &waiting);
        if (waiting == 0)
            clock.SleepFor(std::chrono::microseconds(20));
    }
    std::uint8_t b = 0;
    std::uint32_t got = 0;
    EXPECT_EQ(d.FT_Read(h, &b, 1, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    return b;
}

// Byte i is the seed XOR the low byte of i * 13: seed 0x5C gives 0x5C, 0x51, 0x46 and so on. As 13
// is odd, 256 consecutive bytes all differ, which shows up a shifted or repeated byte. Two
// different seeds differ at every index, so a page that lands in the wrong module cannot match.
std::array<std::uint8_t, frames::kPageSize> Pattern(std::uint8_t seed) {
    std::array<std::uint8_t, frames::kPageSize> page{};
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
    return page;
}

TEST(EmulatedModule, PageProgramFrameLandsInTheFlash) {
    VirtualClock clock;
    auto emu = Make(clock);
    Driver& d = emu->driver();
    FT_HANDLE h = nullptr;
    ASSERT_EQ(d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    ASSERT_EQ(d.FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
    ASSERT_EQ(Write(d, h, frames::ClockDivisor()), FT_OK);
    // The write enable has to come before the page program: a SPI flash ignores a program command
    // while its write enable latch is clear.
    ASSERT_EQ(Write(d, h, frames::WriteEnableFrame()), FT_OK);
    const auto page = Pattern(0x5C);
    ASSERT_EQ(Write(d, h, frames::PageProgramFrame(0x12300, page)), FT_OK);
    // Busy (WIP and WEL) for tPP from the end of the frame, then idle.
    const Nanos written = clock.Now();
    EXPECT_EQ(ReadStatus(d, h, clock), 0x03);
    int polls = 0;
    // The cap ends the loop if the busy bit never clears. Each poll moves the virtual clock, so
    // the elapsed time below is measured by polling, and the 1 ms allowance takes in the last
    // poll's overshoot.
    while (ReadStatus(d, h, clock) != 0x00 && polls < 1000)
        ++polls;
    EXPECT_GE(clock.Now() - written, kTypicalTimings.pageProgram);
    EXPECT_LT(clock.Now() - written, kTypicalTimings.pageProgram + milliseconds(1));
    for (std::size_t i = 0; i < page.size(); ++i)
        ASSERT_EQ(emu->flash()[0x12300 + i], page[i]) << i;
    // The page covers 0x12300 to 0x123FF. Its two neighbours must still be erased, so the data
    // neither spilled over nor started early.
    EXPECT_EQ(emu->flash()[0x122FF], 0xFF);
    EXPECT_EQ(emu->flash()[0x12400], 0xFF);
    EXPECT_EQ(d.FT_Close(h), FT_OK);
}

TEST(EmulatedModule, BulkEraseKeepsTheFlashBusyForItsTime) {
    VirtualClock clock;
    EmulatorOptions options;
    options.timing = TimingProfile::Maximum;
    auto emu = Make(clock, options);
    // The flash is cleared to 0x00 first, so that the 0xFF found at the end can only come from the
    // erase.
    emu->flash().fill(0x00);
    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    Write(d, h, frames::ClockDivisor());
    Write(d, h, frames::WriteEnableFrame());
    Write(d, h, frames::BulkEraseFrame());
    const Nanos start = clock.Now();
    int polls = 0;
    // Stops at the first status that is not 0x03, that is, as soon as busy and write enable are no
    // longer both set.
    while (ReadStatus(d, h, clock) == 0x03)
        ++polls;
    EXPECT_GT(polls, 1000);
    // The start is taken after the write call returns, not at the moment the flash begins to
    // erase, so the time is checked to within 1 ms on both sides.
    EXPECT_GE(clock.Now() - start, kMaximumTimings.bulkErase - milliseconds(1));
    EXPECT_LT(clock.Now() - start, kMaximumTimings.bulkErase + milliseconds(1));
    // 0x3FFFF is the top byte of a 256 KiB range, far from address 0, so an erase that stopped
    // after the first sectors would be caught.
    EXPECT_EQ(emu->flash()[0x3FFFF], 0xFF);
}

TEST(EmulatedModule, ControlLinesCanBeSeenHeldAndReleased) {
    VirtualClock clock;
    auto emu = Make(clock);
    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    Write(d, h, frames::HoldControlLines());
    // Direction 0x0C makes bits 2 and 3 outputs, and value 0x04 drives bit 2 high and bit 3 low.
    // After the release only the direction is checked: with no bit set as output the value drives
    // nothing.
    EXPECT_EQ(emu->controlLines().value, 0x04);
    EXPECT_EQ(emu->controlLines().direction, 0x0C);
    Write(d, h, frames::ReleaseControlLines());
    EXPECT_EQ(emu->controlLines().direction, 0x00);
}

TEST(EmulatedDriver, OpensOnlyChannelAByDescription) {
    struct Case {
        const char* description;
        std::uint32_t flags;
        FT_STATUS expected;
    };
    // The description must match exactly: the other channel, a missing suffix, a trailing space
    // and another letter case are all not found. A null name is a different error, an invalid
    // parameter.
    const Case cases[] = {
        {"KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, FT_OK},
        {"KVX-FPGA B", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND},
        {"KVX-FPGA", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND},
        {"KVX-FPGA A ", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND},
        {"kvx-fpga a", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND},
        {"KVX-FPGA A", 1, FT_DEVICE_NOT_FOUND},  // by serial number
        {nullptr, FT_OPEN_BY_DESCRIPTION, FT_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description ? c.description : "(null)");
        // Each case has an emulator of its own, because a module left open by one case would
        // refuse the next open.
        VirtualClock clock;
        auto emu = Make(clock);
        FT_HANDLE h = nullptr;
        EXPECT_EQ(emu->driver().FT_OpenEx(c.description, c.flags, &h), c.expected);
        // The handle is set exactly when the open succeeds, and a refused open leaves it null.
        EXPECT_EQ(h != nullptr, c.expected == FT_OK);
    }
}

TEST(EmulatedModules, EachFlashFileIsAModuleFoundByItsSerialOrBusPath) {
    VirtualClock clock;
    EmulatorOptions options;
    // Each entry of the list makes one module, numbered from 1 in list order: entry 0 is EMU0001
    // on emu-1.
    options.flashFiles = {"", "", ""};
    // The serial before the equals sign limits the fault to that module. The module still counts
    // in moduleCount(), so there are three modules but two in the listing, and the third keeps its
    // number instead of moving up.
    options.fault = "EMU0002=no-device";
    auto emu = Make(clock, options);
    ASSERT_EQ(emu->moduleCount(), 3u);

    // The module kept off the bus is not listed, and cannot be opened.
    std::vector<DeviceEntry> list;
    std::string error;
    ASSERT_TRUE(emu->devices().ListDevices(list, error)) << error;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].serial, "EMU0001");
    EXPECT_EQ(list[0].busPath, "emu-1");
    EXPECT_EQ(list[0].description, "KVX-FPGA A");
    EXPECT_EQ(list[1].serial, "EMU0003");
    EXPECT_EQ(list[1].busPath, "emu-3");

    struct Case {
        const char* name;
        std::uint32_t flags;
        FT_STATUS status;
        int module;  // whose flash a write reaches, -1 for none
    };
    // The flag decides which name is compared, so a bus path given as a serial is not found, nor a
    // serial given as a location. A description shared by several modules opens the first of them.
    // A flag outside the three kinds is an invalid parameter rather than a device not found.
    const Case cases[] = {
        {"EMU0003", FT_OPEN_BY_SERIAL_NUMBER, FT_OK, 2},
        {"emu-1", FT_OPEN_BY_LOCATION, FT_OK, 0},
        {"KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, FT_OK, 0},
        {"EMU0002", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND, -1},
        {"EMU0004", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND, -1},
        {"emu-3", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND, -1},
        {"EMU0001", FT_OPEN_BY_LOCATION, FT_DEVICE_NOT_FOUND, -1},
        {"EMU0001", 8, FT_INVALID_PARAMETER, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FT_HANDLE h = nullptr;
        ASSERT_EQ(emu->driver().FT_OpenEx(c.name, c.flags, &h), c.status);
        if (c.module < 0)
            continue;
        const auto i = static_cast<std::size_t>(c.module);
        // The counter runs on across connections, so the difference is what counts. Module 0 is
        // opened by two of the cases: its count goes from 0 to 3 in the first and from 3 to 6 in
        // the second, the clock divisor frame being three bytes.
        const std::uint64_t before = emu->stats(i).bytesOut;
        Write(emu->driver(), h, frames::ClockDivisor());
        EXPECT_EQ(emu->stats(i).bytesOut, before + 3);
        // Without this close the later case that opens the same module by another name would get
        // FT_DEVICE_NOT_OPENED.
        EXPECT_EQ(emu->driver().FT_Close(h), FT_OK);
    }

    // One module open does not keep another from opening; its own serial is taken.
    FT_HANDLE a = nullptr;
    FT_HANDLE b = nullptr;
    FT_HANDLE again = nullptr;
    ASSERT_EQ(emu->driver().FT_OpenEx("EMU0001", FT_OPEN_BY_SERIAL_NUMBER, &a), FT_OK);
    ASSERT_EQ(emu->driver().FT_OpenEx("EMU0003", FT_OPEN_BY_SERIAL_NUMBER, &b), FT_OK);
    // The module is taken whichever name is used: it was opened by serial and is refused by bus
    // path.
    EXPECT_EQ(emu->driver().FT_OpenEx("emu-1", FT_OPEN_BY_LOCATION, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_NE(a, b);

    // A fault naming a serial no module has is refused.
    options.fault = "EMU0009=no-reply";
    EXPECT_EQ(Emulator::Create(clock, options, error), nullptr);
    EXPECT_NE(error.find("EMU0009"), std::string::npos) << error;
}

TEST(EmulatedModules, ModulesProgrammedAtOnceOnTheirOwnThreadsKeepTheirOwnPages) {
    // Threads run in real time here, so the instant timing and zero USB latency keep the test
    // short.
    RealClock clock;
    EmulatorOptions options;
    options.flashFiles = {"", "", "", ""};
    options.timing = TimingProfile::Instant;
    options.usbLatency = Nanos{0};
    auto emu = Make(clock, options);
    std::vector<std::thread> threads;
    for (std::size_t m = 0; m < 4; ++m) {
        // The module number is captured by value because the loop variable moves on while the
        // thread runs. The driver is shared by all four threads, but each uses only its own
        // handle. A fatal assert inside the lambda ends that thread's work only.
        threads.emplace_back([&emu, m] {
            Driver& d = emu->driver();
            FT_HANDLE h = nullptr;
            const std::string serial = "EMU000" + std::to_string(m + 1);
            ASSERT_EQ(d.FT_OpenEx(serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
            ASSERT_EQ(d.FT_SetBitMode(h, 0, FT_BITMODE_MPSSE), FT_OK);
            Write(d, h, frames::ClockDivisor());
            for (std::uint32_t page = 0; page < 16; ++page) {
                // Every page needs its own write enable, since a page program clears the latch. No
                // status is polled between pages, which relies on the instant profile; with real
                // timings the flash would still be busy and ignore the next frame.
                Write(d, h, frames::WriteEnableFrame());
                Write(d, h,
                      frames::PageProgramFrame(page * 256, Pattern(static_cast<std::uint8_t>(m))));
            }
            EXPECT_EQ(d.FT_Close(h), FT_OK);
        });
    }
    // The flash contents are read without a lock below, so every thread must have finished first.
    for (std::thread& t : threads)
        t.join();
    for (std::size_t m = 0; m < 4; ++m) {
        const auto page = Pattern(static_cast<std::uint8_t>(m));
        for (std::uint32_t p = 0; p < 16; ++p)
            EXPECT_TRUE(std::equal(page.begin(), page.end(), emu->flash(m).begin() + p * 256))
                << m << " " << p;
        // Sixteen pages of 256 bytes end at 0x0FFF, so 0x1000 is the first byte that must still be
        // erased.
        EXPECT_EQ(emu->flash(m)[16 * 256], 0xFF);
    }
}

TEST(EmulatedDriver, HandlesAreCheckedAndOnlyOneOpenAtATime) {
    VirtualClock clock;
    auto emu = Make(clock);
    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    FT_HANDLE second = nullptr;
    EXPECT_EQ(d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(second, nullptr);

    // The address of a local variable stands for a handle the driver never gave out: being
    // non-null is not enough to pass.
    int other = 0;
    std::uint32_t n = 0;
    EXPECT_EQ(d.FT_GetQueueStatus(&other, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(d.FT_Close(nullptr), FT_INVALID_HANDLE);
    EXPECT_EQ(d.FT_Close(h), FT_OK);
    // The handle ends with the first close, so a second close and every other call on it are
    // refused in the same way.
    EXPECT_EQ(d.FT_Close(h), FT_INVALID_HANDLE);
    EXPECT_EQ(Write(d, h, frames::ClockDivisor()), FT_INVALID_HANDLE);
    EXPECT_EQ(d.FT_SetBitMode(h, 0, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(d.FT_SetTimeouts(h, 1, 1), FT_INVALID_HANDLE);
    std::uint8_t b = 0;
    EXPECT_EQ(d.FT_Read(h, &b, 1, &n), FT_INVALID_HANDLE);
    // Closed, it opens again.
    EXPECT_EQ(d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &second), FT_OK);
}

TEST(EmulatedDriver, ReadWaitsForTheTimeOutThenDeliversWhatIsThere) {
    VirtualClock clock;
    auto emu = Make(clock);
    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    Write(d, h, frames::ClockDivisor());

    // Nothing coming: the whole read time-out passes, and the read is short but succeeds.
    std::array<std::uint8_t, 4> buf{};
    // Starts at a value the read cannot return, so that the 0 below proves the driver wrote the
    // count.
    std::uint32_t got = 99;
    Nanos start = clock.Now();
    EXPECT_EQ(d.FT_Read(h, buf.data(), 4, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    // Exact equality works because the virtual clock moves only when the emulator or the test
    // moves it.
    EXPECT_EQ(clock.Now() - start, milliseconds(100));

    // One byte on its way: the read returns as soon as it is there.
    Write(d, h, frames::StatusReadFrame());
    start = clock.Now();
    EXPECT_EQ(d.FT_Read(h, buf.data(), 1, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_LT(clock.Now() - start, milliseconds(1));

    // Asking for more than comes: the time-out, then the one byte.
    Write(d, h, frames::StatusReadFrame());
    start = clock.Now();
    EXPECT_EQ(d.FT_Read(h, buf.data(), 4, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    // One byte has arrived, but the read asked for four, so it waits out the full 100 ms before it
    // returns what it has.
    EXPECT_EQ(clock.Now() - start, milliseconds(100));

    // Until FT_SetTimeouts, every open starts with the default read time-out.
    d.FT_Close(h);
    FT_HANDLE h2 = nullptr;
    d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &h2);
    start = clock.Now();
    EXPECT_EQ(d.FT_Read(h2, buf.data(), 4, &got), FT_OK);
    // The 100 ms set on the earlier handle does not carry over to the new connection.
    EXPECT_EQ(clock.Now() - start, milliseconds(kDefaultReadTimeoutMs));
}

TEST(EmulatedDriver, RepliesBecomeVisibleAfterFlushAndUsbLatency) {
    VirtualClock clock;
    EmulatorOptions options;
    options.usbLatency = milliseconds(1);
    auto emu = Make(clock, options);
    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    Write(d, h, frames::ClockDivisor());
    // Lets the engine finish the divisor frame, so the status frame below starts at once and its
    // reply time can be computed to the nanosecond.
    clock.SleepFor(milliseconds(5));

    // The status frame: two 8-bit shifts at 3 MHz, then send immediate.
    const Nanos shift = Nanos{2667 * 2};
    Write(d, h, frames::StatusReadFrame());
    std::uint32_t n = 0;
    // Sleeps 5334 + 1000000 - 1 = 1005333 ns, one short of the arrival. The queue must still be
    // empty here and hold the byte after one nanosecond more.
    clock.SleepFor(shift + milliseconds(1) - Nanos{1});
    d.FT_GetQueueStatus(h, &n);
    EXPECT_EQ(n, 0u);
    clock.SleepFor(Nanos{1});
    d.FT_GetQueueStatus(h, &n);
    EXPECT_EQ(n, 1u);
    std::uint8_t b = 0;
    // Takes the byte out, so that the count of 1 at the end can only be the second reply.
    d.FT_Read(h, &b, 1, &n);

    // Without send immediate the byte waits for the 16 ms latency timer.
    const std::array<std::uint8_t, 9> noFlush = {0x80, 0xEE, 0xFB, 0x13, 0x07,
                                                 0x05, 0x20, 0x00, 0x00};
    Write(d, h, noFlush);
    // The same check with the latency timer added: 5334 + 16000000 + 1000000 - 1 = 17005333 ns is
    // still one too early.
    clock.SleepFor(shift + milliseconds(16) + milliseconds(1) - Nanos{1});
    d.FT_GetQueueStatus(h, &n);
    EXPECT_EQ(n, 0u);
    clock.SleepFor(Nanos{1});
    d.FT_GetQueueStatus(h, &n);
    EXPECT_EQ(n, 1u);
}

TEST(EmulatedDriver, EngineRunsBehindWhatItWasGiven) {
    // A 4096-byte chunk takes ~10.9 ms to clock in; a status read written right after it only
    // starts once the chunk is done.
    VirtualClock clock;
    auto emu = Make(clock);
    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    Write(d, h, frames::ClockDivisor());
    Write(d, h, frames::ReadCommandFrame());
    Write(d, h, frames::ReadChunkRequest());
    Write(d, h, frames::ReadBackClosingFrame());
    Write(d, h, frames::StatusReadFrame());
    std::uint32_t n = 0;
    // At 2667 ns a byte about 3750 of the 4096 bytes have been clocked in after 10 ms, so the
    // queue is filled in part. Two more milliseconds pass the 10.9 ms mark and leave time for the
    // status read.
    clock.SleepFor(milliseconds(10));
    d.FT_GetQueueStatus(h, &n);
    EXPECT_LT(n, 4096u);
    EXPECT_GT(n, 0u);  // full packets go out before the chunk is complete
    clock.SleepFor(milliseconds(2));
    d.FT_GetQueueStatus(h, &n);
    // The 4096 bytes of the chunk and the one status byte that was queued behind it.
    EXPECT_EQ(n, 4097u);
    std::vector<std::uint8_t> buf(4097);
    EXPECT_EQ(d.FT_Read(h, buf.data(), 4097, &n), FT_OK);
    EXPECT_EQ(n, 4097u);
    EXPECT_EQ(buf[0], 0xFF);

    const EmulatorStats s = emu->stats();
    EXPECT_EQ(s.writes, 5u);
    // The terms are the five writes in order: divisor, read command, chunk request, closing frame
    // and status read, 47 bytes in all.
    EXPECT_EQ(s.bytesOut, 3u + 18u + 4u + 6u + 16u);
    EXPECT_EQ(s.bytesIn, 4097u);
    // Five writes are answered by one read, and the queue checks in between do not count as round
    // trips.
    EXPECT_EQ(s.roundTrips, 1u);
}

// One connection, as the program makes it: open, time-outs, MPSSE, divisor, a status read.
struct Outcome {
    // The field order is the column order of the fault table, which fills this type by position; a
    // field added or moved here shifts every row. The defaults serve the rows that give only the
    // open status.
    FT_STATUS open = FT_OK;
    FT_STATUS bitMode = FT_OK;
    FT_STATUS divisor = FT_OK;
    FT_STATUS frame = FT_OK;
    FT_STATUS queue = FT_OK;
    std::uint32_t queued = 0;
    FT_STATUS read = FT_OK;
    std::uint32_t got = 0;
    // An int rather than a byte, so that -1 stays apart from every possible status, 0xFF included.
    int status = -1;  // the byte read, -1 if none
    FT_STATUS close = FT_OK;
    std::uint64_t bytesOut = 0;
};

// Carries on after a failed step, as the table also checks how the later calls behave once one has
// failed. Only a refused open ends it early, there being no handle to go on with. Each call makes
// a new emulator, so counted faults start from zero.
Outcome RunSession(const std::string& fault) {
    VirtualClock clock;
    EmulatorOptions options;
    options.fault = fault;
    auto emu = Make(clock, options);
    Outcome o;
    if (!emu)
        return o;
    Driver& d = emu->driver();
    FT_HANDLE h = nullptr;
    o.open = d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &h);
    if (o.open != FT_OK)
        return o;
    d.FT_SetTimeouts(h, 100, 100);
    o.bitMode = d.FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE);
    // This is write 1 of the session and the status frame is write 2, which is the one that
    // write-fails:2 hits.
    o.divisor = Write(d, h, frames::ClockDivisor());
    o.frame = Write(d, h, frames::StatusReadFrame());
    // A fixed sleep instead of ReadStatus, because several faults send no reply and ReadStatus
    // would fail the test on them.
    clock.SleepFor(milliseconds(1));
    o.queue = d.FT_GetQueueStatus(h, &o.queued);
    std::uint8_t b = 0;
    o.read = d.FT_Read(h, &b, 1, &o.got);
    if (o.got == 1)
        o.status = b;
    o.close = d.FT_Close(h);
    // The statistics belong to the module and can still be read after the connection is closed.
    o.bytesOut = emu->stats().bytesOut;
    return o;
}

TEST(EmulatorFaults, EachFaultDoesWhatItsNameSays) {
    constexpr FT_STATUS kIo = FT_IO_ERROR;
    struct Case {
        const char* fault;
        Outcome expected;
    };
    // clang-format off
    const Case cases[] = {
        //                  open  bitmode divisor frame queue  n  read got status close out
        {"",                {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 1, FT_OK, 1, 0x00, FT_OK, 19}},
        {"no-device",       {FT_DEVICE_NOT_FOUND}},
        {"open-denied",     {FT_DEVICE_NOT_OPENED}},
        {"busy",            {FT_DEVICE_NOT_OPENED}},
        // Still in reset mode: the bytes go nowhere, no reply comes.
        {"bitmode-fails",   {FT_OK, kIo, FT_OK, FT_OK, FT_OK, 0, FT_OK, 0, -1, FT_OK, 19}},
        {"divisor-fails",   {FT_OK, FT_OK, kIo, FT_OK, FT_OK, 1, FT_OK, 1, 0x00, FT_OK, 16}},
        {"write-fails:2",   {FT_OK, FT_OK, FT_OK, kIo, FT_OK, 0, FT_OK, 0, -1, FT_OK, 3}},
        {"read-fails:1",    {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 1, kIo, 0, -1, FT_OK, 19}},
        {"read-fails:2",    {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 1, FT_OK, 1, 0x00, FT_OK, 19}},
        {"short-read",      {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 1, FT_OK, 0, -1, FT_OK, 19}},
        {"no-reply",        {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 0, FT_OK, 0, -1, FT_OK, 19}},
        {"extra-bytes",     {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 2, FT_OK, 1, 0x00, FT_OK, 19}},
        {"unplug:3",        {FT_OK, FT_OK, FT_OK, kIo, kIo, 0, kIo, 0, -1, kIo, 3}},
        // The write that crosses the limit fails after its first bytes got through.
        {"unplug:10",       {FT_OK, FT_OK, FT_OK, kIo, kIo, 0, kIo, 0, -1, kIo, 10}},
        {"unplug:19",       {FT_OK, FT_OK, FT_OK, FT_OK, kIo, 0, kIo, 0, -1, kIo, 19}},
        {"stuck-busy",      {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 1, FT_OK, 1, 0x01, FT_OK, 19}},
        {"write-protected", {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 1, FT_OK, 1, 0x0C, FT_OK, 19}},
        {"no-flash",        {FT_OK, FT_OK, FT_OK, FT_OK, FT_OK, 1, FT_OK, 1, 0xFF, FT_OK, 19}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const Outcome got = RunSession(c.fault);
        const Outcome& e = c.expected;
        EXPECT_EQ(got.open, e.open);
        if (e.open != FT_OK)
            continue;
        EXPECT_EQ(got.bitMode, e.bitMode);
        EXPECT_EQ(got.divisor, e.divisor);
        EXPECT_EQ(got.frame, e.frame);
        EXPECT_EQ(got.queue, e.queue);
        EXPECT_EQ(got.queued, e.queued);
        EXPECT_EQ(got.read, e.read);
        EXPECT_EQ(got.got, e.got);
        EXPECT_EQ(got.status, e.status);
        EXPECT_EQ(got.close, e.close);
        EXPECT_EQ(got.bytesOut, e.bytesOut);
    }
}

TEST(EmulatorFaults, CountsRunAcrossConnections) {
    VirtualClock clock;
    EmulatorOptions options;
    options.fault = "write-fails:3";
    auto emu = Make(clock, options);
    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    EXPECT_EQ(Write(d, h, frames::ClockDivisor()), FT_OK);
    EXPECT_EQ(Write(d, h, frames::WriteEnableFrame()), FT_OK);
    d.FT_Close(h);
    // Reopening does not reset the count: the divisor and write enable above were writes 1 and 2,
    // so the first write of this connection is the third. Only that one fails, and the next goes
    // through.
    h = OpenMpsse(d);
    EXPECT_EQ(Write(d, h, frames::ClockDivisor()), FT_IO_ERROR);
    EXPECT_EQ(Write(d, h, frames::ClockDivisor()), FT_OK);

    // read-fails counts the reads that ask for something: a drain of nothing is not one.
    options.fault = "read-fails:1";
    auto emu3 = Make(clock, options);
    Driver& d3 = emu3->driver();
    h = OpenMpsse(d3);
    std::uint8_t b = 0;
    std::uint32_t got = 0;
    EXPECT_EQ(d3.FT_Read(h, &b, 0, &got), FT_OK);
    Write(d3, h, frames::StatusReadFrame());
    EXPECT_EQ(d3.FT_Read(h, &b, 1, &got), FT_IO_ERROR);
    // The failed read did not use up the reply, so the next one still gets the byte.
    EXPECT_EQ(d3.FT_Read(h, &b, 1, &got), FT_OK);
    EXPECT_EQ(got, 1u);

    // divisor-fails hits the first write of every connection.
    options.fault = "divisor-fails";
    auto emu2 = Make(clock, options);
    Driver& d2 = emu2->driver();
    // Two rounds show that this fault starts afresh with each connection, unlike the numbered
    // ones, which count over the whole life of the emulator.
    for (int i = 0; i < 2; ++i) {
        h = OpenMpsse(d2);
        EXPECT_EQ(Write(d2, h, frames::ClockDivisor()), FT_IO_ERROR);
        EXPECT_EQ(Write(d2, h, frames::ClockDivisor()), FT_OK);
        d2.FT_Close(h);
    }
}

TEST(EmulatorFaults, BadNamesAreRefused) {
    for (const char* name : {"nodevice", "write-fails", "write-fails:0", "write-fails:x",
                             "read-fails:-1", "no-device:2", "unplug:", "Stuck-Busy",
                             "drops-byte:0x40000", "drops-byte:0x", "strings-fail"}) {
        SCOPED_TRACE(name);
        VirtualClock clock;
        EmulatorOptions options;
        options.fault = name;
        std::string error;
        EXPECT_EQ(Emulator::Create(clock, options, error), nullptr);
        const std::string stem = std::string(name).substr(0, std::string(name).find(':'));
        EXPECT_NE(error.find(stem), std::string::npos) << error;
    }
}

// --help lists each fault that --emulate-fault takes, one line each in table order, with ":N"
// where it takes a number; the virtual USB device's own faults are not among them.
TEST(EmulatorFaults, HelpHasOneLinePerFault) {
    const std::string help = FaultHelp();
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < help.size()) {
        const std::size_t end = help.find('\n', pos);
        lines.push_back(help.substr(pos, end - pos));
        pos = end + 1;
    }
    std::vector<std::string> names;
    for (const FaultInfo& info : Faults()) {
        if (info.inProcess)
            names.push_back(std::string(info.name) + (info.takesN() ? ":N" : ""));
    }
    ASSERT_EQ(lines.size(), names.size()) << help;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(names[i] + "  ", 0), 0u) << lines[i];
        EXPECT_GT(lines[i].size(), 20u);
    }
    EXPECT_EQ(help.find("strings-fail"), std::string::npos);
}

}  // namespace
}  // namespace vellumin::emu

namespace vellumin::emu {
namespace {

// Two runs on one list of flash files, each on a module of its own, do not wait for each other:
// a run takes a module's file when it opens that module. A file of the list that is refused is
// still told at once, and one held by the other run only when its module is opened.
TEST(EmulatedModules, ARunLocksOnlyTheFlashFilesOfTheModulesItOpens) {
    const fs::path dir = test::FreshTestDir("vellumin-locks");
    RealClock clock;
    EmulatorOptions options;
    options.flashFiles = {(dir / "a.bin").string(), (dir / "b.bin").string()};
    options.timing = TimingProfile::Instant;
    // Long enough that an open which waited for a held file cannot pass for one that did not,
    // however slow the machine.
    options.flashFileWait = milliseconds(2000);
    auto first = Make(clock, options);
    auto second = Make(clock, options);  // a.bin and b.bin exist now, neither is held
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(fs::exists(dir / "a.bin") && fs::exists(dir / "b.bin"));

    FT_HANDLE a = nullptr;
    FT_HANDLE b = nullptr;
    ASSERT_EQ(first->driver().FT_OpenEx("EMU0001", FT_OPEN_BY_SERIAL_NUMBER, &a), FT_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second->driver().FT_OpenEx("EMU0002", FT_OPEN_BY_SERIAL_NUMBER, &b), FT_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.flashFileWait);
    EXPECT_EQ(second->driver().OpenFailureReason(), "");

    // The module whose file the first run holds: the second waits, then says why.
    FT_HANDLE c = nullptr;
    EXPECT_EQ(second->driver().FT_OpenEx("EMU0001", FT_OPEN_BY_SERIAL_NUMBER, &c),
              FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(second->driver().OpenFailureReason(),
              "The emulated flash " + options.flashFiles[0] + " is in use.");
    // A third run on the list is made while both files are held; a wrong file is refused.
    EXPECT_NE(Make(clock, options), nullptr);
    std::ofstream(dir / "short.bin") << "not a flash";
    options.flashFiles.push_back((dir / "short.bin").string());
    std::string error;
    EXPECT_EQ(Emulator::Create(clock, options, error), nullptr);
    EXPECT_NE(error.find("short.bin"), std::string::npos) << error;

    EXPECT_EQ(first->driver().FT_Close(a), FT_OK);
    EXPECT_EQ(second->driver().FT_Close(b), FT_OK);
    first.reset();
    second.reset();
    fs::remove_all(dir);
}

// A module whose flash file another run holds waits for it alone: the first open of another
// module of the same run (a station opening every board at once) goes on meanwhile.
TEST(EmulatedModules, AModuleThatWaitsForItsFileHoldsUpNoOther) {
    const fs::path dir = test::FreshTestDir("vellumin-wait");
    RealClock clock;
    EmulatorOptions options;
    options.flashFiles = {(dir / "a.bin").string(), (dir / "b.bin").string()};
    options.timing = TimingProfile::Instant;
    options.flashFileWait = std::chrono::seconds(10);
    auto holder = Make(clock, options);
    auto run = Make(clock, options);
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(run, nullptr);
    FT_HANDLE held = nullptr;
    ASSERT_EQ(holder->driver().FT_OpenEx("EMU0001", FT_OPEN_BY_SERIAL_NUMBER, &held), FT_OK);

    std::atomic<bool> waited{false};
    FT_STATUS waitedStatus = FT_OTHER_ERROR;
    FT_HANDLE a = nullptr;
    std::thread waiter([&] {
        waitedStatus = run->driver().FT_OpenEx("EMU0001", FT_OPEN_BY_SERIAL_NUMBER, &a);
        waited = true;
    });
    std::this_thread::sleep_for(milliseconds(100));  // the waiter is waiting for a.bin by now
    FT_HANDLE b = nullptr;
    EXPECT_EQ(run->driver().FT_OpenEx("EMU0002", FT_OPEN_BY_SERIAL_NUMBER, &b), FT_OK);
    EXPECT_FALSE(waited) << "the open of EMU0002 waited for the flash file of EMU0001";

    // The other run lets a.bin go: the waiting open takes it.
    EXPECT_EQ(holder->driver().FT_Close(held), FT_OK);
    holder.reset();
    waiter.join();
    EXPECT_EQ(waitedStatus, FT_OK) << run->driver().OpenFailureReason();
    if (waitedStatus == FT_OK) {
        EXPECT_EQ(run->driver().FT_Close(a), FT_OK);
    }
    EXPECT_EQ(run->driver().FT_Close(b), FT_OK);
    run.reset();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vellumin::emu
