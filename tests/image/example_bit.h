// The example bit file that the README's walk-through programs into the emulated flash.
//
// It is a file of our own, built from fixed inputs so that every build produces the same bytes:
// the usual bit-file header (fields 'a' to 'e'), then the configuration data, which starts with
// four bytes of FF padding and the sync word and carries pseudo-random words from a fixed LCG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellumin::example {

// Count of pseudo-random 32-bit words behind the sync word (60 KiB).
inline constexpr std::size_t kPayloadWords = 15360;

// The whole file, header included.
std::vector<std::uint8_t> MakeExampleBit();

}  // namespace vellumin::example
