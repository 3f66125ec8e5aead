// The contract of Driver (link/d2xx.h), one table of cases run over both implementations: the
// emulated module, and the libftdi1 driver through the virtual FT2232H. A row is a short session
// and what it observes: statuses, byte counts, and whether a read waited its time-out.
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "link/clock.h"
#include "link/d2xx.h"
#include "link/device_list.h"
#include "link/frames.h"
#include "link/ftdi_driver.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One implementation, ready to be opened: its driver, the clock its waits run on, and the name
// of its one device.
class Implementation {
  public:
    // Virtual because the test owns each implementation through a pointer to this base.
    virtual ~Implementation() = default;
    virtual Driver& driver() = 0;
    virtual Clock& clock() = 0;
    virtual DeviceEnumerator& devices() = 0;
};

// The emulator is created on the same clock that the session measures with, so a wait inside the
// driver shows up as a difference between two readings of clock().
class Emulated final : public Implementation {
  public:
    Emulated() {
        emu::EmulatorOptions options;
        options.timing = emu::TimingProfile::Instant;
        std::string error;
        m_emulator = emu::Emulator::Create(m_clock, options, error);
        // ASSERT_NE cannot be used here: it returns from the function on failure, which a
        // constructor does not allow.
        EXPECT_NE(m_emulator, nullptr) << error;
    }
    Driver& driver() override { return m_emulator->driver(); }
    Clock& clock() override { return m_clock; }
    DeviceEnumerator& devices() override { return m_emulator->devices(); }

  private:
    // Declared before the emulator that is created on it, so it is built first and destroyed last.
    VirtualClock m_clock;
    std::unique_ptr<emu::Emulator> m_emulator;
};

class ThroughLibftdi final : public Implementation {
  public:
    // The virtual device takes its settings from the environment, so they have to be in place
    // before the test first lists or opens devices. They are process-wide: each new instance
    // overwrites the flash path of the one before, and a fault setting inherited from the shell is
    // removed because it could change what the rows see.
    explicit ThroughLibftdi(const fs::path& flashFile) : m_driver(MakeFtdiDriver()) {
        ::setenv("VELLUMIN_VUSB_FLASH", flashFile.c_str(), 1);
        ::setenv("VELLUMIN_VUSB_TIMING", "instant", 1);
        ::unsetenv("VELLUMIN_VUSB_FAULT");
    }
    Driver& driver() override { return *m_driver; }
    Clock& clock() override { return m_clock; }
    // The same object serves as driver and as device list.
    DeviceEnumerator& devices() override { return *m_driver; }

  private:
    // Waits on this side take real time, so the rows about time-outs make the test itself that
    // much longer.
    RealClock m_clock;
    std::unique_ptr<FtdiDriver> m_driver;
};

// What a row sees; statuses and counts alike.
using Seen = std::vector<std::int64_t>;

// The state of one row, filled in member order from the implementation and its listed device. The
// handle starts out null, which lets a row check that failed opens left it alone.
struct Session {
    Driver& d;
    Clock& clock;
    DeviceEntry device;

