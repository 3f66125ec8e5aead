// The emulated flash file: it is the flash, locked for a run and written as the flash changes.
// What lands in it and when, what is refused and left alone, a second run waiting for the first,
// a killed run, a file that changes under a run, and a full disk.
#include "emu/flash_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "emu/emulator.h"
#include "link/frames.h"

#include "tests/support/as_nobody.h"
#include "tests/support/test_dir.h"

namespace vellumin::emu {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSize = kFlashSize;

template <typename Frame>
void Write(Driver& d, FT_HANDLE h, const Frame& frame) {
    std::uint32_t written = 0;
    ASSERT_EQ(d.FT_Write(h, frame.data(), static_cast<std::uint32_t>(frame.size()), &written),
              FT_OK);
}

FT_HANDLE OpenMpsse(Driver& d) {
    FT_HANDLE h = nullptr;
    EXPECT_EQ(d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_EQ(d.FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
    std::uint32_t written = 0;
    const auto divisor = frames::ClockDivisor();
    EXPECT_EQ(d.FT_Write(h, divisor.data(), divisor.size(), &written), FT_OK);
    return h;
}

// Page 0 programmed with `page` through the driver, as the program sends it.
void ProgramPage(Driver& d, FT_HANDLE h, std::uint32_t address,
                 const std::array<std::uint8_t, frames::kPageSize>& page) {
    Write(d, h, frames::WriteEnableFrame());
    Write(d, h, frames::PageProgramFrame(address, page));
}

std::array<std::uint8_t, frames::kPageSize> Pattern(std::uint8_t seed) {
    std::array<std::uint8_t, frames::kPageSize> page{};
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<std::uint8_t>(seed + i * 3);
    return page;
}

class FlashFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = vellumin::test::FreshTestDir("vellumin-store");
        path = (dir / "flash.bin").string();
    }
    void TearDown() override {
        SetImmutable(false);
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }

    Bytes FileBytes() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void WriteFile(const Bytes& bytes) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::size_t FilesInDir() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
    // Makes the flash file one that this process may not write (for root: immutable). False
    // when the file system cannot do that.
    bool MakeUnwritable() {
        fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
        if (::access(path.c_str(), W_OK) == 0)
            SetImmutable(true);
        return ::access(path.c_str(), W_OK) != 0;
    }
    void SetImmutable(bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    std::unique_ptr<Emulator> Make(EmulatorOptions options) {
        options.flashFiles = {path};
        options.timing = TimingProfile::Instant;
        std::string error;
        auto emu = Emulator::Create(clock, options, error, &problem);
        EXPECT_NE(emu, nullptr) << error;
        return emu;
    }

    fs::path dir;
    std::string path;
    VirtualClock clock;
    FlashFileProblem problem = FlashFileProblem::None;
};

TEST_F(FlashFileTest, AMissingFileIsCreatedErasedAtOnceAndNothingElse) {
    auto emu = Make({});
    const Bytes bytes = FileBytes();
    ASSERT_EQ(bytes.size(), kSize);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(FilesInDir(), 1u);
    // The usual mode of a new file, as the umask leaves it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FlashFileTest, WithoutAFileNothingIsWritten) {
    VirtualClock other;
    std::string error;
    auto emu = Emulator::Create(other, {}, error);
    ASSERT_NE(emu, nullptr) << error;
    emu->flash()[0] = 0;
    EXPECT_TRUE(emu->SaveFlash(error));
    emu.reset();
    EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(FlashFileTest, WritesLandInTheFileAsTheFlashTakesThem) {
    Bytes image(kSize);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i % 251);
    WriteFile(image);
    auto emu = Make({});
    ASSERT_TRUE(std::equal(image.begin(), image.end(), emu->flash().begin()));

    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    Write(d, h, frames::WriteEnableFrame());
    Write(d, h, frames::SectorEraseFrame());
    // Before any close: the file is the flash.
    Bytes now = FileBytes();
    EXPECT_TRUE(std::all_of(now.begin(), now.begin() + 0x10000, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(now[0x10000], image[0x10000]);
    const auto page = Pattern(0x21);
    ProgramPage(d, h, 0x100, page);
    now = FileBytes();
    EXPECT_TRUE(std::equal(page.begin(), page.end(), now.begin() + 0x100));
    EXPECT_EQ(d.FT_Close(h), FT_OK);
    emu.reset();
    EXPECT_EQ(FileBytes(), now);
    EXPECT_EQ(FilesInDir(), 1u);
}

TEST_F(FlashFileTest, WhatIsNotAFlashFileIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* says;
    };
    const Case cases[] = {
        {"empty", [](const std::string& p) { std::ofstream{p}; }, "holds 0 bytes"},
        {"one byte short",
         [](const std::string& p) { std::ofstream{p} << std::string(kSize - 1, '\0'); },
         "holds 262143 bytes"},
        {"one byte long",
         [](const std::string& p) { std::ofstream{p} << std::string(kSize + 1, '\0'); },
         "holds 262145 bytes"},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, "Is a directory"},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path);
        c.make(path);
        const auto before = fs::status(path).type();
        const std::uintmax_t size = fs::is_regular_file(path) ? fs::file_size(path) : 0;
        EmulatorOptions options;
        options.flashFiles = {path};
        std::string error;
        EXPECT_EQ(Emulator::Create(clock, options, error, &problem), nullptr);
        EXPECT_EQ(problem, FlashFileProblem::Unusable);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(fs::status(path).type(), before);
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(fs::file_size(path), size);
        }
        EXPECT_EQ(FilesInDir(), 1u);
    }
}

