/*
 * Answers the driver calls from an emulated MPSSE engine instead of a USB device. Written bytes go
 * to the engine at once, and its replies carry the time they were flushed; the read side shows
 * them only when the USB latency has passed on the clock as well. The calls other than the open
 * need the handle it gave, and the close runs the save hook.
 */
#include "emu/emulated_driver.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace vellumin::emu {
namespace {

constexpr const char* kDescription = "KVX-FPGA A";

}  // namespace

EmulatedDriver::EmulatedDriver(Clock& clock, MpsseEngine& engine, Nanos usbLatency, SaveHook save,
                               std::string serial, std::string busPath)
    : m_clock(clock),
      m_engine(engine),
      m_usbLatency(usbLatency),
      m_save(std::move(save)),
      m_serial(std::move(serial)),
      m_busPath(std::move(busPath)) {}

// The handle is the address of a member, so it is the same for every open, and m_open is what
// makes it invalid after a close.
bool EmulatedDriver::Valid(FT_HANDLE handle) const {
    return m_open && handle == static_cast<const void*>(&m_handleToken);
}

// A reply counts once flush time plus latency has been reached: flushed at 5 ms with a latency of
// 1 ms, it shows from 6 ms on.
std::size_t EmulatedDriver::Waiting() const {
    return m_engine.FlushedBy(m_clock.Now() - m_usbLatency);
}

FT_STATUS EmulatedDriver::FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) {
    if (name == nullptr || handle == nullptr)
        return FT_INVALID_PARAMETER;
    const char* ours = nullptr;
    switch (flags) {
        case FT_OPEN_BY_DESCRIPTION:
            ours = kDescription;
            break;
        case FT_OPEN_BY_SERIAL_NUMBER:
            ours = m_serial.c_str();
            break;
        case FT_OPEN_BY_LOCATION:
            ours = m_busPath.c_str();
            break;
        default:
            return FT_INVALID_PARAMETER;
    }
    // The name is checked before the open state, so a wrong name gives FT_DEVICE_NOT_FOUND even
    // while the device is open.
    if (std::strcmp(name, ours) != 0)
        return FT_DEVICE_NOT_FOUND;
    if (m_open)
        return FT_DEVICE_NOT_OPENED;
    m_open = true;
    m_readTimeout = kDefaultReadTimeout;
    *handle = static_cast<void*>(&m_handleToken);
    return FT_OK;
}

FT_STATUS EmulatedDriver::FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                         std::uint32_t /*writeTimeoutMs*/) {
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    // Writes never wait in the emulation, so only the read time-out matters.
    m_readTimeout = std::chrono::milliseconds(readTimeoutMs);
    return FT_OK;
}

FT_STATUS EmulatedDriver::FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    if (rxBytes == nullptr)
        return FT_INVALID_PARAMETER;
    *rxBytes = static_cast<std::uint32_t>(Waiting());
    return FT_OK;
}

FT_STATUS EmulatedDriver::FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                                  std::uint32_t* bytesRead) {
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    if (bytesRead == nullptr || (buffer == nullptr && toRead > 0))
        return FT_INVALID_PARAMETER;
    // Fixed once for the whole call, so bytes that trickle in do not extend the time-out.
    const Nanos deadline = m_clock.Now() + m_readTimeout;
    for (;;) {
        const std::size_t waiting = Waiting();
        const Nanos now = m_clock.Now();
        if (waiting >= toRead || now >= deadline)
            break;
        // Sleep until the next byte arrives, or to the deadline when none is on its way.
        Nanos wake = deadline;
        // The first waiting replies are already visible, so the one at that index is the next to
        // appear: with 3 of 5 visible, replies[3] sets the wake time.
        const auto& replies = m_engine.replies();
        if (waiting < replies.size())
            wake = std::min(wake, replies[waiting].flushedAt + m_usbLatency);
        // Sleeps at least one nanosecond, so time moves on even if the wake time has just been
        // reached.
        m_clock.SleepFor(std::max(wake - now, Nanos{1}));
    }
    // Counted again after the loop, and capped at toRead. When nothing is waiting the engine is
    // not asked, as buffer may be null for a read of 0 bytes.
    const std::size_t n = std::min<std::size_t>(Waiting(), toRead);
    const std::size_t taken =
        n == 0 ? 0 : m_engine.TakeReplies(std::span(static_cast<std::uint8_t*>(buffer), n));
    *bytesRead = static_cast<std::uint32_t>(taken);
    m_stats.bytesIn += taken;
    if (taken > 0)
        ++m_stats.roundTrips;
    return FT_OK;
}

FT_STATUS EmulatedDriver::FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                                   std::uint32_t* bytesWritten) {
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    if (bytesWritten == nullptr || (buffer == nullptr && toWrite > 0))
        return FT_INVALID_PARAMETER;
    // Compared after the feed to tell whether this write made a reply, since older replies may
    // still be unread.
    const std::size_t before = m_engine.replies().size();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer), toWrite);
    // With the clock at 10 and the engine busy until 14, these bytes start at 14, behind the
    // earlier ones.
    m_engine.Feed(bytes, std::max(m_clock.Now(), m_engine.cursor()));
    if (m_extraByte && m_engine.replies().size() > before)
        m_engine.PushReply(kStrayReplyByte);
    // Comes after the stray byte, so with both hooks on that byte is thrown away too, along with
    // any unread older replies.
    if (m_dropReplies)
        m_engine.PurgeReplies();
    ++m_stats.writes;
    m_stats.bytesOut += toWrite;
    *bytesWritten = toWrite;
    return FT_OK;
}

FT_STATUS EmulatedDriver::FT_SetBitMode(FT_HANDLE handle, std::uint8_t /*mask*/,
                                        std::uint8_t mode) {
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    // In MPSSE mode the engine sets the pin directions itself, so the mask has no effect. The
    // chip takes its other modes (bit-bang, host bus, ...) too; they are not emulated: the engine
    // is reset and what is written is dropped, as on the virtual FT2232H.
    const Nanos at = std::max(m_clock.Now(), m_engine.cursor());
    if (!m_engine.SetBitMode(mode, at))
        m_engine.SetBitMode(FT_BITMODE_RESET, at);
    return FT_OK;
}

FT_STATUS EmulatedDriver::FT_Close(FT_HANDLE handle) {
    if (!Valid(handle))
        return FT_INVALID_HANDLE;
    // Closed before the hook runs: a failed save gives FT_IO_ERROR but leaves the device closed,
    // ready for another open.
    m_open = false;
    // The reason reaches the caller of SaveFlash; the driver can only say that the close failed.
    std::string ignored;
    if (m_save && !m_save(ignored))
        return FT_IO_ERROR;
    return FT_OK;
}

}  // namespace vellumin::emu