    FT_HANDLE handle = nullptr;
    // The status comes back widened to the element type of Seen, and the handle stays in the
    // session for the row's next calls.
    std::int64_t Open(const char* name, std::uint32_t flags) {
        return d.FT_OpenEx(name, flags, &handle);
    }
    std::int64_t OpenModule() { return Open("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION); }
    template <std::size_t N>
    std::int64_t Send(const std::array<std::uint8_t, N>& frame) {
        // The written count is dropped here; a row that cares about it calls FT_Write itself.
        std::uint32_t written = 0;
        return d.FT_Write(handle, frame.data(), N, &written);
    }
    // Reads `n` bytes with nothing on its way: the status, the count, and whether it waited at
    // least `atLeast` (and not much more).
    Seen ReadNothing(std::uint32_t n, milliseconds atLeast) {
        // The size of this buffer is the limit for `n`; the rows ask for 0 and 4.
        std::array<std::uint8_t, 16> buffer{};
        // Starts at a value no row expects, so a driver that leaves the count untouched does not
        // pass for one that reports 0.
        std::uint32_t got = 99;
        const Nanos start = clock.Now();
        const std::int64_t status = d.FT_Read(handle, buffer.data(), n, &got);
        const Nanos waited = clock.Now() - start;
        // With `atLeast` at 300 ms, a wait from 300 ms up to just under 2300 ms counts as in time.
        // The two seconds leave room for scheduling delays on the real clock.
        const bool inTime = waited >= atLeast && waited < atLeast + std::chrono::seconds(2);
        return {status, got, inTime ? 1 : 0};
    }
};

// `expected` is compared with the result of `run` element by element, so both must list their
// values in the same order.
struct Case {
    const char* what;
    std::function<Seen(Session&)> run;
    Seen expected;
};

// The statuses in the element type of Seen, so that they can stand beside counts and flags in one
// list.
constexpr std::int64_t kOk = FT_OK;
constexpr std::int64_t kBadHandle = FT_INVALID_HANDLE;
constexpr std::int64_t kBadParameter = FT_INVALID_PARAMETER;
constexpr std::int64_t kNotFound = FT_DEVICE_NOT_FOUND;
constexpr std::int64_t kNotOpened = FT_DEVICE_NOT_OPENED;

std::vector<Case> Cases() {
    return {
        {"open by description, then close",
         [](Session& s) {
             // Values in a braced list are evaluated from left to right, so the open is done
             // before the close reads the handle. The other rows rely on the same rule.
             return Seen{s.OpenModule(), s.d.FT_Close(s.handle)};
         },
         {kOk, kOk}},
        {"open by serial number",
         [](Session& s) {
             return Seen{s.Open(s.device.serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER),
                         s.d.FT_Close(s.handle)};
         },
         {kOk, kOk}},
        {"open by bus path",
         [](Session& s) {
             return Seen{s.Open(s.device.busPath.c_str(), FT_OPEN_BY_LOCATION),
                         s.d.FT_Close(s.handle)};
         },
         {kOk, kOk}},
        {"names that no device has",
         [](Session& s) {
             // Near misses: a name cut short, another last letter, an unknown serial number, then
             // a real serial number and a real bus path, each under the other's flag. The closing
             // 1 says that no attempt set the handle.
             return Seen{s.Open("KVX-FPGA", FT_OPEN_BY_DESCRIPTION),
                         s.Open("KVX-FPGA C", FT_OPEN_BY_DESCRIPTION),
                         s.Open("NOSUCH01", FT_OPEN_BY_SERIAL_NUMBER),
                         s.Open(s.device.serial.c_str(), FT_OPEN_BY_LOCATION),
                         s.Open(s.device.busPath.c_str(), FT_OPEN_BY_SERIAL_NUMBER),
                         s.handle == nullptr ? 1 : 0};
         },
         {kNotFound, kNotFound, kNotFound, kNotFound, kNotFound, 1}},
        {"flags that are not one of the three, and null pointers",
         [](Session& s) {
             // No flag, two flags at once, an unknown flag, a null name and a null place for the
             // handle are each refused as a bad parameter, not as a missing device.
             return Seen{s.Open("KVX-FPGA A", 0),
                         s.Open("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_SERIAL_NUMBER),
                         s.Open("KVX-FPGA A", 8),
                         s.Open(nullptr, FT_OPEN_BY_DESCRIPTION),
                         s.d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, nullptr),
                         s.handle == nullptr ? 1 : 0};
         },
         {kBadParameter, kBadParameter, kBadParameter, kBadParameter, kBadParameter, 1}},
        {"a device that is open already",
         [](Session& s) {
             const std::int64_t first = s.OpenModule();
             // Kept apart because the second open is given the same variable. The third value
             // shows that the refused open did not change it, and the close shows that the first
             // session is still good.
             FT_HANDLE kept = s.handle;
             const std::int64_t second = s.OpenModule();
             return Seen{first, second, s.handle == kept ? 1 : 0, s.d.FT_Close(kept)};
         },
         {kOk, kNotOpened, 1, kOk}},
        {"every call on a closed handle",
         [](Session& s) {
             // FT_Close takes the handle by value, so the session still holds the old one for the
             // calls below. Their other arguments are valid, which leaves the handle as the only
             // reason to refuse.
             Seen seen{s.OpenModule(), s.d.FT_Close(s.handle)};
             std::uint32_t n = 0;
             std::uint8_t b = 0;
             seen.push_back(s.d.FT_SetTimeouts(s.handle, 100, 100));
             seen.push_back(s.d.FT_GetQueueStatus(s.handle, &n));
             seen.push_back(s.d.FT_Read(s.handle, &b, 1, &n));
             seen.push_back(s.d.FT_Write(s.handle, &b, 1, &n));
             seen.push_back(s.d.FT_SetBitMode(s.handle, 0, FT_BITMODE_MPSSE));
             seen.push_back(s.d.FT_Close(s.handle));
             seen.push_back(s.d.FT_Close(nullptr));
             return seen;
         },
         {kOk, kOk, kBadHandle, kBadHandle, kBadHandle, kBadHandle, kBadHandle, kBadHandle,
          kBadHandle}},
        {"a handle kept after its close never reaches a device opened later",
         [](Session& s) {
             Seen seen{s.OpenModule(), s.d.FT_Close(s.handle)};
             // Saved before the next open overwrites it. The same device is then open again, so an
             // implementation that hands out the same handle value twice fails this row.
             const FT_HANDLE old = s.handle;
             seen.push_back(s.OpenModule());
             std::uint32_t n = 0;
             seen.push_back(s.d.FT_GetQueueStatus(old, &n));
             seen.push_back(s.d.FT_Close(s.handle));
             return seen;
         },
         {kOk, kOk, kOk, kBadHandle, kOk}},
        {"null out-pointers and buffers",
         [](Session& s) {
             Seen seen{s.OpenModule()};
             std::uint32_t n = 0;
             std::uint8_t b = 0;
             // Each of these calls has a good handle and exactly one null pointer. The successful
             // close at the end shows that the refusals did not end the session.
             seen.push_back(s.d.FT_GetQueueStatus(s.handle, nullptr));
             seen.push_back(s.d.FT_Read(s.handle, &b, 1, nullptr));
             seen.push_back(s.d.FT_Read(s.handle, nullptr, 1, &n));
             seen.push_back(s.d.FT_Write(s.handle, &b, 1, nullptr));
             seen.push_back(s.d.FT_Write(s.handle, nullptr, 1, &n));
             seen.push_back(s.d.FT_Close(s.handle));
             return seen;
         },
         {kOk, kBadParameter, kBadParameter, kBadParameter, kBadParameter, kBadParameter, kOk}},
        {"nothing asked for and nothing written return at once",
         [](Session& s) {
             Seen seen{s.OpenModule()};
             std::uint32_t n = 99;
             // A null buffer is accepted when the length is 0, though the row above has it refused
             // for a length of 1. The count must change from 99 to 0.
             seen.push_back(s.d.FT_Write(s.handle, nullptr, 0, &n));
             seen.push_back(n);
             const Seen read = s.ReadNothing(0, milliseconds(0));
             seen.insert(seen.end(), read.begin(), read.end());
             seen.push_back(s.d.FT_Close(s.handle));
             return seen;
         },
         {kOk, kOk, 0, kOk, 0, 1, kOk}},
        {"a status read in MPSSE mode",
         [](Session& s) {
             // The order matters: the time-outs and MPSSE mode are set before the two frames are
             // sent, and the reply is read only after that.
             Seen seen{s.OpenModule(), s.d.FT_SetTimeouts(s.handle, 1000, 1000),
                       s.d.FT_SetBitMode(s.handle, 0, FT_BITMODE_MPSSE),
                       s.Send(frames::ClockDivisor()), s.Send(frames::StatusReadFrame())};
             // Starts at a value other than the expected 0x00, so the zero must have come from the
             // read.
             std::uint8_t status = 0xEE;
             std::uint32_t got = 0;
             seen.push_back(s.d.FT_Read(s.handle, &status, 1, &got));
             seen.push_back(got);
             seen.push_back(status);
             seen.push_back(s.d.FT_SetBitMode(s.handle, 0, FT_BITMODE_RESET));
             seen.push_back(s.d.FT_Close(s.handle));
             return seen;
         },
         {kOk, kOk, kOk, kOk, kOk, kOk, 1, 0x00, kOk, kOk}},
        {"a bit mode other than MPSSE is taken",
         [](Session& s) {
             // Only the status is checked here, not what the pins do in that mode.
             return Seen{s.OpenModule(), s.d.FT_SetBitMode(s.handle, 0xFF, 0x01),
                         s.d.FT_Close(s.handle)};
         },
         {kOk, kOk, kOk}},
        {"a read waits the time-out that FT_SetTimeouts set, then is short",
         [](Session& s) {
             Seen seen{s.OpenModule(), s.d.FT_SetTimeouts(s.handle, 300, 300)};
             // Running out of time is not an error: the read reports FT_OK with a count of 0, and
             // the 1 after it says that the wait was in time.
             const Seen read = s.ReadNothing(4, milliseconds(300));
             seen.insert(seen.end(), read.begin(), read.end());
             seen.push_back(s.d.FT_Close(s.handle));
             return seen;
         },
         {kOk, kOk, kOk, 0, 1, kOk}},
        {"before FT_SetTimeouts a read waits the default time-out",
         [](Session& s) {
             Seen seen{s.OpenModule()};
             // The expected wait is taken from the driver's own constant, so the row follows a
             // change of the default.
             const Seen read = s.ReadNothing(4, milliseconds(kDefaultReadTimeoutMs));
             seen.insert(seen.end(), read.begin(), read.end());
             seen.push_back(s.d.FT_Close(s.handle));
             return seen;
         },
         {kOk, kOk, 0, 1, kOk}},
    };
}

// The parameter names the implementation, and the whole table runs once for each.
class DriverContract : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        // A failure here keeps the test body from running, so the rows never reach the real USB
        // bus through an ordinary libusb. The check comes before the parameter is looked at and so
        // holds for the emulated run too.
        ASSERT_STREQ(libusb_get_version()->describe, "Vellumin virtual FT2232H")
            << "these tests need the virtual libusb: LD_LIBRARY_PATH=<build>/vusb";
        // The process id and the parameter keep runs at the same time apart; anything left under
        // the same name is cleared first.
        m_dir = fs::temp_directory_path() /
                ("vellumin-contract-" + std::to_string(::getpid()) + "-" + GetParam());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        // With an error code given, a failed removal is ignored instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Any parameter other than "emulated" gives the libftdi1 driver, so a third implementation
    // needs its own branch here.
    std::unique_ptr<Implementation> Make(std::size_t row) const {
        if (GetParam() == "emulated")
            return std::make_unique<Emulated>();
        // A flash file per row, so that each row meets a fresh device.
        return std::make_unique<ThroughLibftdi>(m_dir / ("flash" + std::to_string(row) + ".bin"));
    }

  private:
    fs::path m_dir;
};

TEST_P(DriverContract, EveryCaseOfTheTable) {
    const std::vector<Case> cases = Cases();
    for (std::size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.what);
        // New for each row and destroyed at the end of it, so a handle left open by a failing row
        // does not carry over. It is declared before the session, which only refers to its driver
        // and clock.
        const auto implementation = Make(row);
        std::vector<DeviceEntry> list;
        std::string error;
        ASSERT_TRUE(implementation->devices().ListDevices(list, error)) << error;
        // The rows take the serial number and the bus path from this one entry. A failure here
        // ends the whole table, while a mismatch below lets the remaining rows run.
        ASSERT_EQ(list.size(), 1u);
        Session session{implementation->driver(), implementation->clock(), list[0]};
        EXPECT_EQ(c.run(session), c.expected);
    }
}

// The parameter itself becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(BothDrivers, DriverContract, ::testing::Values("emulated", "libftdi1"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace vellumin
