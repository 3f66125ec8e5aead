// Loading an FPGA configuration file (".bit") and laying out the flash image from it.
//
// The flash image is the 0x40000 bytes written to the flash from address 0: the 8-byte image
// prefix 00 00 00 FF FF FF FF FF, then the file's bytes from the sync word AA 99 55 66 on, then
// 0xFF up to the end of the flash. Everything ahead of the sync word is dropped.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "link/flash_chip.h"

namespace vellumin {

inline constexpr std::size_t kImageBufferSize = 300000;
inline constexpr std::int32_t kFlashImageSize = kFlashSize;
inline constexpr std::int32_t kImagePrefixSize = 8;
// The most bytes from the sync word on that fit behind the prefix.
inline constexpr std::int32_t kMaxBitstreamBytes = kFlashImageSize - kImagePrefixSize;
// The sync word is looked for at positions 0 to kSyncSearchLimit - 1 only.
inline constexpr std::int32_t kSyncSearchLimit = 1000;

inline constexpr std::array<std::uint8_t, 4> kSyncWord{0xAA, 0x99, 0x55, 0x66};
inline constexpr std::array<std::uint8_t, 8> kImagePrefix{0x00, 0x00, 0x00, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF};

// The image buffer that one load fills; its first 0x40000 bytes are the flash image. The caller
// owns it (each module's operations have their own), so loads for different modules never meet.
using ImageBuffer = std::array<std::uint8_t, kImageBufferSize>;

struct BitFileLoad {
    bool syncFound = false;
    // Bytes taken from the file: its whole size, at most kImageBufferSize.
    std::int32_t loadedLength = 0;
    // Index of the sync word's first byte within the loaded bytes (valid when syncFound).
    std::int32_t syncOffset = 0;
    // True when the bytes from the sync word on (counted over the whole file, also past the
    // buffer) are more than kMaxBitstreamBytes: the bitstream would not fit the flash.
    bool tooLarge = false;

    // Bytes loaded from the sync word on; all of them stand behind the prefix unless tooLarge.
    std::int32_t BitstreamBytes() const { return loadedLength - syncOffset; }
    // What Verify compares: the prefix and every loaded byte from the sync word on, at most the
    // flash.
    std::int32_t CompareLength() const {
        return std::min(kImagePrefixSize + BitstreamBytes(), kFlashSize);
    }
};

// Loads the file at `path` into `image` and lays out the flash image when the sync word is found.
// A file that cannot be opened (empty path, missing file, a directory, no access) loads nothing
// and has no sync word. When the sync word is not found, the first 0x40000 bytes hold the loaded
// bytes with 0xFF behind them. Bytes from 0x40000 on are scratch. Never reads past the buffer.
BitFileLoad LoadBitFile(const std::string& path, ImageBuffer& image);

}  // namespace vellumin
