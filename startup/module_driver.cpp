#include "startup/module_driver.h"

#include "link/ftdi_driver.h"

namespace vellumin {

std::unique_ptr<ModuleDriver> ModuleDriver::Emulated(Clock& clock,
                                                     const emu::EmulatorOptions& options,
                                                     std::string& error) {
    auto emulator = emu::Emulator::Create(clock, options, error);
    if (!emulator)
        return nullptr;
    return std::make_unique<ModuleDriver>(std::move(emulator));
}

std::unique_ptr<ModuleDriver> ModuleDriver::Hardware() {
    return std::make_unique<ModuleDriver>(MakeFtdiDriver());
}

std::unique_ptr<ModuleDriver> ModuleDriver::Start(Clock& clock, const ModuleChoice& choice,
                                                  std::string& error) {
    std::unique_ptr<ModuleDriver> module =
        choice.emulate ? Emulated(clock, choice.emulator, error) : Hardware();
    if (module)
        module->m_target.serial = choice.serial;
    return module;
}

}  // namespace vellumin
