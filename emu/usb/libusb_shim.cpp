// The stand-in for libusb-1.0: the library's whole C interface, with the virtual FT2232H devices
// (one per flash file of VELLUMIN_VUSB_FLASH) on its bus. Built as libusb-1.0.so.0, it takes the
// real library's place for any program started with its directory in LD_LIBRARY_PATH, libftdi1
// included.
//
// The devices are plugged in by the first libusb_init of the process, built from the environment
// (see virtual_ft2232h.h), and stay as they are - flash, engine state, an unplug - while the
// environment stays the same; a libusb_init that finds no other context alive and a changed
// environment plugs in fresh devices (releasing the old ones' flash files first). A bad environment
// makes libusb_init fail with LIBUSB_ERROR_OTHER.
//
// VELLUMIN_VUSB_PLUGGED names a plug file: device N is then on the bus only while the file holds
// its serial (words separated by white space; a missing file holds none), so that a test plays the
// operator of a production line by rewriting it. The file is read again at most every 50 ms,
// whenever the devices are listed, opened or used. A device that leaves fails every call on the
// handles opened before (LIBUSB_ERROR_NO_DEVICE), is no longer listed and lets its flash file go;
// one plugged in again is a new device (a new libusb_device, a fresh chip) on the same flash file,
// so that what was put into the file meanwhile is its flash.
//
// Time is the steady clock, and the bus keeps the time of a high-speed bulk pipe
// (emu/bus_timing.h): a bulk transfer completes only when the microframes it takes have passed, a
// synchronous one sleeping until then. Hot-plug events are told to the registered callbacks from
// the libusb_handle_events* calls (see HotplugCallsLocked); VELLUMIN_VUSB_HOTPLUG=off takes the
// capability away. The bus lock guards the list of devices, the contexts, their handles
// and transfers; each device has a lock of its own, held while the device runs (the MPSSE engine
// and the flash behind it) and by a blocking bulk IN while it waits, so that programs on two
// devices never wait for each other. Where both are held, the bus lock is taken first; the
// synchronous transfers take the device's alone. The callbacks of asynchronous transfers run
// from the libusb_handle_events* calls, without either.

// The library is built with hidden symbols; the functions declared here are its interface.
#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "emu/bus_timing.h"
#include "emu/plug_file.h"
#include "emu/usb/virtual_ft2232h.h"

namespace vu = vellumin::emu::usb;
using vellumin::Nanos;

struct libusb_device {
    libusb_context* context = nullptr;
    int refs = 0;
    std::size_t index = 0;  // which place of the bus
    // The chip this device is: the one in its place when it was listed. Once that chip has left
    // the bus, it stays this device's (and its handles') and fails every call.
    std::shared_ptr<vellumin::emu::usb::VirtualFt2232h> chip;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
};

namespace {

// A submitted asynchronous transfer and how far it has got.
struct Pending {
    libusb_transfer* transfer = nullptr;
    Nanos deadline{Nanos::max()};
    bool cancelled = false;
    std::size_t filled = 0;
    // Bus time (bus_timing.h): when it was submitted, and, once the device has done its part,
    // when the transfer completes on the bus with `status` (until then it stays pending).
    Nanos submitted{0};
    Nanos doneAt{Nanos::max()};
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
};

// A registered hot-plug callback, and for each place of the bus the chip that it was last told
// of as arrived (null: none there, or told as left).
struct Hotplug {
    libusb_hotplug_callback_handle handle = 0;
    int events = 0;
    int vendor = LIBUSB_HOTPLUG_MATCH_ANY;
    int product = LIBUSB_HOTPLUG_MATCH_ANY;
    int deviceClass = LIBUSB_HOTPLUG_MATCH_ANY;
    libusb_hotplug_callback_fn callback = nullptr;
    void* userData = nullptr;
    std::vector<std::shared_ptr<vellumin::emu::usb::VirtualFt2232h>> told;
};

}  // namespace

struct libusb_context {
    std::vector<std::unique_ptr<libusb_device>> devices;  // this context's view of each place
    // Devices listed before their chip left the bus: kept for the handles and references to them.
    std::vector<std::unique_ptr<libusb_device>> retired;
    std::vector<std::unique_ptr<libusb_device_handle>> handles;
    std::vector<Pending> pending;  // in the order submitted
    std::vector<Hotplug> hotplug;  // in the order registered
};

namespace {

Nanos Now() {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::steady_clock::time_point TimePoint(Nanos t) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t));
}

Nanos DeadlineAfter(Nanos now, unsigned int timeoutMs) {
    return timeoutMs == 0 ? Nanos::max() : now + std::chrono::milliseconds(timeoutMs);
}

// ---- Bus time of bulk transfers (the model is emu/bus_timing.h). The device takes an OUT
// transfer's bytes at once (each packet at the start of its microframe) and hands over IN data
// from one microframe after its flush; here the transfer as a whole is held until it has cost
// what the bus charges for it, the caller of a synchronous transfer sleeping meanwhile.

// When a bulk transfer that started at `start` and moved `bytes` completes on the bus, the
// device having finished with it at `now`. An IN transfer ends with its first short packet, so
// every packet of it but the last is full (status bytes included): its bytes give its packets.
Nanos BulkDoneAt(bool out, Nanos start, std::size_t bytes, Nanos now) {
    return out ? std::max(now, vellumin::emu::OutTransferDone(start, bytes))
               : vellumin::emu::InTransferDone(start, vellumin::emu::PacketsOf(bytes), now);
}

void SleepUntil(Nanos t) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t)));
}

Nanos Duration(const timeval* tv, Nanos otherwise) {
    if (tv == nullptr)
        return otherwise;
    return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

// A device's own lock, and what a blocking read on it waits for: something reaching that device
// (not the traffic of every other one).
struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
};

struct Bus {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<vu::VirtualConfig> configs;
    // The chips and their lanes, by place on the bus. The lanes change only while no context is
    // alive; the plug file may put a fresh chip in a place at any time, while every handle keeps
    // the chip it was opened on (see libusb_device::chip).
    std::vector<std::shared_ptr<vu::VirtualFt2232h>> devices;
    std::vector<std::unique_ptr<Lane>> lanes;
    // The plug file (empty: every device always plugged in), whether it held each device at its
    // last reading, and when that was.
    std::string plugFile;
    std::vector<bool> plugged;
    std::chrono::steady_clock::time_point plugRead;
    std::vector<std::unique_ptr<libusb_context>> contexts;
    libusb_context* defaultContext = nullptr;
    int defaultUsers = 0;
    // The handle that has claimed each interface of each device.
    std::vector<std::array<libusb_device_handle*, vu::kInterfaceCount>> owners;
};

