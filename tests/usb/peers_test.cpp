// Programs that no one here wrote, run against the virtual FT2232H as a user runs them on the
// module: flashrom (its ft2232_spi programmer, chip select on GPIOL0) and openFPGALoader (at its
// default clock), each through the system's libftdi1 and the stand-in libusb. What they leave in
// the flash file must be what they were given, byte for byte, and what vellumin-cli reads back the
// same.
//
// In CI (CI=true) a missing program fails the test; elsewhere the test is skipped.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/peer_programs.h"
#include "support/test_dir.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFlashBytes = 0x40000;
constexpr std::size_t kSectorBytes = 0x10000;
const std::string kFlashrom = "ft2232_spi:type=2232H,port=A,csgpiol=0";

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

void Store(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> Load(const fs::path& path) {
    const std::string s = test::Slurp(path);
    return {s.begin(), s.end()};
}

class Peers : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = test::FreshTestDir("vellumin-peers");
        flash = dir / "flash.bin";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `program` on the virtual device whose flash is `flash`; its exit status, with what it
    // printed in `output`.
    int Run(const fs::path& program, const std::vector<std::string>& args,
            std::vector<std::string> environment = {}) {
        environment.push_back("VELLUMIN_VUSB_FLASH=" + flash.string());
#ifdef VELLUMIN_SANITIZER_PRELOAD
        // The virtual libusb of a sanitized build needs the sanitizers' runtimes loaded first;
        // the peers' own leaks are not ours to report.
        if (program != fs::path(VELLUMIN_CLI)) {
            environment.push_back("LD_PRELOAD=" VELLUMIN_SANITIZER_PRELOAD);
            environment.push_back("ASAN_OPTIONS=detect_leaks=0");
        }
#endif
        const fs::path out = dir / "out.txt";
        const fs::path err = dir / "err.txt";
        const pid_t child = test::SpawnChild(program, args, out, err, environment);
        int status = 0;
        ::waitpid(child, &status, 0);
        output = test::Slurp(out) + test::Slurp(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // What vellumin-cli reads from the same device.
    std::vector<std::uint8_t> ReadWithVellumin() {
        const fs::path dump = dir / "vellumin-read.bin";
        EXPECT_EQ(Run(VELLUMIN_CLI, {"read", dump.string()}), 0) << output;
        return Load(dump);
    }

    fs::path dir;
    fs::path flash;
    std::string output;
};

TEST_F(Peers, FlashromWritesReadsAndVerifiesTheModulesFlash) {
    VELLUMIN_REQUIRE_PROGRAM(flashrom, "flashrom", "flashrom");
    const std::vector<std::uint8_t> image = Pattern(kFlashBytes, 1);
    const fs::path imageFile = dir / "image.bin";
    Store(imageFile, image);

    // It finds the module's chip, writes the image (and verifies it itself).
    ASSERT_EQ(Run(flashrom, {"-p", kFlashrom, "-w", imageFile.string()}), 0) << output;
    EXPECT_NE(output.find("M25P20"), std::string::npos) << output;
    EXPECT_TRUE(Load(flash) == image);
    EXPECT_TRUE(ReadWithVellumin() == image);

    // It reads back what is there, and its verify tells a one-byte difference.
    const fs::path back = dir / "back.bin";
    ASSERT_EQ(Run(flashrom, {"-p", kFlashrom, "-r", back.string()}), 0) << output;
    EXPECT_TRUE(Load(back) == image);
    ASSERT_EQ(Run(flashrom, {"-p", kFlashrom, "-v", imageFile.string()}), 0) << output;
    std::vector<std::uint8_t> other = image;
    other[0x2A5B7] ^= 0x10;
    Store(imageFile, other);
    EXPECT_NE(Run(flashrom, {"-p", kFlashrom, "-v", imageFile.string()}), 0) << output;
}

TEST_F(Peers, OpenFpgaLoaderWritesAtItsDefaultClockOnTheSlowestFlash) {
    VELLUMIN_REQUIRE_PROGRAM(loader, "openFPGALoader", "openfpgaloader");
    // Another design fills the flash; the new one fits in the first sector, which the tool
    // erases (at the flash's longest erase time) and writes while it counts its status polls.
    const std::vector<std::uint8_t> before = Pattern(kFlashBytes, 2);
    Store(flash, before);
    const std::vector<std::uint8_t> image = Pattern(20000, 3);
    const fs::path imageFile = dir / "design.bin";
    Store(imageFile, image);

    ASSERT_EQ(
        Run(loader, {"-b", "ft2232_spi", "-f", imageFile.string()}, {"VELLUMIN_VUSB_TIMING=max"}),
        0)
        << output;
    std::vector<std::uint8_t> expected = before;
    std::fill_n(expected.begin(), kSectorBytes, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    const std::vector<std::uint8_t> after = Load(flash);
    ASSERT_EQ(after.size(), kFlashBytes);
    const auto differs = std::mismatch(after.begin(), after.end(), expected.begin());
    EXPECT_EQ(differs.first, after.end())
        << "first difference at 0x" << std::hex << (differs.first - after.begin()) << "\n"
        << output;
    EXPECT_TRUE(ReadWithVellumin() == expected);
}

}  // namespace
}  // namespace vellumin
