/*
 * Creates the driver the program works with, emulated or backed by libftdi1, behind one owning
 * type. Start() picks the factory from the choice and, when that succeeds, records on the result
 * which module is to be opened.
 */
#include "startup/module_driver.h"

#include "link/ftdi_driver.h"

namespace vellumin {

std::unique_ptr<ModuleDriver> ModuleDriver::Emulated(Clock& clock,
                                                     const emu::EmulatorOptions& options,
                                                     std::string& error,
                                                     emu::FlashFileProblem* problem) {
    auto emulator = emu::Emulator::Create(clock, options, error, problem);
    if (!emulator)
        return nullptr;
    return std::make_unique<ModuleDriver>(std::move(emulator));
}

std::unique_ptr<ModuleDriver> ModuleDriver::Hardware() {
    return std::make_unique<ModuleDriver>(MakeFtdiDriver());
}

std::unique_ptr<ModuleDriver> ModuleDriver::Start(Clock& clock, const ModuleChoice& choice,
                                                  std::string& error,
                                                  emu::FlashFileProblem* problem) {
    std::unique_ptr<ModuleDriver> module =
        choice.emulate ? Emulated(clock, choice.emulator, error, problem) : Hardware();
    // Emulated() can return null with the error already set. The serial and bus path are copied as
    // given, possibly both empty, and are not looked up here.
    if (module)
        module->m_target = {choice.serial, choice.busPath};
    return module;
}

}  // namespace vellumin
