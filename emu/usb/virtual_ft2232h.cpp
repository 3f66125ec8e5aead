/*
 * Answers USB traffic for one emulated device, and builds the list of devices and their settings
 * from environment variables. Control requests split into standard ones, answered from descriptors
 * built on the spot, and vendor ones, which change a channel's state. Bulk OUT data goes to the
 * channel's engine; bulk IN wraps the engine's replies in packets and says when to ask again.
 * Channel A's engine belongs to the board, which exists only once TakeBoard has succeeded, so the
 * vendor and bulk paths call that before they touch a port. Time is passed in as an argument and
 * nothing here sleeps for the bus.
 */
#include "emu/usb/virtual_ft2232h.h"

#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "emu/bus_timing.h"

namespace vellumin::emu::usb {
namespace {

// Vendor requests of the chip.
enum class Request : std::uint8_t {
    Reset = 0x00,
    ModemControl = 0x01,
    FlowControl = 0x02,
    BaudRate = 0x03,
    LineData = 0x04,
    PollModemStatus = 0x05,
    EventChar = 0x06,
    ErrorChar = 0x07,
    SetLatency = 0x09,
    GetLatency = 0x0A,
    SetBitMode = 0x0B,
    ReadPins = 0x0C,
    ReadEeprom = 0x90,
};

// wValue of the reset request.
constexpr std::uint16_t kResetPort = 0;
constexpr std::uint16_t kPurgeToChip = 1;
constexpr std::uint16_t kPurgeToHost = 2;

constexpr std::uint8_t kModeMpsse = 0x02;
// Room for reply bytes in one IN packet: 512 - 2 = 510. BulkIn compares against this to tell a
// full packet from a short one.
constexpr std::size_t kPacketPayload = kPacketSize - kModemStatus.size();
// BulkOut cuts data by kPacketSize but takes arrival times from the bus timing code, so both must
// mean the same packet.
static_assert(kPacketSize == kBulkPacketSize);

// Low byte first, the order USB uses for multi-byte fields: 0x0403 goes out as 03 04.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Builds a string descriptor: total length, type, then each character as a 16-bit unit with a zero
// high byte. "KVX-FPGA" has 8 characters, so its length byte is 2 + 2 * 8 = 18.
std::vector<std::uint8_t> StringOf(std::string_view text) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
    for (char c : text)
        Put16(out, static_cast<std::uint8_t>(c));
    return out;
}

// Copies as much of the answer as the host left room for and returns that count. A short request
// is not an error: hosts commonly read the first 9 bytes of a configuration descriptor to learn
// its total length, then ask again for all of it.
int Answer(std::span<std::uint8_t> data, std::span<const std::uint8_t> answer) {
    const std::size_t n = std::min(data.size(), answer.size());
    std::copy_n(answer.begin(), n, data.begin());
    return static_cast<int>(n);
}

bool IsIn(std::uint8_t requestType) {
    return (requestType & LIBUSB_ENDPOINT_IN) != 0;
}

}  // namespace

std::optional<DoorFault> ParseDoorFault(std::string_view text, std::string& error) {
    // The faults of single driver calls (a short read, say) have no counterpart on the bus: the
    // table says which faults this door takes.
    const auto fault = ParseFault(text, error, FaultDoor::Usb);
    if (!fault)
        return std::nullopt;
    // The two flags are worked out once here; Claim and StringDescriptor then read them instead of
    // the fault's kind.
    return DoorFault{*fault, fault->kind == FaultKind::Busy, fault->kind == FaultKind::StringsFail};
}

// Pads the one-based number to four digits: index 0 gives KVX0001, index 11 gives KVX0012. The
// size test keeps the unsigned subtraction from wrapping once the number is longer than four
// digits.
std::string SerialOf(std::size_t index) {
    const std::string number = std::to_string(index + 1);
    return "KVX" + std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number;
}

std::string BusPathOf(std::size_t index) {
    return std::to_string(kBusNumber) + "-" + std::to_string(kHubPort) + "." +
           std::to_string(index + 1);
}

