// libusb's hotplug events, where libusb has them, for the line's watch: a KVX-FPGA module (the
// FT2232H's vendor and product ID) arriving or leaving raises a flag at once, so that the watch
// lists the modules without waiting for its next look.
#pragma once

#include <atomic>
#include <memory>

namespace vellumin::jobs {

class UsbArrivals {
  public:
    // Null when libusb has no hotplug events here (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)
    // says no, or the callback cannot be registered): then the watch only looks every 250 ms.
    static std::unique_ptr<UsbArrivals> Start();
    virtual ~UsbArrivals() = default;

    // Raised by every arrival and departure; the watch lowers it when it lists.
    virtual std::atomic<bool>& changed() = 0;
};

}  // namespace vellumin::jobs
