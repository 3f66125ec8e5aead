#include "link/ftdi_driver.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/module.h"

namespace vellumin {
namespace {

using SteadyClock = std::chrono::steady_clock;

// libftdi's own default for both time-outs, kept until FT_SetTimeouts is called.
constexpr std::uint32_t kDefaultTimeoutMs = kDefaultReadTimeoutMs;

struct FtdiContextFree {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using FtdiContext = std::unique_ptr<ftdi_context, FtdiContextFree>;

struct DeviceListFree {
    void operator()(ftdi_device_list* list) const { ftdi_list_free2(list); }
};
using DeviceList = std::unique_ptr<ftdi_device_list, DeviceListFree>;

// What the bus says about one FTDI chip.
struct ChipNames {
    std::string product;
    std::string serial;
    std::string busPath;
};

// "BUS-PORT.PORT...", as the kernel names a device's place (1-4.2: bus 1, port 4 of the root
// hub, port 2 of the hub there).
std::string BusPathOf(libusb_device* device) {
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::string path = std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < depth; ++i)
        path += (i == 0 ? "-" : ".") + std::to_string(ports[static_cast<std::size_t>(i)]);
    return path;
}

// False when the chip would not even give its strings (no access rights, or it is held).
bool ReadNames(ftdi_context* context, libusb_device* device, ChipNames& names) {
    std::array<char, 256> product{};
    std::array<char, 256> serial{};
    if (ftdi_usb_get_strings2(context, device, nullptr, 0, product.data(),
                              static_cast<int>(product.size()), serial.data(),
                              static_cast<int>(serial.size())) != 0)
        return false;
    names.product = product.data();
    names.serial = serial.data();
    names.busPath = BusPathOf(device);
    return true;
}

// Every FTDI chip on the bus, in bus order, with its product id; `visit` returns true to stop.
// False when libusb cannot be used at all.
template <typename Visit>
bool ForEachChip(ftdi_context* context, Visit visit) {
    for (std::uint16_t productId : ftdi::kProductIds) {
        ftdi_device_list* found = nullptr;
        if (ftdi_usb_find_all(context, &found, ftdi::kVendorId, productId) < 0)
            return false;
        const DeviceList list(found);
        for (ftdi_device_list* entry = list.get(); entry != nullptr; entry = entry->next) {
            if (visit(entry->dev, productId))
                return true;
        }
    }
    return true;
}

// libusb waits for ever on a zero time-out; every wait here has to end.
int UsbTimeout(std::uint32_t ms) {
    return static_cast<int>(std::clamp<std::uint32_t>(ms, 1, INT_MAX));
}

// One open channel: its libftdi context and the bytes received but not yet read.
class Channel {
  public:
    explicit Channel(FtdiContext context) : m_context(std::move(context)) {}

    ftdi_context* context() const { return m_context.get(); }
    std::deque<std::uint8_t>& received() { return m_received; }
    SteadyClock::duration readTimeout() const { return m_readTimeout; }

    void SetTimeouts(std::uint32_t readMs, std::uint32_t writeMs) {
        m_context->usb_read_timeout = UsbTimeout(readMs);
        m_context->usb_write_timeout = UsbTimeout(writeMs);
        m_readTimeout = std::chrono::milliseconds(UsbTimeout(readMs));
    }

    // One look at the chip: collects what it has sent, waiting at most for one USB transfer
    // (the chip answers every request within its latency timer, with no data if it has none).
    // False when the transfer failed.
    bool Poll() {
        // A read of one byte makes libftdi do at most one transfer; whatever else that transfer
        // brought stays in libftdi's own buffer and is taken from there without further traffic.
        std::array<std::uint8_t, 1> first{};
        const int got = ftdi_read_data(context(), first.data(), 1);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        m_received.push_back(first[0]);
        std::array<std::uint8_t, 4096> rest{};
        while (context()->readbuffer_remaining > 0) {
            const int want = static_cast<int>(
                std::min<std::size_t>(context()->readbuffer_remaining, rest.size()));
            const int taken = ftdi_read_data(context(), rest.data(), want);
            if (taken <= 0)
                return taken == 0;
            m_received.insert(m_received.end(), rest.begin(), rest.begin() + taken);
        }
        return true;
    }