namespace {

// Keeps empty parts, and so returns at least one: "" gives one empty string and "a::b" gives three
// parts. The callers rely on this, since an unset flash list must still make one device and an
// empty serial has a meaning.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find(separator, at);
        // For the last part end is npos; end - at is then still larger than what is left, and
        // substr stops at the end of the text.
        parts.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

}  // namespace

// The order of the steps matters. The flash list fixes how many devices there are, the serials
// come next, and only then the traces and faults, because both look devices up by Serial().
std::optional<std::vector<VirtualConfig>> ConfigFromEnvironment(std::string& error) {
    // Treats an unset variable like an empty one. The serial list below cannot use it, because
    // there the two differ.
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value == nullptr ? "" : value);
    };
    TimingProfile timing = TimingProfile::Typical;
    const std::string timingName = env("VELLUMIN_VUSB_TIMING");
    if (!timingName.empty()) {
        const auto profile = ParseTimingProfile(timingName);
        if (!profile) {
            error = "unknown timing profile: " + timingName;
            return std::nullopt;
        }
        timing = *profile;
    }
    const std::vector<std::string> files = Split(env("VELLUMIN_VUSB_FLASH"), ':');
    if (files.size() > kMaxDevices) {
        error = "at most " + std::to_string(kMaxDevices) + " virtual devices";
        return std::nullopt;
    }
    std::vector<VirtualConfig> configs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // One file cannot be two devices' flash: the second would only wait for the first's lock.
        for (std::size_t j = 0; j < i; ++j) {
            if (SameFlashFile(files[i], files[j])) {
                error = "the flash file " + files[i] + " is named twice";
                return std::nullopt;
            }
        }
        configs.push_back(VirtualConfig{i, files[i], "", timing, std::nullopt, ""});
    }
    // Unset leaves every device its default serial. Set but empty splits into one empty entry,
    // which gives the first device no serial at all. Entries beyond the last device are ignored.
    if (const char* serials = std::getenv("VELLUMIN_VUSB_SERIAL"); serials != nullptr) {
        const std::vector<std::string> list = Split(serials, ':');
        for (std::size_t i = 0; i < list.size() && i < configs.size(); ++i)
            configs[i].serial = list[i];
    }
    if (const std::string trace = env("VELLUMIN_VUSB_TRACE"); !trace.empty()) {
        for (VirtualConfig& config : configs) {
            const std::string serial = config.Serial();
            config.traceFile =
                configs.size() == 1
                    ? trace
                    : TracePathFor(trace, serial.empty() ? BusPathOf(config.index) : serial);
        }
    }
    const std::string faults = env("VELLUMIN_VUSB_FAULT");
    if (!faults.empty()) {
        // A fault for one device wins over one for all.
        std::vector<bool> named(configs.size(), false);
        // For "no-reply,KVX0002=busy" device 2 gets busy and the others no-reply, and the same
        // holds with the entries swapped, since a general entry skips devices already marked in
        // named. Of two entries naming the same device, the later one stands.
        for (const std::string& entry : Split(faults, ',')) {
            const std::size_t equals = entry.find('=');
            const std::string fault =
                equals == std::string::npos ? entry : entry.substr(equals + 1);
            // Parsed here only to refuse a bad fault early. The configuration keeps the text, and
            // Create parses it again.
            if (!ParseDoorFault(fault, error))
                return std::nullopt;
            if (equals == std::string::npos) {
                for (std::size_t i = 0; i < configs.size(); ++i) {
                    if (!named[i])
                        configs[i].fault = fault;
                }
                continue;
            }
            // Every device with that serial, or the one at that bus path.
            const std::string name = entry.substr(0, equals);
            bool found = false;
            for (std::size_t i = 0; i < configs.size(); ++i) {
                // An empty name must not match, or "=busy" would pick out every device that has no
                // serial. As it is, such an entry ends in the error below.
                if (name.empty() || (configs[i].Serial() != name && BusPathOf(i) != name))
                    continue;
                configs[i].fault = fault;
                named[i] = true;
                found = true;
            }
            if (!found) {
                error = "no virtual device has the serial or bus path " + name;
                return std::nullopt;
            }
        }
    }
    return configs;
}

