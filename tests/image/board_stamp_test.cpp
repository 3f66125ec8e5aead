// The board stamp record, judged on its bytes and on zlib's CRC-32; where a stamp may go; and
// the counter file, under two processes at once and with damaged contents.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image/board_stamp.h"
#include "image_test_support.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::ScratchDir;

// Starts from zlib's initial value 0, so one call gives the whole checksum. zlib returns an
// unsigned long, which may be wider than 32 bits; the cast brings it to the width of the stored
// field.
std::uint32_t ZlibCrc(const std::uint8_t* bytes, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32(0L, bytes, static_cast<uInt>(n)));
}

// Sets the CRC field so that a record changed on purpose fails only on what the test changed.
void Reseal(BoardStampBytes& record) {
    // The sum covers bytes 0 to 59 and leaves out its own field at 60 to 63, so resealing a record
    // twice gives the same bytes.
    const std::uint32_t crc = ZlibCrc(record.data(), 60);
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: a CRC of 0xCBF43926 is stored as 26 39 F4 CB.
        record[static_cast<std::size_t>(60 + i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
}

// ---- The record ----

TEST(BoardStampTest, EncodesEveryFieldLittleEndianWithZlibsCrc) {
    // The bytes within each number differ, so a swapped or shifted byte shows. The upper half of
    // the seconds is not zero, so a cut to 32 bits would show too.
    const BoardStamp stamp{0x12345678u, 0x0102030465F3A2B1ull, "FT8ABC12"};
    BoardStampBytes want{'K',  'V',  'X',  'S',  1,    0,    0,    0,     // magic, version, zeros
                         0x78, 0x56, 0x34, 0x12,                          // board number
                         0xB1, 0xA2, 0xF3, 0x65, 0x04, 0x03, 0x02, 0x01,  // UTC seconds
                         'F',  'T',  '8',  'A',  'B',  'C',  '1',  '2'};  // serial, NUL-padded
    // Bytes 28 to 59 stay zero: the serial's padding and the reserved bytes.
    Reseal(want);

    const BoardStampBytes record = EncodeBoardStamp(stamp);

    EXPECT_EQ(record, want);
    // The CRC's own bytes, read back as the little-endian u32 that a checker on the board sees.
    const std::uint32_t stored = record[60] | record[61] << 8 | record[62] << 16 |
                                 static_cast<std::uint32_t>(record[63]) << 24;
    // Checked against the record's own first 60 bytes, apart from the comparison with the
    // hand-laid record above.
    EXPECT_EQ(stored, ZlibCrc(record.data(), 60));
    // And zlib's CRC-32 is the standard one: the check value of "123456789".
    const char* check = "123456789";
    // Reseal and the expectations in these tests rest on ZlibCrc, so this known answer anchors the
    // helper itself.
    EXPECT_EQ(ZlibCrc(reinterpret_cast<const std::uint8_t*>(check), 9), 0xCBF43926u);
}

// One serial as handed to the encoder, and the text expected both in the record's bytes and in the
// decoded stamp.
struct SerialCase {
    const char* name;
    std::string serial;
    std::string field;  // the field's text before its NUL padding

    // GoogleTest finds this friend by argument-dependent lookup and prints the case's name in a
    // failure; without it the struct would be dumped as raw bytes.
    friend void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }
};

class StampSerialTest : public ::testing::TestWithParam<SerialCase> {};

// Encoding may change a serial, by cutting it or by replacing bytes, so what reads back is
// compared with the field's text and not with the serial that went in.
TEST_P(StampSerialTest, FitsTheFieldAndReadsBack) {
    const SerialCase& c = GetParam();
    const BoardStampBytes record = EncodeBoardStamp({7, 1700000000, c.serial});

    // Starts as 32 NULs and takes the text over them, so the comparison judges the padding as
    // well: the 8 characters of KVX0001A must be followed by 24 NULs.
    std::string field(32, '\0');
    std::copy_n(c.field.begin(), c.field.size(), field.begin());
    // The serial stands at bytes 20 to 51, behind 4 bytes of magic, 4 of version and zeros, 4 of
    // board number and 8 of seconds.
    EXPECT_EQ(std::string(record.begin() + 20, record.begin() + 52), field);
    const BoardStampDecode decode = DecodeBoardStamp(record);
    // Stops at a refusal, so that the decoder's words are shown and not a second failure about the
    // stamp's contents.
    ASSERT_TRUE(decode.ok) << decode.error;
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(decode.stamp, (BoardStamp{7, 1700000000, c.field}));
}

// A serial of exactly 32 characters fills the field and leaves no closing NUL, which the decoder
// must accept; a longer one keeps its first 32. Replacement goes byte by byte: the two bytes C3 A9
// of one UTF-8 letter become two question marks. The inner NUL needs the explicit length 3, since
// a string built from the bare literal would end after the x.
INSTANTIATE_TEST_SUITE_P(
    Serials, StampSerialTest,
    ::testing::Values(SerialCase{"empty", "", ""}, SerialCase{"usual", "KVX0001A", "KVX0001A"},
                      SerialCase{"exactly 32", std::string(32, 'S'), std::string(32, 'S')},
                      SerialCase{"longer than 32", std::string(32, 'L') + "TAIL",
                                 std::string(32, 'L')},
                      SerialCase{"UTF-8", "KVX\xC3\xA9", "KVX??"},
                      SerialCase{"control characters", "a\tb\x7F", "a?b?"},
                      SerialCase{"an inner NUL", std::string("x\0y", 3), "x?y"}));

TEST(BoardStampTest, ExtremeValuesReadBack) {
    // Both numbers have all bits set. The blank (0x20) and the tilde (0x7E) are the first and last
    // printable ASCII characters, so both ends of the accepted range must pass unreplaced.
    const BoardStamp stamp{0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, " ~"};
    const BoardStampDecode decode = DecodeBoardStamp(EncodeBoardStamp(stamp));
    ASSERT_TRUE(decode.ok) << decode.error;
    EXPECT_EQ(decode.stamp, stamp);
}

// One way to spoil a valid record and the full refusal expected for it. The change edits the
// record in place and decides for itself whether to reseal it.
struct Damage {
    const char* name;
    std::function<void(BoardStampBytes&)> change;
    std::string error;

    friend void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }
};

class StampDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(StampDamageTest, IsRefusedInWords) {
    // Each case spoils a freshly encoded record, so no damage carries over to the next. The case
    // of the changed board number encodes these same three values again to work out its text, so
    // the two places must stay equal.
    BoardStampBytes record = EncodeBoardStamp({42, 1700000000, "KVX0042"});
    GetParam().change(record);
    const BoardStampDecode decode = DecodeBoardStamp(record);
    EXPECT_FALSE(decode.ok);
    EXPECT_EQ(decode.error, GetParam().error);
}

// The cases also fix the order of the checks. Magic and version are spoiled without resealing and
// yet expect their own words, so both must be judged before the CRC. The reserved bytes and the
// serial are judged after it, so those cases reseal; otherwise the CRC refusal would come first.
INSTANTIATE_TEST_SUITE_P(
    Damages, StampDamageTest,
    ::testing::Values(
        Damage{"magic", [](BoardStampBytes& r) { r[3] = 0; },
               "The record begins 4B 56 58 00, not KVXS: it is no board stamp."},
        Damage{"version", [](BoardStampBytes& r) { r[4] = 2; },
               "The board stamp is of version 2; this program reads version 1."},
        // 42 becomes 43: the CRC of the changed record is zlib's, the stored one the original's.
        Damage{"a changed board number", [](BoardStampBytes& r) { r[8] = 43; },
               [] {
                   // This lambda runs once, while the case list is built, because the expected
                   // text holds two CRCs that have to be computed from the record.
                   BoardStampBytes r = EncodeBoardStamp({42, 1700000000, "KVX0042"});
                   const std::uint32_t stored =
                       r[60] | r[61] << 8 | r[62] << 16 | static_cast<std::uint32_t>(r[63]) << 24;
                   // The change at byte 8 lies outside bytes 60 to 63, so the stored CRC keeps its
                   // value while the computed one moves.
                   r[8] = 43;
                   char text[100];
                   std::snprintf(text, sizeof text,
                                 "The board stamp's CRC-32 is 0x%08X, the record says 0x%08X.",
                                 ZlibCrc(r.data(), 60), stored);
                   return std::string(text);
               }()},
        Damage{"reserved after the version",
               [](BoardStampBytes& r) {
                   // With a matching CRC, only the rule that bytes 5 to 7 are zero is left to
                   // refuse the record.
                   r[6] = 1;
                   Reseal(r);
               },
               "The board stamp's byte 6 is 0x01; bytes 5 to 7 are zero."},
        Damage{"reserved after the serial",
               [](BoardStampBytes& r) {
                   // The last byte that the CRC covers, and the upper end of the reserved bytes 52
                   // to 59.
                   r[59] = 0xFF;
                   Reseal(r);
               },
               "The board stamp's byte 59 is 0xFF; bytes 52 to 59 are zero."},
        Damage{"text after the serial's padding",
               [](BoardStampBytes& r) {
                   // KVX0042 fills bytes 20 to 26, so the padding starts at byte 27 and this
                   // letter stands behind three NULs. It is printable, but text may not resume
                   // once the padding has begun.
                   r[30] = 'Z';
                   Reseal(r);
               },
               "The board stamp's serial holds 0x5A at byte 30, where only printable ASCII and "
               "then NUL padding may stand."},
        Damage{"a non-ASCII serial",
               [](BoardStampBytes& r) {
                   // Byte 21 is the serial's second character. The encoder would have written a
                   // question mark for such a byte; the decoder refuses it and replaces nothing.
                   r[21] = 0xC3;
                   Reseal(r);
               },
               "The board stamp's serial holds 0xC3 at byte 21, where only printable ASCII and "
               "then NUL padding may stand."}));

