// How a USB serial number is shown: a string that a module's EEPROM sets may hold anything (bytes
// that are not UTF-8 among them), and a control character must never reach the operator's
// terminal as it is. One rule for the list, the labels, the JSON and the reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellumin::jobs {

// "-" for a module without a serial number; otherwise ShownSerial(serial).
std::string PrintableSerial(std::string_view serial);

// The serial with every byte outside printable ASCII (and the backslash) written as \xNN: a
// control character, a byte that is not UTF-8 and every byte of a UTF-8 character alike. The
// form that JSON and the reports carry (empty stays empty); --serial takes it too.
std::string ShownSerial(std::string_view serial);

// "20 20 12": a JEDEC ID as the info lines, info --json, the reports and the line's store show it.
std::string JedecIdText(const std::array<std::uint8_t, 3>& id);

}  // namespace vellumin::jobs
