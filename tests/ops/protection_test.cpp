// Write protection against the emulated module, whose status register starts from a status file
// beside its flash file as a board's would after a power cycle: every combination of the
// block-protect bits and SRWD, under every operation that changes the flash, in both modes. An
// operation that would meet the protected area is refused with nothing changed; any other one
// does its work whatever bits are set. Judged on the flash before and after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "image/bitfile.h"
#include "ops/flash_ops.h"
#include "support/recording_console.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using testing::RecordingConsole;

const std::string kExample = VELLUMIN_EXAMPLES_DIR "/example.bit";
const char* const kHint = "Clear the protection with: vellumin-cli unprotect";

// Every byte tells its address apart from its neighbours' and from 0xFF.
emu::FlashBytes Pattern() {
    emu::FlashBytes flash{};
    for (std::size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) | 0x01) & 0x7F;
    return flash;
}

class WriteProtection : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("vellumin-protection-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        m_raw = m_dir / "w4k.bin";
        std::vector<char> bytes(4096);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(0x80 | (i % 97));
        std::ofstream(m_raw, std::ios::binary).write(bytes.data(), 4096);
        m_image = std::make_unique<ImageBuffer>();
        ASSERT_TRUE(LoadBitFile(kExample, *m_image).syncFound);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // A module whose flash file holds `flash` and whose status file holds `status`.
    std::unique_ptr<emu::Emulator> Module(const emu::FlashBytes& flash, std::uint8_t status) {
        const fs::path file = m_dir / "flash.bin";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
        char line[8];
        std::snprintf(line, sizeof line, "0x%02X\n", status);
        std::ofstream(emu::StatusPath(file.string()), std::ios::trunc) << line;
        emu::EmulatorOptions options;
        options.flashFiles = {file.string()};
        // No busy times: the flash's protection is what is judged, and the runs stay short.
        options.timing = emu::TimingProfile::Instant;
        std::string error;
        auto emulator = emu::Emulator::Create(m_clock, options, error);
        EXPECT_TRUE(emulator) << error;
        return emulator;
    }

    VirtualClock m_clock;
    fs::path m_dir;
    fs::path m_raw;
    std::unique_ptr<ImageBuffer> m_image;
};

TEST_F(WriteProtection, WhatMeetsTheProtectedAreaIsRefusedAndNothingElseIs) {
    const emu::FlashBytes pattern = Pattern();
    emu::FlashBytes design{};
    std::copy_n(m_image->begin(), design.size(), design.begin());
    emu::FlashBytes erased{};
    erased.fill(0xFF);

    struct Op {
        const char* name;
        std::function<OperationResult(FlashOperations&, RecordingConsole&)> run;
        ImageRange area;  // what it changes: refused when that meets the protected area
        const emu::FlashBytes* before;
        // The flash after a run that is not refused.
        std::function<emu::FlashBytes(const emu::FlashBytes&)> after;
    };
    const auto fill = [](ImageRange r, std::uint8_t value) {
        return [r, value](const emu::FlashBytes& f) {
            emu::FlashBytes out = f;
            std::fill_n(out.begin() + r.address, r.length, value);
            return out;
        };
    };
    const auto written = [this](std::int32_t at) {
        return [this, at](const emu::FlashBytes& f) {
            emu::FlashBytes out = f;
            std::ifstream in(m_raw, std::ios::binary);
            in.read(reinterpret_cast<char*>(out.data() + at), 4096);
            return out;
        };
    };
    const auto program = [](FlashOperations& ops, RecordingConsole& console) {
        console.Accept(kExample);
        return ops.Program();
    };
    const auto write = [this](std::int32_t at) {
        return [this, at](FlashOperations& ops, RecordingConsole& console) {
            ops.SetImageFile(ImageFileFormat::Raw, at);
            console.Accept(m_raw.string());
            return ops.Write();
        };
    };
    const auto eraseRange = [](ImageRange r) {
        return [r](FlashOperations& ops, RecordingConsole&) { return ops.EraseRange(r); };
    };
    const auto toDesign = [&design](const emu::FlashBytes&) { return design; };
    const ImageRange sector0{0, kFlashSectorSize};
    const ImageRange sector3{0x30000, kFlashSectorSize};
    const std::vector<Op> ops = {
        {"program over another design", program, kWholeFlash, &pattern, toDesign},
        // Nothing would change, and it is refused all the same: Program takes the whole flash.
        {"program over the same design", program, kWholeFlash, &design, toDesign},
        {"program on a blank flash", program, kWholeFlash, &erased, toDesign},
        {"write 4 KiB at 0", write(0), sector0, &pattern, written(0)},
        {"write 4 KiB at 0x30000", write(0x30000), sector3, &pattern, written(0x30000)},
        {"erase", [](FlashOperations& o, RecordingConsole&) { return o.Erase(); }, kWholeFlash,
         &pattern, fill(kWholeFlash, 0xFF)},
        {"sector erase", [](FlashOperations& o, RecordingConsole&) { return o.EraseSector(); },
         sector0, &pattern, fill(sector0, 0xFF)},
        {"erase sector 0", eraseRange(sector0), sector0, &pattern, fill(sector0, 0xFF)},
        {"erase sectors 2-3",
         eraseRange({0x20000, 0x20000}),
         {0x20000, 0x20000},
         &pattern,
         fill({0x20000, 0x20000}, 0xFF)},
    };
    for (const std::optional<fast::Sck> sck :
         {std::optional<fast::Sck>(), std::optional(fast::Sck{})}) {
        for (const std::uint8_t bp : {0x00, 0x04, 0x08, 0x0C}) {
            for (const std::uint8_t srwd : {0x00, 0x80}) {
                const auto status = static_cast<std::uint8_t>(bp | srwd);
                for (const Op& op : ops) {
                    char where[120];
                    std::snprintf(where, sizeof where, "%s, status 0x%02X, %s",
                                  sck ? "fast" : "standard", status, op.name);
                    SCOPED_TRACE(where);
                    auto emulator = Module(*op.before, status);
                    ASSERT_TRUE(emulator);
                    RecordingConsole console;
                    FlashOperations flash(console, emulator->driver(), m_clock, sck);
                    flash.SetProtectedHint(kHint);
                    const OperationResult result = op.run(flash, console);
                    const bool refused =
                        static_cast<std::int64_t>(op.area.End()) > ProtectedFrom(status);
                    if (refused) {
                        EXPECT_EQ(result.outcome, Outcome::Failure);
                        EXPECT_EQ(result.kind, FailureKind::Flash);
                        EXPECT_NE(result.failure.find("write-protected"), std::string::npos)
                            << result.failure;
                        // SRWD or not, the W# pin is high: the hint can work.
                        EXPECT_TRUE(result.failure.ends_with(kHint)) << result.failure;
                        EXPECT_TRUE(emulator->flash() == *op.before) << "the flash changed";
                    } else {
                        EXPECT_EQ(result.outcome, Outcome::Success)
                            << ::testing::PrintToString(console.errors);
                        EXPECT_TRUE(emulator->flash() == op.after(*op.before))
                            << "the flash is not as it should be";
                    }
                }
            }
        }
    }
}