TEST(BoardStampTest, ChangedCrcAndWrongSizeAreRefused) {
    BoardStampBytes record = EncodeBoardStamp({42, 1700000000, "KVX0042"});
    // Flips the top bit of the stored CRC and leaves the 60 covered bytes alone: the reverse of
    // the changed board number, where the data moved and the CRC stayed.
    record[63] ^= 0x80;
    const BoardStampDecode decode = DecodeBoardStamp(record);
    EXPECT_FALSE(decode.ok);
    EXPECT_NE(decode.error.find("CRC-32"), std::string::npos) << decode.error;

    const BoardStampBytes good = EncodeBoardStamp({42, 1700000000, "KVX0042"});
    // A view of the first 63 bytes of a valid record. The refusal must speak of the size, though
    // the CRC field is cut short as well.
    EXPECT_EQ(DecodeBoardStamp(std::span(good).first(63)).error,
              "A board stamp is 64 bytes, not 63.");
}

// ---- Where a stamp may go ----

struct PlaceCase {
    const char* name;
    // Signed and wider than a flash address, so that negative addresses and those past the end can
    // be put to the check.
    std::int64_t address;
    std::vector<ImageRange> defined;
    std::string error;  // "" when it may go there

    friend void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }
};

class StampAddressTest : public ::testing::TestWithParam<PlaceCase> {};

// The check answers with an empty string where the stamp may go, so one comparison covers both the
// permitted and the refused places.
TEST_P(StampAddressTest, IsJudged) {
    const PlaceCase& c = GetParam();
    EXPECT_EQ(CheckStampAddress(c.address, c.defined), c.error);
}

// A bit file's image: the 8-byte prefix and a 169212-byte bitstream, up to 0x29503.
const std::vector<ImageRange> kBitImage{{0, 8 + 169212}};