Bus& TheBus() {
    static Bus bus;
    return bus;
}

using Lock = std::unique_lock<std::mutex>;

libusb_context* ContextOf(Bus& bus, libusb_context* ctx) {
    return ctx != nullptr ? ctx : bus.defaultContext;
}

vu::VirtualFt2232h* DeviceOf(Bus& /*bus*/, const libusb_device_handle* handle) {
    return handle == nullptr ? nullptr : handle->device->chip.get();
}

Lane& LaneOf(Bus& bus, const libusb_device_handle* handle) {
    return *bus.lanes[handle->device->index];
}

// Wakes whoever waits on `handle`'s device and the event handlers; the bus lock is held.
void NotifyDevice(Bus& bus, const libusb_device_handle* handle) {
    if (handle != nullptr)
        LaneOf(bus, handle).changed.notify_all();
    bus.changed.notify_all();
}

// The same from a call that holds neither lock: an event handler between its look at the
// transfers and its wait holds the bus lock, so taking it once means the wake-up is not missed.
void NotifyDeviceUnlocked(Bus& bus, Lane& lane) {
    lane.changed.notify_all();
    { const Lock lock(bus.mutex); }
    bus.changed.notify_all();
}

// With the bus lock and a plug file, once `every` has passed since the last reading (zero: at
// once): takes off the bus the devices that the file no longer holds (their flash files let go),
// and puts a fresh chip in the place of each that it holds again. One whose flash file cannot be
// had is tried again at the next reading. A device kept off the bus otherwise (its unplug fault)
// comes back only by being taken out of the file and put in again, as a pulled plug does.
void ReadPlugFileLocked(Bus& bus, Nanos every = vellumin::emu::kPlugFileRead) {
    if (bus.plugFile.empty())
        return;
    const auto time = std::chrono::steady_clock::now();
    if (time - bus.plugRead < every)
        return;
    bus.plugRead = time;
    const std::set<std::string> serials = vellumin::emu::PluggedSerials(bus.plugFile);
    for (std::size_t i = 0; i < bus.devices.size(); ++i) {
        const bool wanted = serials.contains(bus.configs[i].Serial());
        if (bus.plugged[i] == wanted)
            continue;
        Lane& lane = *bus.lanes[i];
        if (!wanted) {
            {
                const Lock lock(lane.mutex);
                bus.devices[i]->Unplug();
            }
            // Its interfaces are free for the chip that comes next; the old handles fail anyway.
            bus.owners[i].fill(nullptr);
            bus.plugged[i] = false;
            lane.changed.notify_all();
            bus.changed.notify_all();
            continue;
        }
        std::string ignored;
        auto fresh = vu::VirtualFt2232h::Create(bus.configs[i], Now(), ignored);
        if (fresh == nullptr)
            continue;
        bus.devices[i] = std::move(fresh);
        bus.plugged[i] = true;
    }
}

// With the bus lock: reads the plug file when it is due, then takes the device's lock (which the
// caller must not hold) for the look.
bool Gone(Bus& bus, const libusb_device_handle* handle) {
    ReadPlugFileLocked(bus);
    const vu::VirtualFt2232h* device = DeviceOf(bus, handle);
    if (device == nullptr)
        return true;
    const Lock lane(LaneOf(bus, handle).mutex);
    return !device->listed();
}

void CloseHandleLocked(Bus& bus, libusb_device_handle* handle) {
    for (auto& device : bus.owners) {
        for (auto& owner : device) {
            if (owner == handle)
                owner = nullptr;
        }
    }
    libusb_context* context = handle->device->context;
    std::erase_if(context->pending,
                  [handle](const Pending& p) { return p.transfer->dev_handle == handle; });
    --handle->device->refs;
    if (vu::VirtualFt2232h* device = DeviceOf(bus, handle)) {
        const Lock lane(LaneOf(bus, handle).mutex);
        std::string ignored;
        device->SaveFlash(ignored);
    }
    std::erase_if(context->handles, [handle](const auto& h) { return h.get() == handle; });
}

void DestroyContextLocked(Bus& bus, libusb_context* context) {
    while (!context->handles.empty())
        CloseHandleLocked(bus, context->handles.back().get());
    std::erase_if(bus.contexts, [context](const auto& c) { return c.get() == context; });
}

libusb_transfer_status StatusOf(int error) {
    switch (error) {
        case LIBUSB_ERROR_NO_DEVICE:
            return LIBUSB_TRANSFER_NO_DEVICE;
        case LIBUSB_ERROR_PIPE:
            return LIBUSB_TRANSFER_STALL;
        default:
            return LIBUSB_TRANSFER_ERROR;
    }
}

