// The connection to the KVX-FPGA module: opening channel A by its description, readying it as an
// MPSSE engine, the small fixed flash frames, bounded waits for replies, and closing it again.
// Every connection lives inside one operation. One ModuleLink serves one module: it owns the
// handle, so links to different modules may run at once on different threads, sharing a Driver.
//
// Failure contract: every call returns a LinkResult. The first failed call of the link (open,
// write, read, short read, no reply in time, an unexpected reply) shows its message through the
// console, returns it as the error and marks the connection failed. Failed() stays true until
// the next OpenModule, so an operation ends at the first failure.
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
#include "link/link_result.h"

namespace vellumin {

inline constexpr const char* kModuleDescription = "KVX-FPGA A";
// What the operator can do when the system refuses access to the module's chip.
inline constexpr const char* kAccessRightsAdvice =
    "Install the udev rule that comes with Vellumin and make sure your user is in the plugdev "
    "group.";
// The status that every write disable shows, whichever way it is sent.
inline constexpr const char* kDisableWritesStatus = "Disable Writes";
inline constexpr std::uint32_t kDriverTimeoutMs = 100;
inline constexpr std::size_t kDrainBufferSize = 100;
inline constexpr Nanos kDrainPause = std::chrono::milliseconds(10);
// The longest a reply may take to be waiting in full. The worst transfer, a 4096-byte chunk at
// 3 MHz behind a 16 ms USB latency timer, takes under 30 ms.
inline constexpr Nanos kReplyDeadline = std::chrono::seconds(1);
// Pause between two looks at the receive queue, so that a wait neither spins a core nor, on the
// virtual clock, stands still.
inline constexpr Nanos kQueuePollInterval = std::chrono::microseconds(20);

// Which module a link opens. A bus path (as DeviceEntry::busPath gives it, always unique): the
// device plugged in there, whatever its serial. Otherwise a serial: the device with that USB
// serial number. Neither: the first device whose description is "KVX-FPGA A".
struct ModuleTarget {
    std::string serial;
    std::string busPath = {};
};

class ModuleLink {
  public:
    ModuleLink(Console& console, Driver& driver, Clock& clock)
        : m_console(console), m_driver(driver), m_clock(clock) {}

    // Chooses the module that the next OpenModule opens.
    void SetTarget(ModuleTarget target) { m_target = std::move(target); }
    const ModuleTarget& Target() const { return m_target; }

    // Opens the target module and readies MPSSE. Clears Failed() first. Fails with
    // LinkFault::NotOpened when nothing was opened, and nothing needs closing; after any other
    // failure the device is open and must be closed.
    LinkStatus OpenModule();
    // Opens the device that `name` names by `flags` (FT_OPEN_BY_DESCRIPTION, ..._SERIAL_NUMBER).
    LinkStatus OpenDevice(const char* name, std::uint32_t flags = FT_OPEN_BY_DESCRIPTION);
    // Throws away whatever is waiting in the receive queue, in pieces of at most 100 bytes.
    LinkStatus DrainReceiveQueue();
    // Shows "Port Closed", leaves MPSSE mode and closes the handle; never marks the connection
    // failed (the operation is over by then). Fails with LinkFault::Lost when the device could
    // not be released (it has left the bus): that shows the first failing call's message, and
    // nothing after an earlier failure, which has told the operator already. Fails with
    // LinkFault::Close when only the bit-mode reset failed: its message is shown, also after an
    // earlier failure, since the module may be left in MPSSE mode.
    LinkStatus CloseDevice();

    LinkResult<std::uint8_t> ReadStatusRegister();
    // The JEDEC identification: manufacturer, memory type, capacity.
    LinkResult<std::array<std::uint8_t, 3>> ReadJedecId();
    LinkStatus SendWriteEnable();
    LinkStatus SendWriteDisable();

    // Writes one frame in one call; on failure shows `errorText`.
    LinkStatus WriteFrame(std::span<const std::uint8_t> frame,
                          std::string_view errorText = "Error writing to KVX module.");
    // Writes one frame in one call and shows nothing when that fails: for a last tidy-up after a
    // failure the operator has been shown already.
    LinkStatus WriteFrameQuietly(std::span<const std::uint8_t> frame);
    // Waits until `count` bytes are waiting, at most kReplyDeadline. Fails with "No reply from
    // KVX module." when the deadline passes, and with a message when more than `count` wait.
    LinkStatus WaitForReply(std::uint32_t count);
    // The same for replies that follow each other without a pause: at least `count` bytes, more
    // may already be waiting behind them.
    LinkStatus WaitForAtLeast(std::uint32_t count);
    // Takes exactly `count` bytes that WaitForReply found waiting; `shortText` is shown when fewer
    // arrive.
    LinkStatus ReadReply(std::span<std::uint8_t> into, std::string_view shortText);

    bool Failed() const { return m_failure.has_value(); }
    // The first failure since the last OpenModule, if any.
    const std::optional<LinkError>& FirstFailure() const { return m_failure; }
    // Shows `text`, marks the connection failed and returns the error for the caller to pass on.
    LinkError Fail(LinkFault fault, std::string_view text);

    Clock& clock() { return m_clock; }
    // The handle of the last successful open; zero before it. CloseDevice leaves it as it is.
    FT_HANDLE Handle() const { return ftHandle; }

  private:
    LinkStatus WaitFor(std::uint32_t count, bool exactly);
    // Writes `frame`, waits for its reply and takes it into `reply`.
    LinkStatus Exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t> reply,
                        std::string_view shortText);

    Console& m_console;
    Driver& m_driver;
    Clock& m_clock;
    ModuleTarget m_target;
    FT_HANDLE ftHandle = nullptr;
    std::optional<LinkError> m_failure;
};

}  // namespace vellumin