TEST_F(FlashFileTest, AFolderWhereNoFileCanBeMadeIsRefusedWithThePathAndTheReason) {
    EmulatorOptions options;
    options.flashFiles = {(dir / "no-such-folder" / "flash.bin").string()};
    std::string error;
    EXPECT_EQ(Emulator::Create(clock, options, error, &problem), nullptr);
    EXPECT_EQ(problem, FlashFileProblem::Access);
    EXPECT_EQ(error, "Cannot create the emulated flash file " + options.flashFiles[0] +
                         ": No such file or directory.");

    // A folder the user may not write (root may write anywhere: the check runs as nobody).
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    options.flashFiles = {path};
    vellumin::test::AsOrdinaryUser([&] {
        EXPECT_EQ(Emulator::Create(clock, options, error, &problem), nullptr);
        EXPECT_EQ(problem, FlashFileProblem::Access);
        EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    });
    EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(FlashFileTest, AReadOnlyRunNeverWritesTheFile) {
    // A missing file is an erased flash, and stays missing.
    EmulatorOptions options;
    options.readOnly = true;
    {
        auto emu = Make(options);
        EXPECT_EQ(emu->flash()[0], 0xFF);
    }
    EXPECT_EQ(FilesInDir(), 0u);

    // A file the user may only read: its bytes are read, and even a page program that reaches
    // the flash stays out of the file.
    Bytes image(kSize, 0x5A);
    WriteFile(image);
    if (!MakeUnwritable())
        GTEST_SKIP() << "cannot make a file that this user may not write";
    auto emu = Make(options);
    EXPECT_EQ(emu->flash()[0x3FFFF], 0x5A);
    Driver& d = emu->driver();
    FT_HANDLE h = OpenMpsse(d);
    ProgramPage(d, h, 0, Pattern(0));
    EXPECT_EQ(d.FT_Close(h), FT_OK);
    emu.reset();
    EXPECT_EQ(FileBytes(), image);

    // A run that may write is refused at once, with the path and the reason.
    std::string error;
    options.readOnly = false;
    options.flashFiles = {path};
    EXPECT_EQ(Emulator::Create(clock, options, error, &problem), nullptr);
    EXPECT_EQ(problem, FlashFileProblem::Access);
    EXPECT_EQ(error.rfind("Cannot open the emulated flash file " + path + " for writing: ", 0), 0u)
        << error;
}

TEST_F(FlashFileTest, ASecondRunWaitsForTheFirstThenGivesUp) {
    auto first = Make({});
    EmulatorOptions options;
    options.flashFiles = {path};
    options.flashFileWait = milliseconds(300);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Emulator::Create(clock, options, error, &problem), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(problem, FlashFileProblem::InUse);
    EXPECT_EQ(error, "The emulated flash " + path + " is in use.");

    // Once the first run ends, the file is free; a run that ends within the wait gets it.
    first.reset();
    EXPECT_NE(Emulator::Create(clock, options, error, &problem), nullptr) << error;
}

TEST_F(FlashFileTest, OneFileIsNotTwoModulesFlash) {
    // Two spellings of a name not made yet, then two names of one file: a hard link and a
    // symlink to it.
    const std::string hardLink = (dir / "hard.bin").string();
    const std::string symlink = (dir / "soft.bin").string();
    const std::vector<std::string> seconds = {(dir / "." / "flash.bin").string(), hardLink,
                                              symlink};
    for (const std::string& second : seconds) {
        SCOPED_TRACE(second);
        if (second == hardLink) {
            WriteFile(Bytes(kSize, 0xFF));
            fs::create_hard_link(path, hardLink);
            fs::create_symlink(hardLink, symlink);
        }
        const std::size_t files = FilesInDir();
        EmulatorOptions options;
        options.flashFiles = {path, second};
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Emulator::Create(clock, options, error, &problem), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kFlashFileLockWait);  // no waiting
        EXPECT_EQ(problem, FlashFileProblem::Unusable);
        EXPECT_EQ(error, "The emulated flash " + second + " is named twice.");
        EXPECT_EQ(FilesInDir(), files);
    }
}