// The image's 169220 bytes end at 0x29503, so a stamp at 0x29500 meets just its last four bytes
// and the next page, 0x29600, is free. A stamp is 64 bytes long: at 0 it ends at 0x3F and may
// touch a run at 0x40. The proposed page may lie below, as 0x3EF00 does when the flash is full
// from 0x3F000 up. For 0x3FF80 one neighbour is named, since the next boundary, 0x40000, is
// outside the flash. That address and -256 are multiples of 0x100, yet are refused for their
// range.
INSTANTIATE_TEST_SUITE_P(
    Places, StampAddressTest,
    ::testing::Values(
        PlaceCase{"the last page", 0x3FF00, kBitImage, ""},
        PlaceCase{"the first free page", 0x29600, kBitImage, ""},
        PlaceCase{"nothing defined", 0, {}, ""},
        PlaceCase{"ending just before a run", 0x0, {{0x40, 0x100}}, ""},
        PlaceCase{"the image's last page", 0x29500, kBitImage,
                  "The stamp at 0x29500 to 0x2953F would cover bytes 0x29500 to 0x29503, which "
                  "the image defines: the nearest page boundary where it fits is 0x29600."},
        PlaceCase{"the image's start", 0x0, kBitImage,
                  "The stamp at 0x00000 to 0x0003F would cover bytes 0x00000 to 0x0003F, which "
                  "the image defines: the nearest page boundary where it fits is 0x29600."},
        PlaceCase{"a run starting inside the stamp",
                  0x100,
                  {{0x13F, 1}},
                  "The stamp at 0x00100 to 0x0013F would cover bytes 0x0013F to 0x0013F, which "
                  "the image defines: the nearest page boundary where it fits is 0x00200."},
        PlaceCase{"runs in any order, overlapping",
                  0x1000,
                  {{0x1000, 0x80}, {0x0, 0x1010}},
                  "The stamp at 0x01000 to 0x0103F would cover bytes 0x01000 to 0x0103F, which "
                  "the image defines: the nearest page boundary where it fits is 0x01100."},
        PlaceCase{"room only below",
                  0x3F800,
                  {{0x3F000, 0x1000}},
                  "The stamp at 0x3F800 to 0x3F83F would cover bytes 0x3F800 to 0x3F83F, which "
                  "the image defines: the nearest page boundary where it fits is 0x3EF00."},
        PlaceCase{"no room at all",
                  0x100,
                  {{0, kFlashSize}},
                  "The stamp at 0x00100 to 0x0013F would cover bytes 0x00100 to 0x0013F, which "
                  "the image defines, and no page boundary in the flash leaves it room."},
        PlaceCase{"between pages",
                  0x12345,
                  {},
                  "The stamp address 0x12345 is not on a page boundary (a multiple of 0x100): the "
                  "nearest are 0x12300 and 0x12400."},
        PlaceCase{"inside the last page",
                  0x3FF80,
                  {},
                  "The stamp address 0x3FF80 is not on a page boundary (a multiple of 0x100): the "
                  "nearest is 0x3FF00."},
        PlaceCase{"past the flash",
                  0x40000,
                  {},
                  "The stamp address 0x40000 lies outside the flash (0x00000 to 0x3FFFF)."},
        PlaceCase{"negative",
                  -256,
                  {},
                  "The stamp address -256 lies outside the flash (0x00000 to 0x3FFFF)."}));

// ---- The counter file ----

class CounterTest : public ::testing::Test {
  protected:
    // Writes the text byte for byte, with no line end added, and returns the path. The file is
    // truncated first, so a test may call this repeatedly and start afresh each time.
    std::string Counter(const std::string& text) {
        const fs::path path = dir_ / "counter";
        test::WriteWholeFile(path, {text.begin(), text.end()});
        return path.string();
    }
    static std::string Text(const std::string& path) {
        const auto bytes = ReadWholeFile(path);
        return {bytes.begin(), bytes.end()};
    }

    // GoogleTest builds a new fixture for each test, so each one has a directory of its own,
    // removed when the fixture is destroyed.
    ScratchDir dir_{"counter"};
};

TEST_F(CounterTest, AMissingFileStartsAtOne) {
    const std::string path = (dir_ / "new-counter").string();
    // The first take creates the file and issues 1. From then on the file holds the next number to
    // issue, not the last one issued: after the take of 1 it reads 2.
    for (std::uint32_t want = 1; want <= 3; ++want) {
        const BoardNumberTake take = TakeBoardNumber(path);
        ASSERT_TRUE(take.ok) << take.error;
        EXPECT_EQ(take.number, want);
        EXPECT_EQ(Text(path), std::to_string(want + 1) + "\n");
    }
    // Nothing is left beside it from its making.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);
}

