/*
 * Keeps one table of injectable faults and draws name lookup, parsing, completion names and help
 * text from it, so these cannot disagree. ParseFault turns text such as "unplug:300" into a kind
 * and an N, the pair a FaultDriver is built with. The driver then checks its one fault on the
 * calls it overrides and either fails the call or hands it to the inner driver. Its counters run
 * for the life of the wrapper and are not reset by a new open. Once the device counts as
 * unplugged, nothing brings it back, and every overridden call fails from then on.
 */
#include "emu/faults.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "link/flash_chip.h"

namespace vellumin::emu {
namespace {

using enum FaultArg;
using enum FaultReach;

// Each fault as the operator meets it on a real bench; the help says what the user sees.
constexpr FaultInfo kFaults[] = {
    {"no-device", FaultKind::NoDevice, None, Every, true, true, "no module is attached"},
    {"open-denied", FaultKind::OpenDenied, None, Every, true, true,
     "a module is attached but may not be opened (access refused, as without the udev rule)"},
    {"busy", FaultKind::Busy, None, Every, true, true,
     "another program holds channel A of the module: it cannot be claimed"},
    {"bitmode-fails", FaultKind::BitModeFails, None, Every, true, true,
     "the module opens but refuses to switch to its SPI mode"},
    {"divisor-fails", FaultKind::DivisorFails, None, Every, true, false,
     "the module opens but does not take its first command (setting the clock)"},
    {"write-fails", FaultKind::WriteFails, Writes, Every, true, true,
     "the Nth transfer to the module fails (counted from 1 since the start)"},
    {"read-fails", FaultKind::ReadFails, Reads, Every, true, false,
     "the Nth answer from the module cannot be read"},
    {"short-read", FaultKind::ShortRead, None, Every, true, false,
     "every answer from the module comes a byte short"},
    {"no-reply", FaultKind::NoReply, None, Every, true, true, "the module stops answering"},
    {"extra-bytes", FaultKind::ExtraBytes, None, Every, true, false,
     "every answer from the module carries a byte too many"},
    {"unplug", FaultKind::Unplug, Bytes, Every, true, true,
     "the module is unplugged once N bytes have been sent to it"},
    {"stuck-busy", FaultKind::StuckBusy, None, Every, true, true,
     "the flash stays busy: it starts busy and never finishes an erase or a write"},
    {"never-finishes", FaultKind::NeverFinishes, Cycles, WriteCycles, true, true,
     "the flash starts idle, but its Nth erase or write (counted from 1), once started, never "
     "finishes"},
    {"ignores-erase", FaultKind::IgnoresErase, None, Erases, true, true,
     "the flash ignores the first erase it is sent (its write latch stays set)"},
    {"drops-byte", FaultKind::DropsByte, Address, CheckedPages, true, true,
     "the flash does not take the byte at address N (0x... for hexadecimal) when its page is "
     "programmed"},
    {"write-protected", FaultKind::WriteProtected, None, Protection, true, true,
     "the flash is write-protected (its whole array locked)"},
    {"wp-pin-low", FaultKind::WriteProtectPin, None, Protection, true, false,
     "the flash is write-protected and its W# pin holds the protection: it cannot be cleared"},
    {"no-flash", FaultKind::NoFlash, None, Every, true, true, "no flash answers on the module"},
    {"overclock", FaultKind::Overclock, None, Clock, true, true,
     "the flash misreads by a bit when clocked above its limit (READ 20 MHz, others 25 MHz) "
     "and ignores a write above it"},
    {"strings-fail", FaultKind::StringsFail, None, Every, false, true,
     "the chip will not give its names (every string descriptor request stalls)"},
};

// Reads N as its argument counts it; false for a text that is not such a number.
bool ParseN(std::string_view digits, FaultArg arg, std::uint64_t& n) {
    int base = 10;
    // Only addresses may be hexadecimal. The prefix has to come off first because std::from_chars
    // does not accept "0x" even in base 16: "0x1F" is parsed as "1F" and gives 31.
    if (arg == Address && (digits.starts_with("0x") || digits.starts_with("0X"))) {
        digits.remove_prefix(2);
        base = 16;
    }
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, n, base);
    // The whole text must be used up, so "12abc" fails on ptr. An empty text, a bare "0x", a sign
    // and a value too large for 64 bits fail as well.
    if (digits.empty() || ec != std::errc{} || ptr != end)
        return false;
    // The counted calls and cycles start at 1, so an N of 0 would never be met and is refused.
    // Unplug falls to the default: there 0 is valid and means gone from the start.
    switch (arg) {
        case Writes:
        case Reads:
        case Cycles:
            return n > 0;
        case Address:
            return n < static_cast<std::uint64_t>(kFlashSize);
        default:
            return true;
    }
}

// States in words the ranges that ParseN enforces; change the two together.
std::string_view NeedsText(FaultArg arg) {
    switch (arg) {
        case Writes:
        case Reads:
        case Cycles:
            return ":N with N from 1";
        case Address:
            return ":N with N an address from 0 to 0x3FFFF";
        default:
            return ":N";
    }
}

// The column where the help text starts, measured from the start of the line.
constexpr std::size_t kHelpColumn = 19;

}  // namespace