// Moves a submitted transfer on; true when it is finished (status and length set). `wake` is
// lowered to the time at which an unfinished one may move next.
bool StepLocked(Bus& bus, Pending& p, Nanos now, Nanos& wake) {
    libusb_transfer* t = p.transfer;
    auto finish = [&](libusb_transfer_status status, std::size_t length) {
        t->status = status;
        t->actual_length = static_cast<int>(length);
        return true;
    };
    if (p.cancelled)
        return finish(LIBUSB_TRANSFER_CANCELLED, p.filled);
    if (p.doneAt != Nanos::max()) {
        // The device is done with it; the bus is not yet.
        if (now >= p.doneAt)
            return finish(p.status, p.filled);
        wake = std::min(wake, p.doneAt);
        return false;
    }
    if (DeviceOf(bus, t->dev_handle) == nullptr)
        return finish(LIBUSB_TRANSFER_NO_DEVICE, p.filled);
    vu::VirtualFt2232h& device = *DeviceOf(bus, t->dev_handle);
    const Lock lane(LaneOf(bus, t->dev_handle).mutex);
    if (!device.listed())
        return finish(LIBUSB_TRANSFER_NO_DEVICE, p.filled);
    const auto length = static_cast<std::size_t>(std::max(t->length, 0));
    const std::span<std::uint8_t> buffer(t->buffer, length);

    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        if (length < LIBUSB_CONTROL_SETUP_SIZE)
            return finish(LIBUSB_TRANSFER_ERROR, 0);
        const libusb_control_setup* setup = libusb_control_transfer_get_setup(t);
        const std::size_t dataLength = std::min<std::size_t>(libusb_le16_to_cpu(setup->wLength),
                                                             length - LIBUSB_CONTROL_SETUP_SIZE);
        const int moved =
            device.Control(setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                           libusb_le16_to_cpu(setup->wIndex),
                           buffer.subspan(LIBUSB_CONTROL_SETUP_SIZE, dataLength), now);
        NotifyDevice(bus, t->dev_handle);
        if (moved < 0)
            return finish(StatusOf(moved), 0);
        return finish(LIBUSB_TRANSFER_COMPLETED, static_cast<std::size_t>(moved));
    }
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK)
        return finish(LIBUSB_TRANSFER_ERROR, 0);
    // A bulk transfer that the device has finished completes when the bus has carried it.
    const auto onTheBus = [&](libusb_transfer_status status) {
        p.status = status;
        p.doneAt = BulkDoneAt((t->endpoint & LIBUSB_ENDPOINT_IN) == 0, p.submitted, p.filled, now);
        if (now >= p.doneAt)
            return finish(status, p.filled);
        wake = std::min(wake, p.doneAt);
        return false;
    };
    if ((t->endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        const int moved = device.BulkOut(t->endpoint, buffer, now);
        NotifyDevice(bus, t->dev_handle);
        if (moved < 0)
            return finish(StatusOf(moved), 0);
        p.filled = static_cast<std::size_t>(moved);
        return onTheBus(LIBUSB_TRANSFER_COMPLETED);
    }
    int error = LIBUSB_SUCCESS;
    const vu::InStep step = device.BulkIn(t->endpoint, buffer, p.filled, now, error);
    if (error != LIBUSB_SUCCESS)
        return finish(StatusOf(error), p.filled);
    if (step.complete) {
        const bool shortNotOk = (t->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) != 0;
        return onTheBus(shortNotOk && p.filled < length ? LIBUSB_TRANSFER_ERROR
                                                        : LIBUSB_TRANSFER_COMPLETED);
    }
    if (now >= p.deadline)
        return finish(LIBUSB_TRANSFER_TIMED_OUT, p.filled);
    wake = std::min({wake, step.wakeAt, p.deadline});
    return false;
}

