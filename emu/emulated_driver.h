// The driver seam over the emulated channel A: the seven calls as the module's USB driver
// answers them, with the MPSSE engine and the host's view of its reply buffer behind them.
//
// Behaviour, as the real driver shows it (the contract is on Driver, in link/d2xx.h):
//  - FT_OpenEx finds the module by its description "KVX-FPGA A", its serial number or its bus
//    path (else FT_DEVICE_NOT_FOUND); a second open while the device is open gives
//    FT_DEVICE_NOT_OPENED; calls with another handle, or after FT_Close, give FT_INVALID_HANDLE.
//  - A reply byte is in the receive queue from (the time the chip sends it + usbLatency), which
//    the emulator sets from the bus model (bus_timing.h): IN transfers are always pending and
//    writes are queued, so a reply's one microframe is all of the bus that a caller waits for.
//  - FT_Read sleeps on the clock until the wanted count is waiting or the read time-out has
//    passed, then delivers what is there (a short read still returns FT_OK). The time-out is
//    kDefaultReadTimeout from each open until FT_SetTimeouts sets one.
//  - FT_GetQueueStatus never blocks. FT_Write hands the bytes to the engine, which starts on
//    them at max(now, the end of what it was given before).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "emu/mpsse_engine.h"
#include "link/clock.h"
#include "link/d2xx.h"

namespace vellumin::emu {

struct EmulatorStats {
    std::uint64_t writes = 0;      // FT_Write calls
    std::uint64_t bytesOut = 0;    // bytes accepted by FT_Write
    std::uint64_t bytesIn = 0;     // bytes delivered by FT_Read
    std::uint64_t roundTrips = 0;  // FT_Read calls that delivered at least one byte
    // Flash instructions clocked above the flash's limit for them (READ 20 MHz, others 25 MHz).
    std::uint64_t clockViolations = 0;
    // Write cycles the flash has started (erases, pages, status writes), so that a test can
    // place a fault at the last of them.
    std::uint64_t writeCycles = 0;
};

inline constexpr Nanos kDefaultReadTimeout = std::chrono::milliseconds(kDefaultReadTimeoutMs);

class EmulatedDriver final : public Driver {
  public:
    // Called on FT_Close to keep the flash contents; returns false (with the reason) on failure.
    using SaveHook = std::function<bool(std::string& error)>;

    // `clock` and `engine` must outlive the driver. `serial` and `busPath` are the names the
    // module answers to besides its description.
    EmulatedDriver(Clock& clock, MpsseEngine& engine, Nanos usbLatency, SaveHook save,
                   std::string serial = "EMU0001", std::string busPath = "emu-1");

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

    // Fault hooks: replies are thrown away as soon as they are made; or every write that makes
    // a reply adds one stray byte (kStrayReplyByte) to it.
    void SetDropReplies(bool on) { m_dropReplies = on; }
    void SetExtraReplyByte(bool on) { m_extraByte = on; }

    const EmulatorStats& stats() const { return m_stats; }
    const std::string& serial() const { return m_serial; }
    const std::string& busPath() const { return m_busPath; }

  private:
    bool Valid(FT_HANDLE handle) const;
    std::size_t Waiting() const;

    Clock& m_clock;
    MpsseEngine& m_engine;
    Nanos m_usbLatency;
    SaveHook m_save;
    std::string m_serial;
    std::string m_busPath;
    bool m_open = false;
    Nanos m_readTimeout = kDefaultReadTimeout;
    bool m_dropReplies = false;
    bool m_extraByte = false;
    EmulatorStats m_stats;
    char m_handleToken = 0;  // its address is the handle
};

inline constexpr std::uint8_t kStrayReplyByte = 0x00;

}  // namespace vellumin::emu
