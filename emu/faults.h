// Injected faults of the emulated module, selected by name. Each is deterministic: the same
// calls meet the same failure every run. Faults of the calls themselves live in FaultDriver, a
// wrapper around the emulated driver; the others are flags set into the driver, the engine's
// wiring or the flash model when the emulator is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    Overclock,  // the flash corrupts commands clocked above its limits
};

struct Fault {
    FaultKind kind = FaultKind::None;
    std::uint64_t n = 0;  // N of the faults that take one
};

// Parses "name" or "name:N"; an empty text is no fault. Returns nothing and sets `error` for an
// unknown name or a bad N.
std::optional<Fault> ParseFault(std::string_view text, std::string& error);

// One line per fault name with what it does, for --help.
std::string FaultHelp();

// Passes every call to `inner` except those the fault makes fail.
class FaultDriver final : public Driver {
  public:
    // `inner` must outlive the wrapper.
    FaultDriver(Driver& inner, const Fault& fault) : m_inner(inner), m_fault(fault) {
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

    Driver& m_inner;
    Fault m_fault;
    bool m_gone = false;  // unplugged
    bool m_firstWriteSinceOpen = false;
    std::uint64_t m_writeCalls = 0;
    std::uint64_t m_readCalls = 0;
    std::uint64_t m_bytesWritten = 0;
};

}  // namespace vellumin::emu
