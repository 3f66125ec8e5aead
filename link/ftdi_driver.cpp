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
#include <thread>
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
    std::string serial;  // empty: the chip has no serial string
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

// The text of a string descriptor's UTF-16LE code units. An FTDI EEPROM holds each byte of its
// strings as one unit below 0x100: those are the bytes themselves, whatever they are (the
// front-ends show a byte outside printable ASCII as \xNN), rather than the '?' that libusb's
// ASCII reading makes of them. A unit above makes its UTF-8 form; a lone surrogate, U+FFFD.
std::string FromUtf16(std::span<const std::uint8_t> units) {
    std::string text;
    const auto put = [&text](std::uint32_t c) {
        if (c < 0x100) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t at = 0; at + 1 < units.size(); at += 2) {
        const std::uint32_t unit = units[at] | (std::uint32_t{units[at + 1]} << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && at + 3 < units.size()) {
            const std::uint32_t low = units[at + 2] | (std::uint32_t{units[at + 3]} << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                at += 2;
                continue;
            }
        }
        put(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    return text;
}

// One string of the chip; 0, or the libusb error code. Index 0 is a string the chip does not
// have (an EEPROM that sets no serial number): it is empty, which is no failure. The string is
// asked for in the chip's first language, as libusb's own string readers do.
int ReadString(libusb_device_handle* handle, std::uint8_t index, std::string& out) {
    out.clear();
    if (index == 0)
        return 0;
    std::array<unsigned char, 255> raw{};
    int got = libusb_get_string_descriptor(handle, 0, 0, raw.data(), static_cast<int>(raw.size()));
    if (got < 0)
        return got;
    if (got < 4)
        return LIBUSB_ERROR_IO;
    const auto language = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8));
    got = libusb_get_string_descriptor(handle, index, language, raw.data(),
                                       static_cast<int>(raw.size()));
    if (got < 0)
        return got;
    if (got < 2 || raw[0] < 2 || raw[1] != LIBUSB_DT_STRING || raw[0] > got)
        return LIBUSB_ERROR_IO;
    out = FromUtf16(std::span<const std::uint8_t>(raw.data() + 2, raw[0] - 2u));
    return 0;
}

// The chip's product string and serial number, each read on its own, and its bus path (which
// needs nothing of the chip). 0, or the libusb error code of what failed: the chip could not be
// opened (LIBUSB_ERROR_ACCESS: no access rights), or it would not give a string it has.
int ReadNames(libusb_device* device, ChipNames& names) {
    names = ChipNames{};
    names.busPath = BusPathOf(device);
    libusb_device_descriptor descriptor{};
    if (const int got = libusb_get_device_descriptor(device, &descriptor); got < 0)
        return got;
    libusb_device_handle* handle = nullptr;
    if (const int opened = libusb_open(device, &handle); opened < 0)
        return opened;
    int result = ReadString(handle, descriptor.iProduct, names.product);
    if (result == 0)
        result = ReadString(handle, descriptor.iSerialNumber, names.serial);
    libusb_close(handle);
    return result;
}

constexpr const char* kNoLibusb = "libusb cannot be used, so no USB device can be found.";

std::string Capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// A chip whose names could not be read, and why (a libusb error code).
struct Unreadable {
    std::string busPath;
    int code = 0;
};

