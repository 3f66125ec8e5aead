#include "emu/emulator.h"

namespace vellumin::emu {

// Placeholder until the emulated module lands.
std::unique_ptr<Emulator> Emulator::Create(Clock&, const EmulatorOptions&, std::string& error) {
    error = "the emulated module is not built yet";
    return nullptr;
}

std::string FaultHelp() {
    return {};
}

}  // namespace vellumin::emu