  private:
    FtdiContext m_context;
    std::deque<std::uint8_t> m_received;
    SteadyClock::duration m_readTimeout = std::chrono::milliseconds(kDefaultTimeoutMs);
};

class FtdiDriverImpl final : public FtdiDriver {
  public:
    // A description names a channel of a chip by its product string; a serial number or a bus
    // path names a chip, whose channel A is opened.
    FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) override {
        if (name == nullptr || handle == nullptr || !IsOpenFlag(flags))
            return FT_INVALID_PARAMETER;
        FtdiContext context(ftdi_new());
        // Without a working libusb there is no device to be found.
        if (!context)
            return FT_DEVICE_NOT_FOUND;

        bool refused = false;
        std::optional<FT_STATUS> result;
        ForEachChip(context.get(), [&](libusb_device* device, std::uint16_t productId) {
            ChipNames names;
            if (!ReadNames(context.get(), device, names)) {
                // A chip we may not even ask for its name could be the module.
                refused = true;
                return false;
            }
            std::optional<int> channel;
            if (flags == FT_OPEN_BY_DESCRIPTION)
                channel = ftdi::MatchDescription(name, names.product, productId);
            else if (name == (flags == FT_OPEN_BY_SERIAL_NUMBER ? names.serial : names.busPath))
                channel = 0;
            if (!channel)
                return false;
            const auto iface = static_cast<ftdi_interface>(INTERFACE_A + *channel);
            if (ftdi_set_interface(context.get(), iface) != 0) {
                result = FT_OTHER_ERROR;
            } else {
                const int opened = ftdi_usb_open_dev(context.get(), device);
                result = opened != 0 ? OpenFailure(opened) : Register(std::move(context), handle);
            }
            return true;
        });
        if (result)
            return *result;
        return refused ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
    }

    bool ListDevices(std::vector<DeviceEntry>& out, std::string& error) override {
        out.clear();
        FtdiContext context(ftdi_new());
        if (!context) {
            error = "libusb cannot be used, so no USB device can be found.";
            return false;
        }
        const bool listed =
            ForEachChip(context.get(), [&](libusb_device* device, std::uint16_t productId) {
                ChipNames names;
                // A chip that will not give its names cannot be told from any other.
                if (ReadNames(context.get(), device, names) &&
                    ftdi::MatchDescription(kModuleDescription, names.product, productId))
                    out.push_back(DeviceEntry{names.serial, names.busPath, kModuleDescription});
                return false;
            });
        if (!listed) {
            out.clear();
            error =
                std::string("Cannot list the USB devices: ") + ftdi_get_error_string(context.get());
        }
        return listed;
    }

    FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                             std::uint32_t writeTimeoutMs) override {
        Channel* channel = Find(handle);
        if (channel == nullptr)
            return FT_INVALID_HANDLE;
        channel->SetTimeouts(readTimeoutMs, writeTimeoutMs);
        return FT_OK;
    }

    FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) override {
        Channel* channel = Find(handle);
        if (channel == nullptr)
            return FT_INVALID_HANDLE;
        if (rxBytes == nullptr)
            return FT_INVALID_PARAMETER;
        const bool polled = channel->Poll();
        *rxBytes = static_cast<std::uint32_t>(channel->received().size());
        return polled ? FT_OK : FT_IO_ERROR;
    }

    FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                      std::uint32_t* bytesRead) override {
        Channel* channel = Find(handle);
        if (channel == nullptr)
            return FT_INVALID_HANDLE;
        if (bytesRead == nullptr || (buffer == nullptr && toRead > 0))
            return FT_INVALID_PARAMETER;
        const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), toRead);
        std::deque<std::uint8_t>& received = channel->received();

        const std::size_t fromQueue = std::min<std::size_t>(received.size(), out.size());
        std::copy_n(received.begin(), fromQueue, out.begin());
        received.erase(received.begin(), received.begin() + static_cast<long>(fromQueue));
        std::size_t delivered = fromQueue;

        // The rest comes straight from the chip, until the count is reached or the read time-out
        // has passed. Each libftdi read ends at the latest with an empty transfer, so the loop
        // looks at the clock at least once per latency period of the chip.
        const auto deadline = SteadyClock::now() + channel->readTimeout();
        FT_STATUS status = FT_OK;
        while (delivered < out.size() && SteadyClock::now() < deadline) {
            const auto missing = static_cast<int>(out.size() - delivered);
            const int got = ftdi_read_data(channel->context(), out.data() + delivered, missing);
            if (got < 0) {
                status = FT_IO_ERROR;
                break;
            }
            delivered += static_cast<std::size_t>(got);
        }
        *bytesRead = static_cast<std::uint32_t>(delivered);
        return status;
    }

    FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override {
        Channel* channel = Find(handle);
        if (channel == nullptr)
            return FT_INVALID_HANDLE;
        if (bytesWritten == nullptr || (buffer == nullptr && toWrite > 0) || toWrite > INT_MAX)
            return FT_INVALID_PARAMETER;
        *bytesWritten = 0;
        if (toWrite == 0)
            return FT_OK;
        const int written =
            ftdi_write_data(channel->context(), static_cast<const unsigned char*>(buffer),
                            static_cast<int>(toWrite));
        if (written < 0)
            return FT_IO_ERROR;
        *bytesWritten = static_cast<std::uint32_t>(written);
        return FT_OK;
    }

    FT_STATUS FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override {
        Channel* channel = Find(handle);
        if (channel == nullptr)
            return FT_INVALID_HANDLE;
        return ftdi_set_bitmode(channel->context(), mask, mode) == 0 ? FT_OK : FT_IO_ERROR;
    }

    FT_STATUS FT_Close(FT_HANDLE handle) override {
        std::unique_ptr<Channel> channel;
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_channels.find(Key(handle));
            if (it == m_channels.end())
                return FT_INVALID_HANDLE;
            channel = std::move(it->second);
            m_channels.erase(it);
        }
        // The handle is gone whatever the chip says; only a failed release is reported.
        const int released = ftdi_usb_close(channel->context());
        return released == 0 ? FT_OK : FT_IO_ERROR;
    }

  private:
    // Handles are numbers that are never given out twice, so that a handle kept after its close
    // can never reach a channel opened later.
    static std::uintptr_t Key(FT_HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

    // The channel stays where it is until its own FT_Close, which the caller makes on the thread
    // that uses it; the lock guards only the table.
    Channel* Find(FT_HANDLE handle) const {
        const std::lock_guard lock(m_mutex);
        const auto it = m_channels.find(Key(handle));
        return it == m_channels.end() ? nullptr : it->second.get();
    }

    FT_STATUS Register(FtdiContext context, FT_HANDLE* handle) {
        const std::lock_guard lock(m_mutex);
        const std::uintptr_t key = m_nextKey++;
        auto channel = std::make_unique<Channel>(std::move(context));
        channel->SetTimeouts(kDefaultTimeoutMs, kDefaultTimeoutMs);
        m_channels.emplace(key, std::move(channel));
        *handle = reinterpret_cast<FT_HANDLE>(key);
        return FT_OK;
    }

    // ftdi_usb_open_dev's failures: those of a channel that is there but kept from us (no access,
    // claimed elsewhere, a kernel driver that would not let go) against those of the transfers
    // that follow a successful claim.
    static FT_STATUS OpenFailure(int code) {
        switch (code) {
            case -3:   // configuration could not be set
            case -4:   // libusb_open failed (access rights)
            case -5:   // interface could not be claimed
            case -8:   // inappropriate permissions
            case -11:  // kernel driver could not be detached
                return FT_DEVICE_NOT_OPENED;
            default:
                return FT_IO_ERROR;
        }
    }

    mutable std::mutex m_mutex;  // guards the table and the key counter
    std::map<std::uintptr_t, std::unique_ptr<Channel>> m_channels;
    std::uintptr_t m_nextKey = 1;
};

}  // namespace

std::unique_ptr<FtdiDriver> MakeFtdiDriver() {
    return std::make_unique<FtdiDriverImpl>();
}

namespace ftdi {

int ChannelCount(std::uint16_t productId) {
    switch (productId) {
        case 0x6010:
            return 2;
        case 0x6011:
            return 4;
        default:
            return 1;
    }
}

std::optional<int> MatchDescription(std::string_view description, std::string_view product,
                                    std::uint16_t productId) {
    const int channels = ChannelCount(productId);
    if (channels == 1)
        return description == product ? std::optional<int>(0) : std::nullopt;
    if (description.size() != product.size() + 2 || !description.starts_with(product) ||
        description[product.size()] != ' ')
        return std::nullopt;
    const int channel = description.back() - 'A';
    if (channel < 0 || channel >= channels)
        return std::nullopt;
    return channel;
}

}  // namespace ftdi
}  // namespace vellumin
