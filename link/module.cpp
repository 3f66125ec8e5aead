#include "link/module.h"

#include <algorithm>
#include <array>

#include "link/frames.h"

namespace vellumin {

namespace {

constexpr const char* kOpenError = "Error: Could not open a device";
constexpr const char* kAccessRefused =
    "The KVX-FPGA module is connected, but access to it was refused. ";

}  // namespace

LinkError ModuleLink::Fail(LinkFault fault, std::string_view text) {
    m_console.ShowError(text);
    LinkError error{fault, std::string(text)};
    if (!m_failure)
        m_failure = error;
    return error;
}

LinkStatus ModuleLink::OpenModule() {
    m_failure.reset();
    if (!m_target.busPath.empty())
        return OpenDevice(m_target.busPath.c_str(), FT_OPEN_BY_LOCATION);
    if (m_target.serial.empty())
        return OpenDevice(kModuleDescription, FT_OPEN_BY_DESCRIPTION);
    return OpenDevice(m_target.serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER);
}

LinkStatus ModuleLink::OpenDevice(const char* name, std::uint32_t flags) {
    const FT_STATUS opened = m_driver.FT_OpenEx(name, flags, &ftHandle);
    if (opened != FT_OK) {
        // The driver's own words where it has them (which chip, and what the bus said); a device
        // that is there but kept from us, with no more said, is one we may not use.
        std::string text = kOpenError;
        if (const std::string reason = m_driver.OpenFailureReason(); !reason.empty())
            text += "\n\n" + reason;
        else if (opened == FT_DEVICE_NOT_OPENED)
            text += std::string("\n\n") + kAccessRefused + kAccessRightsAdvice;
        return Fail(LinkFault::NotOpened, text);
    }
    // Without its time-outs a read could wait on the device for as long as the driver likes.
    if (m_driver.FT_SetTimeouts(ftHandle, kDriverTimeoutMs, kDriverTimeoutMs) != FT_OK)
        return Fail(LinkFault::Setup, "Error setting the time-outs of the KVX module.");
    if (LinkStatus drained = DrainReceiveQueue(); !drained)
        return drained;
    // Without MPSSE nothing that follows can work; the open still sets the clock, as it always
    // has, and then reports this first failure.
    if (m_driver.FT_SetBitMode(ftHandle, 0x00, FT_BITMODE_MPSSE) != FT_OK)
        Fail(LinkFault::Setup, "Error enabling MPSSE.");
    if (LinkStatus divisor = WriteFrame(frames::ClockDivisor(), "Error setting MPSSE clock rate.");
        !divisor)
        return *m_failure;
    m_console.SetStatus("Port Open...");
    if (m_failure)
        return *m_failure;
    return {};
}

LinkStatus ModuleLink::DrainReceiveQueue() {
    m_clock.SleepFor(kDrainPause);
    std::array<std::uint8_t, kDrainBufferSize> scratch{};
    // Stale bytes are read away in pieces that fit the buffer, until nothing is left, a read
    // brings nothing, or the reply deadline passes (a device that never stops sending: the next
    // reply then shows the surplus).
    const Nanos deadline = m_clock.Now() + kReplyDeadline;
    bool first = true;
    for (;;) {
        std::uint32_t waiting = 0;
        if (m_driver.FT_GetQueueStatus(ftHandle, &waiting) != FT_OK)
            return Fail(LinkFault::Read, "Read Error!");
        if (waiting == 0 && !first)
            break;
        first = false;
        const auto want =
            static_cast<std::uint32_t>(std::min<std::size_t>(waiting, scratch.size()));
        std::uint32_t got = 0;
        if (m_driver.FT_Read(ftHandle, scratch.data(), want, &got) != FT_OK)
            return Fail(LinkFault::Read, "Read Error!");
        if (got == 0 || m_clock.Now() >= deadline)
            break;
    }
    return {};
}

LinkStatus ModuleLink::CloseDevice() {
    m_console.SetStatus("Port Closed");
    const bool modeLeft = m_driver.FT_SetBitMode(ftHandle, 0x00, FT_BITMODE_RESET) == FT_OK;
    const bool released = m_driver.FT_Close(ftHandle) == FT_OK;
    if (!released) {
        // The device could not be released: it has left the bus, and a failed bit-mode reset
        // only follows from that. After an earlier failure the operator has been told what
        // went wrong already; otherwise the first failing call says it, once.
        const char* text = modeLeft ? "Error: Could not close a device" : "Error enabling MPSSE.";
        if (!m_failure)
            m_console.ShowError(text);
        return LinkError{LinkFault::Lost, text};
    }
    // Still on the bus but left in MPSSE mode: the operator must know, also after an earlier
    // failure of another kind. The close never marks the connection failed, so the first failure
    // stays the one that ended the operation.
    if (!modeLeft) {
        // An open that could not enable MPSSE has said so already: the engine never left it.
        if (!m_failure || m_failure->fault != LinkFault::Setup)
            m_console.ShowError("Error enabling MPSSE.");
        return LinkError{LinkFault::Close, "Error enabling MPSSE."};
    }
    return {};
}

LinkStatus ModuleLink::WriteFrame(std::span<const std::uint8_t> frame, std::string_view errorText) {
    std::uint32_t written = 0;
    const auto length = static_cast<std::uint32_t>(frame.size());
    const FT_STATUS status = m_driver.FT_Write(ftHandle, frame.data(), length, &written);
    // A write that was cut short lost part of a frame: for the flash that is a failure too.
    if (status != FT_OK || written != length)
        return Fail(LinkFault::Write, errorText);
    return {};
}

LinkStatus ModuleLink::WriteFrameQuietly(std::span<const std::uint8_t> frame) {
    std::uint32_t written = 0;
    const auto length = static_cast<std::uint32_t>(frame.size());
    if (m_driver.FT_Write(ftHandle, frame.data(), length, &written) != FT_OK || written != length)
        return LinkError{LinkFault::Write, {}};
    return {};
}

LinkStatus ModuleLink::WaitForReply(std::uint32_t count) {
    return WaitFor(count, true);
}

LinkStatus ModuleLink::WaitForAtLeast(std::uint32_t count) {
    return WaitFor(count, false);
}

LinkStatus ModuleLink::WaitFor(std::uint32_t count, bool exactly) {
    const Nanos deadline = m_clock.Now() + kReplyDeadline;
    for (;;) {
        std::uint32_t waiting = 0;
        if (m_driver.FT_GetQueueStatus(ftHandle, &waiting) != FT_OK)
            return Fail(LinkFault::Read, "Read Error!");
        if (waiting == count || (!exactly && waiting > count))
            return {};
        if (waiting > count) {
            return Fail(LinkFault::Unexpected,
                        "Unexpected data from KVX module: more bytes than were asked for.");
        }
        if (m_clock.Now() >= deadline)
            return Fail(LinkFault::NoReply, "No reply from KVX module.");
        m_clock.SleepFor(kQueuePollInterval);
    }
}

LinkStatus ModuleLink::ReadReply(std::span<std::uint8_t> into, std::string_view shortText) {
    const auto want = static_cast<std::uint32_t>(into.size());
    std::uint32_t got = 0;
    // One box for one failure: a failed call is a read error whatever count it left behind.
    if (m_driver.FT_Read(ftHandle, into.data(), want, &got) != FT_OK)
        return Fail(LinkFault::Read, "Read Error!");
    if (got != want)
        return Fail(LinkFault::Read, shortText);
    return {};
}

LinkStatus ModuleLink::Exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t> reply,
                                std::string_view shortText) {
    if (LinkStatus s = WriteFrame(frame); !s)
        return s;
    if (LinkStatus s = WaitForReply(static_cast<std::uint32_t>(reply.size())); !s)
        return s;
    return ReadReply(reply, shortText);
}

LinkResult<std::uint8_t> ModuleLink::ReadStatusRegister() {
    std::array<std::uint8_t, 1> value{};
    if (LinkStatus s = Exchange(frames::StatusReadFrame(), value, "<1 byte returned"); !s)
        return s.error();
    return value[0];
}

LinkResult<std::array<std::uint8_t, 3>> ModuleLink::ReadJedecId() {
    std::array<std::uint8_t, 3> id{};
    if (LinkStatus s = Exchange(frames::ReadIdFrame(), id, "3 bytes not returned"); !s)
        return s.error();
    return id;
}

LinkStatus ModuleLink::SendWriteEnable() {
    return WriteFrame(frames::WriteEnableFrame());
}

LinkStatus ModuleLink::SendWriteDisable() {
    m_console.SetStatus(kDisableWritesStatus);
    return WriteFrame(frames::WriteDisableFrame());
}

}  // namespace vellumin
