// The virtual FT2232H on explicit times: when the chip lets reply bytes go, and how it packs them.
#include "emu/usb/virtual_ft2232h.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "emu/bus_timing.h"
#include "link/frames.h"

namespace vellumin::emu::usb {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kOutA = 0x02;
constexpr std::uint8_t kInA = 0x81;
constexpr std::uint8_t kVendorOut = 0x40;  // vendor request, host to device
constexpr std::uint8_t kVendorIn = 0xC0;   // vendor request, device to host
constexpr Nanos kStart = 1s;

class VirtualDevice : public ::testing::Test {
  protected:
    void SetUp() override { Make(""); }

    void Make(const std::string& fault) {
        VirtualConfig config;
        config.timing = TimingProfile::Instant;
        config.fault = fault;
        std::string error;
        device = VirtualFt2232h::Create(config, kStart, error);
        ASSERT_TRUE(device) << error;
        ASSERT_EQ(Vendor(0x0B, 0x0200), 0);  // MPSSE on channel A
    }

    int Vendor(std::uint8_t request, std::uint16_t value, Nanos at = kStart) {
        return device->Control(kVendorOut, request, value, 1, {}, at);
    }

    int Write(std::span<const std::uint8_t> bytes, Nanos at = kStart) {
        return device->BulkOut(kOutA, bytes, at);
    }

    // One IN transfer of `length` bytes looked at once, at `at`.
    struct In {
        InStep step;
        std::vector<std::uint8_t> bytes;
    };
    In Read(Nanos at, std::size_t length = 4096) {
        In in;
        in.bytes.resize(length);
        std::size_t filled = 0;
        int error = 0;
        in.step = device->BulkIn(kInA, in.bytes, filled, at, error);
        EXPECT_EQ(error, LIBUSB_SUCCESS);
        in.bytes.resize(filled);
        return in;
    }

