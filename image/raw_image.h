// Raw images: a file's bytes as they are, placed in the flash at an offset. What a raw image
// defines is one run of addresses; everything else of the flash is left to the writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/image.h"

namespace vellumin {

struct RawImageLoad {
    bool ok = false;
    // When !ok, the refusal in words, naming the file: "NAME: cause.".
    std::string error;
    // When ok, the file's bytes at [offset, offset + size).
    SparseImage image;
};

// `bytes` placed at `offset`, which must fit in the flash with them.
SparseImage PlaceBytes(std::int32_t offset, std::span<const std::uint8_t> bytes);

// Reads the file at `path` as a raw image at `offset` (0 to kFlashSize - 1). Refused: a file that
// cannot be opened or read (with the system's reason), an empty one, and one that does not fit
// in the flash from `offset` on (with its size and the last address it would need).
RawImageLoad LoadRawImageFile(const std::string& path, std::int32_t offset);

}  // namespace vellumin
