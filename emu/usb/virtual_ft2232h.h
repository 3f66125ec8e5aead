// The KVX-FPGA module as the USB bus shows it: an FT2232H (vendor 0x0403, product 0x6010,
// bcdDevice 0x0700, product string "KVX-FPGA") with two high-speed interfaces, whose channel A is
// the emulator's MPSSE engine wired to the emulator's flash model. The stand-in libusb
// (libusb_shim.cpp) puts it on the bus; this class answers what reaches the device: control
// requests and bulk transfers, at times on the steady clock.
//
// Hardware facts (FTDI's FT2232H datasheet and the vendor requests as libftdi sends them):
//  - Interface 0 is channel A (bulk OUT 0x02, IN 0x81), interface 1 channel B (OUT 0x04,
//    IN 0x83), 512-byte packets. Vendor requests name the channel in the low byte of wIndex
//    (1 = A, 2 = B; 0 is taken as A).
//  - Requests: 0x00 reset (wValue 0) or purge (1: data from the host, 2: data to the host),
//    0x01-0x04, 0x06, 0x07 line settings (accepted), 0x05 modem status (2 bytes), 0x09 latency
//    timer (wValue, ms), 0x0A read it (1 byte), 0x0B bit mode (wValue = mode << 8 | mask),
//    0x0C read the low pins (1 byte), 0x90 read an EEPROM word (blank: 0xFFFF).
//  - Every IN packet starts with two modem-status bytes, also one that carries no data. The chip
//    sends reply bytes when the engine has flushed them (send immediate, a full packet, or its
//    latency timer), and, when it holds nothing, a packet of status bytes alone each time the
//    latency timer runs out. A bulk IN transfer ends with the first short packet.
//  - Time on the bus follows emu/bus_timing.h: the packets of an OUT transfer reach the engine
//    at the starts of their microframes, and the host sees a flushed byte (or a packet of status
//    bytes) one microframe after the chip sent it. What a transfer costs the host as a whole (at
//    least a microframe each way) is the stand-in libusb's to charge.
//
// Not thread-safe: the shim serialises every call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu/board.h"
#include "emu/faults.h"
#include "emu/mpsse_engine.h"
#include "emu/spi_flash.h"
#include "link/clock.h"

namespace vellumin::emu::usb {

inline constexpr std::uint16_t kVendorId = 0x0403;
inline constexpr std::uint16_t kProductId = 0x6010;
inline constexpr std::uint16_t kBcdDevice = 0x0700;
inline constexpr std::uint16_t kBcdUsb = 0x0200;
inline constexpr const char* kManufacturer = "Vellumin";
inline constexpr const char* kProduct = "KVX-FPGA";
// Device N (from 1) of the bus has the serial "KVX000N" (unless the environment gives it another,
// or none) and sits on port N of a hub at port 4 of bus 1 ("1-4.N"), at address 4 + N.
inline constexpr std::uint8_t kBusNumber = 1;
inline constexpr std::uint8_t kHubPort = 4;
inline constexpr std::size_t kMaxDevices = 16;
std::string SerialOf(std::size_t index);
// Where device `index` (from 0) sits: "1-4.N".
std::string BusPathOf(std::size_t index);
inline constexpr std::uint8_t kConfigurationValue = 1;
inline constexpr int kInterfaceCount = 2;
inline constexpr std::uint16_t kPacketSize = 512;
inline constexpr std::array<std::uint8_t, 2> kModemStatus = {0x32, 0x60};

struct Endpoints {
    std::uint8_t in;
    std::uint8_t out;
};
inline constexpr std::array<Endpoints, kInterfaceCount> kEndpoints = {{{0x81, 0x02}, {0x83, 0x04}}};

// One device, as the environment selects it: VELLUMIN_VUSB_FLASH lists one flash file per device
// (a.bin:b.bin; unset, one device), VELLUMIN_VUSB_FAULT gives a fault for every device or, as
// "KVX0002=unplug:200000" or "1-4.2=unplug:200000", for the devices with that serial or that bus
// path (several separated by commas), VELLUMIN_VUSB_TIMING the flash's busy times.
// VELLUMIN_VUSB_SERIAL lists the devices' serial numbers in the same way (KVX0001::X:X): an empty
// one is a chip without a serial string, as an EEPROM that sets none makes it; devices past the
// end of the list keep "KVX000N". VELLUMIN_VUSB_TRACE=FILE.vcd traces the flash's SPI lines
// (spi_trace.h) into FILE.vcd, or with several devices each into FILE-SERIAL.vcd (FILE-BUSPATH.vcd
// for one without a serial), from the first claim of channel A on.
struct VirtualConfig {
    std::size_t index = 0;  // place on the bus, from 0
    std::string flashFile;  // empty: an erased flash kept only while the process runs
    std::string fault;      // empty: none
    TimingProfile timing = TimingProfile::Typical;
    std::optional<std::string> serial;  // nothing: SerialOf(index); empty: no serial string
    std::string traceFile;              // the SPI trace (spi_trace.h); empty: none
    bool operator==(const VirtualConfig&) const = default;

