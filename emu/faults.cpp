/*
 * Turns the text of a fault option into a kind and a number, lists the faults for the user, and
 * plays some of them in a driver that wraps another one. ParseFault and FaultHelp both work from
 * one table, so a row there serves both. FaultDriver forwards each call to the inner driver unless
 * its single fault applies, keeping counts of reads, writes and bytes sent to decide when. Once
 * the unplug limit is reached, m_gone makes every later call fail without touching the inner
 * driver. Kinds it does not test for, such as NoReply, pass through and are played elsewhere.
 */
#include "emu/faults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace vellumin::emu {
namespace {

// One row of the table. When takesN is true the name must be followed by ":N"; when it is false, a
// colon after the name is refused.
struct FaultInfo {
    std::string_view name;
    FaultKind kind;
    bool takesN;
    std::string_view help;
};

// Each fault as the operator meets it on a real bench; the help says what the user sees.
constexpr std::array<FaultInfo, 15> kFaults = {{
    {"no-device", FaultKind::NoDevice, false, "no module is attached"},
    {"open-denied", FaultKind::OpenDenied, false,
     "a module is attached but may not be opened (access refused, as without the udev rule)"},
    {"bitmode-fails", FaultKind::BitModeFails, false,
     "the module opens but refuses to switch to its SPI mode"},
    {"divisor-fails", FaultKind::DivisorFails, false,
     "the module opens but does not take its first command (setting the clock)"},
    {"write-fails", FaultKind::WriteFails, true,
     "the Nth transfer to the module fails (counted from 1 since the start)"},
    {"read-fails", FaultKind::ReadFails, true, "the Nth answer from the module cannot be read"},
    {"short-read", FaultKind::ShortRead, false, "every answer from the module comes a byte short"},
    {"no-reply", FaultKind::NoReply, false, "the module stops answering"},
    {"extra-bytes", FaultKind::ExtraBytes, false,
     "every answer from the module carries a byte too many"},
    {"unplug", FaultKind::Unplug, true,
     "the module is unplugged once N bytes have been sent to it"},
    {"stuck-busy", FaultKind::StuckBusy, false,
     "the flash stays busy: it starts busy and never finishes an erase or a write"},
    {"write-protected", FaultKind::WriteProtected, false,
     "the flash is write-protected (its whole array locked)"},
    {"wp-pin-low", FaultKind::WriteProtectPin, false,
     "the flash is write-protected and its W# pin holds the protection: it cannot be cleared"},
    {"no-flash", FaultKind::NoFlash, false, "no flash answers on the module"},
    {"overclock", FaultKind::Overclock, false,
     "the flash misreads by a bit when clocked above its limit (READ 20 MHz, others 25 MHz) "
     "and ignores a write above it"},
}};

// Width the names are padded to, so that the help texts line up. The longest name now has 15
// characters, which leaves a gap of at least four.
constexpr std::size_t kHelpColumn = 19;

}  // namespace

// Splits at the first colon: "write-fails:3" gives the name "write-fails" and the digits "3".
// Empty text means no fault and is not an error; nullopt always comes with `error` set.
std::optional<Fault> ParseFault(std::string_view text, std::string& error) {
    if (text.empty())
        return Fault{};
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    for (const FaultInfo& info : kFaults) {
        if (info.name != name)
            continue;
        Fault fault{info.kind, 0};
        if (!info.takesN) {
            if (colon == std::string_view::npos)
                return fault;
            error = "fault \"" + std::string(name) + "\" takes no number";
            return std::nullopt;
        }
        const std::string_view digits =
            colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
        const char* end = digits.data() + digits.size();
        const auto [ptr, ec] = std::from_chars(digits.data(), end, fault.n);
        // Calls are counted from 1, so a count of 0 could never match and is refused. For unplug N
        // is a number of bytes, and 0 is accepted.
        const bool countsCalls = info.kind != FaultKind::Unplug;
        // The number must use up all the digits: "3x" stops before `end`, and a value too large
        // for the field sets `ec`. Both are refused.
        if (digits.empty() || ec != std::errc{} || ptr != end || (countsCalls && fault.n == 0)) {
            error = "fault \"" + std::string(name) + "\" needs a number: " + std::string(name) +
                    (countsCalls ? ":N with N from 1" : ":N");
            return std::nullopt;
        }
        return fault;
    }
    error = "unknown fault \"" + std::string(text) + "\"";
    return std::nullopt;
}

