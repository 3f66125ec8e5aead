// The connection to the KVX-FPGA module: opening channel A by its description, readying it as an
// MPSSE engine, the small fixed flash frames, bounded waits for replies, and closing it again.
// Every connection lives inside one operation. One ModuleLink serves one module: it owns the
// handle, so links to different modules may run at once on different threads, sharing a Driver.
//
// Failure contract: the first failed call of the link (open, write, read, short read, no reply in
// time, an unexpected reply) shows its message through the console and marks the connection
// failed. Failed() stays true until the next OpenModule, so an operation can check it after each
// step and end at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "link/clock.h"
#include "link/console.h"
#include "link/d2xx.h"
#include "link/flash_chip.h"

namespace vellumin {

inline constexpr const char* kModuleDescription = "KVX-FPGA A";
inline constexpr std::uint32_t kDriverTimeoutMs = 100;
inline constexpr std::size_t kDrainBufferSize = 100;
inline constexpr Nanos kDrainPause = std::chrono::milliseconds(10);
// The longest a reply may take to be waiting in full. The worst transfer, a 4096-byte chunk at
// 3 MHz behind a 16 ms USB latency timer, takes under 30 ms.
inline constexpr Nanos kReplyDeadline = std::chrono::seconds(1);
// Pause between two looks at the receive queue, so that a wait neither spins a core nor, on the
// virtual clock, stands still.
inline constexpr Nanos kQueuePollInterval = std::chrono::microseconds(20);

// Results of OpenDevice / OpenModule.
inline constexpr int kOpenOk = 0;
inline constexpr int kOpenFailed = 1;         // the device could not be opened; nothing else sent
inline constexpr int kOpenDivisorFailed = 2;  // the clock divisor could not be written; still open

// Which module a link opens. An empty serial: the first device whose description is "KVX-FPGA A";
// otherwise the device with that USB serial number.
struct ModuleTarget {
    std::string serial;
};

class ModuleLink {
  public:
    ModuleLink(Console& console, Driver& driver, Clock& clock)
        : m_console(console), m_driver(driver), m_clock(clock) {}

    // Chooses the module that the next OpenModule opens.
    void SetTarget(ModuleTarget target) { m_target = std::move(target); }
    const ModuleTarget& Target() const { return m_target; }

    // Opens the target module and readies MPSSE. Returns kOpenOk, kOpenFailed or
    // kOpenDivisorFailed; clears Failed() first and sets it on any failure.
    int OpenModule();
    // Opens the device that `name` names by `flags` (FT_OPEN_BY_DESCRIPTION, ..._SERIAL_NUMBER).
    int OpenDevice(const char* name, std::uint32_t flags = FT_OPEN_BY_DESCRIPTION);
    // Throws away whatever is waiting in the receive queue, in pieces of at most 100 bytes.
    FT_STATUS DrainReceiveQueue();
    // Shows "Port Closed", leaves MPSSE mode and closes the handle. Close failures are shown but
    // do not mark the connection failed: the operation is over by then.
    void CloseDevice();

    // The status byte, or nothing after a failed read (whose message has been shown).
    std::optional<std::uint8_t> ReadStatusRegister();
    // The JEDEC identification (manufacturer, type, capacity), or nothing after a failure.
    std::optional<std::array<std::uint8_t, 3>> ReadJedecId();
    void SendWriteEnable();
    void SendWriteDisable();

    // Writes one frame in one call; on failure shows `errorText` and marks the link failed.
    bool WriteFrame(std::span<const std::uint8_t> frame,
                    std::string_view errorText = "Error writing to KVX module.");
    // Waits until at least `count` bytes are waiting, at most kReplyDeadline. Shows "No reply from
    // KVX module." when the deadline passes, and a message when more than `count` are waiting.
    bool WaitForReply(std::uint32_t count);

    // Takes exactly `count` bytes that WaitForReply found waiting; `shortText` is shown when fewer
    // arrive.
    bool ReadReply(std::span<std::uint8_t> into, std::string_view shortText);

    bool Failed() const { return m_failed; }
    // Shows `text` and marks the connection failed; returns false for the caller to pass on.
    bool Fail(std::string_view text) {
        m_console.ShowError(text);
        m_failed = true;
        return false;
    }

    Clock& clock() { return m_clock; }
    // The handle of the last successful open; zero before it. CloseDevice leaves it as it is.
    FT_HANDLE Handle() const { return ftHandle; }

  private:
    Console& m_console;
    Driver& m_driver;
    Clock& m_clock;
    ModuleTarget m_target;
    FT_HANDLE ftHandle = nullptr;
    bool m_failed = false;
};

}  // namespace vellumin
