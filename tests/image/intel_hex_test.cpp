// The Intel HEX reader, judged on the image it gives or on its refusal; and the choice of a
// file's format by its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "image/intel_hex.h"
#include "image_test_support.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::ScratchDir;

// One record with a correct checksum, in upper case, without its line end.
std::string Record(std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t>& data) {
    // The order of a record's fields: data length, offset high byte first, type. The length is one
    // byte, so the data may be at most 255 bytes long.
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                    static_cast<std::uint8_t>(offset >> 8),
                                    static_cast<std::uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) {
        sum += b;
    }
    // The checksum brings the sum of the record's bytes to 0 modulo 256. For 04 0000 00 01020304
    // the sum is 0x0E and the checksum 0xF2. When the low byte of the sum is 0, the cast turns
    // 0x100 into 0.
    bytes.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    for (const std::uint8_t b : bytes) {
        // Room for two digits and the closing NUL that snprintf writes.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line;
}

std::string Data(std::uint16_t offset, const std::vector<std::uint8_t>& data) {
    return Record(0x00, offset, data) + "\n";
}
// Sets the upper 16 bits of the addresses that follow: Linear(0x0003) puts offset 0 at 0x30000.
std::string Linear(std::uint16_t upper) {
    return Record(0x04, 0,
                  {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)}) +
           "\n";
}
// Sets a base of 16 times the given segment: Segment(0x1000) puts offset 0 at 0x10000.
std::string Segment(std::uint16_t segment) {
    return Record(0x02, 0,
                  {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)}) +
           "\n";
}
// The case tables further down build their texts from this string. Objects at namespace scope are
// initialized in the order of their definition within a file, so it must stay above them.
const std::string kEnd = ":00000001FF\n";

// The whole HEX file for `bin` placed from address 0: a linear address record at each 64 KiB,
// `perRecord` bytes to a data record; as a PROM generator writes it.
std::string HexFileFor(const std::vector<std::uint8_t>& bin, std::size_t perRecord,
                       const std::string& lineEnd, bool lowerCase) {
    std::string text;
    for (std::size_t at = 0; at < bin.size(); at += perRecord) {
        // This finds each 64 KiB boundary only if perRecord divides 0x10000, as 16 and 32 do. With
        // another size a record could step across the boundary, no new base would be written, and
        // later offsets would fall back into the old 64 KiB.
        if (at % 0x10000 == 0) {
            text +=
                Record(0x04, 0,
                       {static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16)}) +
                lineEnd;
        }
        // The last record is shorter when perRecord does not divide the size of the data.
        const std::size_t n = std::min(perRecord, bin.size() - at);
        // The cast keeps the low 16 bits of the address; the address record written before
        // supplies the rest. For 0x1FFF0 the base is 0x10000 and the offset 0xFFF0.
        text += Record(0x00, static_cast<std::uint16_t>(at),
                       {bin.begin() + static_cast<std::ptrdiff_t>(at),
                        bin.begin() + static_cast<std::ptrdiff_t>(at + n)}) +
                lineEnd;
    }
    text += ":00000001FF" + lineEnd;
    if (lowerCase) {
        // The characters pass as unsigned char because tolower is undefined for negative values
        // other than EOF. Colons and line ends come through unchanged.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return text;
}

// The same text read one byte at a time, so that every line is split across pieces.
IntelHexLoad ParseByteByByte(const std::string& name, const std::string& text) {
    // The reader has to carry the unfinished line and its line count from one Feed to the next.
    // The name given here is the one that stands at the head of its refusals.
    IntelHexReader reader(name);
    for (const char c : text) {
        // The view points at the loop variable and holds for this call alone.
        reader.Feed(std::string_view(&c, 1));
    }
    return reader.Finish();
}

// The first address where the image differs from `want`, or -1.
std::int64_t FirstDifference(const std::vector<std::uint8_t>& got,
                             const std::vector<std::uint8_t>& want) {
    // Given both ends, mismatch stops at the shorter vector, so a difference in length is reported
    // as well, as the position where the shorter one ends.
    const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return a == got.end() && b == want.end() ? -1 : a - got.begin();
}

// ---- Files that are read ----

struct Placed {
    std::int32_t address;
    std::vector<std::uint8_t> bytes;
};

// A HEX text and the image it must give, told in two ways: the bytes by address in whatever order
// suits the case, and the runs as the reader reports them, ascending and with touching pieces
// joined.
struct GoodHex {
    const char* name;
    std::string text;
    std::vector<Placed> placed;  // every defined byte
    std::vector<ImageRange> ranges;

