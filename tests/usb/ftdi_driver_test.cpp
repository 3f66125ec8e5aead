// The libftdi1 driver through the system's libftdi1 against the virtual FT2232H (the stand-in
// libusb that LD_LIBRARY_PATH puts in the real one's place), up to whole operations and the
// command line.
#include "link/ftdi_driver.h"

#include <fcntl.h>
#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "image/bitfile.h"
#include "link/clock.h"
#include "link/device_list.h"
#include "link/frames.h"
#include "link/module.h"
#include "ops/flash_ops.h"
#include "support/recording_console.h"
#include "support/test_dir.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using testing::RecordingConsole;

const std::string kBitFile =
    std::string(VELLUMIN_BITSTREAMS_DIR) + "/xc3s100e_basys2_vending_machine.bit";
constexpr std::size_t kFlashBytes = 0x40000;

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The flash image that programming `bitFile` leaves in the flash.
std::vector<std::uint8_t> ImageOf(const std::string& bitFile) {
    auto image = std::make_unique<ImageBuffer>();
    const BitFileLoad load = LoadBitFile(bitFile, *image);
    EXPECT_TRUE(load.syncFound) << bitFile;
    return {image->begin(), image->begin() + kFlashBytes};
}

TEST(FtdiDescriptions, AChannelIsTheProductStringAndItsLetter) {
    struct Case {
        const char* description;
        const char* product;
        std::uint16_t productId;
        std::optional<int> channel;
    };
    const Case cases[] = {
        {"KVX-FPGA A", "KVX-FPGA", 0x6010, 0},
        {"KVX-FPGA B", "KVX-FPGA", 0x6010, 1},
        {"KVX-FPGA C", "KVX-FPGA", 0x6010, std::nullopt},  // a two-channel chip
        {"KVX-FPGA D", "KVX-FPGA", 0x6011, 3},
        {"KVX-FPGA", "KVX-FPGA", 0x6010, std::nullopt},  // a multi-channel chip needs a letter
        {"KVX-FPGA  A", "KVX-FPGA", 0x6010, std::nullopt},
        {"KVX-FPGAXA", "KVX-FPGA", 0x6010, std::nullopt},
        {"kvx-fpga A", "KVX-FPGA", 0x6010, std::nullopt},
        {"Other A", "KVX-FPGA", 0x6010, std::nullopt},
        {"KVX-FPGA", "KVX-FPGA", 0x6001, 0},  // single-channel chips: the product string alone
        {"KVX-FPGA A", "KVX-FPGA", 0x6014, std::nullopt},
        {"KVX-FPGA A", "KVX-FPGA A", 0x6001, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ftdi::MatchDescription(c.description, c.product, c.productId), c.channel)
            << '"' << c.description << "\" on \"" << c.product << "\" " << std::hex << c.productId;
    }
}

// A fresh virtual module for every test: the device is rebuilt whenever its environment changes,
// and every test has a flash file of its own.
class OnTheBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_STREQ(libusb_get_version()->describe, "Vellumin virtual FT2232H")
            << "these tests need the virtual libusb: LD_LIBRARY_PATH=<build>/vusb";
        m_dir = vellumin::test::FreshTestDir("vellumin-usb");
        flashFile = m_dir / "flash.bin";
        ::setenv("VELLUMIN_VUSB_FLASH", flashFile.c_str(), 1);
        ::setenv("VELLUMIN_VUSB_TIMING", "instant", 1);
        ::unsetenv("VELLUMIN_VUSB_FAULT");
        ::unsetenv("VELLUMIN_VUSB_SERIAL");
        ::unsetenv("VELLUMIN_VUSB_PLUGGED");
        driver = MakeFtdiDriver();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    void UseFault(const std::string& fault) { ::setenv("VELLUMIN_VUSB_FAULT", fault.c_str(), 1); }
    fs::path Temp(const std::string& name) const { return m_dir / name; }

    // Polls the receive queue until `count` bytes wait (each poll is one look at the chip).
    std::uint32_t WaitFor(FT_HANDLE handle, std::uint32_t count) {
        std::uint32_t waiting = 0;
        for (int poll = 0; poll < 200 && waiting < count; ++poll)
            EXPECT_EQ(driver->FT_GetQueueStatus(handle, &waiting), FT_OK);
        return waiting;
    }

    template <std::size_t N>
    void Send(FT_HANDLE handle, const std::array<std::uint8_t, N>& frame) {
        std::uint32_t written = 0;
        ASSERT_EQ(driver->FT_Write(handle, frame.data(), N, &written), FT_OK);
        ASSERT_EQ(written, N);
    }

    fs::path flashFile;
    std::unique_ptr<FtdiDriver> driver;

  private:
    fs::path m_dir;
};

