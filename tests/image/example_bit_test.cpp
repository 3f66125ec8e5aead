// The committed example bit file is what the generator writes, and it loads.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "example_bit.h"
#include "image/bitfile.h"
#include "image_test_support.h"

namespace vellumin {
namespace {

// The path comes from the compile-time macro VELLUMIN_EXAMPLES_DIR, so the tests do not depend on
// the directory they are run from.
const std::filesystem::path kExample = std::filesystem::path(VELLUMIN_EXAMPLES_DIR) / "example.bit";

TEST(ExampleBit, CommittedFileEqualsTheGeneratorsOutput) {
    const auto committed = test::ReadWholeFile(kExample);
    const auto generated = example::MakeExampleBit();
    // ReadWholeFile gives an empty vector when the file cannot be opened, so a missing example
    // also stops here, as 0 bytes against 61549.
    ASSERT_EQ(committed.size(), generated.size())
        << kExample << " is stale: rebuild it with the vellumin-example-bit target";
    EXPECT_TRUE(committed == generated)
        << kExample << " is stale: rebuild it with the vellumin-example-bit target";
}

// Walks the header fields the usual way: after the 13-byte opening, 'a' to 'd' are texts with a
// 16-bit length and 'e' gives the 32-bit length of the data that ends the file.
TEST(ExampleBit, HeaderIsWellFormed) {
    const auto file = example::MakeExampleBit();
    const std::vector<std::uint8_t> opening{0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                            0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    ASSERT_TRUE(std::equal(opening.begin(), opening.end(), file.begin()));
    std::size_t pos = opening.size();
    std::vector<std::string> texts;
    for (char key : {'a', 'b', 'c', 'd'}) {
        // Makes the key and both length bytes readable before they are indexed.
        ASSERT_LT(pos + 3, file.size());
        ASSERT_EQ(file[pos], key);
        const std::size_t len = (std::size_t{file[pos + 1]} << 8) | file[pos + 2];
        // The length counts the closing NUL, so even an empty text has length 1; a 0 would put the
        // end of the text ahead of its start.
        ASSERT_GE(len, 1U);
        ASSERT_LE(pos + 3 + len, file.size());
        EXPECT_EQ(file[pos + 3 + len - 1], 0) << "field " << key << " ends with NUL";
        texts.emplace_back(file.begin() + static_cast<long>(pos + 3),
                           file.begin() + static_cast<long>(pos + 3 + len - 1));
        // Skips key, length and text: the fields begin at 13, 55, 70 and 84, which leaves 'e' at
        // 96 and the data at 101.
        pos += 3 + len;
    }
    EXPECT_EQ(texts[0], "vellumin_example.ncd;UserID=0xFFFFFFFF");
    EXPECT_EQ(texts[1], "3s250evq100");
    ASSERT_EQ(file[pos], 'e');
    std::size_t dataLength = 0;
    for (int i = 1; i <= 4; ++i) {
        // Most significant byte first: 00 00 F0 08 becomes 61448, which is 8 + 4 * 15360.
        dataLength = (dataLength << 8) | file[pos + static_cast<std::size_t>(i)];
    }
    pos += 5;
    EXPECT_EQ(dataLength, file.size() - pos);
    const std::vector<std::uint8_t> dataStart{0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
    EXPECT_TRUE(
        std::equal(dataStart.begin(), dataStart.end(), file.begin() + static_cast<long>(pos)));
    EXPECT_EQ(dataLength, dataStart.size() + 4 * example::kPayloadWords);
}

TEST(ExampleBit, LoadsAndFitsTheFlash) {
    const auto file = test::ReadWholeFile(kExample);
    auto image = test::MakeDirtyImage();
    const BitFileLoad load = LoadBitFile(kExample.string(), *image);
    ASSERT_TRUE(load.syncFound);
    EXPECT_FALSE(load.tooLarge);
    // The loaded length counts the whole file, header included, not just the bytes from the sync
    // word on.
    EXPECT_EQ(load.loadedLength, static_cast<std::int32_t>(file.size()));
    // The sync offset passed on is the loader's own result, hence the ASSERT on syncFound above.
    EXPECT_EQ(test::FirstImageDifference(
                  *image,
                  test::ExpectedFlashImage(file, true, static_cast<std::size_t>(load.syncOffset))),
              -1);
}

}  // namespace
}  // namespace vellumin