std::span<const FaultInfo> Faults() {
    return kFaults;
}

// The pointer leads into the constant table, so it stays valid for the whole run and the caller
// does not own it.
const FaultInfo* FindFault(FaultKind kind) {
    for (const FaultInfo& info : kFaults) {
        if (info.kind == kind)
            return &info;
    }
    return nullptr;
}

std::vector<std::string> FaultNames(FaultDoor door) {
    std::vector<std::string> names;
    for (const FaultInfo& info : kFaults) {
        if (info.OnDoor(door))
            names.emplace_back(info.name);
    }
    return names;
}

std::optional<Fault> ParseFault(std::string_view text, std::string& error, FaultDoor door) {
    if (text.empty())
        return Fault{};
    // Without a colon, find gives npos and substr returns the whole text, so one line serves both
    // forms: "write-fails:3" gives the name "write-fails", and "busy" gives "busy".
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    for (const FaultInfo& info : kFaults) {
        if (info.name != name)
            continue;
        // Checked before the number, so a fault of the other door is reported as unavailable even
        // if its N is bad too.
        if (!info.OnDoor(door)) {
            error = "fault \"" + std::string(text) + "\" is not available " +
                    (door == FaultDoor::Usb ? "on the virtual USB device"
                                            : "in the in-process emulator");
            return std::nullopt;
        }
        Fault fault{info.kind, 0};
        // Even a bare trailing colon, as in "busy:", is refused for a fault without an N.
        if (!info.takesN()) {
            if (colon == std::string_view::npos)
                return fault;
            error = "fault \"" + std::string(name) + "\" takes no number";
            return std::nullopt;
        }
        // A missing ":N" becomes an empty text, which ParseN refuses, so "unplug" and "unplug:"
        // end in the same error.
        const std::string_view digits =
            colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
        if (!ParseN(digits, info.arg, fault.n)) {
            error = "fault \"" + std::string(name) + "\" needs a number: " + std::string(name) +
                    std::string(NeedsText(info.arg));
            return std::nullopt;
        }
        return fault;
    }
    error = "unknown fault \"" + std::string(text) + "\"";
    return std::nullopt;
}

std::string FaultHelp(FaultDoor door) {
    std::string help;
    for (const FaultInfo& info : kFaults) {
        if (!info.OnDoor(door))
            continue;
        std::string name(info.name);
        if (info.takesN())
            name += ":N";
        // Pads to the help column but keeps at least two spaces after the name: "busy" is filled
        // to 19 characters, while a name of 18 would take 20 and push its help text right.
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
    const FT_STATUS status = inner().FT_OpenEx(description, flags, handle);
    // The inner driver is asked first, so if its own open fails, that status is returned instead
    // of this one.
    if (status == FT_OK && (Is(FaultKind::OpenDenied) || Is(FaultKind::Busy))) {
        // Found, but access is refused (or another program holds it): the device stays closed.
        inner().FT_Close(*handle);
        return FT_DEVICE_NOT_OPENED;
    }
    // Armed by each successful open, so DivisorFails strikes again after a reopen, unlike the
    // Nth-call faults, which count across opens.
    if (status == FT_OK)
        m_firstWriteSinceOpen = true;
    return status;
}

FT_STATUS FaultDriver::FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                      std::uint32_t writeTimeoutMs) {
    if (m_gone)
        return FT_IO_ERROR;
    return inner().FT_SetTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}

