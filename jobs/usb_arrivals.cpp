/*
 * Runs a libusb context with a thread of its own and turns the module's arrivals and departures
 * into one atomic flag. The flag tells that something changed, not what: several events before the
 * reader lowers it merge into one.
 */
#include "jobs/usb_arrivals.h"

#include <libusb.h>
#include <sys/time.h>

#include <thread>

#include "link/ftdi_driver.h"

namespace vellumin::jobs {
namespace {

class HotplugArrivals final : public UsbArrivals {
  public:
    // The thread is joined before the callback and the context go, because it uses both. Each step
    // tests its own member, so an object whose Begin failed halfway is cleaned up here too.
    ~HotplugArrivals() override {
        m_stop.store(true);
        if (m_events.joinable())
            m_events.join();
        if (m_registered)
            libusb_hotplug_deregister_callback(m_context, m_handle);
        if (m_context != nullptr)
            libusb_exit(m_context);
    }

    bool Begin() {
        if (libusb_init(&m_context) != LIBUSB_SUCCESS) {
            // Null tells the destructor that there is no context to close; libusb_exit(nullptr)
            // would mean the default context.
            m_context = nullptr;
            return false;
        }
        const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        // Without the enumerate flag, modules already plugged in raise no event; the watch's own
        // listing finds those. The callback keeps `this`, so the object must stay at its address.
        if (libusb_hotplug_register_callback(m_context, events, LIBUSB_HOTPLUG_NO_FLAGS,
                                             ftdi::kVendorId, ftdi::kModuleProductId,
                                             LIBUSB_HOTPLUG_MATCH_ANY, &HotplugArrivals::OnEvent,
                                             this, &m_handle) != LIBUSB_SUCCESS)
            return false;
        m_registered = true;
        // The events are handled here, a tenth of a second at a time, so that the destructor
        // never waits long.
        m_events = std::thread([this] {
            while (!m_stop.load()) {
                timeval tenth{0, 100000};
                libusb_handle_events_timeout_completed(m_context, &tenth, nullptr);
            }
        });
        return true;
    }

    std::atomic<bool>& changed() override { return m_changed; }

  private:
    static int LIBUSB_CALL OnEvent(libusb_context*, libusb_device*, libusb_hotplug_event,
                                   void* self) {
        static_cast<HotplugArrivals*>(self)->m_changed.store(true);
        return 0;  // stay registered
    }

    libusb_context* m_context = nullptr;
    libusb_hotplug_callback_handle m_handle = 0;
    bool m_registered = false;
    std::atomic<bool> m_changed{false};
    std::atomic<bool> m_stop{false};
    std::thread m_events;
};

}  // namespace

std::unique_ptr<UsbArrivals> UsbArrivals::Start() {
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0)
        return nullptr;
    auto arrivals = std::make_unique<HotplugArrivals>();
    if (!arrivals->Begin())
        return nullptr;
    return arrivals;
}

}  // namespace vellumin::jobs
