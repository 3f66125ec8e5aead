// Fuzzes the Intel HEX reader against its contract.
//
// Input: the file's text. Each run reads it whole, and again fed in pieces of a size taken from
// the input's length (1 to 13 bytes), so that lines fall across pieces; both must give the same
// result. A file read is checked for a well-formed image (runs sorted, apart, inside the flash,
// agreeing with the mask and with 0xFF where nothing is defined), then written back as HEX and
// read again, which must give the same image. A refused file must name it and leave nothing
// defined.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "image/intel_hex.h"

namespace {

using vellumin::ImageRange;
using vellumin::IntelHexLoad;
using vellumin::kFlashSize;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_intel_hex: contract broken: %s\n", what);
        std::abort();
    }
}

std::string Record(std::uint8_t type, std::uint32_t offset, const std::uint8_t* data,
                   std::size_t n) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(n),
                                    static_cast<std::uint8_t>(offset >> 8),
                                    static_cast<std::uint8_t>(offset), type};
    bytes.insert(bytes.end(), data, data + n);
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) {
        sum += b;
    }
    bytes.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    for (const std::uint8_t b : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + "\n";
}

// The image's defined bytes as HEX: a linear address record for each 64 KiB touched, data
// records of at most 32 bytes that never cross a 64 KiB boundary.
std::string WriteBack(const vellumin::SparseImage& image) {
    std::string text;
    std::int64_t upper = -1;
    for (const ImageRange& range : image.ranges) {
        std::int32_t at = range.address;
        while (at < range.End()) {
            if (at >> 16 != upper) {
                upper = at >> 16;
                const std::uint8_t base[2] = {0, static_cast<std::uint8_t>(upper)};
                text += Record(0x04, 0, base, 2);
            }
            const std::int32_t n = std::min({range.End() - at, 32, 0x10000 - (at & 0xFFFF)});
            text += Record(0x00, static_cast<std::uint32_t>(at & 0xFFFF), image.bytes.data() + at,
                           static_cast<std::size_t>(n));
            at += n;
        }
    }
    return text + ":00000001FF\n";
}

bool SameResult(const IntelHexLoad& a, const IntelHexLoad& b) {
    return a.ok == b.ok && a.error == b.error && a.image.bytes == b.image.bytes &&
           a.image.defined == b.image.defined && a.image.ranges == b.image.ranges;
}

void CheckImage(const vellumin::SparseImage& image) {
    Check(image.bytes.size() == static_cast<std::size_t>(kFlashSize), "bytes span the flash");
    Check(image.defined.size() == static_cast<std::size_t>(kFlashSize), "mask spans the flash");
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(kFlashSize), 0);
    std::int32_t previousEnd = -1;
    for (const ImageRange& range : image.ranges) {
        Check(range.length > 0, "no empty run");
        Check(range.address > previousEnd, "runs sorted and apart");
        Check(range.address >= 0 && range.End() <= kFlashSize, "runs inside the flash");
        std::fill_n(mask.begin() + range.address, range.length, 1);
        previousEnd = range.End();
    }
    Check(mask == image.defined, "the mask is the runs");
    for (std::size_t i = 0; i < mask.size(); ++i) {
        Check(mask[i] != 0 || image.bytes[i] == 0xFF, "0xFF where nothing is defined");
    }
    if (!image.Empty()) {
        Check(image.Lowest() == image.ranges.front().address, "lowest address");
        Check(image.Highest() == image.ranges.back().End() - 1, "highest address");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const IntelHexLoad whole = vellumin::ParseIntelHex("f.mcs", text);

    vellumin::IntelHexReader reader("f.mcs");
    const std::size_t piece = size % 13 + 1;
    for (std::size_t at = 0; at < size; at += piece) {
        reader.Feed(text.substr(at, piece));
    }
    Check(SameResult(whole, reader.Finish()), "the same result for any split");

    if (!whole.ok) {
        Check(whole.error.rfind("f.mcs line ", 0) == 0 || whole.error.rfind("f.mcs: ", 0) == 0,
              "a refusal names the file");
        Check(!whole.error.empty() && whole.error.back() == '.', "a refusal is a sentence");
        Check(whole.image.Empty(), "a refused file defines nothing");
        return 0;
    }
    CheckImage(whole.image);
    const IntelHexLoad again = vellumin::ParseIntelHex("f.mcs", WriteBack(whole.image));
    Check(again.ok, "the written-back file is read");
    Check(again.image.bytes == whole.image.bytes && again.image.ranges == whole.image.ranges,
          "the written-back file gives the same image");
    return 0;
}
