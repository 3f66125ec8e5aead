// The operator texts of the operations, each written once: the status texts that end a run, the
// flash's own answers, the messages of a difference, the remembered-path keys and the chooser
// titles. The operations (ops/flash_ops.cpp) and the two buses below them (ops/flash_bus.h) use
// them; ops/op_texts.cpp builds the messages that carry numbers, and the describers and refusals
// that ops/flash_ops.h declares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/intel_hex.h"

namespace vellumin {

// Remembered-path keys and chooser titles.
inline constexpr const char* kKeyBitFile = "KVXBitFile";
inline constexpr const char* kKeyVerifyFile = "KVXVerifyFile";
inline constexpr const char* kTitleSave = "Select a directory and bit file.";
inline constexpr const char* kTitleOpen = "Select a bit file to verify against.";
inline constexpr const char* kKeyWriteFile = "KVXWriteFile";
inline constexpr const char* kTitleWrite = "Select a file to write into the flash.";

namespace texts {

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
inline constexpr const char* kEraseInterrupted =
    "Erase interrupted: the flash is only partly erased.";
inline constexpr const char* kProgramInterrupted =
    "Program interrupted: the flash is only partly programmed.";
inline constexpr const char* kVerifyInterrupted = "Verify interrupted.";
inline constexpr const char* kBlankInterrupted = "Blank Check interrupted.";
inline constexpr const char* kWriteInterrupted = "Write interrupted: nothing was written.";

inline constexpr const char* kNoFlash = "No SPI Flash answers on the KVX module.";
inline constexpr const char* kFlashBusy = "SPI Flash is busy.";
inline constexpr const char* kFlashTooSmall = "SPI Flash is too small for the image.";
inline constexpr const char* kTooSlow = "SPI Flash did not finish in time.";
inline constexpr const char* kEraseProtected = "SPI Flash is write-protected: nothing was erased.";
inline constexpr const char* kProgramProtected =
    "SPI Flash is write-protected: nothing was programmed.";
inline constexpr const char* kWriteProtected = "SPI Flash is write-protected: nothing was written.";
// The hint of a protected flash whose W# pin holds the status register locked.
inline constexpr const char* kWritePinHolds =
    "Its W# pin is held low with the status register write disable (SRWD) set, which holds the "
    "protection: unprotect cannot clear it until the board releases the pin.";
inline constexpr const char* kEraseNotTaken = "SPI Flash did not take the erase command.";

inline constexpr const char* kVerifying = "Verifying SPI Flash...";
inline constexpr const char* kProgramComplete = "Program Complete";
inline constexpr const char* kPass = "Pass!";

// The operations, for the texts that end them.
enum class Op { Read, Erase, Program, Verify, BlankCheck, Info, Write, Protect, Unprotect };

// How a run of `op` ends when it does not succeed: on a failure with the module still there
// (terminated), on the interrupt flag (interrupted; some runs say more where they stop), and on
// a module that has left the bus (lost: what it means for the flash, as the interrupted text
// says it for Ctrl-C).
struct EndTexts {
    const char* terminated;
    const char* interrupted;
    const char* lost;
};
const EndTexts& EndTextsOf(Op op);

// A reply that came short of the `count` bytes asked for.
std::string NotReturned(std::size_t count);
// A page program that the flash did not take (its write-enable latch still set).
std::string PageNotTaken(std::uint32_t page);
// A difference found by Verify of a bit file, and by Verify or Write of a HEX or raw file.
std::string VerifyDifference(std::int32_t index, std::uint8_t flash, std::uint8_t file);
std::string FileDifference(std::int32_t index, std::uint8_t flash, std::uint8_t file);
// A byte of the blank check that is not 0xFF.
std::string BlankDifference(std::int32_t index, std::uint8_t value);
// The terminated and lost texts of a Write stopped inside the sector `range` (its addresses).
std::string WriteStoppedInSector(const char* ending, const std::string& range);
// An erase of a range interrupted between sectors: `erased` is done (empty: nothing), `rest` as
// it was.
std::string EraseRangeInterrupted(const ImageRange& erased, const ImageRange& rest);
// A Write interrupted before the sector `next`, with the sectors before it written.
std::string WriteInterruptedBefore(const ImageRange& next);
// Protect or unprotect of a chip whose protection bits are not known.
std::string UnknownChipRefusal(const std::array<std::uint8_t, 3>& id);
// A status register that kept its protection after the write: it reads `status` and protects
// `protection` (DescribeProtection).
std::string KeptProtection(std::uint8_t status, const std::string& protection);

}  // namespace texts
}  // namespace vellumin
