/*
 * Hashes the whole span in one pass with nettle and spells the digest out as text; no state
 * outlives the call.
 */
#include "jobs/sha256.h"

#include <nettle/sha2.h>

#include <array>

namespace vellumin::jobs {

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
    sha256_ctx context{};
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // High nibble first: the byte 0xA7 becomes "a7".
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

}  // namespace vellumin::jobs