    std::unique_ptr<VirtualFt2232h> device;
};

// The status-read frame without its closing send immediate.
std::vector<std::uint8_t> StatusReadWithoutFlush() {
    const auto frame = frames::StatusReadFrame();
    return {frame.begin(), frame.end() - 1};
}

TEST_F(VirtualDevice, SendImmediateReleasesTheReplyForTheNextMicroframe) {
    ASSERT_EQ(Write(frames::StatusReadFrame()), 16);
    // The engine (6 MHz after reset) clocks 16 bits and flushes the byte at once; the host sees
    // it one microframe later, and not a nanosecond before.
    const Nanos flushed = kStart + 16 * 1000ns / 6;
    const In early = Read(flushed + kMicroframe - 1ns);
    EXPECT_FALSE(early.step.complete);
    EXPECT_TRUE(early.bytes.empty());
    EXPECT_EQ(early.step.wakeAt, flushed + kMicroframe);
    const In in = Read(early.step.wakeAt);
    EXPECT_TRUE(in.step.complete);
    EXPECT_EQ(in.bytes, (std::vector<std::uint8_t>{kModemStatus[0], kModemStatus[1], 0x00}));
}

TEST_F(VirtualDevice, ALongWriteReachesTheEngineThirteenPacketsAMicroframe) {
    // Thirteen packets of commands that take no time (0x85, loopback off), then a status read:
    // the fourteenth packet, and the read in it, reach the engine a microframe after the first.
    std::vector<std::uint8_t> bytes(13 * kPacketSize, 0x85);
    const auto frame = frames::StatusReadFrame();
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    ASSERT_EQ(Write(bytes), static_cast<int>(bytes.size()));
    const In early = Read(kStart + 2 * kMicroframe - 1ns);
    EXPECT_FALSE(early.step.complete);
    EXPECT_EQ(early.step.wakeAt, kStart + 2 * kMicroframe + 16 * 1000ns / 6);
    EXPECT_EQ(Read(early.step.wakeAt).bytes.size(), 3u);
}

TEST_F(VirtualDevice, WithoutSendImmediateTheReplyWaitsForTheLatencyTimer) {
    Nanos wrote = kStart;
    for (std::uint8_t latencyMs : {16, 2, 255}) {
        SCOPED_TRACE(int{latencyMs});
        wrote += 1s;  // clear of the last packet's timer
        ASSERT_EQ(Vendor(0x09, latencyMs), 0);
        std::array<std::uint8_t, 1> readBack{};
        ASSERT_EQ(device->Control(kVendorIn, 0x0A, 0, 1, readBack, kStart), 1);
        EXPECT_EQ(readBack[0], latencyMs);

        ASSERT_GT(Write(StatusReadWithoutFlush(), wrote), 0);
        const In early = Read(wrote + std::chrono::milliseconds(latencyMs) - 10us);
        EXPECT_FALSE(early.step.complete);
        EXPECT_TRUE(early.bytes.empty());
        // The chip names the moment it will send: the latency timer after the byte was read in.
        EXPECT_GT(early.step.wakeAt, wrote + std::chrono::milliseconds(latencyMs) - 10us);
        EXPECT_LT(early.step.wakeAt, wrote + std::chrono::milliseconds(latencyMs) + 1ms);

        const In late = Read(early.step.wakeAt);
        EXPECT_TRUE(late.step.complete);
        EXPECT_EQ(late.bytes.size(), 3u);
    }
}

TEST_F(VirtualDevice, AnEmptyChipAnswersWithStatusBytesWhenItsTimerRunsOut) {
    // Sent when the timer runs out, seen a microframe later.
    const In early = Read(kStart + 16ms);
    EXPECT_FALSE(early.step.complete);
    EXPECT_EQ(early.step.wakeAt, kStart + 16ms + kMicroframe);
    const In late = Read(kStart + 16ms + kMicroframe);
    EXPECT_TRUE(late.step.complete);
    EXPECT_EQ(late.bytes, (std::vector<std::uint8_t>{kModemStatus[0], kModemStatus[1]}));
    // The timer starts again with the packet just sent.
    EXPECT_EQ(Read(kStart + 20ms).step.wakeAt, kStart + 32ms + kMicroframe);
}

TEST_F(VirtualDevice, ALongReplyComesInFullPacketsEachWithItsStatusBytes) {
    FlashBytes& memory = device->memory();
    std::iota(memory.begin(), memory.end(), std::uint8_t{7});
    ASSERT_GT(Write(frames::ReadCommandFrame()), 0);
    ASSERT_GT(Write(frames::ReadChunkRequest()), 0);
    const Nanos later = kStart + 1s;  // the engine has clocked the 4096 bytes in long before

    // A 4096-byte transfer holds eight full packets (8 x 510 data bytes); the rest ends the
    // next transfer with a short packet. Every packet starts with the status bytes.
    std::vector<std::uint8_t> data;
    for (const In& in : {Read(later), Read(later)}) {
        EXPECT_TRUE(in.step.complete);
        for (std::size_t at = 0; at < in.bytes.size(); at += kPacketSize) {
            EXPECT_EQ(in.bytes[at], kModemStatus[0]) << at;
            EXPECT_EQ(in.bytes[at + 1], kModemStatus[1]) << at;
            const std::size_t end = std::min<std::size_t>(at + kPacketSize, in.bytes.size());
            data.insert(data.end(), in.bytes.begin() + static_cast<long>(at) + 2,
                        in.bytes.begin() + static_cast<long>(end));
        }
        data.push_back(0xEE);  // marks the transfer boundary
    }
    std::vector<std::uint8_t> expected(memory.begin(), memory.begin() + 4080);
    expected.push_back(0xEE);
    expected.insert(expected.end(), memory.begin() + 4080, memory.begin() + 4096);
    expected.push_back(0xEE);
    EXPECT_EQ(data, expected);
}

TEST_F(VirtualDevice, ABitModeOtherThanMpsseDropsWhatIsWritten) {
    ASSERT_EQ(Vendor(0x0B, 0x0100), 0);  // asynchronous bit-bang
    ASSERT_EQ(Write(frames::StatusReadFrame()), 16);
    const In in = Read(kStart + 16ms + kMicroframe);
    EXPECT_EQ(in.bytes.size(), 2u);  // status bytes alone
}

TEST_F(VirtualDevice, UnplugLetsTheBytesUpToItsLimitThroughThenLeavesTheBus) {
    Make("unplug:20");
    ASSERT_EQ(Write(frames::StatusReadFrame()), 16);  // 16 of 20
    EXPECT_TRUE(device->listed());
    // 4 more bytes arrive, the rest of this transfer does not.
    EXPECT_EQ(Write(frames::StatusReadFrame()), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(device->listed());
    EXPECT_EQ(Vendor(0x09, 16), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(device->Open(), LIBUSB_ERROR_NO_DEVICE);
}

TEST(VirtualDeviceFaults, OnlyTheFaultsOfTheBusAreTaken) {
    struct Case {
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {"", true},
        {"no-device", true},
        {"open-denied", true},
        {"busy", true},
        {"strings-fail", true},
        {"unplug:0", true},
        {"unplug:1000", true},
        {"write-fails:3", true},
        {"no-reply", true},
        {"stuck-busy", true},
        {"never-finishes:1", true},
        {"never-finishes", false},
        {"ignores-erase", true},
        {"drops-byte:0x10000", true},
        {"wp-pin-low", false},
        {"no-flash", true},
        {"write-protected", true},
        {"bitmode-fails", true},
        {"short-read", false},
        {"read-fails:1", false},
        {"extra-bytes", false},
        {"divisor-fails", false},
        {"unplug", false},
        {"no-such-fault", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(ParseDoorFault(c.text, error).has_value(), c.taken) << c.text;
        EXPECT_EQ(error.empty(), c.taken) << c.text << ": " << error;
    }
}

TEST(VirtualDeviceBus, TheEnvironmentPutsOneDevicePerFlashFileOnTheBus) {
    struct Case {
        const char* flash;
        const char* fault;
        std::vector<std::string> faults;  // per device; empty: refused
    };
    const Case cases[] = {
        {"", "", {""}},
        {"a.bin", "no-reply", {"no-reply"}},
        {"a.bin:b.bin:c.bin", "", {"", "", ""}},
        {"a.bin:b.bin:c.bin", "KVX0002=unplug:200000", {"", "unplug:200000", ""}},
        // One for all, and one for a device, in either order.
        {"a.bin:b.bin", "no-reply,KVX0001=stuck-busy", {"stuck-busy", "no-reply"}},
        {"a.bin:b.bin", "KVX0001=stuck-busy,no-reply", {"stuck-busy", "no-reply"}},
        {"a.bin:b.bin", "KVX0003=no-reply", {}},
        {"a.bin:b.bin", "KVX0002=short-read", {}},
        {"a.bin:b.bin", "KVX0002=", {"", ""}},
        {"a.bin:./a.bin", "", {}},                            // one file for two devices
        {"a.bin:b.bin", "1-4.2=no-reply", {"", "no-reply"}},  // by bus path
        {"a.bin:b.bin", "1-4.3=no-reply", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flash) + " / " + c.fault);
        ::setenv("VELLUMIN_VUSB_FLASH", c.flash, 1);
        ::setenv("VELLUMIN_VUSB_FAULT", c.fault, 1);
        std::string error;
        const auto configs = ConfigFromEnvironment(error);
        ASSERT_EQ(configs.has_value(), !c.faults.empty()) << error;
        if (!configs)
            continue;
        ASSERT_EQ(configs->size(), c.faults.size());
        for (std::size_t i = 0; i < configs->size(); ++i) {
            EXPECT_EQ((*configs)[i].index, i);
            EXPECT_EQ((*configs)[i].fault, c.faults[i]) << i;
        }
    }

    // Serials of the environment's choosing: none for the second device, the default for the
    // third; a fault named by a serial reaches every device that has it.
    ::setenv("VELLUMIN_VUSB_FLASH", "a.bin:b.bin:c.bin:d.bin", 1);
    ::setenv("VELLUMIN_VUSB_SERIAL", "X::KVX0003", 1);
    ::setenv("VELLUMIN_VUSB_FAULT", "KVX0003=no-reply", 1);
    std::string error;
    const auto configs = ConfigFromEnvironment(error);
    ASSERT_TRUE(configs) << error;
    const char* serials[] = {"X", "", "KVX0003", "KVX0004"};
    const char* faults[] = {"", "", "no-reply", ""};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*configs)[i].Serial(), serials[i]) << i;
        EXPECT_EQ((*configs)[i].fault, faults[i]) << i;
    }
    VirtualConfig unnamed = (*configs)[1];
    unnamed.flashFile.clear();  // a flash kept in memory
    const auto none = VirtualFt2232h::Create(unnamed, kStart, error);
    ASSERT_TRUE(none) << error;
    EXPECT_EQ(none->DeviceDescriptor()[16], 0) << "a serial string index";
    EXPECT_FALSE(none->StringDescriptor(3));
    ::unsetenv("VELLUMIN_VUSB_SERIAL");
    ::unsetenv("VELLUMIN_VUSB_FLASH");
    ::unsetenv("VELLUMIN_VUSB_FAULT");
    EXPECT_EQ(SerialOf(0), "KVX0001");
    EXPECT_EQ(SerialOf(11), "KVX0012");
}

}  // namespace
}  // namespace vellumin::emu::usb
