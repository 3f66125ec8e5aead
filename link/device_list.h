// Listing the attached KVX-FPGA modules, so that one may be chosen by its serial number.
#pragma once

#include <string>
#include <vector>

namespace vellumin {

struct DeviceEntry {
    std::string serial;
    std::string busPath;
    std::string description;
};

class DeviceEnumerator {
  public:
    virtual ~DeviceEnumerator() = default;
    // Every attached channel-A device of a KVX-FPGA module; false + error text on failure.
    virtual bool ListDevices(std::vector<DeviceEntry>& out, std::string& error) = 0;
};

}  // namespace vellumin
