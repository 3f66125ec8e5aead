#include "image/bitfile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <system_error>

namespace vellumin {

namespace {

// The file's size in bytes, or -1 when it cannot be read as a regular file. Directories and
// other special files count as unopenable: std::ifstream would open a directory on Linux.
std::int64_t OpenForRead(const std::string& path, std::ifstream& in) {
    if (path.empty()) {
        return -1;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) {
        return -1;
    }
    in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        return -1;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) {
        return -1;
    }
    return static_cast<std::int64_t>(size);
}

// The first position below kSyncSearchLimit where the sync word begins, or -1. The search
// looks at the buffer, not at the file: behind a short file stand the 0xFF of the cleared image,
// which can never complete a sync word.
std::int32_t FindSyncWord(std::span<const std::uint8_t> image) {
    static_assert(kSyncSearchLimit - 1 + kSyncWord.size() <= kFlashImageSize);
    for (std::int32_t pos = 0; pos < kSyncSearchLimit; ++pos) {
        if (std::equal(kSyncWord.begin(), kSyncWord.end(), image.begin() + pos)) {
            return pos;
        }
    }
    return -1;
}

}  // namespace

BitFileLoad LoadBitFile(const std::string& path, ImageBuffer& image) {
    // Whatever happens below, nothing of an earlier load stays in the flash image.
    std::fill_n(image.begin(), kFlashImageSize, std::uint8_t{0xFF});

    BitFileLoad result;
    std::ifstream in;
    const std::int64_t fileSize = OpenForRead(path, in);
    if (fileSize <= 0) {
        return result;
    }

    // The whole file, its last byte too, but never more than the buffer holds.
    const auto wanted =
        static_cast<std::streamsize>(std::min<std::int64_t>(fileSize, kImageBufferSize));
    in.read(reinterpret_cast<char*>(image.data()), wanted);
    // A file that shrank while being read yields fewer bytes; count only what arrived.
    result.loadedLength = static_cast<std::int32_t>(in.gcount());

    const std::int32_t sync = FindSyncWord(image);
    if (sync < 0) {
        return result;
    }
    result.syncFound = true;
    result.syncOffset = sync;
    result.tooLarge = fileSize - sync > kMaxBitstreamBytes;

    // Bring the bytes from the sync word on down (or, for a sync offset below the prefix's size,
    // up) behind the prefix. The ranges may overlap, hence memmove. Loaded bytes that do not fit
    // the flash image end up from 0x40000 on, as far as the buffer reaches.
    const std::size_t fromSync = static_cast<std::size_t>(result.loadedLength - sync);
    const std::size_t moved = std::min(fromSync, kImageBufferSize - kImagePrefixSize);
    std::memmove(image.data() + kImagePrefixSize, image.data() + sync, moved);

    // The tail of the file stood above where the moved bytes now end; the flash image must show
    // erased bytes there.
    const std::size_t dataEnd = kImagePrefixSize + moved;
    if (dataEnd < static_cast<std::size_t>(kFlashImageSize)) {
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(dataEnd),
                  image.begin() + kFlashImageSize, std::uint8_t{0xFF});
    }

    std::copy(kImagePrefix.begin(), kImagePrefix.end(), image.begin());
    return result;
}

}  // namespace vellumin
