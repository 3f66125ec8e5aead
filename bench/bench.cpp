// vellumin-bench: how close each flash operation comes to what the hardware itself needs.
//
// Runs Program, Verify, Read & Save, Erase and Blank check on the emulated module (typical busy
// times), first on the virtual clock, then on the real one, and prints for each the time taken,
// the floor that the timing model gives (flash busy time + SPI shift time at 3 MHz + the fixed
// pauses), their ratio, host CPU time and the link statistics. Those are the standard rows; the
// rows of mode "fast" run the same operations in fast mode (ops/flash_ops.h) at 15 MHz on two
// images, the 72 KiB test bitstream and a generated one that fills the flash: Program onto a blank
// flash and onto one full of other data (verify included), Verify, and Read & Save. Their floor
// comes from the same timing model: the flash's busy times, the bits clocked at SCK, one 125 us USB
// microframe for each reply the operation must wait for before it can go on, and the open's fixed
// pause. The reply bytes cross the bus at 480 Mbit/s while the next ones are clocked (about 60
// MB/s against 1.9 MB/s at 15 MHz), so they add nothing of their own. Then, unless
// --virtual-only, it times vellumin-cli programming eight modules at once (with --all, and as
// eight processes) against one module (see multi_module.h), and the time from plugging a board
// in to its first SPI byte under --watch, with and without hot-plug events (see
// plug_latency.h); --modules-only and --plug-only run those parts alone. Last, what the line's
// store adds to a line of eight boards and how fast history answers over 100,000 records (see
// line_store_bench.h); --line-only runs that part alone.
//
//   vellumin-bench [--csv] [--bit FILE.bit]
//                  [--virtual-only | --modules-only | --plug-only | --line-only]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/line_store_bench.h"
#include "bench/multi_module.h"
#include "bench/plug_latency.h"
#include "emu/emulator.h"
#include "emu/spi_flash.h"
#include "image/bitfile.h"
#include "link/clock.h"
#include "link/fast_frames.h"
#include "link/flash_chip.h"
#include "ops/flash_ops.h"
#include "ops/program_plan.h"

