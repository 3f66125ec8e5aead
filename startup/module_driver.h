// Start-up's one choice of which module the program talks to: the emulated one, or the real one
// through libftdi1. Everything after this sees only the Driver.
#pragma once

#include <memory>
#include <string>

#include "emu/emulator.h"
#include "link/clock.h"
#include "link/d2xx.h"

namespace vellumin {

class ModuleDriver {
  public:
    explicit ModuleDriver(std::unique_ptr<emu::Emulator> emulator)
        : m_emulator(std::move(emulator)) {}
    explicit ModuleDriver(std::unique_ptr<Driver> hardware) : m_hardware(std::move(hardware)) {}

    // The emulated module on `clock` (which must outlive this); null with `error` set when the
    // options are refused (an unknown fault, a flash file of the wrong size).
    // `problem`, when given, says whether the flash file was to blame.
    static std::unique_ptr<ModuleDriver> Emulated(Clock& clock, const emu::EmulatorOptions& options,
                                                  std::string& error,
                                                  emu::FlashFileProblem* problem = nullptr);
    // The real module, through libftdi1.
    static std::unique_ptr<ModuleDriver> Hardware();

    Driver& driver() { return m_emulator ? m_emulator->driver() : *m_hardware; }
    // The emulator behind the driver, or null on hardware.
    emu::Emulator* emulator() { return m_emulator.get(); }

  private:
    std::unique_ptr<emu::Emulator> m_emulator;
    std::unique_ptr<Driver> m_hardware;
};

}  // namespace vellumin