// ShortRead does not touch this count: the queue still reports the full answer, and only the read
// comes up short.
FT_STATUS FaultDriver::FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    if (m_gone)
        return FT_IO_ERROR;
    return inner().FT_GetQueueStatus(handle, rxBytes);
}

FT_STATUS FaultDriver::FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                               std::uint32_t* bytesRead) {
    if (m_gone)
        return FT_IO_ERROR;
    // A read that asks for nothing moves no data, so it does not count: the fault lands on a
    // read whose failure can be seen.
    if (toRead > 0)
        ++m_readCalls;
    // Equality makes exactly one read fail; with N = 2, the first and third pass. The failed read
    // never reaches the inner driver.
    if (Is(FaultKind::ReadFails) && toRead > 0 && m_readCalls == m_fault.n) {
        if (bytesRead != nullptr)
            *bytesRead = 0;
        return FT_IO_ERROR;
    }
    // Asks for one byte less, so a read of 4 fetches at most 3. The test for zero keeps the
    // unsigned count from wrapping to its maximum.
    if (Is(FaultKind::ShortRead) && toRead > 0)
        --toRead;
    return inner().FT_Read(handle, buffer, toRead, bytesRead);
}

FT_STATUS FaultDriver::FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                                std::uint32_t* bytesWritten) {
    if (m_gone)
        return FT_IO_ERROR;
    ++m_writeCalls;
    // Taken and cleared on every write, whatever the fault, so only the first write after an open
    // sees true.
    const bool first = std::exchange(m_firstWriteSinceOpen, false);
    if ((Is(FaultKind::DivisorFails) && first) ||
        (Is(FaultKind::WriteFails) && m_writeCalls == m_fault.n)) {
        if (bytesWritten != nullptr)
            *bytesWritten = 0;
        return FT_IO_ERROR;
    }
    if (Is(FaultKind::Unplug)) {
        // Cannot wrap: an N of 0 is already gone at construction, and reaching N sets m_gone, so
        // the total is below N here.
        const std::uint64_t room = m_fault.n - m_bytesWritten;
        // With N = 5 and 3 bytes sent, room is 2. A write of 4 passes 2 on, reports 2 written and
        // returns an error. A write of exactly 2 returns the inner status, and the next call is
        // the first to fail. The cast to 32 bits loses nothing because room is at most toWrite.
        if (toWrite >= room) {
            // The bytes up to the limit still reach the module; then it is gone.
            const auto part = static_cast<std::uint32_t>(room);
            std::uint32_t written = 0;
            FT_STATUS status =
                part > 0 ? inner().FT_Write(handle, buffer, part, &written) : FT_STATUS{FT_OK};
            m_bytesWritten += written;
            m_gone = true;
            if (toWrite > part)
                status = FT_IO_ERROR;
            if (bytesWritten != nullptr)
                *bytesWritten = written;
            return status;
        }
    }
    // Under Unplug, a write that gets here is smaller than the room left. The total grows by what
    // the inner driver reports as taken, not by what was asked.
    const FT_STATUS status = inner().FT_Write(handle, buffer, toWrite, bytesWritten);
    if (status == FT_OK && bytesWritten != nullptr)
        m_bytesWritten += *bytesWritten;
    return status;
}

// BitModeFails refuses every mode, a reset included, since the mode is not looked at.
FT_STATUS FaultDriver::FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    if (m_gone || Is(FaultKind::BitModeFails))
        return FT_IO_ERROR;
    return inner().FT_SetBitMode(handle, mask, mode);
}

// Closing an unplugged device reports an error too, so callers must expect a failing close during
// cleanup.
FT_STATUS FaultDriver::FT_Close(FT_HANDLE handle) {
    if (m_gone)
        return FT_IO_ERROR;
    return inner().FT_Close(handle);
}

}  // namespace vellumin::emu
