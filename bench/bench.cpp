// vellumin-bench: how close each flash operation comes to what the hardware itself needs.
//
// Runs Program, Verify, Read & Save, Erase and Blank check on the emulated module (typical busy
// times), first on the virtual clock, then on the real one, and prints for each the time taken,
// the floor that the timing model gives (flash busy time + SPI shift time at 3 MHz + the fixed
// pauses), their ratio, host CPU time and the link statistics. Then, unless --virtual-only, it
// times vellumin-cli programming four modules at once with --all against one module (see
// multi_module.h); --modules-only runs that part alone.
//
//   vellumin-bench [--csv] [--bit FILE.bit] [--virtual-only | --modules-only]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/multi_module.h"
#include "emu/emulator.h"
#include "link/clock.h"
#include "link/flash_chip.h"
#include "ops/flash_ops.h"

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
class QuietConsole final : public vellumin::Console {
  public:
    std::string path;
    std::vector<std::string> errors;
    void SetStatus(std::string_view) override {}
    void SetByteCount(std::int32_t) override {}
    void RefreshConsole() override {}
    void SetProgressRange(int) override {}
    void SetProgress(int) override {}
    void RepaintNow() override {}
    void ShowError(std::string_view text) override { errors.emplace_back(text); }
    vellumin::FileChoice ChooseFile(vellumin::FileKind, std::string_view,
                                    std::string_view) override {
        return {true, path};
    }
    void DispatchPendingEvent() override {}
};

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Row {
    std::string operation;
    std::string clock;
    double seconds = 0;
    double floor = 0;
    double cpu = 0;
    vellumin::emu::EmulatorStats stats;
    bool ok = false;
};

struct Step {
    const char* name;
    double floor;
    std::function<vellumin::Outcome(vellumin::FlashOperations&)> run;
    std::string path;  // what the chooser answers
};

bool RunAll(vellumin::Clock& clock, const char* clockName, const std::string& bitFile,
            const std::string& dumpFile, std::vector<Row>& rows) {
    vellumin::emu::EmulatorOptions options;
    options.timing = vellumin::emu::TimingProfile::Typical;
    std::string error;
    auto emulator = vellumin::emu::Emulator::Create(clock, options, error);
    if (!emulator) {
        std::fprintf(stderr, "vellumin-bench: %s\n", error.c_str());
        return false;
    }
    QuietConsole console;
    vellumin::FlashOperations ops(console, emulator->driver(), clock);
    using Ops = vellumin::FlashOperations;
    const std::vector<Step> steps = {
        {"Program", ProgramFloor(), [](Ops& o) { return o.OnProgram(); }, bitFile},
        {"Verify", ReadFloor(), [](Ops& o) { return o.OnVerify(); }, bitFile},
        {"Read & Save", ReadFloor(), [](Ops& o) { return o.OnReadSave(); }, dumpFile},
        {"Erase", EraseFloor(), [](Ops& o) { return o.OnErase(); }, {}},
        {"Blank check", ReadFloor(), [](Ops& o) { return o.OnVerifyBlank(); }, {}},
    };
    bool allOk = true;
    for (const Step& step : steps) {
        console.path = step.path;
        console.errors.clear();
        const auto before = emulator->stats();
        const Nanos start = clock.Now();
        const double cpuStart = CpuSeconds();
        const bool ok = step.run(ops) == vellumin::Outcome::Success;
        Row row;
        row.operation = step.name;
        row.clock = clockName;
        row.seconds = std::chrono::duration<double>(clock.Now() - start).count();
        row.floor = step.floor;
        row.cpu = CpuSeconds() - cpuStart;
        const auto after = emulator->stats();
        row.stats.writes = after.writes - before.writes;
        row.stats.bytesOut = after.bytesOut - before.bytesOut;
        row.stats.bytesIn = after.bytesIn - before.bytesIn;
        row.stats.roundTrips = after.roundTrips - before.roundTrips;
        row.ok = ok;
        for (const auto& e : console.errors)
            std::fprintf(stderr, "%s: %s\n", step.name, e.c_str());
        allOk = allOk && ok;
        rows.push_back(row);
    }
    return allOk;
}

}  // namespace

int main(int argc, char** argv) {
    bool csv = false;
    bool virtualOnly = false;
    bool modulesOnly = false;
    std::string bitFile = VELLUMIN_EXAMPLE_BIT;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--csv") == 0) {
            csv = true;
        } else if (std::strcmp(argv[i], "--virtual-only") == 0) {
            virtualOnly = true;
        } else if (std::strcmp(argv[i], "--modules-only") == 0) {
            modulesOnly = true;
        } else if (std::strcmp(argv[i], "--bit") == 0 && i + 1 < argc) {
            bitFile = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: vellumin-bench [--csv] [--bit FILE.bit] [--virtual-only | "
                         "--modules-only]\n");
            return 2;
        }
    }
    if (modulesOnly)
        return vellumin::bench::RunMultiModuleBench(csv, bitFile, 4) ? 0 : 1;
    const auto dump = std::filesystem::temp_directory_path() / "vellumin-bench-dump.bin";

    std::vector<Row> rows;
    bool ok = true;
    vellumin::VirtualClock virtualClock;
    ok = RunAll(virtualClock, "virtual", bitFile, dump.string(), rows) && ok;
    if (!virtualOnly) {
        vellumin::RealClock realClock;
        ok = RunAll(realClock, "real", bitFile, dump.string(), rows) && ok;
    }
    std::filesystem::remove(dump);

    if (csv) {
        std::printf(
            "operation,clock,emulated_s,floor_s,ratio,cpu_s,writes,bytes_out,bytes_in,"
            "round_trips\n");
    } else {
        std::printf("%-12s %-8s %10s %9s %6s %8s %7s %10s %9s %11s\n", "operation", "clock",
                    "time_s", "floor_s", "ratio", "cpu_s", "writes", "bytes_out", "bytes_in",
                    "round_trips");
    }
    for (const Row& r : rows) {
        const char* format =
            csv ? "%s,%s,%.6f,%.6f,%.4f,%.4f,%llu,%llu,%llu,%llu%s\n"
                : "%-12s %-8s %10.4f %9.4f %6.3f %8.4f %7llu %10llu %9llu %11llu%s\n";
        std::printf(format, r.operation.c_str(), r.clock.c_str(), r.seconds, r.floor,
                    r.seconds / r.floor, r.cpu, static_cast<unsigned long long>(r.stats.writes),
                    static_cast<unsigned long long>(r.stats.bytesOut),
                    static_cast<unsigned long long>(r.stats.bytesIn),
                    static_cast<unsigned long long>(r.stats.roundTrips),
                    r.ok ? "" : (csv ? "" : "  (FAILED)"));
    }
    if (!csv) {
        std::printf(
            "\ntime_s is emulated time on the virtual clock and wall time on the real one.\n");
    }
    if (!virtualOnly)
        ok = vellumin::bench::RunMultiModuleBench(csv, bitFile, 4) && ok;
    return ok ? 0 : 1;
}
