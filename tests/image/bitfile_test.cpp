// LoadBitFile on small files made for each edge case of the layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "image/bitfile.h"
#include "image_test_support.h"

#include "tests/support/as_nobody.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using test::ExpectedFlashImage;
using test::FirstImageDifference;
using test::MakeDirtyImage;
using test::WriteWholeFile;

// Bytes that can never form a sync word (no 0xAA) and are never 0xFF, so that a dropped or
// misplaced byte cannot pass for the erased fill.
std::vector<std::uint8_t> Filler(std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        seed = seed * 1103515245U + 12345U;
        b = static_cast<std::uint8_t>(seed >> 16);
        if (b == 0xAA || b == 0xFF) {
            b = 0x3C;
        }
    }
    return bytes;
}

std::vector<std::uint8_t> WithSyncAt(std::vector<std::uint8_t> bytes,
                                     std::initializer_list<std::size_t> offsets) {
    for (std::size_t at : offsets) {
        std::copy(kSyncWord.begin(), kSyncWord.end(), bytes.begin() + static_cast<long>(at));
    }
    return bytes;
}

class LoadBitFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        dir_ = fs::temp_directory_path() /
               ("vellumin-image-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_ / "locked.bit", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    fs::path Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path path = dir_ / name;
        WriteWholeFile(path, bytes);
        return path;
    }

    fs::path dir_;
};

// ---- The layout, case by case ----

struct LayoutCase {
    const char* name;
    std::vector<std::uint8_t> file;
    bool syncFound;
    std::int32_t syncOffset;  // when found
    bool tooLarge;

    friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<LayoutCase> LayoutCases() {
    const std::size_t maxFit = kMaxBitstreamBytes;
    return {
        {"SyncAt0", WithSyncAt(Filler(64), {0}), true, 0, false},
        // Source and destination overlap: the move must read every byte before overwriting it.
        {"SyncAt4", WithSyncAt(Filler(600), {4}), true, 4, false},
        {"SyncAt8", WithSyncAt(Filler(600), {8}), true, 8, false},
        {"SyncAt999", WithSyncAt(Filler(5000), {999}), true, 999, false},
        {"SyncAt1000IsBeyondTheSearch", WithSyncAt(Filler(5000), {1000}), false, 0, false},
        // The last byte of the file is loaded, so a sync word that ends the file is found.
        {"SyncEndsTheFile", WithSyncAt(Filler(50), {46}), true, 46, false},
        {"SyncAt999EndsTheFile", WithSyncAt(Filler(1003), {999}), true, 999, false},
        // The erased fill behind a short file never completes a sync word.
        {"TruncatedSyncAtTheEnd", {0x00, 0x01, 0xAA, 0x99, 0x55}, false, 0, false},
        {"FirstOfTwoSyncWordsWins", WithSyncAt(Filler(3000), {20, 40}), true, 20, false},
        {"NoSyncWord", Filler(3000), false, 0, false},
        {"EmptyFile", {}, false, 0, false},
        {"OneByte", {0xAA}, false, 0, false},
        {"JustTheSyncWord", WithSyncAt(Filler(4), {0}), true, 0, false},
        // The limit counts from the sync word to the end of the file.
        {"ExactlyFillsTheFlash", WithSyncAt(Filler(16 + maxFit), {16}), true, 16, false},
        {"OneByteTooLarge", WithSyncAt(Filler(16 + maxFit + 1), {16}), true, 16, true},
        {"TooLargeWithSyncAt0", WithSyncAt(Filler(kImageBufferSize), {0}), true, 0, true},
    };
}

class LayoutTest : public LoadBitFileTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, LaysOutTheFlashImage) {
    const LayoutCase& c = GetParam();
    const fs::path path = Write("case.bit", c.file);
    auto image = MakeDirtyImage();

    const BitFileLoad load = LoadBitFile(path.string(), *image);