// The counter's text before a take, the number the take must issue, and the file's exact text
// after it.
struct CounterText {
    const char* text;
    std::uint32_t number;
    const char* after;
};

TEST_F(CounterTest, TakesTheNumberAndWritesTheNext) {
    // Blanks around the number are skipped, and 007 is read as decimal and written back without
    // its zeros. From 99 to 100 the text grows by a digit. Taking the largest 32-bit number,
    // 4294967295, leaves 4294967296 in the file, so the next value has to be worked out in more
    // than 32 bits.
    for (const CounterText& c : {CounterText{"41\n", 41, "42\n"}, CounterText{"  7 \r\n", 7, "8\n"},
                                 CounterText{"007", 7, "8\n"}, CounterText{"99\n", 99, "100\n"},
                                 CounterText{"4294967295\n", 4294967295u, "4294967296\n"}}) {
        const std::string path = Counter(c.text);
        const BoardNumberTake take = TakeBoardNumber(path);
        ASSERT_TRUE(take.ok) << c.text << ": " << take.error;
        EXPECT_EQ(take.number, c.number) << c.text;
        EXPECT_EQ(Text(path), c.after) << c.text;
    }
}

TEST_F(CounterTest, ADamagedFileIsRefusedAndLeftAsItIs) {
    // The same path that Counter writes to; it is needed here ahead of the loop because the
    // refusals quote it.
    const std::string path = (dir_ / "counter").string();
    const std::string prefix = "The board counter file " + path + " ";
    // Blanks at the ends are trimmed before the text is quoted, while a control character inside
    // shows as a question mark: 8, line feed, 7, line feed is quoted as 8?7. The long row of nines
    // exceeds 64 bits and must still be reported as too large, with its digits intact. Sixty-five
    // digits are refused for their length, not their value.
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "is empty: it must hold the next board number as decimal text."},
        {"\n \t\n", "is empty: it must hold the next board number as decimal text."},
        {"abc\n", "does not hold a decimal number (it holds \"abc\")."},
        {"-3", "does not hold a decimal number (it holds \"-3\")."},
        {"+5", "does not hold a decimal number (it holds \"+5\")."},
        {"12abc", "does not hold a decimal number (it holds \"12abc\")."},
        {"1 2\n", "does not hold a decimal number (it holds \"1 2\")."},
        {"0x10", "does not hold a decimal number (it holds \"0x10\")."},
        {"8\n7\n", "does not hold a decimal number (it holds \"8?7\")."},
        {"\x01\x02", "does not hold a decimal number (it holds \"??\")."},
        {"0", "holds 0, but board numbers start at 1."},
        {"000\n", "holds 0, but board numbers start at 1."},
        {"4294967296\n", "holds 4294967296, above the largest board number 4294967295."},
        {"99999999999999999999999",
         "holds 99999999999999999999999, above the largest board "
         "number 4294967295."},
        {std::string(65, '1'), "holds more than 64 bytes, not one board number."},
    };
    for (const auto& c : cases) {
        Counter(c.text);
        const BoardNumberTake take = TakeBoardNumber(path);
        EXPECT_FALSE(take.ok) << c.text;
        EXPECT_EQ(take.error, prefix + c.reason);
        // A refused take must not write: the contents stay as they were, down to the blanks and
        // the missing line end.
        EXPECT_EQ(Text(path), c.text);
    }
}

// The first take leaves 4294967296 behind, and that text is what makes the second one fail.
// Exhaustion is thus remembered in the file itself and does not wrap round to 0 or 1.
TEST_F(CounterTest, TheLastNumberIsTakenOnceThenRefused) {
    const std::string path = Counter("4294967295");
    EXPECT_EQ(TakeBoardNumber(path).number, 4294967295u);
    const BoardNumberTake again = TakeBoardNumber(path);
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.error.find("above the largest board number"), std::string::npos);
}

TEST_F(CounterTest, AFileThatCannotBeUsedIsRefusedWithTheReason) {
    EXPECT_EQ(
        TakeBoardNumber(dir_.Path().string()).error,
        "The board counter file " + dir_.Path().string() + " cannot be opened (Is a directory).");
    // The missing parent directory is not created; a take makes just the counter file itself.
    const std::string missingDir = (dir_ / "no-such-dir" / "counter").string();
    EXPECT_EQ(TakeBoardNumber(missingDir).error,
              "The board counter file " + missingDir +
                  " does not exist and cannot be created (No such file or directory).");
    EXPECT_EQ(TakeBoardNumber("").error, "No board counter file was named.");
}

