// A picture of the wire: the flash's four SPI lines (S#, C, SI, SO) as a Value Change Dump (IEEE
// 1364, chapter 18), each change at its emulated time, for PulseView or sigrok-cli (its SPI
// decoder with CPOL 0, CPHA 0, chip select active low, and the SPI-flash decoder on top).
//
// The file:
//  - timescale 1 ns; the first change is at #0, and a comment in the header gives the emulated
//    time (in ns) that #0 stands for, so that traces of one run (and the steady clock of the
//    stand-in libusb) can be laid side by side;
//  - wires "cs_n", "sck", "mosi" and "miso" in scope "kvx_flash"; MISO is 1 where the flash does
//    not drive SO (the pull-up);
//  - only changes are written, so a clocked byte costs its edges and nothing for the idle time
//    around it; a change at the instant of the one before (the engine's pin commands take no
//    time: S# rises and falls again between two frames) is written a nanosecond after it, so
//    that the pulse shows.
// It is written through a buffer and flushed when the trace is let go (and on Flush).
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "link/clock.h"

namespace vellumin::emu {

// The levels on the flash's pins, true for high.
struct FlashPins {
    bool csHigh = true;
    bool clock = false;
    bool si = true;
    bool so = true;
    bool operator==(const FlashPins&) const = default;
};

class SpiTrace {
  public:
    // The trace written to `path`, created or emptied, and shared by every caller that names the
    // same path while it lives (a module plugged in again goes on writing its trace). Opened as
    // the kernel's protected_symlinks rule allows: a symbolic link in a folder that every user may
    // write (a sticky /tmp) is followed only when it belongs to the caller or to the folder's
    // owner. Null with `error` set (naming the file and the reason) when it cannot be written.
    static std::shared_ptr<SpiTrace> Open(const std::string& path, std::string& error);
    ~SpiTrace();
    SpiTrace(const SpiTrace&) = delete;
    SpiTrace& operator=(const SpiTrace&) = delete;

    // The pins as they stand from `at` on (times earlier than the last one are taken as the last
    // one). Thread-safe.
    void Record(Nanos at, const FlashPins& pins);
    // Writes what is buffered to the file; false with `error`, naming the file and the reason,
    // once a write of it has failed.
    bool Flush(std::string& error);
    const std::string& path() const { return m_path; }

  private:
    struct Key {
        explicit Key() = default;
    };

  public:
    SpiTrace(Key, std::string path, std::FILE* file);

  private:
    void Header(Nanos origin);

    std::mutex m_mutex;
    std::string m_path;
    std::FILE* m_file;
    bool m_started = false;
    Nanos m_origin{0};
    Nanos m_last{0};
    FlashPins m_pins;
    std::string m_failure;  // why writing the file failed; empty while it has not
};

// The trace file of one module of several: FILE.vcd becomes FILE-NAME.vcd (NAME its serial, or its
// bus path), a name without ".vcd" gets "-NAME" at its end.
std::string TracePathFor(const std::string& path, std::string_view name);

}  // namespace vellumin::emu
