// The SPI trace of the emulated flash, read as an engineer reads it: sigrok-cli's SPI decoder
// (mode 0, CS# active low) and its SPI-flash decoder on top, over the Value Change Dump that
// --emulate-trace (the in-process emulator) and VELLUMIN_VUSB_TRACE (the virtual FT2232H) write.
// The commands and addresses decoded must be the operation's plan, command by command.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "image/bitfile.h"
#include "link/flash_chip.h"
#include "ops/program_plan.h"
#include "support/child_process.h"
#include "support/peer_programs.h"
#include "support/test_dir.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;

const std::string kExample = VELLUMIN_EXAMPLES_DIR "/example.bit";

// One decoded transaction: "WREN", "RDSR", "RDID", "PP 0x03ff00", "SE 0x010000", "BE",
// "READ 0x000000 262144".
using Commands = std::vector<std::string>;

std::string Hex6(std::uint32_t address) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%06x", address);
    return text.data();
}

// Consecutive status reads are one wait on the flash, however many the master sends.
void Push(Commands& commands, const std::string& command) {
    if (command == "RDSR" && !commands.empty() && commands.back() == "RDSR")
        return;
    commands.push_back(command);
}

struct Decoded {
    Commands spi;    // from the SPI decoder's MOSI transfers, by opcode
    Commands flash;  // from the SPI-flash decoder's annotations
    std::string output;
};

// Runs sigrok-cli over `vcd` with both decoders, in one pass.
Decoded Decode(const fs::path& sigrok, const fs::path& vcd) {
    // Idle stretches are cut to four samples: the decoders need the order of the edges, not the
    // microseconds between the transactions.
    // sigrok-cli links libusb too: the system's, not the virtual one of this test's environment.
    const std::string command =
        "env -u LD_LIBRARY_PATH " + sigrok.string() + " -I vcd:compress=4 -i '" + vcd.string() +
        "' -P spi:clk=sck:mosi=mosi:miso=miso:cs=cs_n,spiflash:chip=macronix_mx25l1605d"
        " -A spi=mosi-transfer,spiflash=read:pp:ce:ce2:be:se:wren:wrdi:rdsr:rdid:wrsr 2>&1";
    Decoded decoded;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return decoded;
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        decoded.output.append(chunk.data(), n);
    ::pclose(pipe);

    // The SPI decoder: "spi-1: 02 03 FF 00 ..." (opcode, then address and data bytes).
    const std::map<int, std::string> names = {{0x03, "READ"}, {0x02, "PP"},   {0xD8, "SE"},
                                              {0xC7, "BE"},   {0x05, "RDSR"}, {0x06, "WREN"},
                                              {0x04, "WRDI"}, {0x9F, "RDID"}, {0x01, "WRSR"}};
    // The SPI-flash decoder, whose table for these chips has no annotation for D8.
    constexpr std::string_view kTransfer = "spi-1: ";
    const std::regex annotated("^spiflash-1: (?:Command: )?([A-Za-z ]+)\\(([A-Z0-9]+)\\)");
    const std::regex withAddress(
        "^spiflash-1: (Read data|Page program) \\(addr (0x[0-9a-f]{6}), "
        "([0-9]+) bytes\\)");
    std::stringstream lines(decoded.output);
    for (std::string whole; std::getline(lines, whole);) {
        if (whole.starts_with(kTransfer)) {
            // Bytes as "XX " (the data of a read runs to megabytes: no regex over it).
            const std::string_view hex = std::string_view(whole).substr(kTransfer.size());
            const std::size_t count = (hex.size() + 1) / 3;
            const auto byte = [&](std::size_t i) {
                return static_cast<std::uint32_t>(
                    std::stoul(std::string(hex.substr(3 * i, 2)), nullptr, 16));
            };
            const auto name = names.find(static_cast<int>(byte(0)));
            std::string item =
                name == names.end() ? "0x" + std::string(hex.substr(0, 2)) : name->second;
            if ((item == "READ" || item == "PP" || item == "SE") && count >= 4)
                item += " " + Hex6(byte(1) << 16 | byte(2) << 8 | byte(3));
            if (item.starts_with("READ"))
                item += " " + std::to_string(count - 4);
            Push(decoded.spi, item);
            continue;
        }
        // The annotations of the SPI-flash decoder, without the data bytes behind them.
        const std::string line = whole.substr(0, 120);
        std::smatch m;
        if (std::regex_search(line, m, withAddress)) {
            const bool read = m[1].str() == "Read data";
            Push(decoded.flash,
                 (read ? "READ " : "PP ") + m[2].str() + (read ? " " + m[3].str() : std::string()));
        } else if (std::regex_search(line, m, annotated)) {
            const std::string code = m[2].str();
            if (code == "RDID" && line.find("Device =") == std::string::npos)
                continue;  // the command line; its result line follows
            // MX25L1605D's names: CE and CE2 are the bulk erase (60 and C7).
            Push(decoded.flash, code == "CE" || code == "CE2" ? "BE" : code);
        }
    }
    return decoded;
}

// The decoders agree (the SPI-flash decoder has no sector erase for these chips).
void ExpectDecodersAgree(const Decoded& decoded) {
    Commands spi;
    for (const std::string& c : decoded.spi) {
        if (!c.starts_with("SE "))
            Push(spi, c);
    }
    EXPECT_EQ(spi, decoded.flash);
}

class SpiTrace : public ::testing::Test {
  protected:
    void SetUp() override { dir = test::FreshTestDir("vellumin-trace"); }
    void TearDown() override { fs::remove_all(dir); }

