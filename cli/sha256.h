// SHA-256 (FIPS 180-4) of a byte string, for the report's record of what was written to a board.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vellumin::cli {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace vellumin::cli