// Channel A's engine stays null until TakeBoard makes the board, while channel B's is ready at
// once. An unplug limit of 0 bytes is reached before anything is written, so that device starts
// off the bus.
VirtualFt2232h::VirtualFt2232h(Key, const VirtualConfig& config, const DoorFault& fault,
                               BoardOptions board, Nanos now)
    : m_config(config),
      m_fault(fault),
      m_boardOptions(std::move(board)),
      m_unplugged(fault.fault.kind == FaultKind::Unplug && fault.fault.n == 0) {
    // Points into this object, so the device must stay where it was built; its copy operations are
    // deleted.
    m_ports[1].engine = &m_channelB;
    for (Port& port : m_ports) {
        port.lastPacket = now;
    }
}

// Tries the file for writing first, and read-only only if access was refused and the file exists.
// A missing file that could not be created therefore stays an error. The options are a copy:
// neither the wait nor the read-only flag reaches the caller, so the next attempt starts again
// with writing.
std::unique_ptr<Board> VirtualFt2232h::MakeBoard(BoardOptions options,
                                                 std::chrono::milliseconds wait, std::string& error,
                                                 FlashFileProblem& problem) {
    options.store.lockWait = wait;
    auto board = Board::Create(options, error, problem);
    if (!board && problem == FlashFileProblem::Access &&
        ::access(options.store.path.c_str(), F_OK) == 0) {
        // There, but not ours to write: a flash that can be read and refuses to be written.
        options.store.readOnly = true;
        board = Board::Create(options, error, problem);
        if (board)
            board->flash().SetNonVolatileStatus(kStatusBlockProtect);
    }
    return board;
}

std::unique_ptr<VirtualFt2232h> VirtualFt2232h::Create(const VirtualConfig& config, Nanos now,
                                                       std::string& error) {
    const auto fault = ParseDoorFault(config.fault, error);
    if (!fault)
        return nullptr;
    BoardOptions options;
    options.timing = config.timing;
    options.fault = fault->fault;
    options.store.path = config.flashFile;
    // The file made and checked, its lock tried once and let go: one that another run holds is
    // waited for by the first Open.
    FlashFileProblem problem = FlashFileProblem::None;
    // The board made here is a temporary that dies with the condition, and the lock goes with it.
    // A wait of 0 keeps creation from blocking, and InUse is let through because the file may be
    // free by the time it is needed.
    if (!MakeBoard(options, std::chrono::milliseconds(0), error, problem) &&
        problem != FlashFileProblem::InUse)
        return nullptr;
    // An attempt that was let through may have left its message behind.
    error.clear();
    return std::make_unique<VirtualFt2232h>(Key(), config, *fault, std::move(options), now);
}

// Does nothing when the board is there, so callers may use it freely before each access. After a
// failure a later call tries again, unless the device has left through Unplug.
bool VirtualFt2232h::TakeBoard(FlashFileProblem& problem) {
    if (m_board != nullptr)
        return true;
    // Unplug has destroyed the board, so without this test the next call would lock the flash file
    // again for a device that is gone.
    if (m_left) {
        m_openError = "the virtual device " + m_config.Serial() + " has left the bus";
        problem = FlashFileProblem::Unusable;
        return false;
    }
    m_openError.clear();
    // Must come before the board is made: the board gets its trace through m_boardOptions.
    if (!OpenTrace(problem))
        return false;
    m_board = MakeBoard(m_boardOptions, m_boardOptions.store.lockWait, m_openError, problem);
    if (m_board == nullptr)
        return false;
    // The pointer is good only as long as m_board lives; Unplug clears it before destroying the
    // board.
    m_ports[0].engine = &m_board->engine();
    return true;
}

bool VirtualFt2232h::OpenTrace(FlashFileProblem& problem) {
    // The trace may be open already when an earlier call opened it and then failed to get the
    // flash file. It is used again rather than opened a second time.
    if (m_config.traceFile.empty() || m_boardOptions.trace)
        return true;
    m_boardOptions.trace = SpiTrace::Open(m_config.traceFile, m_openError);
    if (!m_boardOptions.trace) {
        problem = FlashFileProblem::Unusable;
        return false;
    }
    // Kept while the process runs, so that a device plugged in again (a new chip in the same
    // place) goes on with the trace instead of starting it anew.
    static std::mutex mutex;
    static std::vector<std::shared_ptr<SpiTrace>> kept;
    // The list is shared by all devices of the process, so it needs a lock of its own.
    const std::lock_guard lock(mutex);
    kept.push_back(m_boardOptions.trace);
    return true;
}