TEST_F(OnTheBus, OpensTheChannelNamedByItsDescription) {
    struct Case {
        const char* fault;
        const char* description;
        FT_STATUS status;
    };
    const Case cases[] = {
        {"", "KVX-FPGA A", FT_OK},
        {"", "KVX-FPGA B", FT_OK},  // channel B of the same chip
        {"", "Other A", FT_DEVICE_NOT_FOUND},
        {"", "KVX-FPGA", FT_DEVICE_NOT_FOUND},
        {"", "KVX-FPGA C", FT_DEVICE_NOT_FOUND},
        {"no-device", "KVX-FPGA A", FT_DEVICE_NOT_FOUND},
        {"unplug:0", "KVX-FPGA A", FT_DEVICE_NOT_FOUND},
        // There, but kept from us: no access rights, or another program holds it.
        {"open-denied", "KVX-FPGA A", FT_DEVICE_NOT_OPENED},
        {"busy", "KVX-FPGA A", FT_DEVICE_NOT_OPENED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " / " + c.description);
        UseFault(c.fault);
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(driver->FT_OpenEx(c.description, FT_OPEN_BY_DESCRIPTION, &handle), c.status);
        if (c.status == FT_OK) {
            EXPECT_NE(handle, nullptr);
            EXPECT_EQ(driver->FT_Close(handle), FT_OK);
        } else {
            EXPECT_EQ(handle, nullptr);  // left as it was
        }
    }
}

TEST_F(OnTheBus, AChannelThatIsOpenAlreadyIsNotOpenedAgain) {
    FT_HANDLE a = nullptr;
    FT_HANDLE b = nullptr;
    FT_HANDLE again = nullptr;
    ASSERT_EQ(driver->FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &a), FT_OK);
    EXPECT_EQ(driver->FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &again),
              FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(driver->FT_OpenEx("KVX-FPGA B", FT_OPEN_BY_DESCRIPTION, &b), FT_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(driver->FT_Close(b), FT_OK);
    EXPECT_EQ(driver->FT_Close(a), FT_OK);
    // A closed handle is dead for good, also once a new channel is open.
    ASSERT_EQ(driver->FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &again), FT_OK);
    std::uint32_t waiting = 0;
    EXPECT_EQ(driver->FT_GetQueueStatus(a, &waiting), FT_INVALID_HANDLE);
    EXPECT_EQ(driver->FT_Close(a), FT_INVALID_HANDLE);
    EXPECT_EQ(driver->FT_Close(again), FT_OK);
}

TEST_F(OnTheBus, FramesGoOutAndRepliesComeBackThroughLibftdi) {
    std::vector<std::uint8_t> pattern(kFlashBytes);
    std::iota(pattern.begin(), pattern.end(), std::uint8_t{0x35});
    WriteFile(flashFile, pattern);

    FT_HANDLE h = nullptr;
    ASSERT_EQ(driver->FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    ASSERT_EQ(driver->FT_SetTimeouts(h, 100, 100), FT_OK);
    ASSERT_EQ(driver->FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
    Send(h, frames::ClockDivisor());

    // The status register after write enable: WEL set.
    Send(h, frames::WriteEnableFrame());
    Send(h, frames::StatusReadFrame());
    ASSERT_EQ(WaitFor(h, 1), 1u);
    std::array<std::uint8_t, 1> status{};
    std::uint32_t got = 0;
    ASSERT_EQ(driver->FT_Read(h, status.data(), 1, &got), FT_OK);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(status[0], 0x02);

    // Two chunks of the read-back: 4096 bytes each, arriving over nine IN packets with their
    // status bytes stripped, never more than asked for.
    Send(h, frames::ReadCommandFrame());
    for (std::size_t chunk = 0; chunk < 2; ++chunk) {
        Send(h, frames::ReadChunkRequest());
        ASSERT_EQ(WaitFor(h, 4096), 4096u);
        std::vector<std::uint8_t> data(4096);
        ASSERT_EQ(driver->FT_Read(h, data.data(), 4096, &got), FT_OK);
        ASSERT_EQ(got, 4096u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), pattern.begin() + chunk * 4096)) << chunk;
    }
    Send(h, frames::ReadBackClosingFrame());

    // Nothing more comes: a read gives up after its time-out with what it has.
    std::array<std::uint8_t, 10> none{};
    EXPECT_EQ(driver->FT_Read(h, none.data(), none.size(), &got), FT_OK);
    EXPECT_EQ(got, 0u);

    EXPECT_EQ(driver->FT_SetBitMode(h, 0x00, FT_BITMODE_RESET), FT_OK);
    EXPECT_EQ(driver->FT_Close(h), FT_OK);
}