    EXPECT_EQ(load.syncFound, c.syncFound);
    EXPECT_EQ(load.loadedLength, static_cast<std::int32_t>(c.file.size()));
    if (c.syncFound) {
        EXPECT_EQ(load.syncOffset, c.syncOffset);
    }
    EXPECT_EQ(load.tooLarge, c.tooLarge);
    EXPECT_EQ(
        FirstImageDifference(*image, ExpectedFlashImage(c.file, c.syncFound,
                                                        static_cast<std::size_t>(c.syncOffset))),
        -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutTest, ::testing::ValuesIn(LayoutCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// The worked example, spelled out: every byte of a 1000-byte file is loaded.
TEST_F(LoadBitFileTest, ThousandByteFileWithSyncAt100) {
    const auto file = WithSyncAt(Filler(1000), {100});
    auto image = MakeDirtyImage();

    const BitFileLoad load = LoadBitFile(Write("k.bit", file).string(), *image);

    ASSERT_TRUE(load.syncFound);
    EXPECT_EQ(load.loadedLength, 1000);
    EXPECT_EQ(load.syncOffset, 100);
    EXPECT_EQ(load.BitstreamBytes(), 900);
    const std::vector<std::uint8_t> prefix(image->begin(), image->begin() + 8);
    EXPECT_EQ(prefix, (std::vector<std::uint8_t>{0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(std::equal(image->begin() + 8, image->begin() + 908, file.begin() + 100));
    EXPECT_EQ((*image)[907], file[999]);
    EXPECT_TRUE(std::all_of(image->begin() + 908, image->begin() + kFlashImageSize,
                            [](std::uint8_t b) { return b == 0xFF; }));
}

// A file longer than the buffer: only the buffer's worth is read (AddressSanitizer watches the
// heap buffer's edge), the flash image is full, and the caller learns it does not fit.
TEST_F(LoadBitFileTest, FileLongerThanTheBufferIsCutAtTheBuffer) {
    const auto file = WithSyncAt(Filler(kImageBufferSize + 100000), {10});
    auto image = MakeDirtyImage();

    const BitFileLoad load = LoadBitFile(Write("huge.bit", file).string(), *image);

    ASSERT_TRUE(load.syncFound);
    EXPECT_EQ(load.loadedLength, static_cast<std::int32_t>(kImageBufferSize));
    EXPECT_EQ(load.syncOffset, 10);
    EXPECT_TRUE(load.tooLarge);
    EXPECT_EQ(FirstImageDifference(*image, ExpectedFlashImage(file, true, 10)), -1);
}

// ---- Files that cannot be opened ----

TEST_F(LoadBitFileTest, UnopenablePathsLoadNothing) {
    const fs::path missing = dir_ / "missing.bit";
    for (const std::string& path : {std::string(), missing.string(), dir_.string()}) {
        SCOPED_TRACE("path: '" + path + "'");
        auto image = MakeDirtyImage();
        const BitFileLoad load = LoadBitFile(path, *image);
        EXPECT_FALSE(load.syncFound);
        EXPECT_EQ(load.loadedLength, 0);
        EXPECT_FALSE(load.tooLarge);
        EXPECT_EQ(FirstImageDifference(*image, std::vector<std::uint8_t>(kFlashImageSize, 0xFF)),
                  -1);
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LoadBitFileTest, FileWithoutReadAccessLoadsNothing) {
    const fs::path path = Write("locked.bit", WithSyncAt(Filler(100), {0}));
    fs::permissions(path, fs::perms::none);
    vellumin::test::AsOrdinaryUser([&] {
        auto image = MakeDirtyImage();
        const BitFileLoad load = LoadBitFile(path.string(), *image);
        EXPECT_FALSE(load.syncFound);
        EXPECT_EQ(load.loadedLength, 0);
    });
}

// ---- Loads in a row share the buffer ----

TEST_F(LoadBitFileTest, NothingOfAnEarlierLoadRemains) {
    const auto big = WithSyncAt(Filler(200000, 7), {500});
    const auto small = WithSyncAt(Filler(100, 9), {0});
    const auto noSync = Filler(300, 11);
    const fs::path bigPath = Write("big.bit", big);
    const fs::path smallPath = Write("small.bit", small);
    const fs::path noSyncPath = Write("nosync.bit", noSync);
    auto image = MakeDirtyImage();

    ASSERT_TRUE(LoadBitFile(bigPath.string(), *image).syncFound);
    ASSERT_TRUE(LoadBitFile(smallPath.string(), *image).syncFound);
    EXPECT_EQ(FirstImageDifference(*image, ExpectedFlashImage(small, true, 0)), -1);

    ASSERT_TRUE(LoadBitFile(bigPath.string(), *image).syncFound);
    ASSERT_FALSE(LoadBitFile(noSyncPath.string(), *image).syncFound);
    EXPECT_EQ(FirstImageDifference(*image, ExpectedFlashImage(noSync, false, 0)), -1);

    ASSERT_TRUE(LoadBitFile(bigPath.string(), *image).syncFound);
    ASSERT_FALSE(LoadBitFile((dir_ / "gone.bit").string(), *image).syncFound);
    EXPECT_EQ(FirstImageDifference(*image, std::vector<std::uint8_t>(kFlashImageSize, 0xFF)), -1);
}

}  // namespace
}  // namespace vellumin