void VirtualFt2232h::Unplug() {
    std::string ignored;  // a failed flash file has told its reason already
    // Saving comes first, because SaveFlash reports success without doing anything once the board
    // is gone.
    SaveFlash(ignored);
    m_unplugged = true;
    m_left = true;
    m_ports[0].engine = nullptr;
    m_board.reset();  // and with it the lock on the flash file
}

// Takes the flash file if that has not happened yet, so the first call can wait for the lock.
// Don't hold the reference across Unplug, which destroys the board.
FlashBytes& VirtualFt2232h::memory() {
    FlashFileProblem problem = FlashFileProblem::None;
    if (!TakeBoard(problem))
        throw std::runtime_error(m_openError);
    return m_board->memory();
}

int VirtualFt2232h::Open() const {
    if (!listed())
        return LIBUSB_ERROR_NO_DEVICE;
    if (m_fault.fault.kind == FaultKind::OpenDenied)
        return LIBUSB_ERROR_ACCESS;
    return LIBUSB_SUCCESS;
}

int VirtualFt2232h::Claim(int interface) {
    if (m_left)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!ClaimAllowed())
        return LIBUSB_ERROR_BUSY;
    FlashFileProblem problem = FlashFileProblem::None;
    // Only interface 0 needs the flash file at this point. A refusal other than a held lock is
    // reported as an access error, with the reason in openError().
    if (interface == 0 && !TakeBoard(problem))
        return problem == FlashFileProblem::InUse ? LIBUSB_ERROR_BUSY : LIBUSB_ERROR_ACCESS;
    return LIBUSB_SUCCESS;
}

// The pieces add up to the 18 bytes announced in the first one: 2 + 2 + 4 + 6 + 4.
std::vector<std::uint8_t> VirtualFt2232h::DeviceDescriptor() const {
    std::vector<std::uint8_t> d{LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
    Put16(d, kBcdUsb);
    d.insert(d.end(), {0x00, 0x00, 0x00, 64});  // class per interface, EP0 of 64 bytes
    Put16(d, kVendorId);
    Put16(d, kProductId);
    Put16(d, kBcdDevice);
    // Manufacturer, product and serial strings (index 0: none); one configuration.
    const std::uint8_t serialIndex = m_config.Serial().empty() ? 0 : 3;
    d.insert(d.end(), {1, 2, serialIndex, 1});
    return d;
}

// The total is 9 + 2 * (9 + 2 * 7) = 55 bytes and must match what is appended below, because hosts
// use it as the length to read.
std::vector<std::uint8_t> VirtualFt2232h::ConfigDescriptor() {
    constexpr std::uint16_t kTotal =
        LIBUSB_DT_CONFIG_SIZE +
        kInterfaceCount * (LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE);
    std::vector<std::uint8_t> d{LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG};
    Put16(d, kTotal);
    // Two interfaces, configuration 1, no string, bus powered, 100 mA.
    d.insert(d.end(), {kInterfaceCount, kConfigurationValue, 0, 0x80, 50});
    for (std::uint8_t i = 0; i < kInterfaceCount; ++i) {
        // Vendor-specific class, two endpoints, the product string as its name.
        d.insert(d.end(),
                 {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, i, 0, 2, 0xFF, 0xFF, 0xFF, 2});
        for (std::uint8_t ep : {kEndpoints[i].in, kEndpoints[i].out}) {
            d.insert(d.end(),
                     {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, ep, LIBUSB_TRANSFER_TYPE_BULK});
            Put16(d, kPacketSize);
            d.push_back(0);
        }
    }
    return d;
}

std::optional<std::vector<std::uint8_t>> VirtualFt2232h::StringDescriptor(
    std::uint8_t index) const {
    // Index 0, the language table, is still answered under this fault; the strings themselves are
    // refused.
    if (m_fault.stringsFail && index != 0)
        return std::nullopt;
    const std::string serial = m_config.Serial();
    switch (index) {
        case 0:
            return std::vector<std::uint8_t>{4, LIBUSB_DT_STRING, 0x09, 0x04};  // US English
        case 1:
            return StringOf(kManufacturer);
        case 2:
            return StringOf(kProduct);
        case 3:
            if (serial.empty())
                return std::nullopt;
            return StringOf(serial);
        default:
            return std::nullopt;
    }
}

int VirtualFt2232h::Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                            std::uint16_t index, std::span<std::uint8_t> data, Nanos now) {
    if (!listed())
        return LIBUSB_ERROR_NO_DEVICE;
    // Bits 5 and 6 hold the kind of request, whatever the direction in bit 7: 0x40 and 0xC0 are
    // both vendor requests. Class requests stall.
    switch (requestType & (0x03 << 5)) {
        case LIBUSB_REQUEST_TYPE_STANDARD:
            return Standard(requestType, request, value, data);
        case LIBUSB_REQUEST_TYPE_VENDOR:
            return Vendor(requestType, request, value, index, data, now);
        default:
            return LIBUSB_ERROR_PIPE;
    }
}