// libftdi's asynchronous calls run on libusb's submitted transfers and event handling.
TEST_F(OnTheBus, LibftdiAsynchronousTransfersComplete) {
    struct Free {
        void operator()(ftdi_context* c) const { ftdi_free(c); }
    };
    const std::unique_ptr<ftdi_context, Free> context(ftdi_new());
    ASSERT_TRUE(context);
    ASSERT_EQ(ftdi_set_interface(context.get(), INTERFACE_A), 0);
    ASSERT_EQ(ftdi_usb_open_desc(context.get(), 0x0403, 0x6010, "KVX-FPGA", nullptr), 0)
        << ftdi_get_error_string(context.get());
    ASSERT_EQ(ftdi_set_bitmode(context.get(), 0x00, BITMODE_MPSSE), 0);

    auto frame = frames::WriteEnableFrame();
    ftdi_transfer_control* write = ftdi_write_data_submit(context.get(), frame.data(), 13);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(write), 13);
    auto status = frames::StatusReadFrame();
    write = ftdi_write_data_submit(context.get(), status.data(), 16);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(write), 16);

    std::array<std::uint8_t, 1> reply{};
    ftdi_transfer_control* read = ftdi_read_data_submit(context.get(), reply.data(), 1);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(read), 1);
    EXPECT_EQ(reply[0], 0x02);  // WEL
    EXPECT_EQ(ftdi_usb_close(context.get()), 0);
}

// Channel B is an MPSSE engine with nothing on its pins: a peer that opens it reads 0xFF and is
// answered at once, while channel A is unaffected.
TEST_F(OnTheBus, ChannelBAnswersWithNothingWired) {
    struct Free {
        void operator()(ftdi_context* c) const { ftdi_free(c); }
    };
    const std::unique_ptr<ftdi_context, Free> context(ftdi_new());
    ASSERT_TRUE(context);
    ASSERT_EQ(ftdi_set_interface(context.get(), INTERFACE_B), 0);
    ASSERT_EQ(ftdi_usb_open_desc(context.get(), 0x0403, 0x6010, "KVX-FPGA", nullptr), 0)
        << ftdi_get_error_string(context.get());
    ASSERT_EQ(ftdi_set_bitmode(context.get(), 0x00, BITMODE_MPSSE), 0);
    auto status = frames::StatusReadFrame();
    ASSERT_EQ(ftdi_write_data(context.get(), status.data(), 16), 16);
    std::array<std::uint8_t, 1> reply{};
    int got = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got == 0 && std::chrono::steady_clock::now() < until) {
        got = ftdi_read_data(context.get(), reply.data(), 1);
        ASSERT_GE(got, 0) << ftdi_get_error_string(context.get());
    }
    EXPECT_EQ(got, 1);
    EXPECT_EQ(reply[0], 0xFF);
    EXPECT_EQ(ftdi_usb_close(context.get()), 0);
}

// The operations, as the operator sees them, through libftdi and the bus.
class OperationsOnTheBus : public OnTheBus {
  protected:
    void SetUp() override {
        OnTheBus::SetUp();
        ops = std::make_unique<FlashOperations>(console, *driver, clock);
    }

    RealClock clock;  // the virtual module runs on real time
    RecordingConsole console;
    std::unique_ptr<FlashOperations> ops;
};

TEST_F(OperationsOnTheBus, ProgramVerifyAndReadBackARealBitstream) {
    const std::vector<std::uint8_t> image = ImageOf(kBitFile);

    console.Accept(kBitFile);
    ASSERT_EQ(ops->Program().outcome, Outcome::Success) << ::testing::PrintToString(console.events);
    EXPECT_EQ(console.LastStatus(), "Program Complete");
    EXPECT_EQ(ReadFile(flashFile), image);  // the virtual module keeps its flash on close

    console.Accept(kBitFile);
    EXPECT_EQ(ops->Verify().outcome, Outcome::Success) << ::testing::PrintToString(console.events);
    EXPECT_TRUE(console.SawStatus("Pass!"));

    const fs::path dump = Temp("dump.bin");
    console.Accept(dump.string());
    EXPECT_EQ(ops->ReadSave().outcome, Outcome::Success)
        << ::testing::PrintToString(console.events);
    EXPECT_EQ(ReadFile(dump), image);
    EXPECT_TRUE(console.errors.empty()) << ::testing::PrintToString(console.errors);
}