TEST_F(FlashFileTest, AKilledRunLeavesThePagesItHadWritten) {
    const auto page = Pattern(0x40);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The run: two pages programmed, then killed with the file mapped and locked.
        EmulatorOptions options;
        options.flashFiles = {path};
        options.timing = TimingProfile::Instant;
        std::string error;
        auto emu = Emulator::Create(clock, options, error);
        if (!emu)
            ::_exit(2);
        Driver& d = emu->driver();
        FT_HANDLE h = nullptr;
        d.FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &h);
        d.FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE);
        for (std::uint32_t address : {0x000u, 0x100u}) {
            std::uint32_t written = 0;
            const auto enable = frames::WriteEnableFrame();
            d.FT_Write(h, enable.data(), enable.size(), &written);
            const auto frame = frames::PageProgramFrame(address, page);
            d.FT_Write(h, frame.data(), frame.size(), &written);
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const Bytes bytes = FileBytes();
    ASSERT_EQ(bytes.size(), kSize);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), bytes.begin() + 0x100));
    EXPECT_TRUE(std::all_of(bytes.begin() + 0x200, bytes.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(FilesInDir(), 1u);
}

// Another program cuts, lengthens, replaces or removes the flash file under a run: that module's
// calls fail as an unplugged one's would, its reason names the file and what happened, nothing
// reaches whatever file now has the name, and the other module goes on. (The file was mapped
// once: the first touch of a page past a cut killed the whole process with SIGBUS.)
TEST_F(FlashFileTest, AFlashFileThatChangesUnderARunFailsItsModuleAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::string says;
    };
    const std::string other = (dir / "other.bin").string();
    const std::string changed = " changed under the run: it now holds ";
    const Case cases[] = {
        {"cut to nothing", [](const std::string& p) { fs::resize_file(p, 0); },
         changed + "0 bytes, not 262144."},
        {"cut by a page", [](const std::string& p) { fs::resize_file(p, kSize - 256); },
         changed + "261888 bytes, not 262144."},
        {"one byte longer", [](const std::string& p) { fs::resize_file(p, kSize + 1); },
         changed + "262145 bytes, not 262144."},
        {"replaced",
         [this](const std::string& p) {
             const std::string fresh = (dir / "fresh.bin").string();
             std::ofstream(fresh, std::ios::binary) << std::string(kSize, '\x11');
             fs::rename(fresh, p);
         },
         " was replaced by another file under the run."},
        {"removed", [](const std::string& p) { fs::remove(p); }, " was removed under the run."},
    };
    for (const bool readOnly : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (readOnly ? ", read-only" : ""));
            WriteFile(Bytes(kSize, 0xFF));
            fs::copy_file(path, other, fs::copy_options::overwrite_existing);
            EmulatorOptions options;
            options.flashFiles = {path, other};
            options.timing = TimingProfile::Instant;
            options.readOnly = readOnly;
            std::string error;
            auto emu = Emulator::Create(clock, options, error);
            ASSERT_NE(emu, nullptr) << error;
            Driver& d = emu->driver();
            FT_HANDLE h = nullptr;
            ASSERT_EQ(d.FT_OpenEx("EMU0001", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
            ASSERT_EQ(d.FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
            if (!readOnly) {
                ProgramPage(d, h, 0, Pattern(1));
                ASSERT_EQ(FileBytes()[0], Pattern(1)[0]);
            }

            c.change(path);
            const Bytes after = fs::exists(path) ? FileBytes() : Bytes{};
            // A page program, or a read of the whole flash.
            const auto enable = frames::WriteEnableFrame();
            const auto program = frames::PageProgramFrame(0x100, Pattern(2));
            const auto read = frames::ReadCommandFrame();
            const auto chunk = frames::ReadChunkRequest();
            const std::span<const std::uint8_t> first =
                readOnly ? std::span<const std::uint8_t>(read) : enable;
            const std::span<const std::uint8_t> then =
                readOnly ? std::span<const std::uint8_t>(chunk) : program;
            std::uint32_t written = 0;
            EXPECT_EQ(d.FT_Write(h, first.data(), first.size(), &written), FT_IO_ERROR);
            for (int i = 0; i < (readOnly ? 64 : 1); ++i)
                EXPECT_EQ(d.FT_Write(h, then.data(), then.size(), &written), FT_IO_ERROR);
            EXPECT_EQ(d.FT_Close(h), FT_IO_ERROR);
            EXPECT_FALSE(emu->SaveFlash(error));
            EXPECT_EQ(error, "The emulated flash file " + path + c.says);
            // Off the bus for good, as an unplugged module.
            std::vector<DeviceEntry> listed;
            ASSERT_TRUE(emu->devices().ListDevices(listed, error));
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].serial, "EMU0002");
            EXPECT_EQ(d.FT_OpenEx("EMU0001", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_DEVICE_NOT_FOUND);

            // The other module is untouched by it.
            FT_HANDLE second = OpenMpsse(d);
            ProgramPage(d, second, 0, Pattern(3));
            EXPECT_EQ(d.FT_Close(second), FT_OK);
            emu.reset();
            EXPECT_EQ(fs::exists(path) ? FileBytes() : Bytes{}, after);
            const Bytes kept = [&] {
                std::ifstream in(other, std::ios::binary);
                return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }();
            ASSERT_EQ(kept.size(), kSize);
            EXPECT_EQ(kept[0] == Pattern(3)[0], !readOnly);
        }
    }
}

