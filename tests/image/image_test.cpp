// The one loader of every kind of image file: what it gives for each kind, and the refusals in
// words that name the file, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "image_test_support.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the loader can read it at once. A second call for the same path replaces the contents.
void Put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LoadImageTest, EachKindGivesItsBytes) {
    ScratchDir dir("load-image");
    const fs::path raw = dir.Path() / "part.bin";
    Put(raw, "\x01\x02\x03");
    // A raw file carries no addresses, so the offset places it: three bytes from 0x10000 on, the
    // last of them at 0x10002.
    const Checked<LoadedImage> placed = LoadImage(ImageFileFormat::Raw, raw.string(), 0x10000);
    ASSERT_TRUE(placed) << placed.refusal().words;
    EXPECT_EQ(placed->sparse.ranges, (std::vector<ImageRange>{{0x10000, 3}}));
    EXPECT_EQ(placed->sparse.bytes[0x10002], 0x03);

    const fs::path hex = dir.Path() / "part.mcs";
    // The first record sets the upper address half to 0001, so the two data bytes at offset 0 land
    // at 0x10000. The file brings its own addresses and no offset is passed.
    Put(hex, ":020000040001F9\n:02000000AA55FF\n:00000001FF\n");
    const Checked<LoadedImage> defined = LoadImage(ImageFileFormat::IntelHex, hex.string());
    ASSERT_TRUE(defined) << defined.refusal().words;
    EXPECT_EQ(defined->sparse.ranges, (std::vector<ImageRange>{{0x10000, 2}}));

    // A bit file is laid out; whether its header does is the operation's to judge.
    const fs::path bit = dir.Path() / "design.bit";
    // Four bytes of header text, the four-byte sync word, and one byte of data behind it.
    Put(bit, std::string("head\xAA\x99\x55\x66\x12", 9));
    const Checked<LoadedImage> laid = LoadImage(ImageFileFormat::Bit, bit.string());
    ASSERT_TRUE(laid) << laid.refusal().words;
    EXPECT_TRUE(laid->bit.syncFound);
    // The four bytes ahead of the sync word are dropped and the bitstream follows the prefix. The
    // sync word takes its bytes 0 to 3, so 0x12 is byte 4.
    EXPECT_EQ((*laid->buffer)[kImagePrefixSize + 4], 0x12);
    Put(bit, "no sync word");
    const Checked<LoadedImage> headerless = LoadImage(ImageFileFormat::Bit, bit.string());
    ASSERT_TRUE(headerless);
    EXPECT_FALSE(headerless->bit.syncFound);
}

TEST(LoadImageTest, RefusalsNameTheFileAndTheReason) {
    ScratchDir dir("load-image-refused");
    const std::string missing = (dir.Path() / "none.bit").string();
    const std::string folder = dir.Path().string();
    const std::string fifo = (dir.Path() / "fifo.bin").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string endOnly = (dir.Path() / "empty.hex").string();
    // A well-formed HEX file that holds just its end record. The HEX reader accepts it as an empty
    // image; the refusal comes from LoadImage.
    Put(endOnly, ":00000001FF\n");
    const std::string big = (dir.Path() / "big.bin").string();
    // Placed 8 bytes short of the flash's end in the cases below, these 16 bytes run 8 past it.
    Put(big, std::string(16, '\0'));
    // Empty words mean that the text is judged just by its start, which must be the path and a
    // colon.
    struct Case {
        ImageFileFormat format;
        std::string path;
        std::int32_t offset;
        std::string words;
    };
    const std::vector<Case> cases = {
        {ImageFileFormat::Bit, missing, 0,
         "Cannot open the file " + missing + ": No such file or directory."},
        {ImageFileFormat::IntelHex, folder, 0,
         "Cannot open the file " + folder + ": Is a directory."},
        // A FIFO that nobody writes would block a reader for ever.
        {ImageFileFormat::Raw, fifo, 0, "Cannot open the file " + fifo + ": Not a regular file."},
        {ImageFileFormat::IntelHex, endOnly, 0, endOnly + ": the file defines no bytes."},
        {ImageFileFormat::Raw, big, kFlashSize - 8, ""},
    };
    for (const Case& c : cases) {
        const Checked<LoadedImage> loaded = LoadImage(c.format, c.path, c.offset);
        ASSERT_FALSE(loaded) << c.path;
        if (c.words.empty())
            EXPECT_TRUE(loaded.refusal().words.starts_with(c.path + ": "))
                << loaded.refusal().words;
        else
            EXPECT_EQ(loaded.refusal().words, c.words);
        // These refusals carry the status for a failed operation, also where the file's contents
        // are at fault.
        EXPECT_EQ(loaded.refusal().status, kStatusFailed) << c.path;
    }
}

}  // namespace
}  // namespace vellumin
