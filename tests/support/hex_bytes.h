// Bytes written as hex text, the way a logic-analyser trace reads; blanks and dots group.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace vellumin::testing {

inline std::vector<std::uint8_t> Hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        if (digits.size() == 2) {
            out.push_back(static_cast<std::uint8_t>(std::stoi(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

}  // namespace vellumin::testing
