#include "ops/program_plan.h"

#include <algorithm>

namespace vellumin {

namespace {

constexpr auto kFlashBytes = static_cast<std::size_t>(kFlashSize);
constexpr auto kPageBytes = static_cast<std::size_t>(kFlashPageSize);
constexpr auto kSectorBytes = static_cast<std::size_t>(kFlashSectorSize);

// Joins adjacent sectors into runs: sectors 0, 1 and 3 give "sectors 0-1 and 3". The plural
// follows the number of sectors, not of runs, so 0-1 alone is still "sectors".
std::string SectorList(const std::array<bool, kFlashSectorCount>& erase) {
    std::string text;
    int count = 0;
    for (int s = 0; s < kFlashSectorCount;) {
        if (!erase[static_cast<std::size_t>(s)]) {
            ++s;
            continue;
        }
        int end = s;
        while (end + 1 < kFlashSectorCount && erase[static_cast<std::size_t>(end + 1)])
            ++end;
        if (!text.empty())
            text += " and ";
        text += std::to_string(s);
        if (end > s)
            text += "-" + std::to_string(end);
        count += end - s + 1;
        s = end + 1;
    }
    if (count == 0)
        return "no sectors";
    return (count == 1 ? "sector " : "sectors ") + text;
}

}  // namespace

ProgramPlan PlanProgram(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image) {
    ProgramPlan plan;
    for (std::size_t a = 0; a < kFlashBytes; ++a) {
        // Programming only clears bits: a bit that must become 1 needs an erase.
        if ((flash[a] & image[a]) != image[a])
            plan.eraseSector[a / kSectorBytes] = true;
    }
    // The sector flags stay set beside the bulk erase; DescribePlan and the page choice below rely
    // on them.
    plan.bulkErase = std::all_of(plan.eraseSector.begin(), plan.eraseSector.end(),
                                 [](bool erase) { return erase; });
    for (std::size_t page = 0; page < kFlashBytes; page += kPageBytes) {
        const auto want = image.subspan(page, kPageBytes);
        // An erase also wipes pages that already matched, so in an erased sector the old contents
        // no longer count and every page that is not blank is written again.
        const bool write =
            plan.eraseSector[page / kSectorBytes]
                ? std::any_of(want.begin(), want.end(), [](std::uint8_t b) { return b != 0xFF; })
                : !std::equal(want.begin(), want.end(),
                              flash.begin() + static_cast<std::ptrdiff_t>(page));
        if (write)
            plan.pages.push_back(static_cast<std::uint32_t>(page));
    }
    return plan;
}

ProgramPlan PlanErase(std::span<const std::uint8_t> flash) {
    ProgramPlan plan;
    int used = 0;
    for (std::size_t s = 0; s < plan.eraseSector.size(); ++s) {
        const auto sector = flash.subspan(s * kSectorBytes, kSectorBytes);
        plan.eraseSector[s] =
            std::any_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b != 0xFF; });
        used += plan.eraseSector[s] ? 1 : 0;
    }
    plan.bulkErase = used > 0 && used * kTypicalSectorErase >= kTypicalBulkErase;
    if (plan.bulkErase)
        plan.eraseSector.fill(true);
    return plan;
}

std::string DescribeErase(const ProgramPlan& plan) {
    if (plan.bulkErase)
        return "Erased the whole flash";
    const std::string sectors = SectorList(plan.eraseSector);
    return "Erased " + sectors + (sectors == "no sectors" ? ": the flash is blank" : "");
}

ProgramPlan WholeFlashPlan() {
    ProgramPlan plan;
    plan.eraseSector.fill(true);
    plan.bulkErase = true;
    // Blank pages are listed too, unlike in PlanProgram.
    for (std::size_t page = 0; page < kFlashBytes; page += kPageBytes)
        plan.pages.push_back(static_cast<std::uint32_t>(page));
    return plan;
}

std::string DescribePlan(const ProgramPlan& plan) {
    return "Erased " + SectorList(plan.eraseSector) + ", wrote " +
           std::to_string(plan.pages.size()) + " of " + std::to_string(kFlashPageCount) + " pages";
}

bool PlanTouchesProtected(const ProgramPlan& plan, std::uint8_t status) {
    if (plan.bulkErase && BulkEraseRefused(status))
        return true;
    for (std::size_t s = 0; s < plan.eraseSector.size(); ++s) {
        if (plan.eraseSector[s] &&
            IsProtected(status, static_cast<std::uint32_t>(s * kSectorBytes)))
            return true;
    }
    // Pages ascend, so testing the last one is enough as long as the protected area reaches to the
    // end of the flash.
    return !plan.pages.empty() && IsProtected(status, plan.pages.back());
}

std::vector<ImageRange> VerifyRanges(const ProgramPlan& plan, std::int32_t compareLength) {
    std::array<bool, kFlashSectorCount> touched = plan.eraseSector;
    if (plan.bulkErase)
        touched.fill(true);
    for (const std::uint32_t page : plan.pages)
        touched[page / static_cast<std::uint32_t>(kFlashSectorSize)] = true;
    std::vector<ImageRange> ranges;
    for (std::int32_t s = 0; s < kFlashSectorCount; ++s) {
        const std::int32_t start = s * kFlashSectorSize;
        // Clips the last sector to the compare length. With sectors 1 to 3 touched and a length of
        // 0x28000, sector 2 ends at 0x28000, sector 3 drops out, and the result is one range of
        // 0x18000 bytes from 0x10000.
        const std::int32_t end = std::min(start + kFlashSectorSize, compareLength);
        if (!touched[static_cast<std::size_t>(s)] || end <= start)
            continue;
        if (!ranges.empty() && ranges.back().End() == start)
            ranges.back().length = end - ranges.back().address;
        else
            ranges.push_back({start, end - start});
    }
    return ranges;
}

}  // namespace vellumin
