#include "link/module.h"

#include <algorithm>
#include <array>

#include "link/frames.h"

namespace vellumin {

namespace {

constexpr const char* kOpenError = "Error: Could not open a device";
constexpr const char* kAccessHint =
    "\n\nThe KVX-FPGA module is connected, but access to it was refused. Install the udev rule "
    "that comes with Vellumin and make sure your user is in the plugdev group.";

}  // namespace

int ModuleLink::OpenModule() {
    m_failed = false;
    if (m_target.serial.empty())
        return OpenDevice(kModuleDescription, FT_OPEN_BY_DESCRIPTION);
    return OpenDevice(m_target.serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER);
}

int ModuleLink::OpenDevice(const char* name, std::uint32_t flags) {
    const FT_STATUS opened = m_driver.FT_OpenEx(name, flags, &ftHandle);
    if (opened != FT_OK) {
        std::string text = kOpenError;
        if (opened == FT_DEVICE_NOT_OPENED)
            text += kAccessHint;
        Fail(text);
        return kOpenFailed;
    }
    m_driver.FT_SetTimeouts(ftHandle, kDriverTimeoutMs, kDriverTimeoutMs);
    DrainReceiveQueue();
    if (m_driver.FT_SetBitMode(ftHandle, 0x00, FT_BITMODE_MPSSE) != FT_OK) {
        // Without MPSSE nothing that follows can work; the operation ends after the open.
        Fail("Error enabling MPSSE.");
    }
    if (!WriteFrame(frames::ClockDivisor(), "Error setting MPSSE clock rate.")) {
        return kOpenDivisorFailed;
    }
    m_console.SetStatus("Port Open...");
    return kOpenOk;
}

FT_STATUS ModuleLink::DrainReceiveQueue() {
    m_clock.SleepFor(kDrainPause);
    std::array<std::uint8_t, kDrainBufferSize> scratch{};
    FT_STATUS status = FT_OK;
    // Stale bytes are read away in pieces that fit the buffer, until nothing is left, a read
    // fails or brings nothing, or the reply deadline passes (a device that never stops sending).
    const Nanos deadline = m_clock.Now() + kReplyDeadline;
    bool first = true;
    for (;;) {
        std::uint32_t waiting = 0;
        m_driver.FT_GetQueueStatus(ftHandle, &waiting);
        if (waiting == 0 && !first)
            break;
        first = false;
        const auto want =
            static_cast<std::uint32_t>(std::min<std::size_t>(waiting, scratch.size()));
        std::uint32_t got = 0;
        status = m_driver.FT_Read(ftHandle, scratch.data(), want, &got);
        if (status != FT_OK || got == 0 || m_clock.Now() >= deadline)
            break;
    }
    return status;
}

void ModuleLink::CloseDevice() {
    m_console.SetStatus("Port Closed");
    // After a link failure the operator has been told already; a lost module would only add
    // two more boxes here.
    const bool quiet = m_failed;
    if (m_driver.FT_SetBitMode(ftHandle, 0x00, FT_BITMODE_RESET) != FT_OK && !quiet) {
        m_console.ShowError("Error enabling MPSSE.");
    }
    if (m_driver.FT_Close(ftHandle) != FT_OK && !quiet) {
        m_console.ShowError("Error: Could not close a device");
    }
}

bool ModuleLink::WriteFrame(std::span<const std::uint8_t> frame, std::string_view errorText) {
    std::uint32_t written = 0;
    const auto length = static_cast<std::uint32_t>(frame.size());
    const FT_STATUS status = m_driver.FT_Write(ftHandle, frame.data(), length, &written);
    // A write that was cut short lost part of a frame: for the flash that is a failure too.
    if (status != FT_OK || written != length) {
        return Fail(errorText);
    }
    return true;
}

bool ModuleLink::WaitForReply(std::uint32_t count) {
    const Nanos deadline = m_clock.Now() + kReplyDeadline;
    for (;;) {
        std::uint32_t waiting = 0;
        if (m_driver.FT_GetQueueStatus(ftHandle, &waiting) != FT_OK) {
            return Fail("Read Error!");
        }
        if (waiting == count)
            return true;
        if (waiting > count) {
            return Fail("Unexpected data from KVX module: more bytes than were asked for.");
        }
        if (m_clock.Now() >= deadline) {
            return Fail("No reply from KVX module.");
        }
        m_clock.SleepFor(kQueuePollInterval);
    }
}

bool ModuleLink::ReadReply(std::span<std::uint8_t> into, std::string_view shortText) {
    const auto want = static_cast<std::uint32_t>(into.size());
    std::uint32_t got = 0;
    // One box for one failure: a failed call is a read error whatever count it left behind.
    if (m_driver.FT_Read(ftHandle, into.data(), want, &got) != FT_OK) {
        return Fail("Read Error!");
    }
    if (got != want) {
        return Fail(shortText);
    }
    return true;
}

std::optional<std::uint8_t> ModuleLink::ReadStatusRegister() {
    if (!WriteFrame(frames::StatusReadFrame()))
        return std::nullopt;
    if (!WaitForReply(1))
        return std::nullopt;
    std::array<std::uint8_t, 1> value{};
    if (!ReadReply(value, "<1 byte returned"))
        return std::nullopt;
    return value[0];
}

std::optional<std::array<std::uint8_t, 3>> ModuleLink::ReadJedecId() {
    if (!WriteFrame(frames::ReadIdFrame()))
        return std::nullopt;
    if (!WaitForReply(3))
        return std::nullopt;
    std::array<std::uint8_t, 3> id{};
    if (!ReadReply(id, "3 bytes not returned"))
        return std::nullopt;
    return id;
}

void ModuleLink::SendWriteEnable() {
    WriteFrame(frames::WriteEnableFrame());
}

void ModuleLink::SendWriteDisable() {
    m_console.SetStatus("Disable Writes");
    WriteFrame(frames::WriteDisableFrame());
}

}  // namespace vellumin
