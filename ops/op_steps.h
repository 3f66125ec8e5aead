// Steps and texts that the standard and the fast operations share (ops/flash_ops.h,
// ops/fast_ops.h): internal to ops/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image/bitfile.h"
#include "link/console.h"
#include "link/module.h"
#include "ops/flash_ops.h"

namespace vellumin::steps {

inline constexpr const char* kReadTerminated = "Read terminated:Error Condition";
inline constexpr const char* kEraseTerminated = "Erase terminated:Error Condition";
inline constexpr const char* kProgramTerminated = "Program terminated:Error Condition";
inline constexpr const char* kVerifyTerminated = "Verify terminated:Error Condition";
inline constexpr const char* kBlankTerminated = "Blank Check terminated:Error Condition";
inline constexpr const char* kReadInterrupted = "Read interrupted.";
inline constexpr const char* kEraseInterrupted =
    "Erase interrupted: the flash is only partly erased.";
inline constexpr const char* kProgramInterrupted =
    "Program interrupted: the flash is only partly programmed.";
inline constexpr const char* kVerifyInterrupted = "Verify interrupted.";
inline constexpr const char* kBlankInterrupted = "Blank Check interrupted.";
inline constexpr const char* kTooSlow = "SPI Flash did not finish in time.";

// Loads the .bit file chosen for Program into `image`. A file without a valid header, or one too
// large for the flash, is refused: the module closed, the terminated status, then the error; and
// nothing is returned.
std::optional<BitFileLoad> LoadProgramFile(ModuleLink& link, Console& console,
                                           const std::string& path, ImageBuffer& image);

// Verify's start on an open module: its status, the chooser (a cancelled one verifies against the
// remembered path), the read-back cleared to 0xFF and the file loaded into `image`. A file
// without a valid header, or one too large for the flash, is refused: the error, then the close;
// and nothing is returned.
std::optional<BitFileLoad> LoadVerifyFile(ModuleLink& link, Console& console, ImageBuffer& image,
                                          ReadBackBuffer& readBack);

// The first byte where the read-back differs from the file, as Verify shows it.
std::string VerifyDifference(std::int32_t index, std::uint8_t flash, std::uint8_t file);

// The first byte that is not 0xFF, as Blank Check shows it.
std::string BlankDifference(std::int32_t index, std::uint8_t value);

}  // namespace vellumin::steps