int VirtualFt2232h::Standard(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                             std::span<std::uint8_t> data) const {
    switch (request) {
        case LIBUSB_REQUEST_GET_DESCRIPTOR: {
            if (!IsIn(requestType))
                return LIBUSB_ERROR_PIPE;
            // The high byte of wValue is the descriptor type and the low byte its index: 0x0302
            // asks for string 2, the product name.
            const auto type = static_cast<std::uint8_t>(value >> 8);
            const auto number = static_cast<std::uint8_t>(value & 0xFF);
            if (type == LIBUSB_DT_DEVICE)
                return Answer(data, DeviceDescriptor());
            if (type == LIBUSB_DT_CONFIG && number == 0)
                return Answer(data, ConfigDescriptor());
            if (type == LIBUSB_DT_STRING) {
                if (const auto s = StringDescriptor(number))
                    return Answer(data, *s);
            }
            return LIBUSB_ERROR_PIPE;
        }
        case LIBUSB_REQUEST_GET_STATUS:
            return Answer(data, std::array<std::uint8_t, 2>{0, 0});
        case LIBUSB_REQUEST_GET_CONFIGURATION:
            return Answer(data, std::array<std::uint8_t, 1>{kConfigurationValue});
        case LIBUSB_REQUEST_SET_CONFIGURATION:
            // Accepts 0 (unconfigured) and the one configuration there is; neither changes any
            // state here.
            return value <= kConfigurationValue ? 0 : LIBUSB_ERROR_PIPE;
        case LIBUSB_REQUEST_SET_INTERFACE:
            // The value is the alternate setting, and the descriptors offer only setting 0.
            return value == 0 ? 0 : LIBUSB_ERROR_PIPE;
        default:
            return LIBUSB_ERROR_PIPE;
    }
}

VirtualFt2232h::Port* VirtualFt2232h::PortForIndex(std::uint16_t index) {
    switch (index & 0xFF) {
        case 0:
        case 1:
            return &m_ports[0];
        case 2:
            return &m_ports[1];
        default:
            return nullptr;
    }
}

