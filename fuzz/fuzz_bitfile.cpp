// Fuzzes the bit file loader against its contract, over real files.
//
// Input: a control byte, then the file's bytes. The control byte's low seven bits repeat those
// bytes (1 to 128 times), so that files larger than the image buffer and the flash are reached
// with short inputs. Each run writes the file and loads it into an image buffer on the heap of
// exactly its size, so that AddressSanitizer sees any read or write past it; then checks that
// syncFound, syncOffset, loadedLength, tooLarge and the flash image all agree with the file.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image/bitfile.h"

namespace {

using vellumin::BitFileLoad;
using vellumin::ImageBuffer;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_bitfile: contract broken: %s\n", what);
        std::abort();
    }
}

// One scratch file per process, reused by every run.
const std::string& ScratchPath() {
    static const std::string path = [] {
        char name[] = "/tmp/vellumin-fuzz-bitfile-XXXXXX";
        const int fd = ::mkstemp(name);
        Check(fd >= 0, "a scratch file can be made");
        ::close(fd);
        std::atexit([] { std::remove(ScratchPath().c_str()); });
        return std::string(name);
    }();
    return path;
}

// The first position below the search limit at which the sync word begins within `file`'s
// loaded bytes, or -1.
std::int32_t ExpectedSync(const std::vector<std::uint8_t>& loaded) {
    const auto& sync = vellumin::kSyncWord;
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(vellumin::kSyncSearchLimit); ++pos) {
        if (pos + sync.size() > loaded.size())
            break;
        if (std::equal(sync.begin(), sync.end(), loaded.begin() + static_cast<std::ptrdiff_t>(pos)))
            return static_cast<std::int32_t>(pos);
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const unsigned repeats = (data[0] & 0x7F) + 1u;
    std::vector<std::uint8_t> file;
    file.reserve((size - 1) * repeats);
    for (unsigned r = 0; r < repeats; ++r)
        file.insert(file.end(), data + 1, data + size);
    {
        std::ofstream out(ScratchPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
        Check(static_cast<bool>(out), "the scratch file can be written");
    }

    auto image = std::make_unique<ImageBuffer>();
    // Bytes of an earlier load: none may stay in the flash image.
    std::memset(image->data(), 0x5A, image->size());
    const BitFileLoad load = vellumin::LoadBitFile(ScratchPath(), *image);

    const std::size_t loadedLength = std::min(file.size(), vellumin::kImageBufferSize);
    Check(load.loadedLength == static_cast<std::int32_t>(loadedLength), "loaded length");
    const std::vector<std::uint8_t> loaded(
        file.begin(), file.begin() + static_cast<std::ptrdiff_t>(loadedLength));
    const std::int32_t sync = ExpectedSync(loaded);
    Check(load.syncFound == (sync >= 0), "sync found");

    const auto flashSize = static_cast<std::size_t>(vellumin::kFlashImageSize);
    std::vector<std::uint8_t> expected(flashSize, 0xFF);
    if (sync < 0) {
        Check(!load.tooLarge, "no sync word, so not too large");
        std::copy_n(loaded.begin(), std::min(loaded.size(), flashSize), expected.begin());
    } else {
        Check(load.syncOffset == sync, "sync offset");
        const auto fromSync = static_cast<std::int64_t>(file.size()) - sync;
        Check(load.tooLarge == (fromSync > vellumin::kMaxBitstreamBytes), "too large");
        Check(load.BitstreamBytes() == static_cast<std::int32_t>(loadedLength) - sync,
              "bitstream bytes");
        std::copy(vellumin::kImagePrefix.begin(), vellumin::kImagePrefix.end(), expected.begin());
        const std::size_t n = std::min(loaded.size() - static_cast<std::size_t>(sync),
                                       flashSize - vellumin::kImagePrefix.size());
        std::copy_n(loaded.begin() + sync, n, expected.begin() + vellumin::kImagePrefix.size());
    }
    Check(std::equal(expected.begin(), expected.end(), image->begin()), "flash image");
    return 0;
}