// Runs the callbacks of finished transfers (without the lock, since they may submit again).
void Deliver(const std::vector<libusb_transfer*>& done) {
    for (libusb_transfer* t : done) {
        const bool freeIt = (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (t->callback != nullptr)
            t->callback(t);
        if (freeIt)
            libusb_free_transfer(t);
    }
}

// ---- Hot-plug events. A real libusb learns of arrivals and departures from the kernel at once
// and runs the callbacks from its event handling. Here the event handling looks at the bus
// itself: while a context has callbacks, each libusb_handle_events* call reads the plug file
// every kHotplugLook (not every kPlugFileRead) and wakes that often, and tells each callback of
// every change since it last looked: a chip that left (its plug pulled, an unplug fault, a flash
// file that failed) and a chip that arrived. VELLUMIN_VUSB_HOTPLUG=off takes the capability away
// (libusb_has_capability says no, registering fails with LIBUSB_ERROR_NOT_SUPPORTED), so that the
// programs' listing path can be run too.
constexpr std::chrono::milliseconds kHotplugLook{2};

bool HotplugOffered() {
    const char* value = std::getenv("VELLUMIN_VUSB_HOTPLUG");
    const std::string v = value != nullptr ? value : "";
    return v != "off" && v != "0";
}

// One call of a callback, to be made without the lock.
struct HotplugCall {
    libusb_hotplug_callback_handle handle;
    libusb_hotplug_callback_fn callback;
    void* userData;
    libusb_device* device;
    libusb_hotplug_event event;
};

// The chip in place `index` as the bus lists it now, or null.
std::shared_ptr<vu::VirtualFt2232h> ListedChipLocked(Bus& bus, std::size_t index) {
    const Lock lane(bus.lanes[index]->mutex);
    return bus.devices[index]->listed() ? bus.devices[index] : nullptr;
}

// The context's libusb_device for `chip` in place `index`: the one it listed, or a new one (which
// takes the place's slot when the chip is the one on the bus now, as a listing would).
libusb_device* DeviceOfChipLocked(Bus& bus, libusb_context* context, std::size_t index,
                                  const std::shared_ptr<vu::VirtualFt2232h>& chip) {
    context->devices.resize(bus.devices.size());
    std::unique_ptr<libusb_device>& slot = context->devices[index];
    if (slot != nullptr && slot->chip == chip)
        return slot.get();
    for (const auto& old : context->retired) {
        if (old->index == index && old->chip == chip)
            return old.get();
    }
    auto made = std::make_unique<libusb_device>();
    made->context = context;
    made->index = index;
    made->chip = chip;
    if (chip != bus.devices[index]) {
        context->retired.push_back(std::move(made));
        return context->retired.back().get();
    }
    if (slot != nullptr)
        context->retired.push_back(std::move(slot));
    slot = std::move(made);
    return slot.get();
}

bool HotplugMatches(const Hotplug& h, libusb_hotplug_event event) {
    const auto match = [](int wanted, int value) {
        return wanted == LIBUSB_HOTPLUG_MATCH_ANY || wanted == value;
    };
    // The device's class is given per interface (0).
    return (h.events & event) != 0 && match(h.vendor, vu::kVendorId) &&
           match(h.product, vu::kProductId) && match(h.deviceClass, 0);
}

// Every change on the bus that a callback of `context` has not been told of yet.
std::vector<HotplugCall> HotplugCallsLocked(Bus& bus, libusb_context* context) {
    std::vector<HotplugCall> calls;
    for (Hotplug& h : context->hotplug) {
        h.told.resize(bus.devices.size());
        for (std::size_t i = 0; i < bus.devices.size(); ++i) {
            const std::shared_ptr<vu::VirtualFt2232h> now = ListedChipLocked(bus, i);
            if (h.told[i] == now)
                continue;
            if (h.told[i] != nullptr && HotplugMatches(h, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT))
                calls.push_back({h.handle, h.callback, h.userData,
                                 DeviceOfChipLocked(bus, context, i, h.told[i]),
                                 LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT});
            if (now != nullptr && HotplugMatches(h, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
                calls.push_back({h.handle, h.callback, h.userData,
                                 DeviceOfChipLocked(bus, context, i, now),
                                 LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
            h.told[i] = now;
        }
    }
    return calls;
}

// Makes the calls (without the lock: a callback may call libusb); a callback that returns
// nonzero is deregistered, and one deregistered meanwhile is not called.
void DeliverHotplug(libusb_context* context, const std::vector<HotplugCall>& calls) {
    Bus& bus = TheBus();
    for (const HotplugCall& call : calls) {
        libusb_context* given = context;
        {
            const Lock lock(bus.mutex);
            // As libusb does, a callback on the default context is given null.
            if (context == bus.defaultContext)
                given = nullptr;
            const bool registered =
                std::any_of(context->hotplug.begin(), context->hotplug.end(),
                            [&](const Hotplug& h) { return h.handle == call.handle; });
            if (!registered)
                continue;
        }
        if (call.callback(given, call.device, call.event, call.userData) != 0) {
            const Lock lock(bus.mutex);
            std::erase_if(context->hotplug,
                          [&](const Hotplug& h) { return h.handle == call.handle; });
        }
    }
}

int HandleEvents(libusb_context* ctx, Nanos timeout, const int* completed) {
    Bus& bus = TheBus();
    Lock lock(bus.mutex);
    libusb_context* context = ContextOf(bus, ctx);
    if (context == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const Nanos end = Now() + timeout;
    for (;;) {
        if (completed != nullptr && *completed != 0)
            return LIBUSB_SUCCESS;
        const bool hotplug = !context->hotplug.empty();
        ReadPlugFileLocked(bus, hotplug ? Nanos{kHotplugLook} : vellumin::emu::kPlugFileRead);
        const Nanos now = Now();
        Nanos wake = end;
        if (hotplug) {
            wake = std::min(end, now + kHotplugLook);
            const std::vector<HotplugCall> calls = HotplugCallsLocked(bus, context);
            if (!calls.empty()) {
                lock.unlock();
                DeliverHotplug(context, calls);
                return LIBUSB_SUCCESS;
            }
        }
        std::vector<libusb_transfer*> done;
        for (auto it = context->pending.begin(); it != context->pending.end();) {
            if (StepLocked(bus, *it, now, wake)) {
                done.push_back(it->transfer);
                it = context->pending.erase(it);
            } else {
                ++it;
            }
        }
        if (!done.empty()) {
            lock.unlock();
            Deliver(done);
            return LIBUSB_SUCCESS;
        }
        if (now >= end)
            return LIBUSB_SUCCESS;
        bus.changed.wait_until(lock, TimePoint(std::min(wake, end)));
    }
}

// A 16-bit descriptor field, stored low byte first.
std::uint16_t LittleEndian16(const std::vector<std::uint8_t>& d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

libusb_device_descriptor ParseDeviceDescriptor(const vu::VirtualFt2232h& device) {
    const std::vector<std::uint8_t> d = device.DeviceDescriptor();
    auto u16 = [&d](std::size_t at) { return LittleEndian16(d, at); };
    libusb_device_descriptor desc{};
    desc.bLength = d[0];
    desc.bDescriptorType = d[1];
    desc.bcdUSB = u16(2);
    desc.bDeviceClass = d[4];
    desc.bDeviceSubClass = d[5];
    desc.bDeviceProtocol = d[6];
    desc.bMaxPacketSize0 = d[7];
    desc.idVendor = u16(8);
    desc.idProduct = u16(10);
    desc.bcdDevice = u16(12);
    desc.iManufacturer = d[14];
    desc.iProduct = d[15];
    desc.iSerialNumber = d[16];
    desc.bNumConfigurations = d[17];
    return desc;
}

// The configuration descriptor as libusb hands it out: one block, freed as one.
struct ConfigBlock {
    libusb_config_descriptor config;
    std::array<libusb_interface, vu::kInterfaceCount> interfaces;
    std::array<libusb_interface_descriptor, vu::kInterfaceCount> settings;
    std::array<std::array<libusb_endpoint_descriptor, 2>, vu::kInterfaceCount> endpoints;
};

std::unique_ptr<ConfigBlock> ParseConfigDescriptor() {
    const std::vector<std::uint8_t> d = vu::VirtualFt2232h::ConfigDescriptor();
    auto u16 = [&d](std::size_t at) { return LittleEndian16(d, at); };
    auto block = std::make_unique<ConfigBlock>();
    libusb_config_descriptor& c = block->config;
    c.bLength = d[0];
    c.bDescriptorType = d[1];
    c.wTotalLength = u16(2);
    c.bNumInterfaces = d[4];
    c.bConfigurationValue = d[5];
    c.iConfiguration = d[6];
    c.bmAttributes = d[7];
    c.MaxPower = d[8];
    c.interface = block->interfaces.data();
    int iface = -1;
    std::size_t endpoint = 0;
    for (std::size_t at = d[0]; at + 1 < d.size(); at += d[at]) {
        if (d[at + 1] == LIBUSB_DT_INTERFACE) {
            ++iface;
            endpoint = 0;
            libusb_interface_descriptor& s = block->settings.at(static_cast<std::size_t>(iface));
            s.bLength = d[at];
            s.bDescriptorType = d[at + 1];
            s.bInterfaceNumber = d[at + 2];
            s.bAlternateSetting = d[at + 3];
            s.bNumEndpoints = d[at + 4];
            s.bInterfaceClass = d[at + 5];
            s.bInterfaceSubClass = d[at + 6];
            s.bInterfaceProtocol = d[at + 7];
            s.iInterface = d[at + 8];
            s.endpoint = block->endpoints.at(static_cast<std::size_t>(iface)).data();
            block->interfaces.at(static_cast<std::size_t>(iface)).altsetting = &s;
            block->interfaces.at(static_cast<std::size_t>(iface)).num_altsetting = 1;
        } else if (d[at + 1] == LIBUSB_DT_ENDPOINT && iface >= 0) {
            libusb_endpoint_descriptor& e =
                block->endpoints.at(static_cast<std::size_t>(iface)).at(endpoint++);
            e.bLength = d[at];
            e.bDescriptorType = d[at + 1];
            e.bEndpointAddress = d[at + 2];
            e.bmAttributes = d[at + 3];
            e.wMaxPacketSize = u16(at + 4);
            e.bInterval = d[at + 6];
        }
    }
    return block;
}

bool IsOurEndpoint(unsigned char endpoint) {
    return std::any_of(vu::kEndpoints.begin(), vu::kEndpoints.end(),
                       [endpoint](const auto& e) { return e.in == endpoint || e.out == endpoint; });
}

struct ErrorText {
    int code;
    const char* name;
    const char* text;
};
constexpr ErrorText kErrors[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE",
     "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED", "System call interrupted"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED", "Operation not supported"},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
};

const ErrorText* FindError(int code) {
    for (const ErrorText& e : kErrors) {
        if (e.code == code)
            return &e;
    }
    return nullptr;
}

constexpr libusb_version kVersion = {1, 0, 26, 0, "", "Vellumin virtual FT2232H"};

}  // namespace

extern "C" {

// ---- Library and contexts

int libusb_init(libusb_context** ctx) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    if (ctx == nullptr && bus.defaultContext != nullptr) {
        ++bus.defaultUsers;
        return LIBUSB_SUCCESS;
    }
    if (bus.contexts.empty()) {
        std::string error;
        const auto config = vu::ConfigFromEnvironment(error);
        if (!config)
            return LIBUSB_ERROR_OTHER;
        const char* plugFile = std::getenv("VELLUMIN_VUSB_PLUGGED");
        const std::string plugs = plugFile != nullptr ? plugFile : "";
        // A plug file that cannot be one leaves no bus to find modules on, and says why.
        if (!plugs.empty()) {
            if (const auto plugged = vellumin::emu::ReadPlugFile(plugs); !plugged) {
                std::fprintf(stderr, "VELLUMIN_VUSB_PLUGGED: %s\n",
                             plugged.refusal().words.c_str());
                return LIBUSB_ERROR_OTHER;
            }
        }
        if (bus.configs != *config || bus.devices.size() != config->size() ||
            bus.plugFile != plugs) {
            // The old devices go first: they hold the flash files that the new ones may take.
            bus.devices.clear();
            bus.lanes.clear();
            bus.owners.clear();
            bus.configs.clear();
            for (const vu::VirtualConfig& one : *config) {
                auto device = vu::VirtualFt2232h::Create(one, Now(), error);
                if (device == nullptr) {
                    bus.devices.clear();
                    return LIBUSB_ERROR_OTHER;
                }
                bus.devices.push_back(std::move(device));
            }
            bus.owners.resize(bus.devices.size());
            for (std::size_t i = 0; i < bus.devices.size(); ++i)
                bus.lanes.push_back(std::make_unique<Lane>());
            bus.configs = *config;
            bus.plugFile = plugs;
            bus.plugged.assign(bus.devices.size(), true);
            ReadPlugFileLocked(bus, Nanos{0});
        }
    }
    bus.contexts.push_back(std::make_unique<libusb_context>());
    libusb_context* context = bus.contexts.back().get();
    if (ctx != nullptr) {
        *ctx = context;
    } else {
        bus.defaultContext = context;
        bus.defaultUsers = 1;
    }
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* ctx) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    if (ctx == nullptr || ctx == bus.defaultContext) {
        if (bus.defaultContext == nullptr || --bus.defaultUsers > 0)
            return;
        ctx = bus.defaultContext;
        bus.defaultContext = nullptr;
    }
    DestroyContextLocked(bus, ctx);
}

void libusb_set_debug(libusb_context*, int) {}
void libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

int libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return LIBUSB_SUCCESS;
}

const struct libusb_version* libusb_get_version(void) {
    return &kVersion;
}

int libusb_has_capability(uint32_t capability) {
    if (capability == LIBUSB_CAP_HAS_HOTPLUG)
        return HotplugOffered() ? 1 : 0;
    return capability == LIBUSB_CAP_HAS_CAPABILITY ||
                   capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER
               ? 1
               : 0;
}

const char* libusb_error_name(int errcode) {
    const ErrorText* e = FindError(errcode);
    return e != nullptr ? e->name : "**UNKNOWN**";
}

const char* libusb_strerror(int errcode) {
    const ErrorText* e = FindError(errcode);
    return e != nullptr ? e->text : "Unknown error";
}

int libusb_setlocale(const char*) {
    return LIBUSB_SUCCESS;
}

// ---- Devices

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    libusb_context* context = ContextOf(bus, ctx);
    if (context == nullptr || list == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    ReadPlugFileLocked(bus);
    // A C array ending in null, as libusb_free_device_list expects it.
    auto** array =
        static_cast<libusb_device**>(std::calloc(bus.devices.size() + 1, sizeof(libusb_device*)));
    if (array == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    context->devices.resize(bus.devices.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < bus.devices.size(); ++i) {
        bool listed = false;
        {
            const Lock lane(bus.lanes[i]->mutex);
            listed = bus.devices[i]->listed();
        }
        if (!listed)
            continue;
        auto& device = context->devices[i];
        if (device != nullptr && device->chip != bus.devices[i]) {
            // A new chip in this place: a new device, as a device plugged in again is.
            context->retired.push_back(std::move(device));
        }
        if (device == nullptr) {
            device = std::make_unique<libusb_device>();
            device->context = context;
            device->index = i;
            device->chip = bus.devices[i];
        }
        ++device->refs;
        array[count++] = device.get();
    }
    *list = array;
    return static_cast<ssize_t>(count);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr)
        return;
    if (unref_devices != 0) {
        for (libusb_device** d = list; *d != nullptr; ++d)
            libusb_unref_device(*d);
    }
    std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev) {
    const Lock lock(TheBus().mutex);
    ++dev->refs;
    return dev;
}

// The device belongs to its context and goes with it; the count is kept for the caller's sake.
void libusb_unref_device(libusb_device* dev) {
    if (dev == nullptr)
        return;
    const Lock lock(TheBus().mutex);
    --dev->refs;
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    const Lock lock(TheBus().mutex);
    const vu::VirtualFt2232h* device = dev == nullptr ? nullptr : dev->chip.get();
    if (device == nullptr || desc == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    *desc = ParseDeviceDescriptor(*device);
    return LIBUSB_SUCCESS;
}

int libusb_get_config_descriptor(libusb_device*, uint8_t config_index,
                                 struct libusb_config_descriptor** config) {
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    *config = &ParseConfigDescriptor().release()->config;
    return LIBUSB_SUCCESS;
}

int libusb_get_active_config_descriptor(libusb_device* dev,
                                        struct libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

int libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t bConfigurationValue,
                                          struct libusb_config_descriptor** config) {
    if (bConfigurationValue != vu::kConfigurationValue)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_config_descriptor(dev, 0, config);
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    // The descriptor is the first member of its block.
    std::unique_ptr<ConfigBlock> block(reinterpret_cast<ConfigBlock*>(config));
}

// A high-speed USB 2.0 device has neither SuperSpeed descriptors nor a BOS descriptor.
int libusb_get_ss_endpoint_companion_descriptor(libusb_context*,
                                                const struct libusb_endpoint_descriptor*,
                                                struct libusb_ss_endpoint_companion_descriptor**) {
    return LIBUSB_ERROR_NOT_FOUND;
}
void libusb_free_ss_endpoint_companion_descriptor(struct libusb_ss_endpoint_companion_descriptor*) {
}
int libusb_get_bos_descriptor(libusb_device_handle*, struct libusb_bos_descriptor**) {
    return LIBUSB_ERROR_PIPE;
}
void libusb_free_bos_descriptor(struct libusb_bos_descriptor*) {}
int libusb_get_usb_2_0_extension_descriptor(libusb_context*,
                                            struct libusb_bos_dev_capability_descriptor*,
                                            struct libusb_usb_2_0_extension_descriptor**) {
    return LIBUSB_ERROR_NOT_FOUND;
}
void libusb_free_usb_2_0_extension_descriptor(struct libusb_usb_2_0_extension_descriptor*) {}
int libusb_get_ss_usb_device_capability_descriptor(
    libusb_context*, struct libusb_bos_dev_capability_descriptor*,
    struct libusb_ss_usb_device_capability_descriptor**) {
    return LIBUSB_ERROR_NOT_FOUND;
}
void libusb_free_ss_usb_device_capability_descriptor(
    struct libusb_ss_usb_device_capability_descriptor*) {}
int libusb_get_container_id_descriptor(libusb_context*,
                                       struct libusb_bos_dev_capability_descriptor*,
                                       struct libusb_container_id_descriptor**) {
    return LIBUSB_ERROR_NOT_FOUND;
}
void libusb_free_container_id_descriptor(struct libusb_container_id_descriptor*) {}

uint8_t libusb_get_bus_number(libusb_device*) {
    return vu::kBusNumber;
}
uint8_t libusb_get_port_number(libusb_device* dev) {
    return static_cast<uint8_t>(dev->index + 1);
}
int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    const std::array<std::uint8_t, 2> ports = {vu::kHubPort,
                                               static_cast<std::uint8_t>(dev->index + 1)};
    if (port_numbers_len < static_cast<int>(ports.size()))
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}
int libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path, uint8_t path_length) {
    return libusb_get_port_numbers(dev, path, path_length);
}
libusb_device* libusb_get_parent(libusb_device*) {
    return nullptr;
}
uint8_t libusb_get_device_address(libusb_device* dev) {
    return static_cast<uint8_t>(5 + dev->index);
}
int libusb_get_device_speed(libusb_device*) {
    return LIBUSB_SPEED_HIGH;
}
int libusb_get_max_packet_size(libusb_device*, unsigned char endpoint) {
    return IsOurEndpoint(endpoint) ? int{vu::kPacketSize} : int{LIBUSB_ERROR_NOT_FOUND};
}
int libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint) {
    return libusb_get_max_packet_size(dev, endpoint);
}

// ---- Device handles

int libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    ReadPlugFileLocked(bus);
    vu::VirtualFt2232h* device = dev->chip.get();
    if (device == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    int opened = LIBUSB_SUCCESS;
    {
        const Lock lane(bus.lanes[dev->index]->mutex);
        opened = device->Open();
    }
    if (opened != LIBUSB_SUCCESS)
        return opened;
    auto handle = std::make_unique<libusb_device_handle>();
    handle->device = dev;
    ++dev->refs;
    *dev_handle = handle.get();
    dev->context->handles.push_back(std::move(handle));
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* dev_handle) {
    if (dev_handle == nullptr)
        return;
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    CloseHandleLocked(bus, dev_handle);
}

libusb_device* libusb_get_device(libusb_device_handle* dev_handle) {
    return dev_handle->device;
}

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                      uint16_t product_id) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0)
        return nullptr;
    libusb_device_handle* handle = nullptr;
    for (libusb_device** d = list; *d != nullptr && handle == nullptr; ++d) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(*d, &desc);
        if (desc.idVendor == vendor_id && desc.idProduct == product_id &&
            libusb_open(*d, &handle) != LIBUSB_SUCCESS)
            handle = nullptr;
    }
    libusb_free_device_list(list, 1);
    return handle;
}

