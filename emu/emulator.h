// The emulated KVX-FPGA module as a whole: channel A's MPSSE engine wired to a 2-Mbit SPI NOR
// flash, behind the same driver seam as the real hardware, with injectable faults. This header is
// what the command line, the window, the benchmark and the tests use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/clock.h"
#include "link/d2xx.h"

namespace vellumin::emu {

inline constexpr std::size_t kEmuFlashSize = 0x40000;
using FlashBytes = std::array<std::uint8_t, kEmuFlashSize>;

// Busy-time profiles of the flash model.
enum class TimingProfile { Typical, Maximum, Instant };

struct EmulatorOptions {
    TimingProfile timing = TimingProfile::Typical;
    // File holding the flash contents (exactly 262144 raw bytes; created erased when missing).
    // Empty: a fresh erased flash that is not kept.
    std::string flashFile;
    // A fault by name (see FaultHelp()); empty for none.
    std::string fault;
    // Time from the engine producing a flushed reply to the host seeing it in the receive queue.
    Nanos usbLatency = std::chrono::microseconds(125);
};

struct EmulatorStats {
    std::uint64_t writes = 0;      // FT_Write calls
    std::uint64_t bytesOut = 0;    // bytes accepted by FT_Write
    std::uint64_t bytesIn = 0;     // bytes delivered by FT_Read
    std::uint64_t roundTrips = 0;  // FT_Read calls that delivered at least one byte
    // Flash instructions clocked above the flash's limit for them (READ 20 MHz, others 25 MHz).
    std::uint64_t clockViolations = 0;
};

// A byte of pins as last set: value, and direction (1 = output).
struct PinState {
    std::uint8_t value = 0;
    std::uint8_t direction = 0;
};

class Emulator {
  public:
    virtual ~Emulator() = default;

    // Builds the emulated module on `clock` (which must outlive it). Returns null and sets `error`
    // for an unknown fault name or a flash file that cannot be read or has the wrong size.
    static std::unique_ptr<Emulator> Create(Clock& clock, const EmulatorOptions& options,
                                            std::string& error);

    // The driver to hand to the core (the fault wrapper when a fault is selected).
    virtual Driver& driver() = 0;
    // The flash contents, for tests and for loading and saving.
    virtual FlashBytes& flash() = 0;
    virtual EmulatorStats stats() const = 0;
    // The module's control lines (the high-byte pins of channel A), so that a caller can see
    // whether they are held or released.
    virtual PinState controlLines() const = 0;
    // Writes the flash contents to the flash file (if one was given). Also done on every
    // FT_Close and when the emulator is destroyed.
    virtual bool SaveFlash(std::string& error) = 0;
};

// One line per fault name with what it does, for --help.
std::string FaultHelp();

// "typical", "max" or "instant", as the command line and the window take them.
inline std::optional<TimingProfile> ParseTimingProfile(std::string_view name) {
    if (name == "typical")
        return TimingProfile::Typical;
    if (name == "max")
        return TimingProfile::Maximum;
    if (name == "instant")
        return TimingProfile::Instant;
    return std::nullopt;
}

}  // namespace vellumin::emu
