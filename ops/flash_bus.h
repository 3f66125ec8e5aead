// How the operations' bytes reach the flash: the narrow seam below the operations
// (ops/flash_ops.h), with two ways of driving it. The standard bus sends the fixed frames of
// link/frames.h one transaction to a write, at divisor 1, and polls the status register one round
// trip at a time; the fast bus sends link/fast_frames.h streams at the SCK it is given, many
// transactions to a write, with status polls clocked back to back. Internal to ops/.
//
// Every call that fails has shown its message through the link (ModuleLink's failure contract)
// and returns it; the operation then ends on its terminated status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "link/clock.h"
#include "link/console.h"
#include "link/fast_frames.h"
#include "link/frames.h"
#include "link/module.h"

namespace vellumin {

enum class EraseScope { WholeFlash, Sector };

// How a read of the flash ended, and how many bytes it placed (also when it stopped early).
struct ReadEnd {
    enum class Stop { Done, Interrupted, Failed } stop = Stop::Failed;
    std::int32_t bytes = 0;
};

class FlashBus {
  public:
    virtual ~FlashBus() = default;

    // Readies the engine on a module just opened (fast: the clock and the control lines held).
    virtual LinkStatus Begin() = 0;
    // Gives the flash the control lines and waits `pause` (standard: the hold frame, then the
    // pause; fast: the lines are held from Begin on, only the pause).
    virtual LinkStatus Hold(Nanos pause) = 0;
    // One read of the status register, as it reads.
    virtual LinkResult<std::uint8_t> ReadStatus() = 0;
    // Reads into.size() bytes from `address` on into `into` and deselects the flash. `report`: the
    // byte counter and the progress bar follow it. `interruptible`: it stops early when the
    // interrupt flag is raised (the standard bus before the next chunk, the fast bus once the
    // chunks in flight have come in).
    virtual ReadEnd Read(std::uint32_t address, std::span<std::uint8_t> into, bool report,
                         bool interruptible) = 0;
    // The next erase or page is write-enabled (standard: its own frame now; fast: a write enable
    // ahead of it in the same write).
    virtual LinkStatus WriteEnable() = 0;
    // Erases (the sector at `address`, or the whole flash) and waits until the flash is idle, at
    // most `deadline`: the last status read.
    virtual LinkResult<std::uint8_t> Erase(EraseScope scope, std::uint32_t address,
                                           Nanos deadline) = 0;
    // Programs the page at `address` and waits until the flash is idle, at most
    // kPageProgramDeadline of the flash's own time: the last status read.
    virtual LinkResult<std::uint8_t> ProgramPage(
        std::uint32_t address, std::span<const std::uint8_t, frames::kPageSize> data) = 0;
    // Writes `value` to the status register (WRSR; write-enabled by WriteEnable first) and waits
    // until the flash is idle, at most `deadline`: the last status read.
    virtual LinkResult<std::uint8_t> WriteStatus(std::uint8_t value, Nanos deadline) = 0;
    // Shows "Disable Writes" and write-disables the flash.
    virtual LinkStatus WriteDisable() = 0;
    // Ends the bus work of an operation that goes on to its close (standard: the closing write of
    // the last command; fast: the flash deselected and the control lines released, unless the
    // link has failed). A failure of the standard closing write ends the run at once; the fast
    // bus leaves a failed release to the close, which fails on the message it showed.
    virtual LinkStatus End() = 0;
};

// The interrupt flag that the operation was given (null: never raised).
inline bool Raised(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

std::unique_ptr<FlashBus> MakeStandardBus(ModuleLink& link, Console& console,
                                          const std::atomic<bool>* const& interrupt);
std::unique_ptr<FlashBus> MakeFastBus(ModuleLink& link, Console& console,
                                      const std::atomic<bool>* const& interrupt, fast::Sck sck);

}  // namespace vellumin
