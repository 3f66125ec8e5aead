// Start-up's one choice of which module the program talks to: the emulated one, or the real one
// through libftdi1. Everything after this sees only the Driver.
#pragma once

#include <memory>
#include <string>

#include "emu/emulator.h"
#include "link/clock.h"
#include "link/d2xx.h"
#include "link/device_list.h"
#include "link/ftdi_driver.h"
#include "link/module.h"
#include "link/refusal.h"

namespace vellumin {

// What the start-up options ask for: which driver, and which module on it.
struct ModuleChoice {
    bool emulate = false;
    emu::EmulatorOptions emulator;  // used when emulate
    std::string serial;             // empty: the first module, by its description
    std::string busPath;            // set: the module plugged in there, whatever its serial
};

class ModuleDriver {
  public:
    explicit ModuleDriver(std::unique_ptr<emu::Emulator> emulator)
        : m_emulator(std::move(emulator)), m_enumerator(&m_emulator->devices()) {}
    explicit ModuleDriver(std::unique_ptr<FtdiDriver> hardware)
        : m_hardware(std::move(hardware)), m_enumerator(m_hardware.get()) {}

    // The emulated module on `clock` (which must outlive this); null with `error` set when the
    // options are refused (an unknown fault, a flash file of the wrong size).
    // `problem`, when given, says whether the flash file was to blame.
    static std::unique_ptr<ModuleDriver> Emulated(Clock& clock, const emu::EmulatorOptions& options,
                                                  std::string& error,
                                                  emu::FlashFileProblem* problem = nullptr);
    // The real module, through libftdi1.
    static std::unique_ptr<ModuleDriver> Hardware();
    // The driver that `choice` asks for, remembering its target; null with `error` set as
    // Emulated() does.
    static std::unique_ptr<ModuleDriver> Start(Clock& clock, const ModuleChoice& choice,
                                               std::string& error,
                                               emu::FlashFileProblem* problem = nullptr);

    // Writes the emulated flash back to its files; nothing to do on hardware. Refused: "could
    // not save the emulated flash: reason".
    Checked<> SaveEmulatedFlash();

    // The module to open, for FlashOperations::SetTarget.
    const ModuleTarget& target() const { return m_target; }

    Driver& driver() { return m_emulator ? m_emulator->driver() : *m_hardware; }
    // The emulator behind the driver, or null on hardware.
    emu::Emulator* emulator() { return m_emulator.get(); }
    // What lists the modules this driver can open.
    DeviceEnumerator& enumerator() { return *m_enumerator; }

  private:
    std::unique_ptr<emu::Emulator> m_emulator;
    std::unique_ptr<FtdiDriver> m_hardware;
    DeviceEnumerator* m_enumerator;
    ModuleTarget m_target;
};

// ModuleDriver::Start, with the refusal in words: a failure (status 1) when a flash file is in
// use or may not be written, else a usage error (a wrong flash file, a bad fault name).
Checked<std::unique_ptr<ModuleDriver>> StartModuleDriver(Clock& clock, const ModuleChoice& choice);

// Whether `path` names one of the emulated flash files that `choice` gives (also by another name
// for it): a file that a run must not write its dump or its records to.
bool IsEmulatedFlashFile(const ModuleChoice& choice, const std::string& path);

}  // namespace vellumin