std::string FaultHelp() {
    std::string help;
    for (const FaultInfo& info : kFaults) {
        std::string name(info.name);
        if (info.takesN)
            name += ":N";
        // A name too long for the column would still keep two spaces before its help text.
        name.resize(std::max(name.size() + 2, kHelpColumn), ' ');
        help += name;
        help += info.help;
        help += '\n';
    }
    return help;
}

FT_STATUS FaultDriver::FT_OpenEx(const char* description, std::uint32_t flags, FT_HANDLE* handle) {
    if (m_gone || Is(FaultKind::NoDevice))
        return FT_DEVICE_NOT_FOUND;
    // The inner open runs before access is denied, so a name that matches no device still gets the
    // inner driver's own answer.
    const FT_STATUS status = m_inner.FT_OpenEx(description, flags, handle);
    if (status == FT_OK && Is(FaultKind::OpenDenied)) {
        // Found, but access is refused: the device stays closed.
        m_inner.FT_Close(*handle);
        return FT_DEVICE_NOT_OPENED;
    }
    if (status == FT_OK)
        m_firstWriteSinceOpen = true;
    return status;
}

FT_STATUS FaultDriver::FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                      std::uint32_t writeTimeoutMs) {
    if (m_gone)
        return FT_IO_ERROR;
    return m_inner.FT_SetTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}

FT_STATUS FaultDriver::FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    if (m_gone)
        return FT_IO_ERROR;
    return m_inner.FT_GetQueueStatus(handle, rxBytes);
}

FT_STATUS FaultDriver::FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                               std::uint32_t* bytesRead) {
    if (m_gone)
        return FT_IO_ERROR;
    // A read that asks for nothing moves no data, so it does not count: the fault lands on a
    // read whose failure can be seen.
    if (toRead > 0)
        ++m_readCalls;
    // Only the Nth read fails, and later ones work again. The inner driver is not called, so this
    // read takes nothing from it. Opening does not restart the count.
    if (Is(FaultKind::ReadFails) && toRead > 0 && m_readCalls == m_fault.n) {
        if (bytesRead != nullptr)
            *bytesRead = 0;
        return FT_IO_ERROR;
    }
    // A read of 5 bytes asks the inner driver for 4, and its count reports the shortage to the
    // caller.
    if (Is(FaultKind::ShortRead) && toRead > 0)
        --toRead;
    return m_inner.FT_Read(handle, buffer, toRead, bytesRead);
}

FT_STATUS FaultDriver::FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                                std::uint32_t* bytesWritten) {
    if (m_gone)
        return FT_IO_ERROR;
    ++m_writeCalls;
    // Cleared by the first write after an open, whatever the fault, so divisor-fails hits once per
    // open, while write-fails counts across opens.
    const bool first = std::exchange(m_firstWriteSinceOpen, false);
    if ((Is(FaultKind::DivisorFails) && first) ||
        (Is(FaultKind::WriteFails) && m_writeCalls == m_fault.n)) {
        if (bytesWritten != nullptr)
            *bytesWritten = 0;
        return FT_IO_ERROR;
    }
    if (Is(FaultKind::Unplug)) {
        // With N = 10 and 6 bytes sent, room is 4. A write of 8 then delivers 4 and returns
        // FT_IO_ERROR; a write of exactly 4 returns the inner status, and the module is gone from
        // the next call on.
        const std::uint64_t room = m_fault.n - m_bytesWritten;
        if (toWrite >= room) {
            // The bytes up to the limit still reach the module; then it is gone.
            const auto part = static_cast<std::uint32_t>(room);
            std::uint32_t written = 0;
            FT_STATUS status =
                part > 0 ? m_inner.FT_Write(handle, buffer, part, &written) : FT_STATUS{FT_OK};
            m_bytesWritten += written;
            m_gone = true;
            if (toWrite > part)
                status = FT_IO_ERROR;
            if (bytesWritten != nullptr)
                *bytesWritten = written;
            return status;
        }
    }
    const FT_STATUS status = m_inner.FT_Write(handle, buffer, toWrite, bytesWritten);
    if (status == FT_OK && bytesWritten != nullptr)
        m_bytesWritten += *bytesWritten;
    return status;
}

FT_STATUS FaultDriver::FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    if (m_gone || Is(FaultKind::BitModeFails))
        return FT_IO_ERROR;
    return m_inner.FT_SetBitMode(handle, mask, mode);
}

// After an unplug the inner handle is not closed here. EmulatorImpl drops its own handle even when
// this returns FT_IO_ERROR.
FT_STATUS FaultDriver::FT_Close(FT_HANDLE handle) {
    if (m_gone)
        return FT_IO_ERROR;
    return m_inner.FT_Close(handle);
}

}  // namespace vellumin::emu