// A flash file on a full disk: a sparse one is refused when it is opened, before anything is
// sent (its first page program used to meet the full disk with SIGBUS), and a missing one cannot
// be made. Needs a small file system of its own: a tmpfs, which only root may mount.
TEST_F(FlashFileTest, AFullDiskIsRefusedWhenTheFlashFileIsOpened) {
    const fs::path small = dir / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const std::string sparse = (small / "sparse.bin").string();
    std::ofstream{sparse};
    fs::resize_file(sparse, kSize);
    EmulatorOptions options;
    options.flashFiles = {sparse};
    std::string error;
    EXPECT_EQ(Emulator::Create(clock, options, error, &problem), nullptr);
    EXPECT_EQ(problem, FlashFileProblem::Access);
    EXPECT_EQ(error, "Cannot reserve the space of the emulated flash file " + sparse +
                         ": No space left on device.");
    EXPECT_EQ(fs::file_size(sparse), kSize);

    // Read-only runs need no space.
    options.readOnly = true;
    EXPECT_NE(Emulator::Create(clock, options, error, &problem), nullptr) << error;

    fs::remove(sparse);
    options = {};
    options.flashFiles = {(small / "new.bin").string()};
    EXPECT_EQ(Emulator::Create(clock, options, error, &problem), nullptr);
    EXPECT_EQ(problem, FlashFileProblem::Access);
    EXPECT_EQ(error, "Cannot create the emulated flash file " + options.flashFiles[0] +
                         ": No space left on device.");
    EXPECT_TRUE(fs::is_empty(small));
}