// With the W# pin held low and SRWD set the status register cannot be written, so the hint to
// unprotect cannot work: the refusal says that the pin holds the protection instead.
TEST_F(WriteProtection, AProtectionThatTheWritePinHoldsIsNamedAndNotOfferedToUnprotect) {
    const std::vector<std::pair<const char*, std::function<OperationResult(FlashOperations&)>>>
        runs = {
            {"erase", [](FlashOperations& o) { return o.Erase(); }},
            {"erase sector 3",
             [](FlashOperations& o) {
                 return o.EraseRange({0x30000, 0x10000});
             }},
            {"program", [](FlashOperations& o) { return o.Program(); }},
            {"write",
             [this](FlashOperations& o) {
                 o.SetImageFile(ImageFileFormat::Raw, 0);
                 return o.Write();
             }},
        };
    for (const std::optional<fast::Sck> sck :
         {std::optional<fast::Sck>(), std::optional(fast::Sck{})}) {
        for (const auto& [name, run] : runs) {
            SCOPED_TRACE(std::string(sck ? "fast " : "standard ") + name);
            emu::EmulatorOptions options;
            options.fault = "wp-pin-low";
            options.timing = emu::TimingProfile::Instant;
            std::string error;
            auto emulator = emu::Emulator::Create(m_clock, options, error);
            ASSERT_TRUE(emulator) << error;
            emulator->flash() = Pattern();
            RecordingConsole console;
            console.Accept(std::string(name) == "write" ? m_raw.string() : kExample);
            FlashOperations flash(console, emulator->driver(), m_clock, sck);
            flash.SetProtectedHint(kHint);
            const OperationResult result = run(flash);
            EXPECT_EQ(result.outcome, Outcome::Failure);
            EXPECT_NE(result.failure.find("write-protected"), std::string::npos) << result.failure;
            EXPECT_NE(result.failure.find("W# pin"), std::string::npos) << result.failure;
            EXPECT_EQ(result.failure.find("vellumin-cli unprotect"), std::string::npos)
                << result.failure;
            EXPECT_TRUE(emulator->flash() == Pattern()) << "the flash changed";
            // The look at the pin leaves the flash write-disabled and its register as it was.
            RecordingConsole infoConsole;
            FlashOperations info(infoConsole, emulator->driver(), m_clock);
            ASSERT_EQ(info.ReadInfo().outcome, Outcome::Success);
            EXPECT_EQ(info.Info().status, 0x8C);
        }
    }
}

}  // namespace
}  // namespace vellumin
