// Hot-plug events of the stand-in libusb (this test process runs on it): the callbacks that a
// program registers hear of each board the plug file puts on the bus or takes off, from libusb's
// event handling, and a knob takes the capability away.
#include <libusb.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "jobs/usb_arrivals.h"

#include "support/test_dir.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Heard {
    libusb_hotplug_event event;
    std::uint16_t product;
    std::uint8_t port;
};

int LIBUSB_CALL Record(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                       void* heard) {
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(device, &desc);
    static_cast<std::vector<Heard>*>(heard)->push_back(
        {event, desc.idProduct, libusb_get_port_number(device)});
    return 0;
}

class Hotplug : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = test::FreshTestDir("vellumin-hotplug");
        plug = dir / "plugged";
        Plug("");
        const std::string flashes = (dir / "a.bin").string() + ":" + (dir / "b.bin").string();
        ::setenv("VELLUMIN_VUSB_FLASH", flashes.c_str(), 1);
        ::setenv("VELLUMIN_VUSB_PLUGGED", plug.c_str(), 1);
        ::setenv("VELLUMIN_VUSB_TIMING", "instant", 1);
        ::unsetenv("VELLUMIN_VUSB_FAULT");
        ::unsetenv("VELLUMIN_VUSB_SERIAL");
        ::unsetenv("VELLUMIN_VUSB_HOTPLUG");
    }
    void TearDown() override {
        if (context != nullptr)
            libusb_exit(context);
        ::unsetenv("VELLUMIN_VUSB_PLUGGED");
        ::unsetenv("VELLUMIN_VUSB_HOTPLUG");
        fs::remove_all(dir);
    }

    void Plug(const std::string& serials) {
        const fs::path next = dir / "plugged.new";
        std::ofstream(next) << serials;
        fs::rename(next, plug);  // as an operator's script swaps it in
    }

    // Handles events until `heard` holds `count` entries, or two seconds have passed.
    void HandleUntil(const std::vector<Heard>& heard, std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (heard.size() < count && std::chrono::steady_clock::now() < end) {
            timeval tenth{0, 100000};
            libusb_handle_events_timeout_completed(context, &tenth, nullptr);
        }
    }

    fs::path dir;
    fs::path plug;
    libusb_context* context = nullptr;
};

TEST_F(Hotplug, CallbacksHearEachArrivalAndDepartureFromTheEventHandling) {
    ASSERT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 1);
    Plug("KVX0002");
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    std::vector<Heard> heard;
    std::vector<Heard> enumerated;
    const int both = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    libusb_hotplug_callback_handle handle = 0;
    ASSERT_EQ(
        libusb_hotplug_register_callback(context, both, LIBUSB_HOTPLUG_NO_FLAGS, 0x0403, 0x6010,
                                         LIBUSB_HOTPLUG_MATCH_ANY, &Record, &heard, &handle),
        LIBUSB_SUCCESS);
    EXPECT_EQ(libusb_hotplug_get_user_data(context, handle), &heard);
    // With ENUMERATE, what is on the bus already is told at once, from the registration.
    libusb_hotplug_callback_handle second = 0;
    ASSERT_EQ(
        libusb_hotplug_register_callback(context, both, LIBUSB_HOTPLUG_ENUMERATE,
                                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                         LIBUSB_HOTPLUG_MATCH_ANY, &Record, &enumerated, &second),
        LIBUSB_SUCCESS);
    ASSERT_EQ(enumerated.size(), 1u);
    EXPECT_EQ(enumerated[0].event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    EXPECT_EQ(enumerated[0].port, 2);
    libusb_hotplug_deregister_callback(context, second);

    // Nothing is told outside the event handling.
    Plug("KVX0002 KVX0001");
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(heard.empty());
    HandleUntil(heard, 1);
    Plug("KVX0001");
    HandleUntil(heard, 2);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    EXPECT_EQ(heard[0].port, 1);
    EXPECT_EQ(heard[0].product, 0x6010);
    EXPECT_EQ(heard[1].event, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    EXPECT_EQ(heard[1].port, 2);
    EXPECT_TRUE(enumerated.size() == 1u);  // deregistered: told nothing more

    // A callback for another product hears nothing; the arrival of a device it does not match
    // is not its business.
    std::vector<Heard> other;
    ASSERT_EQ(
        libusb_hotplug_register_callback(context, both, LIBUSB_HOTPLUG_NO_FLAGS, 0x0403, 0x6014,
                                         LIBUSB_HOTPLUG_MATCH_ANY, &Record, &other, nullptr),
        LIBUSB_SUCCESS);
    Plug("");
    HandleUntil(heard, 3);
    EXPECT_EQ(heard.size(), 3u);
    EXPECT_TRUE(other.empty());
}

TEST_F(Hotplug, TheWatchHearsOfABoardOrLooksForItWhenTheKnobIsOff) {
    // On: the watch's arrivals flag rises when a board is plugged in.
    {
        const auto arrivals = jobs::UsbArrivals::Start();
        ASSERT_NE(arrivals, nullptr);
        Plug("KVX0001");
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (!arrivals->changed().load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(arrivals->changed().load());
    }
    // Off: no capability, no callback; the watch lists instead.
    ::setenv("VELLUMIN_VUSB_HOTPLUG", "off", 1);
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 0);
    EXPECT_EQ(jobs::UsbArrivals::Start(), nullptr);
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    libusb_hotplug_callback_handle handle = 0;
    EXPECT_EQ(libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, &Record, nullptr, &handle),
              LIBUSB_ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace vellumin