int VirtualFt2232h::Vendor(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                           std::uint16_t index, std::span<std::uint8_t> data, Nanos now) {
    // Comes before the channel is looked up, so a request for channel B takes the flash file too.
    if (FlashFileProblem problem = FlashFileProblem::None; !TakeBoard(problem))
        return LIBUSB_ERROR_IO;
    Port* port = PortForIndex(index);
    if (port == nullptr)
        return LIBUSB_ERROR_PIPE;
    switch (static_cast<Request>(request)) {
        case Request::Reset:
            if (port->engine != nullptr && (value == kResetPort || value == kPurgeToHost))
                port->engine->PurgeReplies();
            // The engine keeps a command it has begun: a purge of the data from the host only
            // empties the chip's receive buffer, which the engine has always drained already.
            return value <= kPurgeToHost ? 0 : LIBUSB_ERROR_PIPE;
        case Request::ModemControl:
        case Request::FlowControl:
        case Request::BaudRate:
        case Request::LineData:
        case Request::EventChar:
        case Request::ErrorChar:
            return 0;
        case Request::PollModemStatus:
            return Answer(data, kModemStatus);
        case Request::SetLatency:
            // The chip counts at least one millisecond.
            port->latencyMs = std::max<std::uint8_t>(1, static_cast<std::uint8_t>(value & 0xFF));
            // The value is kept in two places: the port's copy times the packets of status bytes
            // alone, the engine's the replies it holds back.
            if (port->engine != nullptr)
                port->engine->SetLatencyTimer(std::chrono::milliseconds(port->latencyMs));
            return 0;
        case Request::GetLatency:
            return Answer(data, std::array<std::uint8_t, 1>{port->latencyMs});
        case Request::SetBitMode: {
            if (m_fault.fault.kind == FaultKind::BitModeFails)
                return LIBUSB_ERROR_PIPE;
            // The mode is the high byte: 0x020B selects mode 0x02, MPSSE. The port remembers it
            // even if the engine turns it down, and BulkOut feeds data only while it is MPSSE.
            port->mode = static_cast<std::uint8_t>(value >> 8);
            if (port->engine != nullptr) {
                // Modes other than MPSSE (bit-bang, host bus, ...) are not emulated: the engine
                // is reset and what is written is dropped.
                if (!port->engine->SetBitMode(port->mode, now))
                    port->engine->SetBitMode(0x00, now);
            }
            return 0;
        }
        case Request::ReadPins:
            return Answer(data,
                          std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(
                              port->engine != nullptr ? port->engine->LowPinLevels() : 0xFF)});
        case Request::ReadEeprom:
            if (!IsIn(requestType))
                return LIBUSB_ERROR_PIPE;
            return Answer(data, std::array<std::uint8_t, 2>{0xFF, 0xFF});
    }
    // Reached by request numbers the enum does not list: the cast accepts any byte, and the switch
    // has no default.
    return LIBUSB_ERROR_PIPE;
}

int VirtualFt2232h::BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, Nanos now) {
    if (!listed())
        return LIBUSB_ERROR_NO_DEVICE;
    if (FlashFileProblem problem = FlashFileProblem::None; !TakeBoard(problem))
        return LIBUSB_ERROR_IO;
    const auto port = std::find_if(kEndpoints.begin(), kEndpoints.end(),
                                   [endpoint](const Endpoints& e) { return e.out == endpoint; });
    if (port == kEndpoints.end())
        return LIBUSB_ERROR_IO;
    // The position in kEndpoints is also the index into m_ports, so both must list the channels in
    // the same order.
    Port& p = m_ports[static_cast<std::size_t>(port - kEndpoints.begin())];
    if (&p != &m_ports[0]) {
        // Channel B: nothing on its lines, and none of the faults, which are channel A's.
        if (p.mode == kModeMpsse)
            p.engine->Feed(data, now);
        // In modes other than MPSSE the bytes are dropped but still count as taken, so the host
        // sees a complete transfer.
        return static_cast<int>(data.size());
    }

    const Fault& fault = m_fault.fault;
    // Transfers are counted only under this fault, and just one fails: with n = 2 the first goes
    // through, the second fails and the third goes through again.
    if (fault.kind == FaultKind::WriteFails && ++m_outTransfers == fault.n)
        return LIBUSB_ERROR_IO;
    std::span<const std::uint8_t> arriving = data;
    // With a limit of 1000 and 600 bytes already in, a transfer of 512 delivers its first 400
    // bytes and then reports the device gone. The subtraction cannot wrap: m_bytesOut never passes
    // the limit, and once it gets there listed() refuses further transfers.
    if (fault.kind == FaultKind::Unplug && data.size() >= fault.n - m_bytesOut) {
        arriving = data.first(fault.n - m_bytesOut);
        m_unplugged = true;
    }
    m_bytesOut += arriving.size();
    if (p.mode == kModeMpsse) {
        // The bytes reach the engine packet by packet, each at the start of its microframe.
        for (std::size_t at = 0; at < arriving.size(); at += kPacketSize) {
            // 1300 bytes go in as 512, 512 and 276, as packets 0, 1 and 2 of the transfer.
            const std::size_t n = std::min<std::size_t>(kPacketSize, arriving.size() - at);
            p.engine->Feed(arriving.subspan(at, n), OutPacketArrives(now, at / kPacketSize));
        }
    }
    // A transfer that ends exactly at the limit still completes; the device is gone after it.
    if (arriving.size() < data.size())
        return LIBUSB_ERROR_NO_DEVICE;
    return static_cast<int>(data.size());
}

