// The emulated KVX-FPGA module as a whole: channel A's MPSSE engine wired to a 2-Mbit SPI NOR
// flash, behind the same driver seam as the real hardware, with injectable faults. This header is
// what the command line, the window, the benchmark and the tests use; nothing inside emu/
// includes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "emu/emulated_driver.h"
#include "emu/faults.h"
#include "emu/flash_store.h"
#include "emu/mpsse_engine.h"
#include "emu/spi_flash.h"
#include "link/clock.h"
#include "link/d2xx.h"

namespace vellumin::emu {

struct EmulatorOptions {
    TimingProfile timing = TimingProfile::Typical;
    // File holding the flash (exactly 262144 raw bytes; created erased when missing), mapped and
    // locked for the emulator's lifetime (see flash_store.h). Empty: a fresh erased flash that is
    // not kept.
    std::string flashFile;
    // The run only reads the flash (verify, read, blank check, info): the flash file is opened
    // read-only, never written, and not created when missing.
    bool readOnly = false;
    // How long to wait for another run that holds the flash file.
    std::chrono::milliseconds flashFileWait = kFlashFileLockWait;
    // A fault by name (see FaultHelp()); empty for none.
    std::string fault;
    // Time from the engine producing a flushed reply to the host seeing it in the receive queue.
    Nanos usbLatency = std::chrono::microseconds(125);
};

class Emulator {
  public:
    virtual ~Emulator() = default;

    // Builds the emulated module on `clock` (which must outlive it). Returns null and sets `error`
    // (and `problem`, when given and the flash file is to blame) for an unknown fault name or a
    // flash file that is refused.
    static std::unique_ptr<Emulator> Create(Clock& clock, const EmulatorOptions& options,
                                            std::string& error,
                                            FlashFileProblem* problem = nullptr);

    // The driver to hand to the core (the fault wrapper when a fault is selected).
    virtual Driver& driver() = 0;
    // The flash contents, for tests (with a flash file: the file's own bytes).
    virtual FlashBytes& flash() = 0;
    virtual EmulatorStats stats() const = 0;
    // The module's control lines (the high-byte pins of channel A), so that a caller can see
    // whether they are held or released.
    virtual PinState controlLines() const = 0;
    // Writes what the flash file has taken to the disk (see FlashStore::Sync). The file holds
    // every change as soon as it is made; this is also done on every FT_Close and when the
    // emulator is destroyed.
    virtual bool SaveFlash(std::string& error) = 0;
};

}  // namespace vellumin::emu