TEST_F(OperationsOnTheBus, AnUnplugWhileProgrammingEndsTheOperationInWords) {
    // Some 60 pages into programming (a page costs about 820 bytes on the wire).
    UseFault("unplug:60000");
    console.Accept(kBitFile);
    EXPECT_EQ(ops->Program().outcome, Outcome::Failure);
    EXPECT_FALSE(console.SawStatus("Program Complete"));
    EXPECT_TRUE(console.SawStatus("Programming SPI Flash..."));
    ASSERT_FALSE(console.errors.empty());
    EXPECT_EQ(console.errors.front(), "Error writing to KVX module.")
        << ::testing::PrintToString(console.events);
}

TEST_F(OperationsOnTheBus, FaultsOnTheBusReachTheOperatorInWords) {
    using Operation = OperationResult (FlashOperations::*)();
    struct Case {
        const char* fault;
        Operation operation;
        const char* firstError;  // what the first message box starts with
    };
    const Case cases[] = {
        {"no-device", &FlashOperations::Erase, "Error: Could not open a device"},
        {"open-denied", &FlashOperations::Erase, "Error: Could not open a device"},
        {"bitmode-fails", &FlashOperations::Erase, "Error enabling MPSSE."},
        {"write-fails:1", &FlashOperations::Erase, "Error setting MPSSE clock rate."},
        {"write-protected", &FlashOperations::Erase,
         "SPI Flash is write-protected: nothing was erased."},
        {"no-flash", &FlashOperations::BlankCheck, "No SPI Flash answers on the KVX module."},
        {"stuck-busy", &FlashOperations::BlankCheck, "SPI Flash is busy."},
        {"no-reply", &FlashOperations::BlankCheck, "No reply from KVX module."},
        // The flash's faults that strike once a write has begun.
        {"ignores-erase", &FlashOperations::EraseSector,
         "SPI Flash did not take the erase command."},
        {"never-finishes:1", &FlashOperations::Protect, "SPI Flash did not finish in time."},
    };
    // A byte that a page does not take is found by the write's read-back (before the table,
    // whose never-finishes leaves the flash protected).
    UseFault("drops-byte:5");
    const fs::path raw = Temp("page.bin");
    std::ofstream(raw, std::ios::binary) << std::string(256, '\x00');
    ops->SetImageFile(ImageFileFormat::Raw, 0);
    console = RecordingConsole();
    console.Accept(raw.string());
    EXPECT_EQ(ops->Write().outcome, Outcome::Failure);
    EXPECT_EQ(console.errors,
              std::vector<std::string>{"Verify failed at index 5.  (SPI Flash:255, File:0)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        UseFault(c.fault);
        console = RecordingConsole();
        EXPECT_EQ(((*ops).*c.operation)().outcome, Outcome::Failure);
        ASSERT_FALSE(console.errors.empty());
        EXPECT_EQ(console.errors.front().rfind(c.firstError, 0), 0u) << console.errors.front();
    }
}

// A chip that the module may be: refused access (the udev advice), stalling its string requests
// (its own cause, never "refused"), or held by another program (in use, never "refused").
TEST_F(OperationsOnTheBus, AChipThatCannotBeUsedIsReportedWithItsOwnCause) {
    struct Case {
        const char* fault;
        FT_STATUS byDescription;
        FT_STATUS byBusPath;
        std::vector<const char*> says;  // in the first message box
        bool listed;                    // the listing still works
        const char* listSays;           // in the listing's error
    };
    const Case cases[] = {
        {"open-denied",
         FT_DEVICE_NOT_OPENED,
         FT_DEVICE_NOT_OPENED,
         {"access to it was refused", "plugdev"},
         false,
         "Access denied (insufficient permissions). Install the udev rule"},
        // The names cannot be read, but a bus path needs none of them.
        {"strings-fail",
         FT_IO_ERROR,
         FT_OK,
         {"The FTDI chip at 1-4.1 would not give its names: Pipe error."},
         false,
         "the FTDI chip at 1-4.1 would not give its names: Pipe error."},
        {"busy",
         FT_DEVICE_NOT_OPENED,
         FT_DEVICE_NOT_OPENED,
         {"Channel A of the FTDI chip at 1-4.1 is in use by another program"},
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        UseFault(c.fault);
        FT_HANDLE h = nullptr;
        EXPECT_EQ(driver->FT_OpenEx("KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, &h), c.byDescription);
        EXPECT_EQ(driver->FT_OpenEx("1-4.1", FT_OPEN_BY_LOCATION, &h), c.byBusPath);
        if (c.byBusPath == FT_OK) {
            EXPECT_EQ(driver->OpenFailureReason(), "");
            EXPECT_EQ(driver->FT_Close(h), FT_OK);
        }

        console = RecordingConsole();
        EXPECT_EQ(ops->Erase().outcome, Outcome::Failure);
        ASSERT_FALSE(console.errors.empty());
        const std::string& shown = console.errors.front();
        EXPECT_EQ(shown.rfind("Error: Could not open a device\n\n", 0), 0u) << shown;
        for (const char* words : c.says)
            EXPECT_NE(shown.find(words), std::string::npos) << shown;
        const bool refused = c.fault == std::string("open-denied");
        EXPECT_EQ(shown.find("plugdev") != std::string::npos, refused) << shown;

        std::vector<DeviceEntry> list;
        std::string error;
        EXPECT_EQ(driver->ListDevices(list, error), c.listed);
        EXPECT_EQ(list.size(), c.listed ? 1u : 0u);
        EXPECT_NE(error.find(c.listSays), std::string::npos) << error;
        EXPECT_EQ(error.find("plugdev") != std::string::npos, refused) << error;
    }
}

// An EEPROM that sets no serial number makes an ordinary module: listed without one, opened by its
// description or its bus path, and never by an empty serial.
TEST_F(OperationsOnTheBus, AModuleWithoutASerialNumberIsListedAndUsed) {
    ::setenv("VELLUMIN_VUSB_SERIAL", "", 1);
    std::vector<DeviceEntry> list;
    std::string error;
    ASSERT_TRUE(driver->ListDevices(list, error)) << error;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, "");
    EXPECT_EQ(list[0].busPath, "1-4.1");
    FT_HANDLE h = nullptr;
    EXPECT_EQ(driver->FT_OpenEx("", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_DEVICE_NOT_FOUND);

    console.Accept(kBitFile);
    EXPECT_EQ(ops->Program().outcome, Outcome::Success) << ::testing::PrintToString(console.events);
    ops->SetTarget(ModuleTarget{"", "1-4.1"});
    console.Accept(kBitFile);
    EXPECT_EQ(ops->Verify().outcome, Outcome::Success) << ::testing::PrintToString(console.events);
    EXPECT_TRUE(console.errors.empty()) << ::testing::PrintToString(console.errors);
    EXPECT_EQ(ReadFile(flashFile), ImageOf(kBitFile));
}

// A flash file that may only be read: reading works, writing fails in words, the file stays.
TEST_F(OperationsOnTheBus, AFlashFileThatMayOnlyBeReadIsAWriteProtectedFlash) {
    WriteFile(flashFile, std::vector<std::uint8_t>(kFlashBytes, 0xFF));
    fs::permissions(flashFile, fs::perms::owner_read);
    const auto immutable = [this](bool on) {
        const int fd = ::open(flashFile.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    };
    if (::access(flashFile.c_str(), W_OK) == 0)
        immutable(true);
    // Writable again at the end, whatever happens, so that the test's folder can go.
    const std::unique_ptr<void, std::function<void(void*)>> undo(this,
                                                                 [&](void*) { immutable(false); });
    if (::access(flashFile.c_str(), W_OK) == 0)
        GTEST_SKIP() << "cannot make a file that this user may not write";
    EXPECT_EQ(ops->BlankCheck().outcome, Outcome::Success)
        << ::testing::PrintToString(console.events);
    EXPECT_EQ(ops->Erase().outcome, Outcome::Failure);
    ASSERT_FALSE(console.errors.empty());
    EXPECT_EQ(console.errors.front(), "SPI Flash is write-protected: nothing was erased.");
    EXPECT_EQ(ReadFile(flashFile), std::vector<std::uint8_t>(kFlashBytes, 0xFF));
}

// Three modules on the bus, one flash file each.
class ModulesOnTheBus : public OnTheBus {
  protected:
    void SetUp() override {
        OnTheBus::SetUp();
        std::string files;
        for (int i = 1; i <= 3; ++i) {
            flashFiles.push_back(Temp("flash" + std::to_string(i) + ".bin"));
            files += (i > 1 ? ":" : "") + flashFiles.back().string();
        }
        ::setenv("VELLUMIN_VUSB_FLASH", files.c_str(), 1);
    }
    std::vector<fs::path> flashFiles;
};

TEST_F(ModulesOnTheBus, EachIsListedAndOpenedByItsSerialOrBusPath) {
    UseFault("KVX0002=no-device");
    DeviceEnumerator* enumerator = driver.get();
    std::vector<DeviceEntry> list;
    std::string error;
    ASSERT_TRUE(enumerator->ListDevices(list, error)) << error;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].serial, "KVX0001");
    EXPECT_EQ(list[0].busPath, "1-4.1");
    EXPECT_EQ(list[0].description, "KVX-FPGA A");
    EXPECT_EQ(list[1].serial, "KVX0003");
    EXPECT_EQ(list[1].busPath, "1-4.3");

    struct Case {
        const char* name;
        std::uint32_t flags;
        FT_STATUS status;
        int file;  // the flash file whose module answers, -1 for none
    };
    const Case cases[] = {
        {"KVX0003", FT_OPEN_BY_SERIAL_NUMBER, FT_OK, 2},
        {"1-4.1", FT_OPEN_BY_LOCATION, FT_OK, 0},
        {"KVX-FPGA A", FT_OPEN_BY_DESCRIPTION, FT_OK, 0},
        {"KVX0002", FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND, -1},
        {"1-4.2", FT_OPEN_BY_LOCATION, FT_DEVICE_NOT_FOUND, -1},
        {"KVX0001", FT_OPEN_BY_LOCATION, FT_DEVICE_NOT_FOUND, -1},
        {"KVX0001", 8, FT_INVALID_PARAMETER, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FT_HANDLE h = nullptr;
        ASSERT_EQ(driver->FT_OpenEx(c.name, c.flags, &h), c.status);
        if (c.file < 0)
            continue;
        // A page programmed through it lands in its own flash file, and in no other.
        const std::uint32_t address = 0x100 * static_cast<std::uint32_t>(&c - cases);
        std::array<std::uint8_t, frames::kPageSize> page{};
        page.fill(static_cast<std::uint8_t>(address >> 8));
        ASSERT_EQ(driver->FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
        Send(h, frames::ClockDivisor());
        Send(h, frames::WriteEnableFrame());
        Send(h, frames::PageProgramFrame(address, page));
        EXPECT_EQ(driver->FT_Close(h), FT_OK);
        for (int f = 0; f < 3; ++f) {
            const std::vector<std::uint8_t> bytes =
                ReadFile(flashFiles[static_cast<std::size_t>(f)]);
            ASSERT_EQ(bytes.size(), kFlashBytes) << f;
            EXPECT_EQ(bytes[address], f == c.file ? page[0] : 0xFF) << f;
        }
    }
}

TEST_F(ModulesOnTheBus, ModulesProgrammedAtOnceEachGetTheirOwnImage) {
    // Each module on its own thread with its own session; the second one unplugged mid-way.
    UseFault("KVX0002=unplug:60000");
    const std::vector<std::uint8_t> image = ImageOf(kBitFile);
    std::array<Outcome, 3> outcomes{};
    std::array<RecordingConsole, 3> consoles;
    std::vector<std::thread> threads;
    for (std::size_t m = 0; m < 3; ++m) {
        threads.emplace_back([&, m] {
            RealClock clock;
            FlashOperations ops(consoles[m], *driver, clock);
            ops.SetTarget(ModuleTarget{"KVX000" + std::to_string(m + 1)});
            consoles[m].Accept(kBitFile);
            outcomes[m] = ops.Program().outcome;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(outcomes[0], Outcome::Success) << ::testing::PrintToString(consoles[0].events);
    EXPECT_EQ(outcomes[1], Outcome::Failure);
    EXPECT_EQ(outcomes[2], Outcome::Success) << ::testing::PrintToString(consoles[2].events);
    EXPECT_EQ(ReadFile(flashFiles[0]), image);
    EXPECT_NE(ReadFile(flashFiles[1]), image);
    EXPECT_EQ(ReadFile(flashFiles[2]), image);
}

// The plug file as the operator's hand: a module taken out is no longer listed, its open handle
// fails and its flash file is free; put back, it is a fresh chip on what the file holds now, and
// the handle from before still fails.
TEST_F(ModulesOnTheBus, APlugFileTakesAModuleOffTheBusAndPutsItBackFresh) {
    const fs::path plug = Temp("plugged");
    const auto put = [&plug](const char* serials) {
        const fs::path next = plug.string() + ".new";
        std::ofstream(next) << serials;
        fs::rename(next, plug);                                      // whole or not at all
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the next reading
    };
    put("KVX0001 KVX0002");
    ::setenv("VELLUMIN_VUSB_PLUGGED", plug.c_str(), 1);
    const auto serials = [this] {
        std::vector<DeviceEntry> list;
        std::string error;
        EXPECT_TRUE(static_cast<DeviceEnumerator*>(driver.get())->ListDevices(list, error))
            << error;
        std::vector<std::string> names;
        for (const DeviceEntry& e : list)
            names.push_back(e.serial);
        return names;
    };
    const auto status = [this](FT_HANDLE h) {
        Send(h, frames::StatusReadFrame());
        std::array<std::uint8_t, 1> s{0xAA};
        std::uint32_t got = 0;
        EXPECT_EQ(WaitFor(h, 1), 1u);
        EXPECT_EQ(driver->FT_Read(h, s.data(), 1, &got), FT_OK);
        return s[0];
    };
    const auto open = [this](FT_HANDLE& h) {
        ASSERT_EQ(driver->FT_OpenEx("KVX0002", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
        ASSERT_EQ(driver->FT_SetTimeouts(h, 100, 100), FT_OK);
        ASSERT_EQ(driver->FT_SetBitMode(h, 0x00, FT_BITMODE_MPSSE), FT_OK);
        Send(h, frames::ClockDivisor());
    };
    EXPECT_EQ(serials(), (std::vector<std::string>{"KVX0001", "KVX0002"}));
    FT_HANDLE before = nullptr;
    open(before);
    Send(before, frames::WriteEnableFrame());
    EXPECT_EQ(status(before), 0x02);  // WEL set

    put("KVX0001");
    EXPECT_EQ(serials(), (std::vector<std::string>{"KVX0001"}));
    std::uint32_t waiting = 0;
    EXPECT_NE(driver->FT_GetQueueStatus(before, &waiting), FT_OK);
    const auto frame = frames::StatusReadFrame();
    std::uint32_t written = 0;
    EXPECT_NE(driver->FT_Write(before, frame.data(), frame.size(), &written), FT_OK);
    FT_HANDLE none = nullptr;
    EXPECT_EQ(driver->FT_OpenEx("KVX0002", FT_OPEN_BY_SERIAL_NUMBER, &none), FT_DEVICE_NOT_FOUND);
    {
        // Its flash file is let go, so a new board's content can go into it while it is out.
        const int fd = ::open(flashFiles[1].c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
    std::vector<std::uint8_t> board(kFlashBytes, 0xFF);
    std::iota(board.begin(), board.begin() + 16, std::uint8_t{0x40});
    WriteFile(flashFiles[1], board);

    put("KVX0001 KVX0002");
    EXPECT_EQ(serials(), (std::vector<std::string>{"KVX0001", "KVX0002"}));
    EXPECT_NE(driver->FT_GetQueueStatus(before, &waiting), FT_OK);  // it never reaches the new one
    FT_HANDLE after = nullptr;
    open(after);
    EXPECT_EQ(status(after), 0x00);  // a fresh chip: WEL clear
    Send(after, frames::ReadCommandFrame());
    Send(after, frames::ReadChunkRequest(16));
    ASSERT_EQ(WaitFor(after, 16), 16u);
    std::array<std::uint8_t, 16> head{};
    std::uint32_t got = 0;
    ASSERT_EQ(driver->FT_Read(after, head.data(), head.size(), &got), FT_OK);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), board.begin()));
    Send(after, frames::ReadBackClosingFrame());
    EXPECT_EQ(driver->FT_Close(after), FT_OK);
    driver->FT_Close(before);  // spent, whatever it says
}

// Four modules on the bus: KVX0001, one without a serial number, and two that share KVX0003.
class UnnamedModulesOnTheBus : public OnTheBus {
  protected:
    void SetUp() override {
        OnTheBus::SetUp();
        std::string files;
        for (int i = 1; i <= 4; ++i) {
            flashFiles.push_back(Temp("flash" + std::to_string(i) + ".bin"));
            files += (i > 1 ? ":" : "") + flashFiles.back().string();
        }
        ::setenv("VELLUMIN_VUSB_FLASH", files.c_str(), 1);
        ::setenv("VELLUMIN_VUSB_SERIAL", "KVX0001::KVX0003:KVX0003", 1);
    }
    std::vector<fs::path> flashFiles;
};

TEST_F(UnnamedModulesOnTheBus, EveryOneIsListedAndABusPathOpensEachOne) {
    std::vector<DeviceEntry> list;
    std::string error;
    ASSERT_TRUE(driver->ListDevices(list, error)) << error;
    ASSERT_EQ(list.size(), 4u);
    const char* serials[] = {"KVX0001", "", "KVX0003", "KVX0003"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].serial, serials[i]) << i;
        EXPECT_EQ(list[i].busPath, "1-4." + std::to_string(i + 1)) << i;
    }
    // Each bus path reaches its own chip: a status read through one that is held open shows it.
    std::array<FT_HANDLE, 4> handles{};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(driver->FT_OpenEx(list[i].busPath.c_str(), FT_OPEN_BY_LOCATION, &handles[i]),
                  FT_OK)
            << i;
    }
    FT_HANDLE again = nullptr;
    EXPECT_EQ(driver->FT_OpenEx("KVX0003", FT_OPEN_BY_SERIAL_NUMBER, &again), FT_DEVICE_NOT_OPENED);
    for (FT_HANDLE h : handles)
        EXPECT_EQ(driver->FT_Close(h), FT_OK);
}

#ifdef VELLUMIN_CLI
struct CliRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// vellumin-cli with `arguments`, in `dir`, on the virtual bus the environment describes.
CliRun RunCli(const std::string& arguments, const fs::path& dir) {
    const fs::path out = dir / "cli.out";
    const fs::path err = dir / "cli.err";
    const std::string command = "cd '" + dir.string() + "' && '" + std::string(VELLUMIN_CLI) +
                                "' " + arguments + " >'" + out.string() + "' 2>'" + err.string() +
                                "'";
    const int status = std::system(command.c_str());
    CliRun run;
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<std::uint8_t> o = ReadFile(out);
    const std::vector<std::uint8_t> e = ReadFile(err);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    return run;
}

TEST_F(UnnamedModulesOnTheBus, TheCommandLineListsAndProgramsAllFour) {
    const CliRun list = RunCli("list", Temp(""));
    EXPECT_EQ(list.exit, 0) << list.err;
    EXPECT_EQ(list.out,
              "KVX0001  1-4.1  KVX-FPGA A\n"
              "-        1-4.2  KVX-FPGA A\n"
              "KVX0003  1-4.3  KVX-FPGA A\n"
              "KVX0003  1-4.4  KVX-FPGA A\n");

    const CliRun all = RunCli("--all program '" + kBitFile + "'", Temp(""));
    EXPECT_EQ(all.exit, 0) << all.out << all.err;
    for (const char* label : {"[KVX0001] ", "[1-4.2] ", "[1-4.3] ", "[1-4.4] "})
        EXPECT_NE(all.out.find(std::string(label) + "Program Complete\n"), std::string::npos)
            << all.out;
    EXPECT_TRUE(all.out.ends_with("4 modules: 4 passed, 0 failed\n")) << all.out;
    EXPECT_EQ(all.err, "");
    for (const fs::path& f : flashFiles)
        EXPECT_EQ(ReadFile(f), ImageOf(kBitFile)) << f;

    // Each dump is named by the same label as the module's lines.
    const CliRun read = RunCli("--all read dump.bin", Temp(""));
    EXPECT_EQ(read.exit, 0) << read.out << read.err;
    for (const char* name :
         {"dump-KVX0001.bin", "dump-1-4.2.bin", "dump-1-4.3.bin", "dump-1-4.4.bin"})
        EXPECT_EQ(ReadFile(Temp(name)), ImageOf(kBitFile)) << name;

    // One module failing fails the run, and the others still pass.
    UseFault("1-4.2=no-reply");
    const CliRun failing = RunCli("--all erase", Temp(""));
    EXPECT_EQ(failing.exit, 1) << failing.out << failing.err;
    EXPECT_NE(failing.err.find("[1-4.2] No reply from KVX module."), std::string::npos)
        << failing.err;
    EXPECT_TRUE(failing.out.ends_with("4 modules: 3 passed, 1 failed\n")) << failing.out;
}

TEST_F(OnTheBus, TheCommandLineProgramsTheModuleWithoutEmulation) {
    const fs::path log = Temp("cli.log");
    const std::string command = std::string("'") + VELLUMIN_CLI + "' program '" + kBitFile +
                                "' >'" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::vector<std::uint8_t> output = ReadFile(log);
    ASSERT_TRUE(WIFEXITED(status)) << std::string(output.begin(), output.end());
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(output.begin(), output.end());
    EXPECT_EQ(ReadFile(flashFile), ImageOf(kBitFile));
}
#endif

}  // namespace
}  // namespace vellumin
