#include "jobs/printable.h"

#include <cstdio>

namespace vellumin::jobs {

std::string PrintableSerial(std::string_view serial) {
    return serial.empty() ? "-" : ShownSerial(serial);
}

std::string ShownSerial(std::string_view serial) {
    std::string shown;
    for (const char c : serial) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown;
}

std::string JedecIdText(const std::array<std::uint8_t, 3>& id) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", id[0], id[1], id[2]);
    return text;
}

}  // namespace vellumin::jobs
