// The operator texts of the operations, each written once, for the operations (ops/flash_ops.cpp)
// and the two buses below them (ops/flash_bus.h): internal to ops/.
#pragma once

#include <cstddef>
#include <string>

namespace vellumin::texts {

// Holds the operator's wording as constants, grouped by how a run stops: on an error, on an
// interruption, or on the flash's own answer. LoadProgramFile in ops/op_steps.cpp takes its
// terminated text from the steps namespace, so rewording it here does not change it there.
inline constexpr const char* kReadTerminated = "Read terminated:Error Condition";
inline constexpr const char* kEraseTerminated = "Erase terminated:Error Condition";
inline constexpr const char* kProgramTerminated = "Program terminated:Error Condition";
inline constexpr const char* kVerifyTerminated = "Verify terminated:Error Condition";
inline constexpr const char* kBlankTerminated = "Blank Check terminated:Error Condition";
inline constexpr const char* kInfoTerminated = "Info terminated:Error Condition";
inline constexpr const char* kWriteTerminated = "Write terminated:Error Condition";
inline constexpr const char* kProtectTerminated = "Protect terminated:Error Condition";
inline constexpr const char* kUnprotectTerminated = "Unprotect terminated:Error Condition";
inline constexpr const char* kReadInterrupted = "Read interrupted.";
// Erase and Program warn of a half-changed flash; the runs that only read just say that they
// stopped.
inline constexpr const char* kEraseInterrupted =
    "Erase interrupted: the flash is only partly erased.";
inline constexpr const char* kProgramInterrupted =
    "Program interrupted: the flash is only partly programmed.";
inline constexpr const char* kVerifyInterrupted = "Verify interrupted.";
inline constexpr const char* kBlankInterrupted = "Blank Check interrupted.";

inline constexpr const char* kNoFlash = "No SPI Flash answers on the KVX module.";
inline constexpr const char* kFlashBusy = "SPI Flash is busy.";
inline constexpr const char* kFlashTooSmall = "SPI Flash is too small for the image.";
// StandardBus fails with this when a poll at or past the deadline still does not show the flash
// idle.
inline constexpr const char* kTooSlow = "SPI Flash did not finish in time.";
// This holds only when the refusal comes before the first erase command is sent.
inline constexpr const char* kEraseProtected = "SPI Flash is write-protected: nothing was erased.";
inline constexpr const char* kProgramProtected =
    "SPI Flash is write-protected: nothing was programmed.";
inline constexpr const char* kWriteProtected = "SPI Flash is write-protected: nothing was written.";
inline constexpr const char* kEraseNotTaken = "SPI Flash did not take the erase command.";

// A reply that came short of the `count` bytes asked for.
inline std::string NotReturned(std::size_t count) {
    // The count is the whole request, not the shortfall: a 4096-byte chunk that comes back short
    // gives "4096 bytes not returned".
    return std::to_string(count) + " bytes not returned";
}

}  // namespace vellumin::texts
