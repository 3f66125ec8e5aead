// Injected faults of the emulated module, selected by name. Each is deterministic: the same
// calls meet the same failure every run. Faults of the calls themselves live in FaultDriver, a
// wrapper around the emulated driver; the others are flags set into the driver, the engine's
// wiring or the flash model when the emulator is built.
//
// A new fault is one row of the table in faults.cpp (its name, what its N counts, which
// operations meet it, which doors take it, its help line) and its effect (in FaultDriver, the
// board, or the virtual USB device); --help, the completion and the operation tests take it
// from the table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/d2xx.h"

namespace vellumin::emu {

enum class FaultKind {
    None,
    NoDevice,
    OpenDenied,
    BitModeFails,
    DivisorFails,
    WriteFails,  // the Nth FT_Write
    ReadFails,   // the Nth FT_Read that asks for at least one byte
    ShortRead,
    NoReply,
    ExtraBytes,
    Unplug,  // after N bytes written
    StuckBusy,
    WriteProtected,
    WriteProtectPin,  // W# held low with SRWD set: the status register cannot be written
    NoFlash,
    Overclock,      // the flash corrupts commands clocked above its limits
    Busy,           // channel A is claimed by another program: the open is refused
    StringsFail,    // the chip stalls every request for a string descriptor (USB door only)
    NeverFinishes,  // a write cycle, once started, never ends
    IgnoresErase,   // the first erase is not executed: the latch stays set, the flash idle
    DropsByte,      // page programs leave the byte at address N as it was
};

struct Fault {
    FaultKind kind = FaultKind::None;
    std::uint64_t n = 0;  // N of the faults that take one
};

// What the N of a fault counts.
enum class FaultArg {
    None,
    Writes,   // the Nth FT_Write (the Nth bulk OUT transfer on the USB door), from 1
    Reads,    // the Nth FT_Read that asks for at least one byte, from 1
    Bytes,    // bytes written to the module, from 0
    Cycles,   // the Nth write cycle of the flash (an erase, a page, a status write), from 1
    Address,  // a flash address, 0 to 0x3FFFF (decimal, or hexadecimal after 0x)
};

// Which operations meet a fault, for the tests that run every fault in every operation: they
// take their faults from this table, so that a new row is covered on the day it is added.
enum class FaultReach {
    Every,         // every operation that opens the module meets it, wherever its N lies in the run
    WriteCycles,   // an operation that starts a write cycle (erase, page, status register)
    Erases,        // an operation that erases a sector or the whole flash
    CheckedPages,  // an operation that programs a page over the address and reads it back
    Protection,    // the protection tests judge it: what it refuses depends on the bits asked for
    Clock,         // none that keeps to the flash's clock limits (the fast clock tests judge it)
};

// The two ways into the emulated module: the in-process driver and the virtual USB device.
enum class FaultDoor { InProcess, Usb };

struct FaultInfo {
    std::string_view name;
    FaultKind kind;
    FaultArg arg;
    FaultReach reach;
    bool inProcess;  // taken by the in-process emulator (--emulate-fault)
    bool usb;        // taken by the virtual USB device (VELLUMIN_VUSB_FAULT)
    std::string_view help;

    bool takesN() const { return arg != FaultArg::None; }
    bool OnDoor(FaultDoor door) const { return door == FaultDoor::InProcess ? inProcess : usb; }
};

// Every fault, in the order --help lists them.
std::span<const FaultInfo> Faults();
// The row of `kind`; null for FaultKind::None.
const FaultInfo* FindFault(FaultKind kind);
// The names of the faults that `door` takes, in table order (for completion).
std::vector<std::string> FaultNames(FaultDoor door = FaultDoor::InProcess);

// Parses "name" or "name:N"; an empty text is no fault. Returns nothing and sets `error` for an
// unknown name, a bad N, or a fault that `door` does not have.
std::optional<Fault> ParseFault(std::string_view text, std::string& error,
                                FaultDoor door = FaultDoor::InProcess);

// One line per fault name that `door` takes, with what it does, for --help.
std::string FaultHelp(FaultDoor door = FaultDoor::InProcess);

// Passes every call to `inner` except those the fault makes fail.
class FaultDriver final : public ForwardingDriver {
  public:
    // `inner` must outlive the wrapper.
    FaultDriver(Driver& inner, const Fault& fault) : ForwardingDriver(inner), m_fault(fault) {
        m_gone = fault.kind == FaultKind::Unplug && fault.n == 0;
    }

    FT_STATUS FT_OpenEx(const char* description, std::uint32_t flags, FT_HANDLE* handle) override;
    FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                             std::uint32_t writeTimeoutMs) override;
    FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) override;
    FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                      std::uint32_t* bytesRead) override;
    FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override;
    FT_STATUS FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override;
    FT_STATUS FT_Close(FT_HANDLE handle) override;

    // Whether the device is on the bus (not kept off it, not unplugged).
    bool present() const { return !m_gone && !Is(FaultKind::NoDevice); }

  private:
    bool Is(FaultKind kind) const { return m_fault.kind == kind; }

    Fault m_fault;
    bool m_gone = false;  // unplugged
    bool m_firstWriteSinceOpen = false;
    std::uint64_t m_writeCalls = 0;
    std::uint64_t m_readCalls = 0;
    std::uint64_t m_bytesWritten = 0;
};

}  // namespace vellumin::emu
