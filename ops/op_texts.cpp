#include "ops/op_texts.h"

#include <sys/stat.h>

#include <cstdio>

#include "image/raw_image.h"
#include "ops/flash_ops.h"

namespace vellumin {

namespace texts {

const EndTexts& EndTextsOf(Op op) {
    static constexpr EndTexts kRead{kReadTerminated, kReadInterrupted,
                                    "Read stopped: the module was lost; nothing was saved."};
    static constexpr EndTexts kErase{
        kEraseTerminated, kEraseInterrupted,
        "Erase stopped: the module was lost; the flash is only partly erased."};
    static constexpr EndTexts kProgram{
        kProgramTerminated, kProgramInterrupted,
        "Program stopped: the module was lost; the flash is only partly programmed."};
    static constexpr EndTexts kVerify{kVerifyTerminated, kVerifyInterrupted,
                                      "Verify stopped: the module was lost."};
    static constexpr EndTexts kBlank{kBlankTerminated, kBlankInterrupted,
                                     "Blank Check stopped: the module was lost."};
    static constexpr EndTexts kInfo{kInfoTerminated, kInfoTerminated,
                                    "Info stopped: the module was lost."};
    static constexpr EndTexts kWrite{
        kWriteTerminated, kWriteInterrupted,
        "Write stopped: the module was lost; no sector is half-written."};
    static constexpr EndTexts kProtect{
        kProtectTerminated, kProtectTerminated,
        "Protect stopped: the module was lost; read the protection again with info."};
    static constexpr EndTexts kUnprotect{
        kUnprotectTerminated, kUnprotectTerminated,
        "Unprotect stopped: the module was lost; read the protection again with info."};
    switch (op) {
        case Op::Read:
            return kRead;
        case Op::Erase:
            return kErase;
        case Op::Program:
            return kProgram;
        case Op::Verify:
            return kVerify;
        case Op::BlankCheck:
            return kBlank;
        case Op::Info:
            return kInfo;
        case Op::Write:
            return kWrite;
        case Op::Protect:
            return kProtect;
        case Op::Unprotect:
            break;
    }
    return kUnprotect;
}

std::string NotReturned(std::size_t count) {
    return std::to_string(count) + " bytes not returned";
}

std::string PageNotTaken(std::uint32_t page) {
    char text[80];
    std::snprintf(text, sizeof text, "SPI Flash did not take the page at address 0x%05X.", page);
    return text;
}

std::string VerifyDifference(std::int32_t index, std::uint8_t flash, std::uint8_t file) {
    char text[96];
    std::snprintf(text, sizeof text, "Verify failed at index %d.  (SPI Flash:%d, Bit File:%d)",
                  static_cast<int>(index), flash, file);
    return text;
}

std::string FileDifference(std::int32_t index, std::uint8_t flash, std::uint8_t file) {
    char text[96];
    std::snprintf(text, sizeof text, "Verify failed at index %d.  (SPI Flash:%d, File:%d)",
                  static_cast<int>(index), flash, file);
    return text;
}

std::string BlankDifference(std::int32_t index, std::uint8_t value) {
    char text[96];
    std::snprintf(text, sizeof text, "Blank Check failed at index %d.  (read:%X, should be 0xFF)",
                  static_cast<int>(index), value);
    return text;
}

std::string WriteStoppedInSector(const char* ending, const std::string& range) {
    return std::string(ending) + ": the sector " + range +
           " may be erased or half-written; every byte outside it is as it was.";
}

std::string EraseRangeInterrupted(const ImageRange& erased, const ImageRange& rest) {
    if (erased.length == 0)
        return "Erase interrupted: nothing was erased.";
    return "Erase interrupted: " + DescribeRange(erased) + " is erased, " + DescribeRange(rest) +
           " is as it was.";
}

std::string WriteInterruptedBefore(const ImageRange& next) {
    return "Write interrupted before the sector " + DescribeRange(next) +
           ": the sectors before it are written, no sector is half-written.";
}

std::string UnknownChipRefusal(const std::array<std::uint8_t, 3>& id) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "SPI Flash with JEDEC ID %02X %02X %02X is not a known chip: its protection "
                  "bits are not known, so they are left as they are.",
                  id[0], id[1], id[2]);
    return text;
}

std::string KeptProtection(std::uint8_t status, const std::string& protection) {
    char text[240];
    std::snprintf(text, sizeof text,
                  "SPI Flash kept its protection: the status register reads 0x%02X after the "
                  "write (protected: %s). Its write-protect pin (W#) may be held low with the "
                  "status register write disable (SRWD) set.",
                  status, protection.c_str());
    return text;
}

}  // namespace texts