    // The serial number the device gives, empty for none.
    std::string Serial() const { return serial ? *serial : SerialOf(index); }
};

// The emulator's faults that make sense on the bus, by the emulator's names (the rows of its
// fault table that this door takes, emu/faults.h): no-device (not on the bus), open-denied
// (listed, but opening it is refused, as without a udev rule), busy (another program holds the
// interfaces: claiming them fails), bitmode-fails (the bit-mode request stalls), write-fails:N
// (the Nth bulk OUT transfer to channel A fails and nothing of it arrives), no-reply (IN packets
// carry the status bytes alone), unplug:N (after N bytes written to channel A in total the device
// leaves the bus; the bytes up to the limit still arrive), the flash's own faults (stuck-busy,
// never-finishes, ignores-erase, drops-byte:N, write-protected, no-flash, overclock), and one
// that exists only here: strings-fail (the device stalls every request for a string descriptor,
// so that its names cannot be read).
//
// Channel B is an MPSSE engine of its own with nothing wired to it: in MPSSE mode its reads give
// 0xFF and its replies come back as channel A's do; the faults are channel A's alone.
struct DoorFault {
    Fault fault;
    bool claimBusy = false;
    bool stringsFail = false;
};

// Parses a fault; nothing (and `error` set) for an unknown one or one that this door lacks.
std::optional<DoorFault> ParseDoorFault(std::string_view text, std::string& error);
// Reads the environment; nothing (and `error` set) for an unknown timing profile or fault.
std::optional<std::vector<VirtualConfig>> ConfigFromEnvironment(std::string& error);

// One step of a bulk IN transfer: whether the transfer is complete, and otherwise the time at
// which the chip may next send something.
struct InStep {
    bool complete = false;
    Nanos wakeAt{0};
};

class VirtualFt2232h {
  public:
    // Builds the device for a board whose flash is the flash file (created erased when
    // missing; see flash_store.h) and applies the fault. The file is made and checked now, and
    // taken (locked, waiting for another run that holds it as flash_store.h says) when channel A
    // is first claimed (or used), so that a process holds only the files of the devices it
    // opens. A flash file that
    // may only be read is used read-only, its flash write-protected (BP1:BP0 set), so that
    // reading works and writing fails in words. Returns null with `error` set for a flash file
    // that is refused (wrong size, cannot be created) or an unknown fault.
    static std::unique_ptr<VirtualFt2232h> Create(const VirtualConfig& config, Nanos now,
                                                  std::string& error);
    ~VirtualFt2232h() = default;
    VirtualFt2232h(const VirtualFt2232h&) = delete;
    VirtualFt2232h& operator=(const VirtualFt2232h&) = delete;

    const VirtualConfig& config() const { return m_config; }
    // Whether the device is on the bus at all (no-device keeps it off, an unplug takes it off, and
    // so does a flash file that has failed: see FlashStore::Intact). With the device's lock: it
    // looks at the flash file.
    bool listed() const {
        return m_fault.fault.kind != FaultKind::NoDevice && !m_unplugged &&
               (m_board == nullptr || m_board->FlashFileIntact());
    }
    bool unplugged() const { return m_unplugged; }
    // Takes the device off the bus for good, as pulling its plug does: every call fails from now
    // on, and its flash file is synced and let go (a device plugged in again is a new object).
    void Unplug();
    // The flash contents (for tests, and what the flash file holds); takes the flash file as
    // Claim does, std::runtime_error when it is refused.
    FlashBytes& memory();

