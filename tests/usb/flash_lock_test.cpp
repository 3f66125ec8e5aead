// Which flash files a run on the virtual FT2232H takes: a device's file is made and checked when
// the bus is built, and locked only when its channel A is claimed, so that runs on different
// devices of one list do not wait for each other.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "emu/flash_store.h"
#include "emu/usb/virtual_ft2232h.h"
#include "tests/support/test_dir.h"

namespace vellumin::emu::usb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FlashLock : public ::testing::Test {
  protected:
    void SetUp() override { dir = vellumin::test::FreshTestDir("vellumin-vusb-lock"); }
    void TearDown() override { fs::remove_all(dir); }

    VirtualConfig Config(const std::string& name) const {
        VirtualConfig config;
        config.flashFile = (dir / name).string();
        config.timing = TimingProfile::Instant;
        return config;
    }

    fs::path dir;
};

TEST_F(FlashLock, ADevicesFlashFileIsLockedWhenChannelAIsClaimed) {
    std::string error;
    auto first = VirtualFt2232h::Create(Config("a.bin"), 1s, error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_TRUE(fs::exists(dir / "a.bin"));  // made when the bus is built
    // Opening the device and claiming channel B (as a look at its names does) takes nothing.
    auto second = VirtualFt2232h::Create(Config("a.bin"), 1s, error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_EQ(second->Open(), LIBUSB_SUCCESS);
    EXPECT_EQ(second->Claim(1), LIBUSB_SUCCESS);
    EXPECT_EQ(first->Claim(0), LIBUSB_SUCCESS);
    // While the first holds it, another run builds its bus on the file all the same.
    EXPECT_NE(VirtualFt2232h::Create(Config("a.bin"), 1s, error), nullptr) << error;
    first.reset();
    EXPECT_EQ(second->Claim(0), LIBUSB_SUCCESS);
    EXPECT_EQ(second->openError(), "");

    // A file that cannot be a flash is still refused when the bus is built.
    std::ofstream(dir / "short.bin") << "not a flash";
    EXPECT_EQ(VirtualFt2232h::Create(Config("short.bin"), 1s, error), nullptr);
    EXPECT_NE(error.find("short.bin"), std::string::npos) << error;
}

#ifdef VELLUMIN_CLI
// A run on the second device of a list programs it while another run holds the first's file.
TEST_F(FlashLock, ARunOnOneDeviceDoesNotWaitForAnotherRunsFlashFile) {
    ASSERT_STREQ(libusb_get_version()->describe, "Vellumin virtual FT2232H")
        << "these tests need the virtual libusb: LD_LIBRARY_PATH=<build>/vusb";
    const fs::path a = dir / "a.bin";
    const fs::path b = dir / "b.bin";
    std::string error;
    FlashFileProblem problem = FlashFileProblem::None;
    const auto held = FlashStore::Open(FlashStoreOptions{a.string()}, error, problem);
    ASSERT_NE(held, nullptr) << error;

    const fs::path log = dir / "cli.log";
    const std::string command = "VELLUMIN_VUSB_FLASH='" + a.string() + ":" + b.string() +
                                "' VELLUMIN_VUSB_TIMING=instant '" VELLUMIN_CLI
                                "' --serial=KVX0002 erase >'" +
                                log.string() + "' 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto took = std::chrono::steady_clock::now() - start;
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_LT(took, 5s) << output;  // far below the 10 s wait for a file in use
    EXPECT_EQ(fs::file_size(b), kFlashSize);
}
#endif

}  // namespace
}  // namespace vellumin::emu::usb
