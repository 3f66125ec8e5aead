// How a USB serial number is shown on a terminal: a string that a module's EEPROM sets may hold
// anything, and a control character must never reach the operator's terminal as it is.
#pragma once

#include <string>
#include <string_view>

namespace vellumin::jobs {

// "-" for a module without a serial number; otherwise the serial with every byte outside
// printable ASCII (and the backslash) written as \xNN.
std::string PrintableSerial(std::string_view serial);

}  // namespace vellumin::jobs
