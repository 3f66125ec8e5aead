// The emulated KVX-FPGA module as a whole: channel A's MPSSE engine wired to a 2-Mbit SPI NOR
// flash, behind the same driver seam as the real hardware, with injectable faults. This header is
// what the command line, the window, the benchmark and the tests use; nothing inside emu/
// includes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "emu/bus_timing.h"
#include "emu/emulated_driver.h"
#include "emu/faults.h"
#include "emu/flash_store.h"
#include "emu/mpsse_engine.h"
#include "emu/plug_file.h"
#include "emu/spi_flash.h"
#include "emu/spi_trace.h"
#include "link/clock.h"
#include "link/d2xx.h"
#include "link/device_list.h"

namespace vellumin::emu {

struct EmulatorOptions {
    TimingProfile timing = TimingProfile::Typical;
    // One module per file, each file holding that module's flash (exactly 262144 raw bytes;
    // created erased when missing), locked from the module's first open (a lone module's from
    // Create) for the emulator's lifetime, so that runs on different modules of one list do not
    // wait for each other, and written as the flash changes (see flash_store.h). Every file is
    // made and checked by Create; one that another run holds is waited for at the first open of
    // its module, which fails with FT_DEVICE_NOT_OPENED, the reason in OpenFailureReason, when it
    // is still held after flashFileWait. A module whose flash file changes under the run, or cannot
    // be written, leaves the bus as an unplugged one does: its calls fail with FT_IO_ERROR, and
    // SaveFlash gives the reason. Module N (from 1) has the serial "EMU000N" and the bus path
    // "emu-N". Empty: one module with a fresh erased flash that is not kept; an empty name does the
    // same for its module.
    std::vector<std::string> flashFiles;
    // The run only reads the flash (verify, read, blank check, info): the flash file is opened
    // read-only, never written, and not created when missing.
    bool readOnly = false;
    // How long to wait for another run that holds the flash file.
    std::chrono::milliseconds flashFileWait = kFlashFileLockWait;
    // A fault by name (see FaultHelp()) for every module, or "SERIAL=FAULT" for one of them;
    // several, separated by commas. Empty for none.
    std::string fault;
    // Time from the engine producing a flushed reply to the host seeing it in the receive queue:
    // by the bus model (bus_timing.h), one microframe.
    Nanos usbLatency = ReplySeenAt(Nanos{0});
    // A plug file: set, module N is on the bus only while the file holds its serial (words
    // separated by white space; a missing file holds none), so that a test can play the operator
    // of a production line by rewriting it. The file is read again at most every kPlugFileRead,
    // whenever the modules are listed, opened or used. A module that leaves fails every call on
    // the handles opened before (FT_IO_ERROR) and lets its flash file go; one plugged in again
    // is a fresh chip that reads its flash file anew, so that what was put there meanwhile is its
    // flash. Empty: every module is always plugged in.
    std::string pluggedFile;
    // Where the flash's SPI lines are traced as a Value Change Dump (spi_trace.h): this file for a
    // lone module; of several, each module that is opened into FILE-SERIAL.vcd (TracePathFor).
    // Empty: no trace. A trace that cannot be written keeps its module from opening, with the
    // reason.
    std::string traceFile;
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

    // The driver to hand to the core: every module behind one seam, each found by its
    // description (the first module that is on the bus), serial or bus path. Safe to use from
    // several threads, each with a handle of its own, when the clock is too (RealClock is;
    // VirtualClock is not).
    virtual Driver& driver() = 0;
    // The modules on the bus, as the driver finds them.
    virtual DeviceEnumerator& devices() = 0;
    virtual std::size_t moduleCount() const = 0;

    // For tests and the benchmark, by module (0 is "EMU0001", which must be plugged in: a module
    // off the bus throws std::out_of_range): the flash contents (with a flash
    // file: what it holds; a change made here does not reach the file; a module not opened yet
    // takes its file as an open does, std::runtime_error when it is refused), the link
    // statistics, and the control lines (the high-byte pins of channel A), so that a caller can
    // see whether they are held or released (zero for a module not opened yet).
    virtual FlashBytes& flash(std::size_t module = 0) = 0;
    virtual EmulatorStats stats(std::size_t module = 0) const = 0;
    virtual PinState controlLines(std::size_t module = 0) const = 0;
    // Writes what the flash files have taken to the disk (see FlashStore::Sync). The files hold
    // every change as soon as it is made; this is also done on every FT_Close and when the
    // emulator is destroyed. False, with the reason of every flash file that has failed (one
    // sentence each, naming the file), when any has.
    virtual bool SaveFlash(std::string& error) = 0;
};

}  // namespace vellumin::emu
