// Helpers shared by the image tests: reading and writing whole files, scratch directories, and a
// heap image buffer that AddressSanitizer guards at its exact size.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "image/bitfile.h"

namespace vellumin::test {

inline std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteWholeFile(const std::filesystem::path& path,
                           const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A buffer filled with a byte that no load writes, so that a byte the loader forgot shows.
inline std::unique_ptr<ImageBuffer> MakeDirtyImage() {
    auto image = std::make_unique<ImageBuffer>();
    image->fill(0x5A);
    return image;
}

// The flash image (first 0x40000 bytes) that a load of `file` must leave, written straight from
// the layout rule: prefix, file bytes from the sync word on (at most 0x40000 - 8), 0xFF. Without
// a sync word: the file's first bytes, 0xFF behind them.
inline std::vector<std::uint8_t> ExpectedFlashImage(const std::vector<std::uint8_t>& file,
                                                    bool syncFound, std::size_t syncOffset) {
    std::vector<std::uint8_t> image(kFlashImageSize, 0xFF);
    if (!syncFound) {
        const std::size_t n = std::min<std::size_t>(file.size(), kFlashImageSize);
        std::copy_n(file.begin(), n, image.begin());
        return image;
    }
    std::copy(kImagePrefix.begin(), kImagePrefix.end(), image.begin());
    const std::size_t n = std::min<std::size_t>(file.size() - syncOffset, kMaxBitstreamBytes);
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(syncOffset), n,
                image.begin() + kImagePrefixSize);
    return image;
}

// The first flash-image offset where `image` differs from `expected`, or -1; a whole-image
// comparison would print 256 KiB on failure.
inline std::int64_t FirstImageDifference(const ImageBuffer& image,
                                         const std::vector<std::uint8_t>& expected) {
    const auto [got, want] = std::mismatch(image.begin(), image.begin() + kFlashImageSize,
                                           expected.begin(), expected.end());
    return got == image.begin() + kFlashImageSize ? -1 : got - image.begin();
}

inline std::vector<std::uint8_t> FlashImageBytes(const ImageBuffer& image) {
    return {image.begin(), image.begin() + kFlashImageSize};
}

// A directory of its own for one test, removed with everything in it at the end.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& tag)
        : path_(std::filesystem::temp_directory_path() /
                ("vellumin-" + tag + "-" + std::to_string(::getpid()) + "-" +
                 std::to_string(Next()))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    static int Next() {
        static int next = 0;
        return next++;
    }
    std::filesystem::path path_;
};

}  // namespace vellumin::test