// A take waits while another holder has the file locked, and goes on once it is released.
TEST_F(CounterTest, WaitsForTheLock) {
    const std::string path = Counter("5\n");
    // A flock lock belongs to the open file description, so this separate open conflicts with the
    // one made by TakeBoardNumber even though both are in one process.
    const int holder = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // The holder lets go after a while; the take must not end before it does. (The moment of
    // the release is taken by the holder, so a slow start of the take cannot hide a take that
    // did not wait.)
    std::atomic<std::chrono::steady_clock::rep> releasedAt{0};
    std::thread release([holder, &releasedAt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Stored before the close that drops the lock. The other way round, a take could finish in
        // between and be compared with a time not yet set.
        releasedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        ::close(holder);
    });
    const BoardNumberTake take = TakeBoardNumber(path);
    const auto tookAt = std::chrono::steady_clock::now().time_since_epoch().count();
    // Joined ahead of the ASSERT below: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    release.join();
    ASSERT_TRUE(take.ok) << take.error;
    EXPECT_EQ(take.number, 5u);
    EXPECT_NE(releasedAt.load(), 0);
    // A take that ignored the lock would end about 100 ms before the release and fail here. The
    // steady clock does not run backwards, so the two threads' readings can be compared.
    EXPECT_GE(tookAt, releasedAt.load());
}

// Two processes take 50 numbers each from one new counter at the same time: every number from 1
// to 100 is issued exactly once.
TEST_F(CounterTest, TwoProcessesNeverGetTheSameNumber) {
    const std::string path = (dir_ / "shared-counter").string();
    constexpr int kTakes = 50;
    // A starting gate. No byte is written to it: a read on it returns once the last write end is
    // closed, which lets both children go together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    struct Child {
        pid_t pid;
        int numbers;
    };
    std::vector<Child> children;
    for (int k = 0; k < 2; ++k) {
        // Each child has its own pipe, so its numbers can be counted apart from the other's.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must close its copy of the gate's write end, or its own read would never see
        // the end of the pipe. It leaves through _exit, which skips destructors: a normal return
        // would run on into the test's clean-up and remove the directory that the others are still
        // using.
        if (pid == 0) {
            ::close(go[1]);
            ::close(out[0]);
            char c;
            // Both start when the parent closes the pipe.
            (void)!::read(go[0], &c, 1);
            for (int i = 0; i < kTakes; ++i) {
                const BoardNumberTake take = TakeBoardNumber(path);
                // A failed take is sent as 0, which is no valid board number, so it still counts
                // as one of the 50 but spoils the comparison of the sets.
                const std::uint32_t number = take.ok ? take.number : 0;
                if (::write(out[1], &number, sizeof number) != sizeof number) {
                    ::_exit(2);
                }
            }
            ::_exit(0);
        }
        ::close(out[1]);
        // The parent has just closed its copy of the write end, before the next fork. The child is
        // then the sole writer, and its exit ends the reading loop below.
        children.push_back({pid, out[0]});
    }
    ::close(go[0]);
    ::close(go[1]);

    // A multiset keeps duplicates, so a number issued twice shows as a difference.
    std::multiset<std::uint32_t> taken;
    for (const Child& child : children) {
        std::uint32_t number;
        int count = 0;
        while (::read(child.numbers, &number, sizeof number) == sizeof number) {
            taken.insert(number);
            ++count;
        }
        ::close(child.numbers);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        // Status 0 means that the child got through its loop; a failed write would have ended it
        // with 2.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(count, kTakes);
    }
    std::multiset<std::uint32_t> want;
    for (std::uint32_t n = 1; n <= 2 * kTakes; ++n) {
        want.insert(n);
    }
    EXPECT_EQ(taken, want);
    EXPECT_EQ(Text(path), "101\n");
}

}  // namespace
}  // namespace vellumin
