// The emulator's MPSSE engine, wired to the flash model, fed arbitrary byte streams in arbitrary
// pieces, with bit-mode changes, purges, reads of the reply buffer and time passing in between.
//
// The input is a list of records, each starting with a tag byte:
//   0x00-0xEF  feed the next TAG bytes (fewer when the input ends) as one write
//   0xF0       bit mode 0x00 (reset)          0xF1  purge the reply buffer
//   0xF2       bit mode 0x02 (MPSSE)          0xF3  take half of the reply buffer
//   0xF4       take the whole reply buffer    0xF5  a bit mode the chip does not have
//   0xF6-0xFF  let (TAG - 0xF5) * 100 us pass on the host's clock
// A write reaches the engine at most kPiece bytes at a time, so that one piece completes at most
// one long shifting command, and an input stops once kShiftBudget of the engine's time has gone
// into shifting: a few 64 KiB byte commands would otherwise keep one input busy for seconds.
// The engine starts in MPSSE mode. After every record the reply buffer must be in send order
// (FlushedBy depends on it), no byte may be sent before it was made, and the engine's time must
// never go back.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "emu/mpsse_engine.h"
#include "emu/spi_flash.h"

namespace {

using vellumin::Nanos;
using vellumin::emu::MpsseEngine;
using vellumin::emu::ReplyByte;
using vellumin::emu::SpiFlash;

constexpr std::size_t kPiece = 3;
constexpr Nanos kShiftBudget = std::chrono::milliseconds(1);

void Check(bool condition) {
    if (!condition)
        std::abort();
}

void CheckReplies(const MpsseEngine& engine, Nanos cursorBefore) {
    Check(engine.cursor() >= cursorBefore);
    const auto& replies = engine.replies();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const ReplyByte& r = replies[i];
        Check(r.flushedAt >= r.producedAt);
        if (i > 0)
            Check(r.flushedAt >= replies[i - 1].flushedAt);
    }
    Check(engine.FlushedBy(Nanos::max()) == replies.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    SpiFlash flash(vellumin::emu::kTypicalTimings);
    MpsseEngine engine(&flash);
    Nanos now{0};
    engine.SetBitMode(0x02, now);
    std::vector<std::uint8_t> taken;
    Nanos shifting{0};

    std::size_t at = 0;
    while (at < input.size() && shifting < kShiftBudget) {
        const std::uint8_t tag = input[at++];
        const Nanos cursorBefore = engine.cursor();
        if (tag < 0xF0) {
            const std::size_t end = at + std::min<std::size_t>(tag, input.size() - at);
            while (at < end && shifting < kShiftBudget) {
                const std::size_t n = std::min(kPiece, end - at);
                const Nanos start = std::max(now, engine.cursor());
                shifting += engine.Feed(input.subspan(at, n), start) - start;
                at += n;
            }
        } else if (tag == 0xF0 || tag == 0xF2) {
            Check(engine.SetBitMode(tag == 0xF0 ? 0x00 : 0x02, now));
        } else if (tag == 0xF1) {
            engine.PurgeReplies();
            Check(engine.replies().empty());
        } else if (tag == 0xF3 || tag == 0xF4) {
            const std::size_t before = engine.replies().size();
            taken.resize(tag == 0xF3 ? before / 2 : before);
            Check(engine.TakeReplies(taken) == taken.size());
            Check(engine.replies().size() == before - taken.size());
        } else if (tag == 0xF5) {
            Check(!engine.SetBitMode(0x01, now));
        } else {
            now += std::chrono::microseconds(100) * (tag - 0xF5);
        }
        CheckReplies(engine, cursorBefore);
    }
    return 0;
}
