#include "example_bit.h"

#include <string_view>

namespace vellumin::example {

namespace {

void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// A text field: its key, a 16-bit big-endian length that counts the closing NUL, the text.
void PutTextField(std::vector<std::uint8_t>& out, char key, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(key));
    PutBigEndian(out, static_cast<std::uint32_t>(text.size() + 1), 2);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> MakeExampleBit() {
    std::vector<std::uint8_t> data{0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
    // The constants of the well-known "quick and dirty" 32-bit LCG; the seed spells "VELM".
    std::uint32_t state = 0x56454C4DU;
    for (std::size_t i = 0; i < kPayloadWords; ++i) {
        state = state * 1664525U + 1013904223U;
        PutBigEndian(data, state, 4);
    }

    std::vector<std::uint8_t> file{0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                                   0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    PutTextField(file, 'a', "vellumin_example.ncd;UserID=0xFFFFFFFF");
    PutTextField(file, 'b', "3s250evq100");
    PutTextField(file, 'c', "2024/01/15");
    PutTextField(file, 'd', "12:00:00");
    file.push_back('e');
    PutBigEndian(file, static_cast<std::uint32_t>(data.size()), 4);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

}  // namespace vellumin::example