    // libusb_open: 0, or a libusb error code.
    int Open() const;
    // Whether an interface may be claimed (busy fault).
    bool ClaimAllowed() const { return !m_fault.claimBusy; }
    // libusb_claim_interface: 0, or a libusb error code. Claiming channel A takes the flash
    // file (a program that only reads the names opens the device but claims nothing):
    // LIBUSB_ERROR_BUSY when another run holds it past the wait, openError() then says which.
    int Claim(int interface);
    const std::string& openError() const { return m_openError; }

    // A control transfer; `data` is what the host sends (OUT) or the room for the answer (IN).
    // Returns the bytes moved, or a libusb error code (LIBUSB_ERROR_PIPE for a stall).
    int Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                std::uint16_t index, std::span<std::uint8_t> data, Nanos now);
    // A bulk OUT transfer, taken whole; returns the bytes taken or a libusb error code.
    int BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data, Nanos now);
    // Adds to an IN transfer of `buffer.size()` bytes, of which `filled` are in already, what
    // the chip sends by `now`. Returns a libusb error code in `error` when the endpoint is not
    // one of the device's or the device is gone.
    InStep BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::size_t& filled,
                  Nanos now, int& error);

    // Writes what the flash file has taken to the disk (if there is one), and what the SPI trace
    // holds, as the in-process emulator's close does; false with `error` when either fails. The
    // file holds every change as soon as it is made.
    bool SaveFlash(std::string& error) {
        if (m_board == nullptr)
            return true;  // nothing ran: the trace holds no change either
        const bool traced = m_board->FlushTrace(error);
        return m_board->store().Sync(error) && traced;
    }

    // The standard descriptors as the device sends them (a device without a serial has no
    // serial string index).
    std::vector<std::uint8_t> DeviceDescriptor() const;
    static std::vector<std::uint8_t> ConfigDescriptor();
    // A string descriptor (index 0: the language table), or nothing for an unknown index.
    std::optional<std::vector<std::uint8_t>> StringDescriptor(std::uint8_t index) const;
    // Where the device is: its port numbers from the root hub down, and its address.
    std::array<std::uint8_t, 2> PortNumbers() const {
        return {kHubPort, static_cast<std::uint8_t>(m_config.index + 1)};
    }
    std::uint8_t Address() const { return static_cast<std::uint8_t>(5 + m_config.index); }

  private:
    // Only Create builds a device (it may still fail after construction).
    struct Key {
        explicit Key() = default;
    };

  public:
    VirtualFt2232h(Key, const VirtualConfig& config, const DoorFault& fault, BoardOptions board,
                   Nanos now);

  private:
    // One channel's side of the chip: its bit mode and latency timer, the engine behind it, and
    // when it last sent a packet.
    struct Port {
        MpsseEngine* engine = nullptr;
        std::uint8_t mode = 0;
        std::uint8_t latencyMs = 16;
        Nanos lastPacket{0};
    };

    // The board of `options`, its flash file waited for up to `wait`; null with `error` and
    // `problem` set when the file is refused.
    static std::unique_ptr<Board> MakeBoard(BoardOptions options, std::chrono::milliseconds wait,
                                            std::string& error, FlashFileProblem& problem);
    // Makes the board unless it is there (channel A's first claim or use); false with
    // m_openError set.
    bool TakeBoard(FlashFileProblem& problem);
    // Opens the SPI trace unless there is none or it is open; false with m_openError set.
    bool OpenTrace(FlashFileProblem& problem);
    Port* PortForIndex(std::uint16_t index);
    int Vendor(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
               std::uint16_t index, std::span<std::uint8_t> data, Nanos now);
    int Standard(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                 std::span<std::uint8_t> data) const;

    VirtualConfig m_config;
    DoorFault m_fault;
    BoardOptions m_boardOptions;
    std::unique_ptr<Board> m_board;  // from the first Open
    std::string m_openError;
    // Channel B's engine has nothing on its pins: what it reads in is the pulled-up 0xFF.
    MpsseEngine m_channelB{nullptr};
    std::array<Port, kInterfaceCount> m_ports;
    std::uint64_t m_outTransfers = 0;  // bulk OUT transfers to channel A
    std::uint64_t m_bytesOut = 0;      // bytes that reached channel A
    bool m_unplugged = false;
    bool m_left = false;  // unplugged by Unplug: the board is gone and never taken again
};

}  // namespace vellumin::emu::usb
