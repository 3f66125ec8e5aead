/*
 * Judges loaded bit files and runs the loading step of Program and Verify on a module that is
 * already open. Each judgement is a text, and an empty one means the file is fit. On a refusal the
 * loaders close the module themselves and return nothing, so the caller only has to end its run.
 */
#include "ops/op_steps.h"

#include <cstdio>

namespace vellumin {

std::string ProgramFileRefusal(const BitFileLoad& load) {
    // The header is tested first, so a file that fails both tests is reported for its header.
    if (!load.syncFound)
        return "Bit File Error: Invalid Header. Program Aborted.";
    if (load.tooLarge)
        return "Bit File Error: File too large for SPI Flash. Program Aborted.";
    return {};
}

std::string VerifyFileRefusal(const std::string& path, const BitFileLoad& load) {
    if (!load.syncFound)
        return "The .bit file selected (" + path + ") does not have a valid header.";
    if (load.tooLarge)
        return "The .bit file selected (" + path + ") is too large for the SPI Flash.";
    return {};
}

}  // namespace vellumin

namespace vellumin::steps {

std::optional<BitFileLoad> LoadProgramFile(ModuleLink& link, Console& console,
                                           const std::string& path, ImageBuffer& image) {
    const BitFileLoad load = LoadBitFile(path, image);
    const std::string refusal = ProgramFileRefusal(load);
    if (!refusal.empty()) {
        // A message from a failing close comes before the refusal here; LoadVerifyFile shows the
        // refusal first.
        static_cast<void>(link.CloseDevice());
        console.SetStatus(kProgramTerminated);
        console.ShowError(refusal);
        return std::nullopt;
    }
    return load;
}

std::optional<BitFileLoad> LoadVerifyFile(ModuleLink& link, Console& console, ImageBuffer& image,
                                          ReadBackBuffer& readBack) {
    console.SetStatus("Verifying SPI Flash...");
    const FileChoice choice = console.ChooseFile(FileKind::Open, kKeyVerifyFile, kTitleOpen);
    // Bytes of an earlier read must not pass for this run's where the coming read does not reach.
    readBack.fill(0xFF);
    const BitFileLoad load = LoadBitFile(choice.path, image);
    const std::string refusal = VerifyFileRefusal(choice.path, load);
    if (!refusal.empty()) {
        console.ShowError(refusal);
        // The operation has failed already; a close failure only adds its message.
        static_cast<void>(link.CloseDevice());
        return std::nullopt;
    }
    return load;
}

std::string VerifyDifference(std::int32_t index, std::uint8_t flash, std::uint8_t file) {
    char text[96];
    // Both bytes print in decimal: 0x0F against 0xFF shows as 15 and 255.
    std::snprintf(text, sizeof text, "Verify failed at index %d.  (SPI Flash:%d, Bit File:%d)",
                  static_cast<int>(index), flash, file);
    return text;
}

std::string BlankDifference(std::int32_t index, std::uint8_t value) {
    char text[96];
    // The value gets no leading zero, so 0x0A shows as A.
    std::snprintf(text, sizeof text, "Blank Check failed at index %d.  (read:%X, should be 0xFF)",
                  static_cast<int>(index), value);
    return text;
}

}  // namespace vellumin::steps