std::string ProgramFileRefusal(const BitFileLoad& load) {
    if (!load.syncFound)
        return "Bit File Error: Invalid Header. Program Aborted.";
    if (load.tooLarge)
        return "Bit File Error: File too large for SPI Flash. Program Aborted.";
    return {};
}

std::string EmptyVerifyFileRefusal(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0)
        return {};
    return path + ": the file is empty: there is nothing to compare.";
}

std::string VerifyFileRefusal(const std::string& path, const BitFileLoad& load) {
    if (!load.syncFound)
        return "The .bit file selected (" + path + ") does not have a valid header.";
    if (load.tooLarge)
        return "The .bit file selected (" + path + ") is too large for the SPI Flash.";
    return {};
}

SckChoice ChooseFastSck(std::uint32_t requestedHz, bool readsFlash) {
    SckChoice choice;
    if (requestedHz > fast::kMaxSckHz) {
        choice.refusal = "SCK " + std::to_string(requestedHz) + " Hz is above " +
                         std::to_string(fast::kMaxSckHz) + " Hz, the fastest the FT2232H makes";
        return choice;
    }
    const std::optional<fast::Sck> sck = fast::SckAtMost(requestedHz);
    if (!sck) {
        choice.refusal = "SCK " + std::to_string(requestedHz) +
                         " Hz is below the slowest rate the FT2232H makes (458 Hz)";
        return choice;
    }
    const std::uint32_t limit = readsFlash ? kFlashMaxReadClockHz : kFlashMaxClockHz;
    if (sck->hz > limit) {
        choice.refusal = "SCK " + std::to_string(sck->hz) + " Hz is above the flash's limit of " +
                         std::to_string(limit) + " Hz" + (readsFlash ? " for READ" : "");
        return choice;
    }
    choice.sck = *sck;
    return choice;
}

std::string DescribeRange(const ImageRange& range) {
    return FlashAddress(static_cast<std::uint32_t>(range.address)) + "-" +
           FlashAddress(static_cast<std::uint32_t>(range.End() - 1));
}

std::string RangeRefusal(const ImageRange& range, bool wholeSectors) {
    if (range.length <= 0)
        return "The range at " + FlashAddress(static_cast<std::uint32_t>(range.address)) +
               " holds no bytes: its length is " + std::to_string(range.length) + ".";
    const std::int64_t end = std::int64_t{range.address} + range.length;
    if (range.address < 0 || end > kFlashSize)
        return "The range of " + std::to_string(range.length) +
               (range.length == 1 ? " byte at " : " bytes at ") +
               FlashAddress(static_cast<std::uint32_t>(range.address)) +
               " does not fit in the flash (" + DescribeRange(kWholeFlash) + ").";
    if (!wholeSectors)
        return {};
    const auto boundaries = [](std::int32_t at) {
        const std::int32_t below = at / kFlashSectorSize * kFlashSectorSize;
        return FlashAddress(static_cast<std::uint32_t>(below)) + " and " +
               FlashAddress(static_cast<std::uint32_t>(below + kFlashSectorSize));
    };
    const bool startOff = range.address % kFlashSectorSize != 0;
    const bool endOff = range.End() % kFlashSectorSize != 0;
    if (!startOff && !endOff)
        return {};
    std::string text =
        "An erase takes whole 64 KiB sectors, and the range " + DescribeRange(range) + " does not";
    if (startOff)
        text += ": it starts between the sector boundaries " + boundaries(range.address);
    if (endOff)
        text += std::string(startOff ? ", and" : ":") + " it ends between the sector boundaries " +
                boundaries(range.End());
    return text + ". Nothing is erased beyond what is asked.";
}

std::string DescribeProtection(const KnownChip* chip, std::uint8_t status) {
    if (chip == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "not known for this chip (status register 0x%02X)",
                      status);
        return text;
    }
    const ProtectedArea area = chip->area(status);
    if (area.someSectors)
        return "some sectors (each sector's own protection)";
    if (area.None())
        return "nothing";
    const ImageRange range{static_cast<std::int32_t>(area.from),
                           static_cast<std::int32_t>(area.end - area.from)};
    if (area.Whole())
        return "the whole flash (" + DescribeRange(range) + ")";
    const std::int32_t first = range.address / kFlashSectorSize;
    const std::int32_t last = (range.End() - 1) / kFlashSectorSize;
    return DescribeRange(range) + " (sector" +
           (first == last ? " " + std::to_string(first)
                          : "s " + std::to_string(first) + "-" + std::to_string(last)) +
           ")";
}

}  // namespace vellumin