    int Cli(const std::vector<std::string>& args,
            const std::vector<std::string>& environment = {}) {
        const pid_t child =
            test::SpawnChild(VELLUMIN_CLI, args, dir / "out.txt", dir / "err.txt", environment);
        int status = 0;
        ::waitpid(child, &status, 0);
        output = test::Slurp(dir / "out.txt") + test::Slurp(dir / "err.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir;
    std::string output;
};

TEST_F(SpiTrace, AStandardProgramIsTheWholeFlashPlanOnTheWire) {
    VELLUMIN_REQUIRE_PROGRAM(sigrok, "sigrok-cli", "sigrok-cli");
    const fs::path trace = dir / "program.vcd";
    ASSERT_EQ(Cli({"-q", "--emulate=" + (dir / "flash.bin").string(), "--emulate-timing=instant",
                   "--emulate-trace=" + trace.string(), "program", kExample}),
              0)
        << output;

    // The erase: write enable, the bulk erase, the polls, write disable and the closing write
    // that repeats the bulk-erase frame; then every page of the plan, each with its write enable
    // and its polls, and the closing write that repeats the last page.
    const ProgramPlan plan = WholeFlashPlan();
    ASSERT_TRUE(plan.bulkErase);
    Commands expected = {"WREN", "RDSR", "BE", "RDSR", "WRDI", "BE", "RDID"};
    for (std::uint32_t page : plan.pages) {
        Push(expected, "WREN");
        Push(expected, "PP " + Hex6(page));
        Push(expected, "RDSR");
    }
    Push(expected, "PP " + Hex6(plan.pages.back()));

    const Decoded decoded = Decode(sigrok, trace);
    EXPECT_EQ(decoded.spi, expected) << decoded.output.substr(0, 2000);
    ExpectDecodersAgree(decoded);
}

TEST_F(SpiTrace, AFastProgramThroughTheVirtualFt2232hFollowsItsPlan) {
    VELLUMIN_REQUIRE_PROGRAM(sigrok, "sigrok-cli", "sigrok-cli");
    // An erased flash with a few bytes of an old design in sector 1: sector 1 must be erased,
    // sector 0 only written.
    std::vector<std::uint8_t> before(kFlashSize, 0xFF);
    before[70000] = 0x00;
    before[70001] = 0x12;
    const fs::path flash = dir / "flash.bin";
    {
        std::ofstream out(flash, std::ios::binary);
        out.write(reinterpret_cast<const char*>(before.data()),
                  static_cast<std::streamsize>(before.size()));
    }
    ImageBuffer image{};
    const BitFileLoad load = LoadBitFile(kExample, image);
    ASSERT_TRUE(load.syncFound);
    const ProgramPlan plan =
        PlanProgram(before, std::span<const std::uint8_t>(image.data(), kFlashSize));
    ASSERT_TRUE(plan.eraseSector[1]);
    ASSERT_FALSE(plan.eraseSector[0]);

    const fs::path trace = dir / "fast.vcd";
    ASSERT_EQ(Cli({"-q", "--fast", "program", kExample},
                  {"VELLUMIN_VUSB_FLASH=" + flash.string(), "VELLUMIN_VUSB_TIMING=instant",
                   "VELLUMIN_VUSB_TRACE=" + trace.string()}),
              0)
        << output;

    // The status check and the read of the whole flash that made the plan; each erase and each
    // page with its write enable and its wait; then the read-back of what was erased or written.
    Commands expected = {"RDSR", "RDID", "READ " + Hex6(0) + " " + std::to_string(kFlashSize)};
    if (plan.bulkErase) {
        for (const char* c : {"WREN", "BE", "RDSR"})
            Push(expected, c);
    }
    for (std::size_t s = 0; s < plan.eraseSector.size() && !plan.bulkErase; ++s) {
        if (!plan.eraseSector[s])
            continue;
        Push(expected, "WREN");
        Push(expected, "SE " + Hex6(static_cast<std::uint32_t>(s * kFlashSectorSize)));
        Push(expected, "RDSR");
    }
    for (std::uint32_t page : plan.pages) {
        Push(expected, "WREN");
        Push(expected, "PP " + Hex6(page));
        Push(expected, "RDSR");
    }
    for (const ImageRange& range : VerifyRanges(plan, load.CompareLength()))
        Push(expected, "READ " + Hex6(static_cast<std::uint32_t>(range.address)) + " " +
                           std::to_string(range.length));

    const Decoded decoded = Decode(sigrok, trace);
    EXPECT_EQ(decoded.spi, expected) << decoded.output.substr(0, 2000);
    ExpectDecodersAgree(decoded);
}

TEST_F(SpiTrace, SeveralModulesEachWriteATraceOfTheirOwn) {
    VELLUMIN_REQUIRE_PROGRAM(sigrok, "sigrok-cli", "sigrok-cli");
    const fs::path trace = dir / "line.vcd";
    ASSERT_EQ(Cli({"-q", "--emulate=" + (dir / "a.bin").string() + "," + (dir / "b.bin").string(),
                   "--emulate-trace=" + trace.string(), "--all", "info"}),
              0)
        << output;
    EXPECT_FALSE(fs::exists(trace));
    for (const char* serial : {"EMU0001", "EMU0002"}) {
        SCOPED_TRACE(serial);
        const fs::path mine = dir / ("line-" + std::string(serial) + ".vcd");
        ASSERT_TRUE(fs::exists(mine));
        const Decoded decoded = Decode(sigrok, mine);
        EXPECT_NE(std::find(decoded.spi.begin(), decoded.spi.end(), "RDID"), decoded.spi.end())
            << decoded.output;
    }
}

}  // namespace
}  // namespace vellumin