namespace {

using namespace std::chrono_literals;
using vellumin::Nanos;

// Datasheet typical busy times (M25P20), and the SCK that divisor 1 gives from the engine's
// 12 MHz clock (divide-by-5 left on): 12 MHz / ((1 + 1) * 2) = 3 MHz.
constexpr double kSckHz = 3e6;
constexpr double kPageProgram = 1.4e-3;
constexpr double kBulkErase = 3.0;

double Shift(double bits) {
    return bits / kSckHz;
}

// Clocked bits of the frames each operation must send at the least.
constexpr double kCommandBits = 8;           // one opcode byte
constexpr double kStatusReadBits = 16;       // opcode + status byte
constexpr double kPageBits = (4 + 256) * 8;  // opcode, address, data
constexpr double kReadBits = 32 + vellumin::kFlashSize * 8.0;

double ReadFloor() {
    return Shift(kStatusReadBits + kReadBits);
}
double EraseFloor() {
    // Write enable, bulk erase, one status read, write disable, the repeated erase command;
    // pauses of 40 ms and 10 ms.
    return Shift(4 * kCommandBits + kStatusReadBits) + 0.040 + 0.010 + kBulkErase;
}
double ProgramFloor() {
    const double perPage = Shift(kCommandBits + kPageBits + kStatusReadBits) + kPageProgram;
    return EraseFloor() + 0.040 + 1024 * perPage + Shift(kPageBits);
}

// A console that answers every chooser with one path and shows nothing.
class QuietConsole final : public vellumin::NullConsole {
  public:
    std::string path;
    vellumin::FileChoice ChooseFile(vellumin::FileKind, std::string_view,
                                    std::string_view) override {
        return {true, path};
    }
};

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Row {
    std::string operation;
    std::string mode = "standard";
    std::string image;
    std::string clock;
    double seconds = 0;
    double floor = 0;
    double cpu = 0;
    vellumin::emu::EmulatorStats stats;
    bool ok = false;
    // Fast erase rows: the floor of one bulk erase without a read, which no erase may exceed by
    // more than 5 %.
    double bulkFloor = 0;
};

// Runs one operation and measures it: the time on `clock`, the CPU time, and what went over the
// emulated link. The other fields of the row are the caller's.
template <class Run>
Row Measure(vellumin::Clock& clock, vellumin::emu::Emulator& emulator, Run&& run,
            std::string& failure) {
    const auto before = emulator.stats();
    const Nanos start = clock.Now();
    const double cpuStart = CpuSeconds();
    Row row;
    const vellumin::OperationResult result = run();
    row.ok = result.outcome == vellumin::Outcome::Success;
    failure = result.failure;
    row.seconds = std::chrono::duration<double>(clock.Now() - start).count();
    row.cpu = CpuSeconds() - cpuStart;
    const auto after = emulator.stats();
    row.stats.writes = after.writes - before.writes;
    row.stats.bytesOut = after.bytesOut - before.bytesOut;
    row.stats.bytesIn = after.bytesIn - before.bytesIn;
    row.stats.roundTrips = after.roundTrips - before.roundTrips;
    row.stats.clockViolations = after.clockViolations - before.clockViolations;
    return row;
}

// One row's operation: what it runs, what the chooser answers, and how the flash is prepared
// before it.
struct Step {
    const char* name;
    vellumin::OperationResult (vellumin::FlashOperations::*run)();
    std::string path;   // what the chooser answers
    std::string image;  // the row's image column
    // Null: the flash as the last step left it.
    void (*prepare)(vellumin::emu::FlashBytes&) = nullptr;
    // The floor, from the flash as the step finds it.
    std::function<double(const vellumin::emu::FlashBytes&)> floor = {};
    double bulkFloor = 0;  // see Row
};

// Runs `steps` in order on one emulated module in the mode that `fastSck` gives, one row each.
bool RunSteps(vellumin::Clock& clock, const char* clockName,
              std::optional<vellumin::fast::Sck> fastSck, const std::vector<Step>& steps,
              std::vector<Row>& rows) {
    vellumin::emu::EmulatorOptions options;
    options.timing = vellumin::emu::TimingProfile::Typical;
    std::string error;
    auto emulator = vellumin::emu::Emulator::Create(clock, options, error);
    if (!emulator) {
        std::fprintf(stderr, "vellumin-bench: %s\n", error.c_str());
        return false;
    }
    const std::string mode = fastSck ? "fast" : "standard";
    QuietConsole console;
    vellumin::FlashOperations ops(console, emulator->driver(), clock, fastSck);
    bool allOk = true;
    for (const Step& step : steps) {
        if (step.prepare != nullptr)
            step.prepare(emulator->flash());
        const double floor = step.floor(emulator->flash());
        console.path = step.path;
        std::string failure;
        Row row = Measure(
            clock, *emulator, [&] { return (ops.*step.run)(); }, failure);
        row.operation = step.name;
        row.mode = mode;
        row.image = step.image;
        row.clock = clockName;
        row.floor = floor;
        row.bulkFloor = step.bulkFloor;
        if (!row.ok)
            std::fprintf(stderr, "%s%s: %s\n", fastSck ? "fast " : "", step.name, failure.c_str());
        allOk = allOk && row.ok;
        rows.push_back(row);
    }
    return allOk;
}

std::vector<Step> StandardSteps(const std::string& bitFile, const std::string& dumpFile) {
    using Ops = vellumin::FlashOperations;
    const std::string image = std::filesystem::path(bitFile).filename().string();
    const auto fixed = [](double floor) {
        return [floor](const vellumin::emu::FlashBytes&) { return floor; };
    };
    return {
        {"Program", &Ops::Program, bitFile, image, nullptr, fixed(ProgramFloor())},
        {"Verify", &Ops::Verify, bitFile, image, nullptr, fixed(ReadFloor())},
        {"Read & Save", &Ops::ReadSave, dumpFile, {}, nullptr, fixed(ReadFloor())},
        {"Erase", &Ops::Erase, {}, {}, nullptr, fixed(EraseFloor())},
        {"Blank check", &Ops::BlankCheck, {}, {}, nullptr, fixed(ReadFloor())},
    };
}

// Fast mode. What an operation must do at the least, in the timing model's three terms.
struct FastWork {
    double busySeconds = 0;
    double bits = 0;
    int replies = 0;  // replies it must wait for before it can go on
};

constexpr double kMicroframe = 125e-6;       // a USB 2.0 high-speed microframe
constexpr double kFastStatusBits = 16;       // read-status opcode and one status byte
constexpr double kFastReadCommandBits = 32;  // READ opcode and address

double Seconds(Nanos n) {
    return std::chrono::duration<double>(n).count();
}

// Every operation opens the module, whose fixed pause before the drain (kDrainPause) comes on top.
double FastFloor(const FastWork& work, const vellumin::fast::Sck& sck) {
    return Seconds(vellumin::kDrainPause) + work.busySeconds + work.bits / sck.hz +
           work.replies * kMicroframe;
}

// The status check, then `bytes` read from address 0.
FastWork FastReadWork(std::int32_t bytes) {
    return {0, kFastStatusBits + kFastReadCommandBits + bytes * 8.0, 2};
}

// The status check, the read of the whole flash, the erases and pages of `plan`, and the read
// back of what it erased or wrote within the compare range.
FastWork FastProgramWork(const vellumin::ProgramPlan& plan, std::int32_t compareLength) {
    const vellumin::emu::FlashTimings& t = vellumin::emu::kTypicalTimings;
    FastWork work = FastReadWork(vellumin::kFlashSize);
    const int erases =
        plan.bulkErase
            ? 1
            : static_cast<int>(std::count(plan.eraseSector.begin(), plan.eraseSector.end(), true));
    work.busySeconds += plan.bulkErase ? Seconds(t.bulkErase) : erases * Seconds(t.sectorErase);
    // Write enable, the erase (sector erase with its address), one status read.
    work.bits += erases * (8 + (plan.bulkErase ? 8 : 32) + kFastStatusBits);
    const auto pages = static_cast<double>(plan.pages.size());
    work.busySeconds += pages * Seconds(t.pageProgram);
    work.bits += pages * (8 + (4 + 256) * 8 + kFastStatusBits);
    const std::vector<vellumin::ImageRange> verified = vellumin::VerifyRanges(plan, compareLength);
    for (const vellumin::ImageRange& range : verified)
        work.bits += kFastReadCommandBits + range.length * 8.0;
    work.replies +=
        erases + static_cast<int>(plan.pages.size()) + static_cast<int>(verified.size());
    return work;
}

// A bit file whose bitstream fills the flash: the sync word and pseudo-random bytes behind it,
// so that no page of the image is all 0xFF.
bool WriteFullFlashBitFile(const std::filesystem::path& path) {
    std::vector<char> bytes(vellumin::kSyncWord.begin(), vellumin::kSyncWord.end());
    std::uint32_t x = 0x12345678;
    while (bytes.size() < static_cast<std::size_t>(vellumin::kMaxBitstreamBytes)) {
        x = x * 1664525u + 1013904223u;
        bytes.push_back(static_cast<char>(x >> 24));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Contents of another design, all over the flash: every sector needs erasing.
void FillWithOtherData(vellumin::emu::FlashBytes& flash) {
    for (std::size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
}

// The sectors of `flash` that hold a byte other than 0xFF.
int UsedSectors(const vellumin::emu::FlashBytes& flash) {
    int used = 0;
    for (std::size_t at = 0; at < flash.size(); at += vellumin::kFlashSectorSize) {
        const auto end =
            flash.begin() + static_cast<std::ptrdiff_t>(at + vellumin::kFlashSectorSize);
        used += std::any_of(flash.begin() + static_cast<std::ptrdiff_t>(at), end,
                            [](std::uint8_t b) { return b != 0xFF; })
                    ? 1
                    : 0;
    }
    return used;
}

// The status check and the read of the whole flash, then the least erasing that leaves it blank:
// nothing for a blank flash, else the sooner of a sector erase per used sector and one bulk
// erase; each erase its write enable, command and one status read; the write disable.
FastWork FastEraseWork(const vellumin::emu::FlashBytes& flash) {
    const vellumin::emu::FlashTimings& t = vellumin::emu::kTypicalTimings;
    FastWork work = FastReadWork(vellumin::kFlashSize);
    const int used = UsedSectors(flash);
    if (used == 0)
        return work;
    const bool bulk = used * Seconds(t.sectorErase) >= Seconds(t.bulkErase);
    const int erases = bulk ? 1 : used;
    work.busySeconds += bulk ? Seconds(t.bulkErase) : used * Seconds(t.sectorErase);
    work.bits += erases * (8 + (bulk ? 8 : 32) + kFastStatusBits) + 8;
    work.replies += erases;
    return work;
}

// One bulk erase with no read before it: the status check, write enable, the command, one status
// read.
FastWork FastBulkEraseWork() {
    return {Seconds(vellumin::emu::kTypicalTimings.bulkErase),
            kFastStatusBits + 8 + 8 + kFastStatusBits + 8, 2};
}

// Fast Erase from a flash with data in `sectors` (a few bytes at the start of each).
template <int... Sectors>
void UseSectors(vellumin::emu::FlashBytes& flash) {
    flash.fill(0xFF);
    for (const int s : {Sectors...})
        std::fill_n(flash.begin() + s * vellumin::kFlashSectorSize, 4096, std::uint8_t{0x00});
}

std::vector<Step> FastEraseSteps(const vellumin::fast::Sck& sck) {
    using Ops = vellumin::FlashOperations;
    const auto floor = [sck](const vellumin::emu::FlashBytes& flash) {
        return FastFloor(FastEraseWork(flash), sck);
    };
    const double bulk = FastFloor(FastBulkEraseWork(), sck);
    return {
        {"Erase (blank)",
         &Ops::Erase,
         {},
         {},
         [](vellumin::emu::FlashBytes& f) { f.fill(0xFF); },
         floor,
         bulk},
        {"Erase (1 sector used)", &Ops::Erase, {}, {}, UseSectors<2>, floor, bulk},
        {"Erase (2 sectors used)", &Ops::Erase, {}, {}, UseSectors<0, 3>, floor, bulk},
        {"Erase (4 sectors used)", &Ops::Erase, {}, {}, FillWithOtherData, floor, bulk},
    };
}

// The fast rows for one bit file, or nothing (with the reason told) when it is no bitstream for
// the flash.
bool FastSteps(const std::string& bitFile, const std::string& dumpFile,
               const vellumin::fast::Sck& sck, std::vector<Step>& steps) {
    auto image = std::make_shared<vellumin::ImageBuffer>();
    const vellumin::BitFileLoad load = vellumin::LoadBitFile(bitFile, *image);
    if (!load.syncFound || load.tooLarge) {
        std::fprintf(stderr, "vellumin-bench: %s is not a bitstream for the flash\n",
                     bitFile.c_str());
        return false;
    }
    const std::int32_t compare = load.CompareLength();
    const auto readFloor = [sck](std::int32_t bytes) {
        return [sck, bytes](const vellumin::emu::FlashBytes&) {
            return FastFloor(FastReadWork(bytes), sck);
        };
    };
    const auto programFloor = [sck, image, compare](const vellumin::emu::FlashBytes& flash) {
        const auto flashImage = std::span<const std::uint8_t>(*image).first(
            static_cast<std::size_t>(vellumin::kFlashSize));
        return FastFloor(FastProgramWork(vellumin::PlanProgram(flash, flashImage), compare), sck);
    };
    using Ops = vellumin::FlashOperations;
    const std::string name = std::filesystem::path(bitFile).filename().string();
    steps = {
        {"Program (blank)", &Ops::Program, bitFile, name,
         [](vellumin::emu::FlashBytes& f) { f.fill(0xFF); }, programFloor},
        // The board already holds the design: one read of the flash, nothing written.
        {"Program (same design)", &Ops::Program, bitFile, name, nullptr, programFloor},
        {"Verify", &Ops::Verify, bitFile, name, nullptr, readFloor(compare)},
        {"Read & Save", &Ops::ReadSave, dumpFile, name, nullptr, readFloor(vellumin::kFlashSize)},
        {"Program (other data)", &Ops::Program, bitFile, name, FillWithOtherData, programFloor},
    };
    return true;
}

// The standard rows, then the fast rows of each image, on `clock`.
bool RunAll(vellumin::Clock& clock, const char* clockName, const std::string& bitFile,
            const std::vector<std::string>& fastImages, const std::string& dumpFile,
            std::vector<Row>& rows) {
    bool ok = RunSteps(clock, clockName, std::nullopt, StandardSteps(bitFile, dumpFile), rows);
    const vellumin::fast::Sck sck;
    for (const std::string& image : fastImages) {
        std::vector<Step> steps;
        ok = FastSteps(image, dumpFile, sck, steps) &&
             RunSteps(clock, clockName, sck, steps, rows) && ok;
    }
    return RunSteps(clock, clockName, sck, FastEraseSteps(sck), rows) && ok;
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vellumin-bench [--csv] [--bit FILE.bit] [--virtual-only | --modules-only |\n"
    "                      --plug-only | --line-only]\n"
    "Times each flash operation on the emulated module (typical busy times) against the floor\n"
    "that the timing model gives, on the virtual clock and then on the real one.\n"
    "\n"
    "Options:\n"
    "  --csv           Print the rows as CSV instead of a table\n"
    "  --bit FILE.bit  The bitstream of the standard rows (default: examples/example.bit)\n"
    "  --virtual-only  Only the virtual clock; skip the real clock, the multi-module run, the\n"
    "                  plug-in run and the line's store\n"
    "  --modules-only  Only the multi-module run: vellumin-cli --fast on eight modules (with\n"
    "                  --all, and as eight processes) against one\n"
    "  --plug-only     Only the plug-in run: a board plugged in under vellumin-cli --watch on\n"
    "                  the virtual FT2232H, to its first SPI byte, with hot-plug events and by\n"
    "                  listing\n"
    "  --line-only     Only the line's store: eight boards with and without --line, and\n"
    "                  history over 100,000 records\n"
    "  -h, --help      Show this help and end\n";

// Boards plugged in on each path of the watch.
constexpr int kPlugRuns = 10;

int main(int argc, char** argv) {
    bool csv = false;
    bool virtualOnly = false;
    bool modulesOnly = false;
    bool lineOnly = false;
    bool plugOnly = false;
    std::string bitFile = VELLUMIN_EXAMPLE_BIT;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--csv") == 0) {
            csv = true;
        } else if (std::strcmp(argv[i], "--virtual-only") == 0) {
            virtualOnly = true;
        } else if (std::strcmp(argv[i], "--modules-only") == 0) {
            modulesOnly = true;
        } else if (std::strcmp(argv[i], "--line-only") == 0) {
            lineOnly = true;
        } else if (std::strcmp(argv[i], "--plug-only") == 0) {
            plugOnly = true;
        } else if (std::strcmp(argv[i], "--bit") == 0 && i + 1 < argc) {
            bitFile = argv[++i];
        } else {
            const bool help =
                std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
            if (!help)
                std::fprintf(stderr, "vellumin-bench: unknown option '%s'\n", argv[i]);
            std::fprintf(help ? stdout : stderr, "%s", kUsage);
            return help ? 0 : 2;
        }
    }
    if (modulesOnly)
        return vellumin::bench::RunMultiModuleBench(csv, bitFile, 8) ? 0 : 1;
    if (plugOnly)
        return vellumin::bench::RunPlugLatencyBench(csv, kPlugRuns) ? 0 : 1;
    if (lineOnly)
        return vellumin::bench::RunLineStoreBench(csv, bitFile) ? 0 : 1;
    const auto dump = std::filesystem::temp_directory_path() / "vellumin-bench-dump.bin";

    const auto fullBit = std::filesystem::temp_directory_path() / "vellumin-bench-full-flash.bit";
    if (!WriteFullFlashBitFile(fullBit)) {
        std::fprintf(stderr, "vellumin-bench: cannot write %s\n", fullBit.c_str());
        return 1;
    }
    const std::vector<std::string> fastImages = {VELLUMIN_BENCH_BITSTREAM, fullBit.string()};

    std::vector<Row> rows;
    bool ok = true;
    vellumin::VirtualClock virtualClock;
    ok = RunAll(virtualClock, "virtual", bitFile, fastImages, dump.string(), rows) && ok;
    if (!virtualOnly) {
        vellumin::RealClock realClock;
        ok = RunAll(realClock, "real", bitFile, fastImages, dump.string(), rows) && ok;
    }
    std::filesystem::remove(dump);
    std::filesystem::remove(fullBit);

    if (csv) {
        std::printf(
            "operation,mode,image,clock,emulated_s,floor_s,ratio,cpu_s,writes,bytes_out,bytes_in,"
            "round_trips,clock_violations\n");
    } else {
        std::printf("%-20s %-8s %-36s %-7s %8s %8s %6s %7s %6s %9s %8s %7s %4s\n", "operation",
                    "mode", "image", "clock", "time_s", "floor_s", "ratio", "cpu_s", "writes",
                    "bytes_out", "bytes_in", "rtrips", "viol");
    }
    for (const Row& r : rows) {
        const char* format =
            csv ? "%s,%s,%s,%s,%.6f,%.6f,%.4f,%.4f,%llu,%llu,%llu,%llu,%llu%s\n"
                : "%-20s %-8s %-36s %-7s %8.4f %8.4f %6.3f %7.4f %6llu %9llu %8llu %7llu %4llu%s\n";
        std::printf(format, r.operation.c_str(), r.mode.c_str(),
                    r.image.empty() ? "-" : r.image.c_str(), r.clock.c_str(), r.seconds, r.floor,
                    r.seconds / r.floor, r.cpu, static_cast<unsigned long long>(r.stats.writes),
                    static_cast<unsigned long long>(r.stats.bytesOut),
                    static_cast<unsigned long long>(r.stats.bytesIn),
                    static_cast<unsigned long long>(r.stats.roundTrips),
                    static_cast<unsigned long long>(r.stats.clockViolations),
                    r.ok ? "" : (csv ? "" : "  (FAILED)"));
    }
    if (!csv) {
        std::printf(
            "\ntime_s is emulated time on the virtual clock and wall time on the real one.\n");
        std::printf("\n%-24s %-7s %8s %12s %8s\n", "fast erase", "clock", "time_s", "bulk_floor_s",
                    "vs_bulk");
        for (const Row& r : rows) {
            if (r.bulkFloor > 0)
                std::printf("%-24s %-7s %8.4f %12.4f %8.3f\n", r.operation.c_str(), r.clock.c_str(),
                            r.seconds, r.bulkFloor, r.seconds / r.bulkFloor);
        }
    }
    if (!virtualOnly) {
        ok = vellumin::bench::RunMultiModuleBench(csv, bitFile, 8) && ok;
        ok = vellumin::bench::RunPlugLatencyBench(csv, kPlugRuns) && ok;
        ok = vellumin::bench::RunLineStoreBench(csv, bitFile) && ok;
    }
    return ok ? 0 : 1;
}
