#include "link/module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "link/frames.h"
#include "support/recording_console.h"

namespace vellumin {
namespace {

using testing::RecordingConsole;

struct Bench {
    explicit Bench(const std::string& fault = {}) {
        emu::EmulatorOptions options;
        options.timing = emu::TimingProfile::Typical;
        options.fault = fault;
        std::string error;
        emulator = emu::Emulator::Create(clock, options, error);
        if (!emulator)
            throw std::runtime_error(error);
        link = std::make_unique<ModuleLink>(console, emulator->driver(), clock);
    }
    VirtualClock clock;
    RecordingConsole console;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<ModuleLink> link;
};

TEST(ModuleLink, OpensReadsStatusAndCloses) {
    Bench b;
    EXPECT_EQ(b.link->OpenModule(), kOpenOk);
    EXPECT_FALSE(b.link->Failed());
    const auto status = b.link->ReadStatusRegister();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0x00);
    b.link->SendWriteEnable();
    EXPECT_EQ(b.link->ReadStatusRegister(), std::optional<std::uint8_t>(kStatusWel));
    b.link->SendWriteDisable();
    EXPECT_EQ(b.link->ReadStatusRegister(), std::optional<std::uint8_t>(0x00));
    const auto id = b.link->ReadJedecId();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, (std::array<std::uint8_t, 3>{0x20, 0x20, 0x12}));
    b.link->CloseDevice();
    EXPECT_TRUE(b.console.errors.empty());
    EXPECT_EQ(b.console.statuses,
              (std::vector<std::string>{"Port Open...", "Disable Writes", "Port Closed"}));
}

// What opening shows and returns with each fault of the open sequence.
TEST(ModuleLink, OpenFaults) {
    struct Case {
        const char* fault;
        int result;
        std::vector<std::string> errors;
        bool portOpenShown;
    };
    const std::vector<Case> cases = {
        {"no-device", kOpenFailed, {"Error: Could not open a device"}, false},
        // Without MPSSE the divisor still goes out and the port opens; the link is failed.
        {"bitmode-fails", kOpenOk, {"Error enabling MPSSE."}, true},
        {"divisor-fails", kOpenDivisorFailed, {"Error setting MPSSE clock rate."}, false},
    };
    for (const Case& c : cases) {
        Bench b(c.fault);
        EXPECT_EQ(b.link->OpenModule(), c.result) << c.fault;
        EXPECT_EQ(b.console.errors, c.errors) << c.fault;
        EXPECT_EQ(b.console.SawStatus("Port Open..."), c.portOpenShown) << c.fault;
        EXPECT_TRUE(b.link->Failed()) << c.fault;
    }
    Bench absent("no-device");
    absent.link->OpenModule();
    EXPECT_EQ(absent.emulator->stats().writes, 0u);
}

TEST(ModuleLink, RefusedAccessSaysSo) {
    Bench b("open-denied");
    EXPECT_EQ(b.link->OpenModule(), kOpenFailed);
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
        ASSERT_EQ(b.link->OpenModule(), kOpenOk) << c.fault;
        b.console.errors.clear();
        const Nanos start = b.clock.Now();
        const auto status = b.link->ReadStatusRegister();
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

TEST(ModuleLink, CloseShowsPortClosedFirstAndStaysQuietAfterALostModule) {
    Bench b("unplug:3");
    ASSERT_EQ(b.link->OpenModule(), kOpenOk);
    b.link->SendWriteEnable();  // 13 bytes: the module is gone
    EXPECT_TRUE(b.link->Failed());
    b.console.events.clear();
    b.link->CloseDevice();
    EXPECT_EQ(b.console.events, (std::vector<std::string>{"status: Port Closed"}));
}

TEST(ModuleLink, DrainReadsAwayMoreThanItsBufferHolds) {
    Bench b;
    ASSERT_EQ(b.link->OpenModule(), kOpenOk);
    // Leave 4096 unread bytes waiting, as an earlier run that died mid-read would.
    ASSERT_TRUE(b.link->WriteFrame(frames::ReadCommandFrame()));
    ASSERT_TRUE(b.link->WriteFrame(frames::ReadChunkRequest()));
    b.clock.SleepFor(std::chrono::milliseconds(50));
    std::uint32_t waiting = 0;
    b.emulator->driver().FT_GetQueueStatus(b.link->Handle(), &waiting);
    ASSERT_EQ(waiting, 4096u);
    EXPECT_EQ(b.link->DrainReceiveQueue(), FT_OK);
    b.emulator->driver().FT_GetQueueStatus(b.link->Handle(), &waiting);
    EXPECT_EQ(waiting, 0u);
}

}  // namespace
}  // namespace vellumin
