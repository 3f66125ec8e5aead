#include "startup/module_driver.h"

#include <algorithm>

#include "emu/flash_store.h"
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

Checked<> ModuleDriver::SaveEmulatedFlash() {
    if (m_emulator == nullptr)
        return {};
    std::string error;
    if (!m_emulator->SaveFlash(error))
        return Refusal{"could not save the emulated flash: " + error};
    return {};
}

Checked<std::unique_ptr<ModuleDriver>> StartModuleDriver(Clock& clock, const ModuleChoice& choice) {
    std::string error;
    auto problem = emu::FlashFileProblem::None;
    std::unique_ptr<ModuleDriver> module = ModuleDriver::Start(clock, choice, error, &problem);
    if (module)
        return module;
    const bool failed =
        problem == emu::FlashFileProblem::InUse || problem == emu::FlashFileProblem::Access;
    return Refusal{error, failed ? kStatusFailed : kStatusUsage};
}

bool IsEmulatedFlashFile(const ModuleChoice& choice, const std::string& path) {
    const std::vector<std::string>& files = choice.emulator.flashFiles;
    return std::any_of(files.begin(), files.end(), [&path](const std::string& flash) {
        return emu::SameFlashFile(path, flash);
    });
}

}  // namespace vellumin