    friend void PrintTo(const GoodHex& c, std::ostream* os) { *os << c.name; }
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Expects bare line feeds; a text that already had CR LF would get a second CR.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

// Two records written by hand, checksums and all: a widely quoted example of the format.
const std::string kClassic =
    ":10010000214601360121470136007EFE09D2190140\n"
    ":100110002146017E17C20001FF5F16002148011928\n";
// The 32 data bytes of the two records, without their length, offset, type and checksum; the
// records start at 0x100 and 0x110 and so make one run.
const std::vector<std::uint8_t> kClassicBytes{
    0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01, 0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2, 0x19, 0x01,
    0x21, 0x46, 0x01, 0x7E, 0x17, 0xC2, 0x00, 0x01, 0xFF, 0x5F, 0x16, 0x00, 0x21, 0x48, 0x01, 0x19};

// The step of 7 has no common factor with 256, so the first 256 bytes all differ and a lost or
// swapped byte shows. Byte 36 is 253, and byte 37 wraps to 4.
std::vector<std::uint8_t> Ramp(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return bytes;
}

// With segment base 0x10000, four bytes from offset 0xFFFE go to 0x1FFFE, 0x1FFFF, 0x10000 and
// 0x10001, hence two runs; with a linear base they stay one run up to 0x20001. A byte may be given
// twice if both values agree, as byte 2 is in the case of that name. The longest record has 255
// data bytes and takes 521 characters with its colon, which must pass the reader's limit on line
// length.
const GoodHex kGood[] = {
    {"data at 0", ":0400000001020304F2\n" + kEnd, {{0, {1, 2, 3, 4}}}, {{0, 4}}},
    {"hand-written records", kClassic + kEnd, {{0x100, kClassicBytes}}, {{0x100, 32}}},
    {"lower case, CR LF",
     WithCrLf(Lower(kClassic + kEnd)),
     {{0x100, kClassicBytes}},
     {{0x100, 32}}},
    {"extended linear address",
     ":020000040003F7\n" + Data(0x1234, {0xAA, 0xBB}) + kEnd,
     {{0x31234, {0xAA, 0xBB}}},
     {{0x31234, 2}}},
    {"extended segment address",
     ":020000021000EC\n" + Data(0x0010, {0x5A}) + kEnd,
     {{0x10010, {0x5A}}},
     {{0x10010, 1}}},
    // Under a segment base the offset wraps within the segment's 64 KiB.
    {"segment offset wraps",
     Segment(0x1000) + Data(0xFFFE, {1, 2, 3, 4}) + kEnd,
     {{0x1FFFE, {1, 2}}, {0x10000, {3, 4}}},
     {{0x10000, 2}, {0x1FFFE, 2}}},
    // Under a linear base it runs on into the next 64 KiB.
    {"linear offset runs on",
     Linear(0x0001) + Data(0xFFFE, {1, 2, 3, 4}) + kEnd,
     {{0x1FFFE, {1, 2, 3, 4}}},
     {{0x1FFFE, 4}}},
    {"the last address record rules",
     Linear(0x0001) + Data(0, {0x11}) + Segment(0x0000) + Data(0, {0x22}) + Linear(0x0002) +
         Data(0, {0x33}) + kEnd,
     {{0x10000, {0x11}}, {0, {0x22}}, {0x20000, {0x33}}},
     {{0, 1}, {0x10000, 1}, {0x20000, 1}}},
    {"start records ignored",
     ":0400000300003800C1\n:04000005000000CD2A\n" + Data(0, {9}) + kEnd,
     {{0, {9}}},
     {{0, 1}}},
    {"blank lines, trailing blanks, no last line end",
     "\n" + Data(0, {1, 2}) + "   \n\t\n" + ":020002000304F5\t \r\n\n:00000001FF",
     {{0, {1, 2, 3, 4}}},
     {{0, 4}}},
    {"blank lines after the end record", kEnd + "\n\r\n  \n", {}, {}},
    {"one byte defined twice alike",
     Data(0, {1, 2, 3}) + Data(2, {3, 4}) + kEnd,
     {{0, {1, 2, 3, 4}}},
     {{0, 4}}},
    {"the flash's last byte",
     Linear(0x0003) + Data(0xFFFF, {0xEE}) + kEnd,
     {{0x3FFFF, {0xEE}}},
     {{0x3FFFF, 1}}},
    {"separate and touching runs",
     Data(0x20, {5}) + Data(0, {1, 2}) + Data(2, {3}) + Data(0x10, {4}) + kEnd,
     {{0, {1, 2, 3}}, {0x10, {4}}, {0x20, {5}}},
     {{0, 3}, {0x10, 1}, {0x20, 1}}},
    {"a zero-length data record", ":0000000000\n" + kEnd, {}, {}},
    {"the longest record, CR LF",
     Record(0x00, 0x100, Ramp(255)) + "\r\n" + kEnd,
     {{0x100, Ramp(255)}},
     {{0x100, 255}}},
    {"only the end record", kEnd, {}, {}},
};

class GoodHexTest : public ::testing::TestWithParam<GoodHex> {};

TEST_P(GoodHexTest, DefinesExactlyItsBytes) {
    const GoodHex& c = GetParam();
    // Undefined bytes must read as 0xFF. A data byte may hold 0xFF too, so the second vector marks
    // apart which addresses the file defined.
    std::vector<std::uint8_t> want(kFlashSize, 0xFF);
    std::vector<std::uint8_t> wantDefined(kFlashSize, 0);
    for (const Placed& p : c.placed) {
        std::copy(p.bytes.begin(), p.bytes.end(), want.begin() + p.address);
        std::fill_n(wantDefined.begin() + p.address, p.bytes.size(), 1);
    }

    // The same text is read in one piece and byte by byte; the result must not depend on where the
    // pieces are cut.
    for (const IntelHexLoad& load :
         {ParseIntelHex("t.mcs", c.text), ParseByteByByte("t.mcs", c.text)}) {
        ASSERT_TRUE(load.ok) << load.error;
        EXPECT_EQ(FirstDifference(load.image.bytes, want), -1);
        EXPECT_EQ(FirstDifference(load.image.defined, wantDefined), -1);
        EXPECT_EQ(load.image.ranges, c.ranges);
        EXPECT_EQ(load.image.Empty(), c.ranges.empty());
        // The lowest and highest address are asked for only where the image has a run to take them
        // from.
        if (!c.ranges.empty()) {
            EXPECT_EQ(load.image.Lowest(), c.ranges.front().address);
            // End() is one past the run while Highest() is the last defined address itself: for a
            // run of one byte at 0x3FFFF they are 0x40000 and 0x3FFFF.
            EXPECT_EQ(load.image.Highest(), c.ranges.back().End() - 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hex, GoodHexTest, ::testing::ValuesIn(kGood));

// ---- Files that are refused ----

struct BadHex {
    const char* name;
    std::string text;
    // The full text, with the line number counted from 1 and blank lines included.
    std::string error;

    friend void PrintTo(const BadHex& c, std::ostream* os) { *os << c.name; }
};

// Columns count the colon as column 1, so the G behind 14 good digits is in column 16; the count
// of 17 digits leaves the colon out. A record that crosses the flash's end is reported at its
// first byte outside: 0x3FFFE and 0x3FFFF fit, 0x40000 does not. In the conflict case byte 1 is
// given as 2 twice, which is allowed, and byte 2 as 3 and then 7, which is not. The address
// 0xFFFFFFFF must be reported as it is, without overflowing into a low address.
const BadHex kBad[] = {
    {"bad checksum", ":0400000001020304F3\n" + kEnd,
     "t.mcs line 1: the checksum is 0xF2, the record says 0xF3."},
    {"lines counted over blank lines and CR LF",
     "\r\n" + Data(0, {1}) + "\n:0400000001020304f3\r\n" + kEnd,
     "t.mcs line 4: the checksum is 0xF2, the record says 0xF3."},
    {"no colon", "0400000001020304F2\n" + kEnd, "t.mcs line 1: the line does not begin with ':'."},
    {"blank ahead of the colon", " " + kEnd, "t.mcs line 1: the line does not begin with ':'."},
    {"odd count of digits", ":0400000001020304F\n" + kEnd,
     "t.mcs line 1: the record has an odd number of hex digits (17)."},
    {"not a hex digit", ":04000000010203G4F2\n" + kEnd,
     "t.mcs line 1: 'G' (column 16) is not a hex digit."},
    {"a NUL byte", std::string(":\0", 2) + "0000001FF\n",
     "t.mcs line 1: the byte 0x00 (column 2) is not a hex digit."},
    {"a blank inside", ":00000001 FF\n", "t.mcs line 1: ' ' (column 10) is not a hex digit."},
    {"a lone CR inside", ":0000\r0001FF\n",
     "t.mcs line 1: the byte 0x0D (column 6) is not a hex digit."},
    {"a colon alone", ":\n" + kEnd,
     "t.mcs line 1: the record is too short: 0 bytes, where a record has at least 5 (length, "
     "offset, type, checksum)."},
    {"too short", ":00000001\n",
     "t.mcs line 1: the record is too short: 4 bytes, where a record has at "
     "least 5 (length, offset, type, checksum)."},
    {"length field too large", ":0500000001020304F1\n" + kEnd,
     "t.mcs line 1: the length field says 5 data bytes, the record holds 4."},
    {"length field too small", ":0300000001020304F3\n" + kEnd,
     "t.mcs line 1: the length field says 3 data bytes, the record holds 4."},
    {"unknown record type", Data(0, {1}) + ":00000006FA\n" + kEnd,
     "t.mcs line 2: unknown record type 0x06."},
    {"address record of three bytes", Record(0x04, 0, {0, 3, 0x0F}) + "\n" + kEnd,
     "t.mcs line 1: the extended linear address record has a length of 3; it must be 2."},
    {"segment record of one byte", Record(0x02, 0, {0x10}) + "\n" + kEnd,
     "t.mcs line 1: the extended segment address record has a length of 1; it must be 2."},
    {"end record with data", ":01000001AA54\n",
     "t.mcs line 1: the end record has a length of 1; an end record holds no data."},
    {"end record at an address", Data(0, {1}) + Record(0x01, 0x0100, {}) + "\n",
     "t.mcs line 2: the end record's address field is 0100; an end record's is 0000."},
    {"start linear record of two bytes", Record(0x05, 0, {0, 1}) + "\n" + kEnd,
     "t.mcs line 1: the start linear address record has a length of 2; it must be 4."},
    {"start segment record of five bytes",
     Data(0, {1}) + Record(0x03, 0, {0, 0, 0, 0, 0}) + "\n" + kEnd,
     "t.mcs line 2: the start segment address record has a length of 5; it must be 4."},
    {"start linear record at an address", Record(0x05, 0x0004, {0, 0, 1, 0}) + "\n" + kEnd,
     "t.mcs line 1: the start linear address record's address field is 0004; it must be "
     "0000."},
    {"data past the flash", ":020000040004F6\n" + Data(0, {1}) + kEnd,
     "t.mcs line 2: data at 0x40000 lies beyond the flash, which ends at 0x3FFFF."},
    {"a record across the flash's end", Linear(0x0003) + Data(0xFFFE, {1, 2, 3}) + kEnd,
     "t.mcs line 2: data at 0x40000 lies beyond the flash, which ends at 0x3FFFF."},
    {"a segment past the flash", ":020000024000BC\n" + Data(0, {1}) + kEnd,
     "t.mcs line 2: data at 0x40000 lies beyond the flash, which ends at 0x3FFFF."},
    {"the top of the address space", Linear(0xFFFF) + Data(0xFFFF, {1, 2}) + kEnd,
     "t.mcs line 2: data at 0xFFFFFFFF lies beyond the flash, which ends at 0x3FFFF."},
    {"one byte defined twice differently", Data(0, {1, 2, 3}) + "\n" + Data(1, {2, 7}) + kEnd,
     "t.mcs line 3: byte 0x00002 is 0x07 here and 0x03 on line 1."},
    {"no end record", Data(0, {1}), "t.mcs line 1: the file ends without an end record (type 01)."},
    {"no end record, no last line end", Record(0x00, 0, {1}),
     "t.mcs line 1: the file ends without an end record (type 01)."},
    {"only blank lines", "\n\n", "t.mcs line 2: the file ends without an end record (type 01)."},
    {"empty", "", "t.mcs: the file is empty; it has no end record."},
    {"a record after the end record", kEnd + "\n" + Data(0, {1}),
     "t.mcs line 3: there is more after the end record of line 1."},
    {"two end records", kEnd + kEnd, "t.mcs line 2: there is more after the end record of line 1."},
    {"text after the end record", kEnd + "garbage",
     "t.mcs line 2: there is more after the end record of line 1."},
    {"a line longer than any record", Data(0, {1}) + ":" + std::string(700, '0') + "\n" + kEnd,
     "t.mcs line 2: the line is longer than any record (more than 600 characters)."},
    {"a long line without an end", ":" + std::string(5000, '0'),
     "t.mcs line 1: the line is longer than any record (more than 600 characters)."},
};

class BadHexTest : public ::testing::TestWithParam<BadHex> {};

TEST_P(BadHexTest, RefusedWithLineAndCause) {
    const BadHex& c = GetParam();
    // Both ways of feeding must give the same words, so line and column may not depend on the
    // pieces.
    for (const IntelHexLoad& load :
         {ParseIntelHex("t.mcs", c.text), ParseByteByByte("t.mcs", c.text)}) {
        EXPECT_FALSE(load.ok);
        EXPECT_EQ(load.error, c.error);
        // Several cases have good data ahead of the bad line. A refused load must not hand out
        // that part: the image stays empty.
        EXPECT_TRUE(load.image.Empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Hex, BadHexTest, ::testing::ValuesIn(kBad));

// ---- Files on the disk ----

// No .mcs comes with the test bitstreams, only the .bin decoded from one: write it back as HEX the
// way PROM generators do (two shapes), read that file, and expect the .bin's bytes and nothing
// else.
struct RoundTrip {
    const char* name;
    // Must divide 64 KiB, for HexFileFor's address records to fall on the boundaries.
    std::size_t perRecord;
    const char* lineEnd;
    bool lowerCase;

    friend void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name; }
};

class RealRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RealRoundTripTest, GivesTheBinBack) {
    const RoundTrip& r = GetParam();
    const auto bin =
        ReadWholeFile(fs::path(VELLUMIN_BITSTREAMS_DIR) / "xc3s250e_atombusmon_blank_from_mcs.bin");
    // A missing file would read as an empty vector and stop here. The size is repeated in the
    // expected range below. At 0x29500 bytes the data crosses two 64 KiB boundaries, so the HEX
    // text needs three address records.
    ASSERT_EQ(bin.size(), 169216u);
    ScratchDir dir("hex");
    const fs::path path = dir / "Blank.mcs";
    // With 16 bytes and CR LF a data record takes 45 characters, and 10576 of them make about
    // 476000; with 32 bytes and LF it is 5288 of 76 characters, about 402000. Both exceed the
    // 262144 asked for below.
    const std::string text = HexFileFor(bin, r.perRecord, r.lineEnd, r.lowerCase);
    // Several chunks of the reader's file buffer, so lines fall across its edges.
    ASSERT_GT(text.size(), 4u << 16);
    test::WriteWholeFile(path, {text.begin(), text.end()});

    const IntelHexLoad load = LoadIntelHexFile(path.string());

    ASSERT_TRUE(load.ok) << load.error;
    // The rest of the flash stays 0xFF, so a byte placed behind the data would show.
    std::vector<std::uint8_t> want(kFlashSize, 0xFF);
    std::copy(bin.begin(), bin.end(), want.begin());
    EXPECT_EQ(FirstDifference(load.image.bytes, want), -1);
    // Thousands of records, three address bases, and still one run, because each record begins
    // where the one before it ended.
    EXPECT_EQ(load.image.ranges, (std::vector<ImageRange>{{0, 169216}}));
    EXPECT_EQ(load.image.DefinedCount(), 169216);
}

INSTANTIATE_TEST_SUITE_P(Hex, RealRoundTripTest,
                         ::testing::Values(RoundTrip{"16 a record, CR LF", 16, "\r\n", false},
                                           RoundTrip{"32 a record, lower case", 32, "\n", true}));

TEST(HexFileTest, RefusalsNameThePathAsGiven) {
    ScratchDir dir("hex");
    const fs::path bad = dir / "design.mcs";
    // The bad checksum is on the second line, behind a good record, so the line number has to come
    // through along with the path.
    const std::string text = Data(0, {1}) + ":0400000001020304F3\n" + kEnd;
    test::WriteWholeFile(bad, {text.begin(), text.end()});

    EXPECT_EQ(LoadIntelHexFile(bad.string()).error,
              bad.string() + " line 2: the checksum is 0xF2, the record says 0xF3.");
    EXPECT_EQ(LoadIntelHexFile((dir / "none.mcs").string()).error,
              (dir / "none.mcs").string() + ": cannot be opened (No such file or directory).");
    // A directory can be opened for reading on Linux and fails at the first read, hence words that
    // differ from those for the missing file.
    EXPECT_EQ(LoadIntelHexFile(dir.Path().string()).error,
              dir.Path().string() + ": cannot be read (Is a directory).");
    EXPECT_EQ(LoadIntelHexFile("").error, "No HEX file was named.");
}

// ---- The format a file's name asks for ----

struct FormatCase {
    const char* path;
    // Empty when no format was named; the file's extension then decides.
    const char* formatName;
    // Applies when no format is named and the extension is none of the known ones.
    ImageFileFormat fallback;
    ImageFileFormat format;

    friend void PrintTo(const FormatCase& c, std::ostream* os) {
        *os << c.path << " --format=" << c.formatName;
    }
};

class ChooseFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ChooseFormatTest, ByNameOrExtension) {
    const FormatCase& c = GetParam();
    const Checked<ImageFileFormat> choice = ChooseImageFormat(c.path, c.formatName, c.fallback);
    ASSERT_TRUE(choice) << choice.refusal().words;
    EXPECT_EQ(*choice, c.format);
}

constexpr auto kBit = ImageFileFormat::Bit;
constexpr auto kHex = ImageFileFormat::IntelHex;
constexpr auto kRaw = ImageFileFormat::Raw;

// Only the last extension of the last path component counts, so dir.mcs/file and a.mcs.bak fall
// back. A bare .mcs is a name without an extension. A named format wins over the extension, and
// letter case does not matter in either. Where name or extension decides, the fallback is set to
// another format, so it cannot give the right answer by chance.
INSTANTIATE_TEST_SUITE_P(
    Formats, ChooseFormatTest,
    ::testing::Values(
        FormatCase{"design.mcs", "", kBit, kHex}, FormatCase{"D/DESIGN.MCS", "", kRaw, kHex},
        FormatCase{"a.Hex", "", kBit, kHex}, FormatCase{"a.bit", "", kRaw, kBit},
        FormatCase{"a.BIT", "", kHex, kBit}, FormatCase{"a.bin", "", kBit, kRaw},
        FormatCase{"a.txt", "", kBit, kBit}, FormatCase{"a.txt", "", kRaw, kRaw},
        FormatCase{"noextension", "", kRaw, kRaw}, FormatCase{"dir.mcs/file", "", kBit, kBit},
        FormatCase{"a.mcs.bak", "", kRaw, kRaw}, FormatCase{".mcs", "", kBit, kBit},
        FormatCase{"a.bin", "hex", kBit, kHex}, FormatCase{"prom", "HEX", kRaw, kHex},
        FormatCase{"a.mcs", "bin", kBit, kRaw}, FormatCase{"a.mcs", "bit", kRaw, kBit}));

// The table of formats that the completions offer is the one the loader chooses by: each row's
// name and extensions choose its format, whatever the fallback, and the refusal names them all.
TEST(ChooseFormatTest, EveryRowOfTheFormatTableChoosesItsFormat) {
    for (const ImageFileFormatRow& row : ImageFileFormats()) {
        // A fallback that differs from the row's own format; with the same one a failed lookup
        // would go unnoticed.
        const ImageFileFormat other = row.format == kRaw ? kBit : kRaw;
        // The extension .txt belongs to no format, so the choice rests on the name alone.
        const Checked<ImageFileFormat> byName = ChooseImageFormat("a.txt", row.name, other);
        EXPECT_TRUE(byName && *byName == row.format) << row.name;
        for (const std::string_view extension : row.extensions) {
            // An empty extension would leave the path without one, and the fallback would decide.
            if (extension.empty())
                continue;
            std::string upper = "D/FILE" + std::string(extension);
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Tries the extension as the table spells it and in upper case, both behind a
            // directory.
            for (const std::string& path : {"d/file" + std::string(extension), upper}) {
                const Checked<ImageFileFormat> byExtension = ChooseImageFormat(path, "", other);
                EXPECT_TRUE(byExtension && *byExtension == row.format) << path;
            }
        }
    }
    // The refusal is searched for the names in the table, so a row added to the table without
    // being offered in the words fails here.
    const std::string refusal = ChooseImageFormat("a", "srec", kBit).refusal().words;
    for (const ImageFileFormatRow& row : ImageFileFormats())
        EXPECT_NE(refusal.find(std::string(row.name)), std::string::npos) << refusal;
}

TEST(ChooseFormatTest, UnknownFormatNameIsRefused) {
    // The extension is a known one, yet an unknown format name must not be passed over in its
    // favour.
    const Checked<ImageFileFormat> choice =
        ChooseImageFormat("a.mcs", "srec", ImageFileFormat::Bit);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.refusal().words,
              "Unknown file format \"srec\": the formats are hex, bit and bin.");
    // A wrong format name is a mistake in the call and has the usage status, unlike files that
    // fail to load.
    EXPECT_EQ(choice.refusal().status, kStatusUsage);
}

}  // namespace
}  // namespace vellumin
