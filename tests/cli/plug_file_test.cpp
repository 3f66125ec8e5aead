// The emulator's plug file: which modules are on the bus, what a module that leaves does to the
// handles opened on it, and that one plugged in again is a new chip on what its flash file holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// A plug file that is not a file of serials (a device that never ends, a FIFO, a folder, a file
// far too long) is refused at once with words that name it, by both doors; one that becomes a
// FIFO during a run holds no module and never holds up a reading.
TEST(PlugFileTest, APlugFileThatIsNotAFileOfSerialsIsRefused) {
    const fs::path dir =
        fs::temp_directory_path() / ("vellumin-plug-refused-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    Put(dir / "long", std::string(vellumin::emu::kPlugFileMaxBytes + 1, 'E'));
    const std::string notAFile =
        " is not a regular file: it must be a file that lists the serials plugged in.";
    const struct {
        std::string path;
        std::string words;
    } cases[] = {
        {"/dev/zero", "The plug file /dev/zero" + notAFile},
        {(dir / "fifo").string(), "The plug file " + (dir / "fifo").string() + notAFile},
        {(dir / "folder").string(), "The plug file " + (dir / "folder").string() + notAFile},
        {(dir / "long").string(), "The plug file " + (dir / "long").string() +
                                      " holds more than 4096 bytes: it must list only the "
                                      "serials plugged in."},
    };
    vellumin::RealClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vellumin::emu::EmulatorOptions options;
        options.flashFiles = {(dir / "a.bin").string()};
        options.pluggedFile = c.path;
        std::string error;
        EXPECT_EQ(vellumin::emu::Emulator::Create(clock, options, error), nullptr);
        EXPECT_EQ(error, c.words);
        EXPECT_FALSE(fs::exists(dir / "a.bin"));

        // The stand-in libusb, under the command line, says the same and finds no module.
        if (std::string(VELLUMIN_VUSB_DIR).empty())
            continue;
        const std::string command = "LD_LIBRARY_PATH='" + std::string(VELLUMIN_VUSB_DIR) +
                                    "' VELLUMIN_VUSB_PLUGGED='" + c.path + "' timeout 20 '" +
                                    VELLUMIN_CLI + "' list 2>'" + (dir / "err").string() + "'";
        const int status = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
        std::ifstream err(dir / "err");
        const std::string text{std::istreambuf_iterator<char>(err), {}};
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
    }

    const fs::path plug = dir / "plugged";
    Put(plug, "EMU0001");
    vellumin::emu::EmulatorOptions options;
    options.timing = vellumin::emu::TimingProfile::Instant;
    options.flashFiles = {(dir / "a.bin").string()};
    options.pluggedFile = plug.string();
    std::string error;
    const auto emulator = vellumin::emu::Emulator::Create(clock, options, error);
    ASSERT_NE(emulator, nullptr) << error;
    EXPECT_EQ(Listed(*emulator), std::vector<std::string>{"EMU0001"});
    fs::remove(plug);
    ASSERT_EQ(mkfifo(plug.c_str(), 0600), 0);
    AfterARead();
    EXPECT_TRUE(Listed(*emulator).empty());
    fs::remove_all(dir);
}

}  // namespace
