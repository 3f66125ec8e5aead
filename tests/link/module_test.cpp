#include "link/module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "link/frames.h"
#include "support/recording_console.h"
#include "support/tampering_driver.h"

namespace vellumin {
namespace {

using testing::RecordingConsole;
using testing::TamperingDriver;

// A link call's value, or nothing when it failed: for comparing in one line.
template <typename T>
std::optional<T> Value(const LinkResult<T>& result) {
    return result ? std::optional<T>(*result) : std::nullopt;
}

// One emulated module on a virtual clock; the link talks to it through a driver that a test can
// make fail where the emulator's faults do not reach.
struct Bench {
    explicit Bench(const std::string& fault = {}) {
        emu::EmulatorOptions options;
        options.timing = emu::TimingProfile::Typical;
        options.fault = fault;
        std::string error;
        emulator = emu::Emulator::Create(clock, options, error);
        if (!emulator)
            throw std::runtime_error(error);
        driver = std::make_unique<TamperingDriver>(emulator->driver());
        link = std::make_unique<ModuleLink>(console, *driver, clock);
    }
    VirtualClock clock;
    RecordingConsole console;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<TamperingDriver> driver;
    std::unique_ptr<ModuleLink> link;
};

TEST(ModuleLink, OpensReadsStatusAndCloses) {
    Bench b;
    EXPECT_TRUE(b.link->OpenModule());
    EXPECT_FALSE(b.link->Failed());
    EXPECT_EQ(b.driver->openedName, "KVX-FPGA A");
    EXPECT_EQ(b.driver->openedFlags, FT_OPEN_BY_DESCRIPTION);
    EXPECT_EQ(Value(b.link->ReadStatusRegister()), std::optional<std::uint8_t>(0x00));
    EXPECT_TRUE(b.link->SendWriteEnable());
    EXPECT_EQ(Value(b.link->ReadStatusRegister()), std::optional<std::uint8_t>(kStatusWel));
    EXPECT_TRUE(b.link->SendWriteDisable());
    EXPECT_EQ(Value(b.link->ReadStatusRegister()), std::optional<std::uint8_t>(0x00));
    EXPECT_EQ(Value(b.link->ReadJedecId()), std::optional(kFlashJedecId));
    EXPECT_TRUE(b.link->CloseDevice());
    EXPECT_TRUE(b.console.errors.empty());
    EXPECT_EQ(b.console.statuses,
              (std::vector<std::string>{"Port Open...", "Disable Writes", "Port Closed"}));
}

// What opening shows and returns with each fault of the open sequence: every one fails the open,
// with the one message of its cause; only a device that never opened needs no close.
TEST(ModuleLink, OpenFaults) {
    struct Case {
        const char* fault;
        bool failTimeouts;
        int failQueueStatusCall;
        LinkFault result;
        std::vector<std::string> errors;
        bool portOpenShown;
    };
    const std::vector<Case> cases = {
        {"no-device", false, 0, LinkFault::NotOpened, {"Error: Could not open a device"}, false},
        {"", true, 0, LinkFault::Setup, {"Error setting the time-outs of the KVX module."}, false},
        // The drain's look at the receive queue.
        {"", false, 1, LinkFault::Read, {"Read Error!"}, false},
        // Without MPSSE the divisor still goes out and the port opens, but the open has failed.
        {"bitmode-fails", false, 0, LinkFault::Setup, {"Error enabling MPSSE."}, true},
        {"divisor-fails", false, 0, LinkFault::Write, {"Error setting MPSSE clock rate."}, false},
    };
    for (const Case& c : cases) {
        Bench b(c.fault);
        b.driver->failSetTimeouts = c.failTimeouts;
        b.driver->failQueueStatusCall = c.failQueueStatusCall;
        const LinkStatus opened = b.link->OpenModule();
        const std::string where = std::string(c.fault) + " " + ::testing::PrintToString(c.errors);
        ASSERT_FALSE(opened) << where;
        EXPECT_EQ(opened.error().fault, c.result) << where;
        EXPECT_EQ(opened.error().text, c.errors.front()) << where;
        EXPECT_EQ(b.console.errors, c.errors) << where;
        EXPECT_EQ(b.console.SawStatus("Port Open..."), c.portOpenShown) << where;
        EXPECT_TRUE(b.link->Failed()) << where;
    }
    Bench absent("no-device");
    static_cast<void>(absent.link->OpenModule());
    EXPECT_EQ(absent.emulator->stats().writes, 0u);
}

TEST(ModuleLink, OpensTheModuleOfTheTargetSerial) {
    Bench b;
    b.link->SetTarget({"KVX0002"});
    static_cast<void>(b.link->OpenModule());
    EXPECT_EQ(b.driver->openedName, "KVX0002");
    EXPECT_EQ(b.driver->openedFlags, FT_OPEN_BY_SERIAL_NUMBER);
}

TEST(ModuleLink, RefusedAccessSaysSo) {
    Bench b("open-denied");
    const LinkStatus opened = b.link->OpenModule();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fault, LinkFault::NotOpened);
    ASSERT_EQ(b.console.errors.size(), 1u);
    EXPECT_EQ(b.console.errors[0].rfind("Error: Could not open a device", 0), 0u);
    EXPECT_NE(b.console.errors[0].find("access"), std::string::npos);
}

// Each fault of the reply path ends the status read with its words, never a value, and within
// its bound on the virtual clock.
TEST(ModuleLink, StatusReadFaults) {
    struct Case {
        const char* fault;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no-reply", "No reply from KVX module."},
        {"extra-bytes", "Unexpected data from KVX module: more bytes than were asked for."},
        {"short-read", "<1 byte returned"},
        {"read-fails:1", "Read Error!"},  // the drain at open reads nothing from the fault
        {"write-fails:2", "Error writing to KVX module."},
        {"unplug:3", "Error writing to KVX module."},
        {"no-flash", nullptr},  // the bus reads high: a value, 0xFF, for the caller to judge
    };
    for (const Case& c : cases) {
        Bench b(c.fault);
        ASSERT_TRUE(b.link->OpenModule()) << c.fault;
        b.console.errors.clear();
        const Nanos start = b.clock.Now();
        const auto status = Value(b.link->ReadStatusRegister());
        EXPECT_LE(b.clock.Now() - start, kReplyDeadline + std::chrono::milliseconds(200))
            << c.fault;
        if (c.error == nullptr) {
            EXPECT_EQ(status, std::optional<std::uint8_t>(0xFF)) << c.fault;
            EXPECT_FALSE(b.link->Failed()) << c.fault;
            continue;
        }
        EXPECT_FALSE(status.has_value()) << c.fault;
        EXPECT_TRUE(b.link->Failed()) << c.fault;
        ASSERT_FALSE(b.console.errors.empty()) << c.fault;
        EXPECT_EQ(b.console.errors.front(), c.error) << c.fault;
        EXPECT_EQ(b.console.errors.size(), 1u) << c.fault;
    }
}

// A module that has left the bus fails its close as lost, with no message after the failure that
// ended the operation: what follows from that failure is not shown again. The close does not
// replace that first failure.
TEST(ModuleLink, CloseOfALostModuleShowsPortClosedAndNoMoreMessages) {
    Bench b("unplug:3");
    ASSERT_TRUE(b.link->OpenModule());
    EXPECT_FALSE(b.link->SendWriteEnable());  // 13 bytes: the module is gone
    EXPECT_TRUE(b.link->Failed());
    b.console.events.clear();
    const LinkStatus closed = b.link->CloseDevice();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().fault, LinkFault::Lost);
    EXPECT_EQ(b.console.events, std::vector<std::string>{"status: Port Closed"});
    EXPECT_EQ(b.link->FirstFailure()->text, "Error writing to KVX module.");
}

TEST(ModuleLink, DrainReadsAwayMoreThanItsBufferHolds) {
    Bench b;
    ASSERT_TRUE(b.link->OpenModule());
    // Leave 4096 unread bytes waiting, as an earlier run that died mid-read would.
    ASSERT_TRUE(b.link->WriteFrame(frames::ReadCommandFrame()));
    ASSERT_TRUE(b.link->WriteFrame(frames::ReadChunkRequest()));
    b.clock.SleepFor(std::chrono::milliseconds(50));
    std::uint32_t waiting = 0;
    b.emulator->driver().FT_GetQueueStatus(b.link->Handle(), &waiting);
    ASSERT_EQ(waiting, 4096u);
    EXPECT_TRUE(b.link->DrainReceiveQueue());
    b.emulator->driver().FT_GetQueueStatus(b.link->Handle(), &waiting);
    EXPECT_EQ(waiting, 0u);
}

}  // namespace
}  // namespace vellumin
