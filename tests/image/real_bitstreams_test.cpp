// LoadBitFile on real configuration files of ordinary designs (tests/data/bitstreams).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "image/bitfile.h"
#include "image_test_support.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using test::ExpectedFlashImage;
using test::FirstImageDifference;
using test::MakeDirtyImage;
using test::ReadWholeFile;

const fs::path kDir = VELLUMIN_BITSTREAMS_DIR;

struct RealFile {
    const char* file;
    std::int64_t size;
    bool syncFound;
    std::int32_t syncOffset;
    bool tooLarge;

    friend void PrintTo(const RealFile& r, std::ostream* os) { *os << r.file; }
};

class RealBitstreamTest : public ::testing::TestWithParam<RealFile> {};

TEST_P(RealBitstreamTest, LoadsAsMeasured) {
    const RealFile& r = GetParam();
    const fs::path path = kDir / r.file;
    const auto bytes = ReadWholeFile(path);
    ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), r.size) << path;
    auto image = MakeDirtyImage();

    const BitFileLoad load = LoadBitFile(path.string(), *image);

    EXPECT_EQ(load.syncFound, r.syncFound);
    EXPECT_EQ(load.loadedLength,
              static_cast<std::int32_t>(std::min<std::int64_t>(r.size, kImageBufferSize)));
    if (r.syncFound) {
        EXPECT_EQ(load.syncOffset, r.syncOffset);
    }
    EXPECT_EQ(load.tooLarge, r.tooLarge);
    // Fitting files: the data from the sync word on, then 0xFF; too-large ones: the first
    // 0x40000 - 8 bytes from the sync word on; no sync word: the file's bytes as they are.
    EXPECT_EQ(
        FirstImageDifference(
            *image, ExpectedFlashImage(bytes, r.syncFound, static_cast<std::size_t>(r.syncOffset))),
        -1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealBitstreamTest,
    ::testing::Values(RealFile{"xc3s100e_basys2_vending_machine.bit", 72768, true, 104, false},
                      RealFile{"xc3s250e_atombusmon_blank.bit", 169306, true, 94, false},
                      RealFile{"xc3s250e_atombusmon_blank_from_mcs.bin", 169216, true, 4, false},
                      // Spartan-3A: its configuration data holds no AA 99 55 66 at all.
                      RealFile{"xc3s50a_elbert_counter.bit", 54755, false, 0, false},
                      RealFile{"xc3s500e_atombusmon_blank.bit", 283866, true, 94, true},
                      RealFile{"xc6slx9_darkriscv_darksocv.bit", 340697, true, 109, true}),
    [](const auto& param) {
        std::string name = param.param.file;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// The raw data of a design and the .bit file that wraps it give the same flash image.
TEST(RealBitstream, RawFileAndBitFileGiveTheSameImage) {
    auto fromBit = MakeDirtyImage();
    auto fromBin = MakeDirtyImage();
    ASSERT_TRUE(LoadBitFile((kDir / "xc3s250e_atombusmon_blank.bit").string(), *fromBit).syncFound);
    ASSERT_TRUE(LoadBitFile((kDir / "xc3s250e_atombusmon_blank_from_mcs.bin").string(), *fromBin)
                    .syncFound);
    EXPECT_EQ(FirstImageDifference(*fromBit, test::FlashImageBytes(*fromBin)), -1);
}

}  // namespace
}  // namespace vellumin
