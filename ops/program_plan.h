// What a Program that reads the flash first must do to turn the flash's present contents into the
// image: which sectors to erase and which pages to write.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/intel_hex.h"
#include "link/flash_chip.h"

namespace vellumin {

struct ProgramPlan {
    // Sectors to erase: those where some bit must go from 0 to 1.
    std::array<bool, kFlashSectorCount> eraseSector{};
    // All four must be erased: one bulk erase instead.
    bool bulkErase = false;
    // Page addresses to write, ascending: in an erased sector the pages that are not all 0xFF in
    // the image; elsewhere the pages whose flash bytes differ from the image.
    std::vector<std::uint32_t> pages;
};

// Both spans hold kFlashSize bytes.
ProgramPlan PlanProgram(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image);
// What the verify after a planned Program must read back of the first `compareLength` bytes: the
// sectors that were erased or written, as runs of adjacent sectors. The read that made the plan
// has compared every other byte already, and nothing has changed them since.
std::vector<ImageRange> VerifyRanges(const ProgramPlan& plan, std::int32_t compareLength);
// Every sector erased and every page written, in order: what a Program that does not read first
// does.
ProgramPlan WholeFlashPlan();
// "Erased sectors 0-1, wrote 284 of 1024 pages", "Erased no sectors, ...", "Erased sector 3, ...".
std::string DescribePlan(const ProgramPlan& plan);
// What a fast Erase must do to leave `flash` (kFlashSize bytes) blank: erase the sectors that
// hold a byte other than 0xFF, one sector erase each, or the whole flash in one bulk erase when
// that is sooner by the typical erase times (tBE against tSE per sector: three sectors or more);
// nothing at all for a blank flash. A bulk erase marks every sector. No pages.
ProgramPlan PlanErase(std::span<const std::uint8_t> flash);
// "Erased sectors 0 and 2", "Erased the whole flash", "Erased no sectors: the flash is blank".
std::string DescribeErase(const ProgramPlan& plan);
// Whether the plan would erase or write inside the area that `status`'s block-protect bits guard.
bool PlanTouchesProtected(const ProgramPlan& plan, std::uint8_t status);

}  // namespace vellumin