int libusb_get_configuration(libusb_device_handle* dev_handle, int* config) {
    const Lock lock(TheBus().mutex);
    if (Gone(TheBus(), dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = vu::kConfigurationValue;
    return LIBUSB_SUCCESS;
}

int libusb_set_configuration(libusb_device_handle* dev_handle, int configuration) {
    const Lock lock(TheBus().mutex);
    if (Gone(TheBus(), dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    return configuration == vu::kConfigurationValue || configuration == -1 ? LIBUSB_SUCCESS
                                                                           : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    Bus& bus = TheBus();
    if (interface_number < 0 || interface_number >= vu::kInterfaceCount)
        return LIBUSB_ERROR_NOT_FOUND;
    const auto owned = [&] {
        return bus.owners[dev_handle->device->index][static_cast<std::size_t>(interface_number)];
    };
    vu::VirtualFt2232h* device = nullptr;
    Lane* lane = nullptr;
    {
        const Lock lock(bus.mutex);
        if (Gone(bus, dev_handle))
            return LIBUSB_ERROR_NO_DEVICE;
        if (owned() != nullptr && owned() != dev_handle)
            return LIBUSB_ERROR_BUSY;
        device = DeviceOf(bus, dev_handle);
        lane = &LaneOf(bus, dev_handle);
    }
    {
        // Claiming channel A may wait for the flash file of another run: this device alone.
        const Lock lock(lane->mutex);
        if (const int claimed = device->Claim(interface_number); claimed != LIBUSB_SUCCESS)
            return claimed;
    }
    const Lock lock(bus.mutex);
    if (Gone(bus, dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;  // it left while channel A was being claimed
    if (owned() != nullptr && owned() != dev_handle)
        return LIBUSB_ERROR_BUSY;
    bus.owners[dev_handle->device->index][static_cast<std::size_t>(interface_number)] = dev_handle;
    return LIBUSB_SUCCESS;
}

int libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    if (interface_number < 0 || interface_number >= vu::kInterfaceCount)
        return LIBUSB_ERROR_NOT_FOUND;
    if (DeviceOf(bus, dev_handle) == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    libusb_device_handle*& owner =
        bus.owners[dev_handle->device->index][static_cast<std::size_t>(interface_number)];
    const bool gone = Gone(bus, dev_handle);  // a device that left has let its interfaces go
    if (owner != dev_handle)
        return gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_FOUND;
    owner = nullptr;
    return gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int libusb_set_interface_alt_setting(libusb_device_handle* dev_handle, int interface_number,
                                     int alternate_setting) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    if (Gone(bus, dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number >= vu::kInterfaceCount ||
        bus.owners[dev_handle->device->index][static_cast<std::size_t>(interface_number)] !=
            dev_handle ||
        alternate_setting != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return LIBUSB_SUCCESS;
}

int libusb_clear_halt(libusb_device_handle* dev_handle, unsigned char endpoint) {
    const Lock lock(TheBus().mutex);
    if (Gone(TheBus(), dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    return IsOurEndpoint(endpoint) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_reset_device(libusb_device_handle* dev_handle) {
    const Lock lock(TheBus().mutex);
    return Gone(TheBus(), dev_handle) ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_SUCCESS;
}

int libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int libusb_free_streams(libusb_device_handle*, unsigned char*, int) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
unsigned char* libusb_dev_mem_alloc(libusb_device_handle*, size_t) {
    return nullptr;
}
int libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// No kernel driver is ever bound to the virtual device.
int libusb_kernel_driver_active(libusb_device_handle* dev_handle, int) {
    const Lock lock(TheBus().mutex);
    return Gone(TheBus(), dev_handle) ? LIBUSB_ERROR_NO_DEVICE : 0;
}
int libusb_detach_kernel_driver(libusb_device_handle*, int) {
    errno = ENODATA;  // what the kernel says when there is no driver to detach
    return LIBUSB_ERROR_NOT_FOUND;
}
int libusb_attach_kernel_driver(libusb_device_handle*, int) {
    return LIBUSB_ERROR_NOT_FOUND;
}
int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) {
    return LIBUSB_SUCCESS;
}

// ---- Transfers

struct libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0)
        return nullptr;
    // A C allocation with room for the trailing isochronous packet table, as libusb makes it.
    const std::size_t size = sizeof(libusb_transfer) + static_cast<std::size_t>(iso_packets) *
                                                           sizeof(libusb_iso_packet_descriptor);
    auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (transfer != nullptr)
        transfer->num_iso_packets = iso_packets;
    return transfer;
}

void libusb_free_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr)
        return;
    {
        Bus& bus = TheBus();
        const Lock lock(bus.mutex);
        for (auto& context : bus.contexts) {
            std::erase_if(context->pending,
                          [transfer](const Pending& p) { return p.transfer == transfer; });
        }
    }
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0)
        std::free(transfer->buffer);
    std::free(transfer);
}

int libusb_submit_transfer(struct libusb_transfer* transfer) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    if (transfer->dev_handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (Gone(bus, transfer->dev_handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK &&
        transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    libusb_context* context = transfer->dev_handle->device->context;
    const bool already =
        std::any_of(context->pending.begin(), context->pending.end(),
                    [transfer](const Pending& p) { return p.transfer == transfer; });
    if (already)
        return LIBUSB_ERROR_BUSY;
    Pending p;
    p.transfer = transfer;
    p.submitted = Now();
    p.deadline = DeadlineAfter(p.submitted, transfer->timeout);
    transfer->actual_length = 0;
    context->pending.push_back(p);
    bus.changed.notify_all();
    return LIBUSB_SUCCESS;
}

int libusb_cancel_transfer(struct libusb_transfer* transfer) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    for (auto& context : bus.contexts) {
        for (Pending& p : context->pending) {
            if (p.transfer == transfer && !p.cancelled) {
                p.cancelled = true;
                bus.changed.notify_all();
                return LIBUSB_SUCCESS;
            }
        }
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

void libusb_transfer_set_stream_id(struct libusb_transfer*, uint32_t) {}
uint32_t libusb_transfer_get_stream_id(struct libusb_transfer*) {
    return 0;
}

int libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type,
                            uint8_t bRequest, uint16_t wValue, uint16_t wIndex, unsigned char* data,
                            uint16_t wLength, unsigned int) {
    Bus& bus = TheBus();
    if (dev_handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    vu::VirtualFt2232h* device = nullptr;
    Lane* lane = nullptr;
    {
        const Lock lock(bus.mutex);
        ReadPlugFileLocked(bus);
        device = DeviceOf(bus, dev_handle);
        if (device == nullptr)
            return LIBUSB_ERROR_NO_DEVICE;
        lane = &LaneOf(bus, dev_handle);
    }
    const std::span<std::uint8_t> buffer(data, data == nullptr ? 0 : wLength);
    int moved = 0;
    {
        const Lock lock(lane->mutex);
        moved = device->listed()
                    ? device->Control(request_type, bRequest, wValue, wIndex, buffer, Now())
                    : LIBUSB_ERROR_NO_DEVICE;
    }
    NotifyDeviceUnlocked(bus, *lane);
    return moved;
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length,
                         unsigned int timeout) {
    Bus& bus = TheBus();
    int transferred = 0;
    const auto report = [&](int status) {
        if (actual_length != nullptr)
            *actual_length = transferred;
        return status;
    };
    if (dev_handle == nullptr || length < 0)
        return report(LIBUSB_ERROR_INVALID_PARAM);
    vu::VirtualFt2232h* found = nullptr;
    Lane* lane = nullptr;
    {
        const Lock lock(bus.mutex);
        ReadPlugFileLocked(bus);
        found = DeviceOf(bus, dev_handle);
        if (found == nullptr)
            return report(LIBUSB_ERROR_NO_DEVICE);
        lane = &LaneOf(bus, dev_handle);
    }
    vu::VirtualFt2232h& device = *found;
    const std::span<std::uint8_t> buffer(data, static_cast<std::size_t>(length));
    const Nanos start = Now();
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        int moved = 0;
        {
            const Lock lock(lane->mutex);
            moved =
                device.listed() ? device.BulkOut(endpoint, buffer, start) : LIBUSB_ERROR_NO_DEVICE;
        }
        NotifyDeviceUnlocked(bus, *lane);
        if (moved < 0)
            return report(moved);
        transferred = moved;
        SleepUntil(BulkDoneAt(true, start, static_cast<std::size_t>(moved), Now()));
        return report(LIBUSB_SUCCESS);
    }
    const Nanos deadline = DeadlineAfter(start, timeout);
    std::size_t filled = 0;
    Lock lock(lane->mutex);
    for (;;) {
        const Nanos now = Now();
        int error = LIBUSB_SUCCESS;
        const vu::InStep step = device.BulkIn(endpoint, buffer, filled, now, error);
        transferred = static_cast<int>(filled);
        if (error != LIBUSB_SUCCESS)
            return report(error);
        if (step.complete) {
            lock.unlock();
            SleepUntil(BulkDoneAt(false, start, filled, now));
            return report(LIBUSB_SUCCESS);
        }
        if (now >= deadline)
            return report(LIBUSB_ERROR_TIMEOUT);
        lane->changed.wait_until(lock, TimePoint(std::min(step.wakeAt, deadline)));
    }
}

// The device has no interrupt endpoint.
int libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int,
                              int* actual_length, unsigned int) {
    if (actual_length != nullptr)
        *actual_length = 0;
    return LIBUSB_ERROR_IO;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                       unsigned char* data, int length) {
    if (dev_handle == nullptr || desc_index == 0 || data == nullptr || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::array<std::uint8_t, 255> raw{};
    // Through the device's own GET_DESCRIPTOR answer, in its first language.
    const int got =
        libusb_control_transfer(dev_handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | desc_index), 0x0409,
                                raw.data(), static_cast<uint16_t>(raw.size()), 1000);
    if (got < 0)
        return got;
    if (got < 2 || raw[1] != LIBUSB_DT_STRING || raw[0] > got)
        return LIBUSB_ERROR_IO;
    int out = 0;
    for (int at = 2; at + 1 < raw[0] && out < length - 1; at += 2) {
        const bool ascii =
            raw[static_cast<std::size_t>(at + 1)] == 0 && raw[static_cast<std::size_t>(at)] < 0x80;
        data[out++] = ascii ? raw[static_cast<std::size_t>(at)] : '?';
    }
    data[out] = 0;
    return out;
}

// ---- Events

int libusb_try_lock_events(libusb_context*) {
    return 0;
}
void libusb_lock_events(libusb_context*) {}
void libusb_unlock_events(libusb_context*) {}
int libusb_event_handling_ok(libusb_context*) {
    return 1;
}
int libusb_event_handler_active(libusb_context*) {
    return 0;
}
void libusb_interrupt_event_handler(libusb_context*) {
    TheBus().changed.notify_all();
}
void libusb_lock_event_waiters(libusb_context*) {}
void libusb_unlock_event_waiters(libusb_context*) {}

int libusb_wait_for_event(libusb_context*, struct timeval* tv) {
    Bus& bus = TheBus();
    Lock lock(bus.mutex);
    const auto woken = bus.changed.wait_for(lock, Duration(tv, std::chrono::seconds(60)));
    return woken == std::cv_status::timeout ? 1 : 0;
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                           int* completed) {
    return HandleEvents(ctx, Duration(tv, std::chrono::seconds(60)), completed);
}
int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return HandleEvents(ctx, Duration(tv, std::chrono::seconds(60)), nullptr);
}
int libusb_handle_events(libusb_context* ctx) {
    return HandleEvents(ctx, std::chrono::seconds(60), nullptr);
}
int libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    return HandleEvents(ctx, std::chrono::seconds(60), completed);
}
int libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv) {
    return HandleEvents(ctx, Duration(tv, std::chrono::seconds(60)), nullptr);
}

int libusb_pollfds_handle_timeouts(libusb_context*) {
    return 1;
}

int libusb_get_next_timeout(libusb_context* ctx, struct timeval* tv) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    libusb_context* context = ContextOf(bus, ctx);
    if (context == nullptr || (context->pending.empty() && context->hotplug.empty()))
        return 0;
    Nanos next = Nanos::max();
    for (const Pending& p : context->pending)
        next = std::min(next, p.deadline);
    if (!context->hotplug.empty())
        next = std::min(next, Now() + kHotplugLook);  // the next look at the bus
    if (next == Nanos::max())
        return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(std::max(next - Now(), Nanos{0}));
    tv->tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    return 1;
}

// There are no file descriptors to poll: everything happens inside the handle_events calls.
const struct libusb_pollfd** libusb_get_pollfds(libusb_context*) {
    return static_cast<const libusb_pollfd**>(std::calloc(1, sizeof(libusb_pollfd*)));
}
void libusb_free_pollfds(const struct libusb_pollfd** pollfds) {
    std::free(static_cast<void*>(pollfds));
}
void libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb,
                                 void*) {}

// ---- Hot-plug (see HotplugCallsLocked).

int libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor_id,
                                     int product_id, int dev_class,
                                     libusb_hotplug_callback_fn cb_fn, void* user_data,
                                     libusb_hotplug_callback_handle* callback_handle) {
    if (!HotplugOffered())
        return LIBUSB_ERROR_NOT_SUPPORTED;
    const int known = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    if (cb_fn == nullptr || events == 0 || (events & ~known) != 0 ||
        (flags & ~LIBUSB_HOTPLUG_ENUMERATE) != 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    static int lastHandle = 0;
    Bus& bus = TheBus();
    libusb_context* context = nullptr;
    Hotplug h;
    std::vector<HotplugCall> present;
    {
        const Lock lock(bus.mutex);
        context = ContextOf(bus, ctx);
        if (context == nullptr)
            return LIBUSB_ERROR_INVALID_PARAM;
        ReadPlugFileLocked(bus, Nanos{0});
        h.handle = ++lastHandle;
        h.events = events;
        h.vendor = vendor_id;
        h.product = product_id;
        h.deviceClass = dev_class;
        h.callback = cb_fn;
        h.userData = user_data;
        // What is on the bus now counts as told; with ENUMERATE it is told now, as arrivals.
        for (std::size_t i = 0; i < bus.devices.size(); ++i) {
            h.told.push_back(ListedChipLocked(bus, i));
            if (h.told.back() != nullptr && (flags & LIBUSB_HOTPLUG_ENUMERATE) != 0 &&
                HotplugMatches(h, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
                present.push_back({h.handle, cb_fn, user_data,
                                   DeviceOfChipLocked(bus, context, i, h.told.back()),
                                   LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
        }
        context->hotplug.push_back(h);
        bus.changed.notify_all();  // an event handler waiting now looks at the bus more often
    }
    if (callback_handle != nullptr)
        *callback_handle = h.handle;
    DeliverHotplug(context, present);
    return LIBUSB_SUCCESS;
}

void libusb_hotplug_deregister_callback(libusb_context* ctx,
                                        libusb_hotplug_callback_handle callback_handle) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    if (libusb_context* context = ContextOf(bus, ctx))
        std::erase_if(context->hotplug,
                      [&](const Hotplug& h) { return h.handle == callback_handle; });
    bus.changed.notify_all();
}

void* libusb_hotplug_get_user_data(libusb_context* ctx,
                                   libusb_hotplug_callback_handle callback_handle) {
    Bus& bus = TheBus();
    const Lock lock(bus.mutex);
    libusb_context* context = ContextOf(bus, ctx);
    if (context == nullptr)
        return nullptr;
    for (const Hotplug& h : context->hotplug) {
        if (h.handle == callback_handle)
            return h.userData;
    }
    return nullptr;
}

}  // extern "C"