// One transfer may take several calls. While complete is false, the caller waits until wakeAt and
// calls again with the same buffer and filled, which says where the next packet goes. Errors also
// count as complete, so that the caller stops.
InStep VirtualFt2232h::BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                              std::size_t& filled, Nanos now, int& error) {
    error = LIBUSB_SUCCESS;
    if (!listed()) {
        error = LIBUSB_ERROR_NO_DEVICE;
        return {true, now};
    }
    if (FlashFileProblem problem = FlashFileProblem::None; !TakeBoard(problem)) {
        error = LIBUSB_ERROR_IO;
        return {true, now};
    }
    const auto port = std::find_if(kEndpoints.begin(), kEndpoints.end(),
                                   [endpoint](const Endpoints& e) { return e.in == endpoint; });
    if (port == kEndpoints.end()) {
        error = LIBUSB_ERROR_IO;
        return {true, now};
    }
    Port& p = m_ports[static_cast<std::size_t>(port - kEndpoints.begin())];
    MpsseEngine* engine = p.engine;
    // Dropped on each call before anything is counted, so the loop below finds no replies and
    // sends status bytes only.
    if (&p == &m_ports[0] && m_fault.fault.kind == FaultKind::NoReply)
        engine->PurgeReplies();

    auto putPacket = [&](std::size_t payload) {
        std::copy(kModemStatus.begin(), kModemStatus.end(), buffer.begin() + filled);
        filled += kModemStatus.size();
        if (payload > 0)
            filled += engine->TakeReplies(buffer.subspan(filled, payload));
        // Restarts the idle timer, which runs from the last packet of either kind.
        p.lastPacket = now - kMicroframe;  // when the chip sent it
    };

    for (;;) {
        const std::size_t room = buffer.size() - filled;
        // Two bytes or fewer could hold no reply byte after the status bytes, so the transfer
        // counts as full. A 512-byte buffer ends here after one full packet, without waiting for a
        // short one.
        if (room <= kModemStatus.size())
            return {true, now};
        const std::size_t payloadRoom = std::min(kPacketPayload, room - kModemStatus.size());
        // The host sees what the chip flushed one microframe before.
        const std::size_t flushed = engine != nullptr ? engine->FlushedBy(now - kMicroframe) : 0;
        if (flushed > 0) {
            // With 700 bytes flushed and a 1024-byte buffer, the first packet carries 510 and the
            // loop goes on; the second carries 190, is short and ends the transfer with filled at
            // 2 + 510 + 2 + 190 = 704.
            const std::size_t payload = std::min(flushed, payloadRoom);
            putPacket(payload);
            // A full packet leaves the transfer open for more; a short one ends it.
            if (payload < kPacketPayload)
                return {true, now};
            continue;
        }
        // Bytes the engine holds back go out when their send time comes.
        if (engine != nullptr && !engine->replies().empty())
            return {false, ReplySeenAt(engine->replies().front().flushedAt)};
        // Nothing held: status bytes alone once the latency timer has run out, seen a
        // microframe later.
        const Nanos expiry = ReplySeenAt(p.lastPacket + std::chrono::milliseconds(p.latencyMs));
        // This also ends a transfer whose replies filled their last packet exactly: 510 bytes in a
        // larger buffer are followed, once the timer runs out, by a packet of two status bytes.
        if (now >= expiry) {
            putPacket(0);
            return {true, now};
        }
        // The expiry is still ahead. Replies flushed in the meantime are picked up by the next
        // call, which looks at the engine afresh.
        return {false, expiry};
    }
}

}  // namespace vellumin::emu::usb