#ifdef VELLUMIN_CLI
// The command line on a flash file: exit status and words, as a script sees them.
struct CliRun {
    int exit = -1;
    std::string output;
};

CliRun RunCli(const std::string& args, const fs::path& log) {
    const std::string command =
        std::string("'") + VELLUMIN_CLI + "' " + args + " >'" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    CliRun run;
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(FlashFileTest, TheCommandLineWaitsTenSecondsForAFlashFileInUseThenFails) {
    std::string error;
    FlashFileProblem held = FlashFileProblem::None;
    const auto holder = FlashStore::Open(FlashStoreOptions{path}, error, held);
    ASSERT_NE(holder, nullptr) << error;
    const auto start = std::chrono::steady_clock::now();
    const CliRun run =
        RunCli("--emulate='" + path + "' --emulate-timing=instant erase", dir / "cli.log");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_EQ(run.output, "vellumin-cli: The emulated flash " + path + " is in use.\n");
    EXPECT_GE(waited, std::chrono::seconds(10));
}

TEST_F(FlashFileTest, TheCommandLineReadsAFlashFileItMayNotWrite) {
    WriteFile(Bytes(kSize, 0xFF));
    if (!MakeUnwritable())
        GTEST_SKIP() << "cannot make a file that this user may not write";
    const fs::path log = dir / "cli.log";
    const std::string emulate = "--emulate='" + path + "' --emulate-timing=instant ";
    CliRun run = RunCli(emulate + "blank-check", log);
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_NE(run.output.find("Device is blank."), std::string::npos) << run.output;
    // Erasing would write it: refused before the module is touched, with the path and reason.
    run = RunCli(emulate + "erase", log);
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_EQ(
        run.output.rfind(
            "vellumin-cli: Cannot open the emulated flash file " + path + " for writing: ", 0),
        0u)
        << run.output;
    EXPECT_EQ(run.output.find("Erase"), std::string::npos) << run.output;
    EXPECT_EQ(FileBytes(), Bytes(kSize, 0xFF));
}
#endif

// The status register's non-volatile bits live beside the flash file and come back with the next
// store; a read-only store reads them and writes nothing; a status file that holds anything else
// is refused by name.
TEST_F(FlashFileTest, StatusBitsLiveInTheStatusFileBesideTheFlashFile) {
    const std::string status = StatusPath(path);
    {
        std::string error;
        auto store = FlashStore::Open({path, false}, error, problem);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->nonVolatileStatus(), 0);
        EXPECT_FALSE(fs::exists(status));  // made only when the bits are first written
        // WIP and WEL are no part of what is kept.
        EXPECT_TRUE(store->StatusWritten(0x8F));
    }
    EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kFlashSize));
    std::ifstream in(status);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0x8C\n");
    {
        std::string error;
        auto store = FlashStore::Open({path, true}, error, problem);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->nonVolatileStatus(), 0x8C);
        EXPECT_TRUE(store->StatusWritten(0x00));
    }
    std::ifstream again(status);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "0x8C\n");
    EXPECT_EQ(FilesInDir(), 2u);

    for (const char* text : {"", "0x8\n", "0x0D\n", "12\n", "0x0C 0x0C\n"}) {
        std::ofstream(status, std::ios::trunc) << text;
        std::string error;
        EXPECT_FALSE(FlashStore::Open({path, false}, error, problem)) << text;
        EXPECT_EQ(problem, FlashFileProblem::Unusable) << text;
        EXPECT_NE(error.find(status), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace vellumin::emu
