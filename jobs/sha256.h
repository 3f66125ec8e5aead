// The SHA-256 digest of a byte string, for the report's record of what was written to a board.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vellumin::jobs {

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace vellumin::jobs