// In words: "the FTDI chip at 1-4.2 would not give its names: Pipe error".
std::string Describe(const Unreadable& chip) {
    return "the FTDI chip at " + chip.busPath +
           " would not give its names: " + libusb_strerror(static_cast<libusb_error>(chip.code));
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
    // path names a chip, whose channel A is opened. A bus path needs nothing of the chip, so a
    // chip is opened there also when its names cannot be read.
    FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) override {
        if (name == nullptr || handle == nullptr || !IsOpenFlag(flags))
            return FT_INVALID_PARAMETER;
        SetOpenFailure({});
        FtdiContext context(ftdi_new());
        // Without a working libusb there is no device to be found.
        if (!context) {
            SetOpenFailure(kNoLibusb);
            return FT_DEVICE_NOT_FOUND;
        }

        const std::string wanted = name;
        std::optional<Unreadable> unreadable;  // the first chip that would not give its names
        std::optional<FT_STATUS> result;
        const bool searched =
            ForEachChip(context.get(), [&](libusb_device* device, std::uint16_t productId) {
                std::optional<int> channel;
                if (flags == FT_OPEN_BY_LOCATION) {
                    if (wanted == BusPathOf(device))
                        channel = 0;
                } else {
                    ChipNames names;
                    if (const int failed = ReadNames(device, names); failed != 0) {
                        // A chip we may not even ask for its name could be the module.
                        if (!unreadable)
                            unreadable = Unreadable{names.busPath, failed};
                        return false;
                    }
                    if (flags == FT_OPEN_BY_DESCRIPTION)
                        channel = ftdi::MatchDescription(wanted, names.product, productId);
                    else if (!names.serial.empty() && wanted == names.serial)
                        channel = 0;
                }
                if (!channel)
                    return false;
                result = OpenChannel(context, device, *channel, handle);
                return true;
            });
        if (result)
            return *result;
        if (!searched) {
            SetOpenFailure(std::string("Cannot list the USB devices: ") +
                           ftdi_get_error_string(context.get()));
            return FT_OTHER_ERROR;
        }
        if (!unreadable)
            return FT_DEVICE_NOT_FOUND;
        // No access rights are the link's to explain; any other cause is told as it is.
        if (unreadable->code == LIBUSB_ERROR_ACCESS)
            return FT_DEVICE_NOT_OPENED;
        SetOpenFailure(Capitalised(Describe(*unreadable)) + ".");
        return FT_IO_ERROR;
    }

    // Every chip that can be a module is read; an FT2232H (the module's chip) whose names cannot
    // be read fails the listing, since it could be a module that would otherwise be left out.
    bool ListDevices(std::vector<DeviceEntry>& out, std::string& error) override {
        out.clear();
        FtdiContext context(ftdi_new());
        if (!context) {
            error = kNoLibusb;
            return false;
        }
        std::optional<Unreadable> unreadable;
        const bool listed =
            ForEachChip(context.get(), [&](libusb_device* device, std::uint16_t productId) {
                ChipNames names;
                if (const int failed = ReadNames(device, names); failed != 0) {
                    if (productId == ftdi::kModuleProductId && !unreadable)
                        unreadable = Unreadable{names.busPath, failed};
                    return false;
                }
                if (ftdi::MatchDescription(kModuleDescription, names.product, productId))
                    out.push_back(DeviceEntry{names.serial, names.busPath, kModuleDescription});
                return false;
            });
        if (!listed) {
            out.clear();
            error =
                std::string("Cannot list the USB devices: ") + ftdi_get_error_string(context.get());
            return false;
        }
        if (unreadable) {
            out.clear();
            error = "Cannot list the KVX-FPGA modules: " + Describe(*unreadable) + ".";
            if (unreadable->code == LIBUSB_ERROR_ACCESS)
                error += std::string(" ") + kAccessRightsAdvice;
            return false;
        }
        return true;
    }

    std::string OpenFailureReason() const override {
        const std::lock_guard lock(m_mutex);
        const auto it = m_openFailures.find(std::this_thread::get_id());
        return it == m_openFailures.end() ? std::string() : it->second;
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

    // Opens `channel` of the chip and registers it, taking `context` over; on failure the
    // context stays with the caller (its device list is still in use) and the reason is kept
    // for OpenFailureReason.
    FT_STATUS OpenChannel(FtdiContext& context, libusb_device* device, int channel,
                          FT_HANDLE* handle) {
        const std::string where = BusPathOf(device);
        const auto iface = static_cast<ftdi_interface>(INTERFACE_A + channel);
        if (ftdi_set_interface(context.get(), iface) != 0) {
            SetOpenFailure("The FTDI chip at " + where + " has no channel " +
                           static_cast<char>('A' + channel) + ".");
            return FT_OTHER_ERROR;
        }
        const int opened = ftdi_usb_open_dev(context.get(), device);
        if (opened == 0)
            return Register(std::move(context), handle);
        const std::string words = ftdi_get_error_string(context.get());
        switch (opened) {
            case -4: {
                // libusb_open failed, and libftdi keeps no cause: ask libusb once more.
                libusb_device_handle* probe = nullptr;
                const int code = libusb_open(device, &probe);
                if (code == 0)
                    libusb_close(probe);
                if (code == LIBUSB_ERROR_ACCESS)
                    return FT_DEVICE_NOT_OPENED;
                SetOpenFailure(
                    "The FTDI chip at " + where + " could not be opened: " +
                    (code == 0 ? words : libusb_strerror(static_cast<libusb_error>(code))) + ".");
                return code == LIBUSB_ERROR_NO_DEVICE ? FT_DEVICE_NOT_FOUND : FT_IO_ERROR;
            }
            case -8:  // the kernel driver may not be detached: no permission
                return FT_DEVICE_NOT_OPENED;
            case -3:   // configuration could not be set
            case -5:   // interface could not be claimed
            case -11:  // kernel driver could not be detached
                SetOpenFailure("Channel " + std::string(1, static_cast<char>('A' + channel)) +
                               " of the FTDI chip at " + where +
                               " is in use by another program or a kernel driver (" + words + ").");
                return FT_DEVICE_NOT_OPENED;
            default:
                SetOpenFailure("The FTDI chip at " + where + " could not be readied: " + words +
                               ".");
                return FT_IO_ERROR;
        }
    }

    // Keeps (or, empty, forgets) the reason of the calling thread's failed open.
    void SetOpenFailure(std::string text) {
        const std::lock_guard lock(m_mutex);
        if (text.empty())
            m_openFailures.erase(std::this_thread::get_id());
        else
            m_openFailures[std::this_thread::get_id()] = std::move(text);
    }

    mutable std::mutex m_mutex;  // guards the tables and the key counter
    std::map<std::uintptr_t, std::unique_ptr<Channel>> m_channels;
    std::map<std::thread::id, std::string> m_openFailures;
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
