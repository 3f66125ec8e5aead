// The emulator's plug file: which modules are on the bus, what a module that leaves does to the
// handles opened on it, and that one plugged in again is a new chip on what its flash file holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/emulator.h"
#include "link/clock.h"

namespace {

namespace fs = std::filesystem;
using vellumin::FT_HANDLE;

void Put(const fs::path& path, const std::string& text) {
    const fs::path next = path.string() + ".new";
    std::ofstream(next) << text;
    fs::rename(next, path);
}

// Long enough for the emulator to read the plug file again.
void AfterARead() {
    std::this_thread::sleep_for(vellumin::emu::kPlugFileRead + std::chrono::milliseconds(30));
}

std::vector<std::string> Listed(vellumin::emu::Emulator& emulator) {
    std::vector<vellumin::DeviceEntry> entries;
    std::string error;
    EXPECT_TRUE(emulator.devices().ListDevices(entries, error)) << error;
    std::vector<std::string> serials;
    for (const auto& e : entries)
        serials.push_back(e.serial);
    return serials;
}

TEST(PlugFileTest, ModulesComeAndGoWithThePlugFile) {
    const fs::path dir = fs::temp_directory_path() / ("vellumin-plug-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path plug = dir / "plugged";
    Put(plug, "  EMU0002\n\tnot-a-module ");
    vellumin::RealClock clock;
    vellumin::emu::EmulatorOptions options;
    options.timing = vellumin::emu::TimingProfile::Instant;
    options.flashFiles = {(dir / "a.bin").string(), (dir / "b.bin").string()};
    options.pluggedFile = plug.string();
    std::string error;
    const auto emulator = vellumin::emu::Emulator::Create(clock, options, error);
    ASSERT_NE(emulator, nullptr) << error;
    EXPECT_EQ(Listed(*emulator), std::vector<std::string>{"EMU0002"});

    vellumin::Driver& d = emulator->driver();
    FT_HANDLE none = nullptr;
    EXPECT_EQ(d.FT_OpenEx("EMU0001", vellumin::FT_OPEN_BY_SERIAL_NUMBER, &none),
              vellumin::FT_DEVICE_NOT_FOUND);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(d.FT_OpenEx("EMU0002", vellumin::FT_OPEN_BY_SERIAL_NUMBER, &h), vellumin::FT_OK);
    const std::uint8_t loopbackOff = 0x85;
    std::uint32_t written = 0;
    EXPECT_EQ(d.FT_Write(h, &loopbackOff, 1, &written), vellumin::FT_OK);

    // Unplugged with its handle open: every call on it fails, the close only spends it, and its
    // flash file is let go, so that a new board's content can be put there.
    Put(plug, "");
    AfterARead();
    EXPECT_EQ(d.FT_Write(h, &loopbackOff, 1, &written), vellumin::FT_IO_ERROR);
    EXPECT_TRUE(Listed(*emulator).empty());
    EXPECT_THROW(emulator->flash(1), std::out_of_range);
    {
        std::fstream file(dir / "b.bin", std::ios::binary | std::ios::in | std::ios::out);
        file << std::string(16, '\x5A');
    }
    EXPECT_EQ(d.FT_Close(h), vellumin::FT_OK);

    // Plugged in again: a fresh chip on what the file holds now; the old handle stays spent.
    Put(plug, "EMU0001 EMU0002");
    AfterARead();
    EXPECT_EQ(Listed(*emulator), (std::vector<std::string>{"EMU0001", "EMU0002"}));
    EXPECT_EQ(emulator->flash(1)[0], 0x5A);
    EXPECT_EQ(emulator->flash(1)[16], 0xFF);
    EXPECT_EQ(d.FT_Write(h, &loopbackOff, 1, &written), vellumin::FT_INVALID_HANDLE);
    FT_HANDLE again = nullptr;
    ASSERT_EQ(d.FT_OpenEx("EMU0002", vellumin::FT_OPEN_BY_SERIAL_NUMBER, &again), vellumin::FT_OK);
    EXPECT_EQ(d.FT_Close(again), vellumin::FT_OK);
    fs::remove_all(dir);
}

}  // namespace
