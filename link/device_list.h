// Listing the KVX-FPGA modules on the bus, for choosing one by its serial number and for running
// on all of them. Each driver that can find modules implements it: the libftdi1 driver for real
// hardware, and the emulator for its emulated modules.
#pragma once

#include <string>
#include <vector>

namespace vellumin {

struct DeviceEntry {
    std::string serial;       // the USB serial number ("KVX0002"); FT_OPEN_BY_SERIAL_NUMBER
    std::string busPath;      // where it is plugged in ("1-4.2"); FT_OPEN_BY_LOCATION
    std::string description;  // "KVX-FPGA A"
};

class DeviceEnumerator {
  public:
    virtual ~DeviceEnumerator() = default;
    // Every attached channel-A device of a KVX-FPGA module, in bus order; false + error text on
    // failure (`out` is then empty). No module at all is success with an empty list.
    virtual bool ListDevices(std::vector<DeviceEntry>& out, std::string& error) = 0;
};

}  // namespace vellumin
