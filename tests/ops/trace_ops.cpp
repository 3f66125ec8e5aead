// vellumin-ops-trace DIR: runs every operation in both modes on the emulated module (virtual
// clock), on good flashes and under every fault, and writes for each run one file to DIR with
// every driver call and its bytes, the clock's time of each, and every console call between them.
// Two builds whose traces are the same send the same bytes with the same pauses and tell the
// operator the same.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "image/bitfile.h"
#include "link/fast_frames.h"
#include "ops/flash_ops.h"
#include "support/recording_driver.h"

namespace vellumin {
namespace {

namespace fs = std::filesystem;

// The directory macros come from the build and must expand to string literals, since the compiler
// joins them to the text beside them.
const std::string kExample = VELLUMIN_EXAMPLES_DIR "/example.bit";
const std::string kShared = VELLUMIN_BITSTREAMS_DIR;
const fs::path kWork = fs::temp_directory_path() / "vellumin-ops-trace-work";

// Writes every console call into the trace, answers the choosers in turn and can raise the
// interrupt flag at a chosen progress position or status.
class TraceConsole final : public Console {
  public:
    // Only a reference is kept, so the recording driver must outlive the console. Console notes
    // and driver calls go to the same recorder, which is what keeps them in their true order in
    // the trace.
    explicit TraceConsole(testing::RecordingDriver& trace) : m_trace(trace) {}

    std::vector<std::optional<std::string>> answers;  // nullopt: cancel
    // The last path handed out. A cancelled choice returns it too, beside the false result.
    std::string remembered;
    // The flag that the operation polls, owned by the caller. While it is null, neither stop
    // setting below has an effect.
    std::atomic<bool>* stop = nullptr;
    int stopAtProgress = -1;
    // Must equal the whole status text. Empty means no status raises the flag.
    std::string stopAtStatus;

    void SetStatus(std::string_view text) override {
        m_trace.Note("status " + std::string(text));
        // The note is written before the flag is raised, so the trace shows the status that
        // triggered the stop. Raising it inside the operation's own call puts the interrupt at the
        // same point in every run, which a timer or second thread could not do.
        if (stop != nullptr && !stopAtStatus.empty() && text == stopAtStatus)
            *stop = true;
    }
    void SetByteCount(std::int32_t count) override {
        m_trace.Note("bytes " + std::to_string(count));
    }
    void RefreshConsole() override { m_trace.Note("refresh"); }
    void SetProgressRange(int upper) override { m_trace.Note("range " + std::to_string(upper)); }
    void SetProgress(int position) override {
        m_trace.Note("progress " + std::to_string(position));
        if (stop != nullptr && position == stopAtProgress)
            *stop = true;
    }
    void RepaintNow() override { m_trace.Note("repaint"); }
    void ShowError(std::string_view text) override { m_trace.Note("error " + std::string(text)); }
    FileChoice ChooseFile(FileKind kind, std::string_view key, std::string_view title) override {
        m_trace.Note("choose " + std::to_string(static_cast<int>(kind)) + " " + std::string(key) +
                     " " + std::string(title));
        // Running out of answers counts as a cancel, so an operation that asks more often than
        // expected cannot index past the end. A cancel uses up its turn too: with the single
        // answer nullopt, the first call takes it and a second finds the list exhausted; both
        // return false.
        if (m_next >= answers.size() || !answers[m_next]) {
            ++m_next;
            return {false, remembered};
        }
        remembered = *answers[m_next++];
        return {true, remembered};
    }
    void DispatchPendingEvent() override { m_trace.Note("dispatch"); }

  private:
    testing::RecordingDriver& m_trace;
    std::size_t m_next = 0;
};

// What the flash holds before the operation starts; Prepare turns each value into bytes.
enum class Flash { Erased, Zeros, Example, ExampleOneByteOff, OtherData };

// One run and the name of its trace file, so names must be unique or a later run overwrites an
// earlier trace. The tables below fill the fields by position, so their order here matters.
struct Scenario {
    std::string name;
    std::string op;  // read erase sector program verify blank info
    // Empty runs the operation without a fast rate. A default Sck is not the same as empty: it has
    // a value and selects the fast mode.
    std::optional<fast::Sck> sck;
    std::string fault;
    Flash flash = Flash::Erased;
    std::vector<std::optional<std::string>> answers = {};
    int stopAtProgress = -1;
    std::string stopAtStatus = {};
};

// The one piece that names the operations' interface.
Outcome Run(const Scenario& s, Console& console, Driver& driver, Clock& clock,
            const std::atomic<bool>* stop, testing::RecordingDriver& trace) {
    FlashOperations ops(console, driver, clock, s.sck);
    // The flag is attached before the operation starts, because the console can raise it from the
    // first status onwards.
    ops.SetInterruptFlag(stop);
    OperationResult result;
    if (s.op == "read")
        result = ops.ReadSave();
    else if (s.op == "erase")
        result = ops.Erase();
    else if (s.op == "sector")
        result = ops.EraseSector();
    else if (s.op == "program")
        result = ops.Program();
    else if (s.op == "verify")
        result = ops.Verify();
    else if (s.op == "blank")
        result = ops.BlankCheck();
    else
        result = ops.ReadInfo();
    if (s.op == "info") {
        const auto& info = ops.Info();
        trace.Note("info " + std::to_string(info.jedecId[0]) + " " +
                   std::to_string(info.jedecId[1]) + " " + std::to_string(info.jedecId[2]) + " " +
                   std::to_string(info.status) + " " + info.chipName);
    } else {
        trace.Note("bytes read " + std::to_string(ops.BytesRead()));
        // An order-sensitive checksum that wraps at 32 bits: bytes 1, 2 give 1 * 31 + 2 = 33,
        // while 2, 1 give 63. Swapped bytes therefore show up, as they would not in a plain sum.
        std::uint32_t sum = 0;
        for (std::uint8_t b : ops.ReadBack())
            sum = sum * 31 + b;
        trace.Note("read-back sum " + std::to_string(sum));
    }
    return result.outcome;
}

// Fills the emulated flash directly, not through the driver, so the preparation leaves nothing in
// the trace.
void Prepare(Flash flash, emu::FlashBytes& bytes) {
    auto image = std::make_unique<ImageBuffer>();
    switch (flash) {
        case Flash::Erased:
            bytes.fill(0xFF);
            break;
        case Flash::Zeros:
            bytes.fill(0x00);
            break;
        case Flash::Example:
        case Flash::ExampleOneByteOff:
            LoadBitFile(kExample, *image);
            // Copies as many bytes as the flash holds, so the image buffer must be at least that
            // long.
            std::copy_n(image->begin(), bytes.size(), bytes.begin());
            // Flipping one bit guarantees a difference whatever the image holds there: 0xFF
            // becomes 0xEF, and 0x00 becomes 0x10.
            if (flash == Flash::ExampleOneByteOff)
                bytes[0x1234] ^= 0x10;
            break;
        case Flash::OtherData:
            // i * 7 alone repeats every 256 bytes, so the shifted term adds one per 512 bytes to
            // tell neighbouring blocks apart: offset 0 holds 0 and offset 512 holds 1. Data read
            // from the wrong block then changes the sums.
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
            break;
    }
}

// Builds the list in three steps: hand-written cases plus every operation under every fault, then
// a fast twin for each except info, then a few runs at other rates.
std::vector<Scenario> Scenarios() {
    const std::string dump = (kWork / "dump.bin").string();
    // main creates only the work directory itself, so this parent is absent and the file cannot be
    // opened for writing.
    const std::string nowhere = (kWork / "no-such-dir" / "dump.bin").string();
    std::vector<Scenario> base = {
        {"read", "read", {}, "", Flash::Example, {dump}},
        {"read-cancelled", "read", {}, "", Flash::Example, {std::nullopt}},
        {"read-unwritable", "read", {}, "", Flash::Example, {nowhere}},
        {"erase", "erase", {}, "", Flash::Zeros, {}},
        {"sector", "sector", {}, "", Flash::Zeros, {}},
        {"program", "program", {}, "", Flash::Zeros, {kExample}},
        {"program-over-other", "program", {}, "", Flash::OtherData, {kExample}},
        {"program-same", "program", {}, "", Flash::Example, {kExample}},
        {"program-one-byte-off", "program", {}, "", Flash::ExampleOneByteOff, {kExample}},
        {"program-cancelled", "program", {}, "", Flash::Zeros, {std::nullopt}},
        {"program-no-sync",
         "program",
         {},
         "",
         Flash::Zeros,
         {kShared + "/xc3s50a_elbert_counter.bit"}},
        {"program-too-large",
         "program",
         {},
         "",
         Flash::Zeros,
         {kShared + "/xc3s500e_atombusmon_blank.bit"}},
        {"program-missing", "program", {}, "", Flash::Zeros, {kShared + "/no-such-file.bit"}},
        {"verify", "verify", {}, "", Flash::Example, {kExample}},
        {"verify-erased", "verify", {}, "", Flash::Erased, {kExample}},
        {"verify-one-byte-off", "verify", {}, "", Flash::ExampleOneByteOff, {kExample}},
        {"verify-cancelled", "verify", {}, "", Flash::Example, {std::nullopt}},
        {"verify-too-large",
         "verify",
         {},
         "",
         Flash::Example,
         {kShared + "/xc3s500e_atombusmon_blank.bit"}},
        {"blank", "blank", {}, "", Flash::Erased, {}},
        {"blank-programmed", "blank", {}, "", Flash::Example, {}},
        {"info", "info", {}, "", Flash::Erased, {}},
        {"program-interrupted", "program", {}, "", Flash::Zeros, {kExample}, 50},
        {"read-interrupted", "read", {}, "", Flash::Example, {dump}, 10},
        {"verify-interrupted", "verify", {}, "", Flash::Example, {kExample}, 10},
        {"blank-interrupted", "blank", {}, "", Flash::Erased, {}, 10},
        {"erase-interrupted", "erase", {}, "", Flash::Zeros, {}, -1, "Erasing SPI Flash..."},
        {"sector-interrupted", "sector", {}, "", Flash::Zeros, {}, -1, "Erasing Sector 1..."},
        {"program-interrupted-in-erase",
         "program",
         {},
         "",
         Flash::Zeros,
         {kExample},
         -1,
         "Erasing SPI Flash..."},
    };
    const std::vector<std::string> faults = {
        "no-device",       "open-denied",   "bitmode-fails", "divisor-fails", "write-fails:1",
        "write-fails:2",   "write-fails:3", "write-fails:5", "read-fails:1",  "read-fails:2",
        "read-fails:3",    "short-read",    "no-reply",      "extra-bytes",   "unplug:0",
        "unplug:10",       "unplug:20",     "unplug:40",     "unplug:100",    "unplug:200",
        "unplug:1000",     "unplug:5000",   "unplug:100000", "stuck-busy",    "no-flash",
        "write-protected", "overclock"};
    // Seven operations times 27 faults give 189 scenarios, before the fast twins are added.
    for (const char* op : {"read", "erase", "sector", "program", "verify", "blank", "info"}) {
        for (const std::string& fault : faults) {
            Scenario s{std::string(op) + "-" + fault, op, {}, fault, Flash::Zeros, {}};
            if (s.op == "read")
                s.answers = {dump};
            if (s.op == "program" || s.op == "verify")
                s.answers = {kExample};
            // Verify and blank check start from contents that would pass, so that a failure in the
            // trace comes from the fault and not from a mismatch.
            if (s.op == "verify")
                s.flash = Flash::Example;
            if (s.op == "blank")
                s.flash = Flash::Erased;
            base.push_back(s);
        }
    }
    // A second vector is needed because appending to base while looping over it could reallocate
    // it and invalidate the loop's iterators.
    std::vector<Scenario> all;
    for (const Scenario& s : base) {
        all.push_back(s);
        if (s.op == "info")
            continue;
        Scenario fast = s;
        fast.name = "fast-" + s.name;
        fast.sck = fast::Sck{};
        all.push_back(fast);
    }
    // Other rates: the fastest for an erase, a slow one for a read.
    for (const auto& [name, op, hz] : {std::tuple{"fast30-erase", "erase", 30'000'000u},
                                       std::tuple{"fast30-sector", "sector", 30'000'000u},
                                       std::tuple{"fast3-read", "read", 3'000'000u},
                                       std::tuple{"fast3-program", "program", 3'000'000u}}) {
        // These runs start from patterned data, neither erased nor equal to the example, so
        // erasing and programming have real changes to make.
        Scenario s{name, op, fast::SckAtMost(hz), "", Flash::OtherData, {}};
        if (s.op == "read")
            s.answers = {dump};
        if (s.op == "program")
            s.answers = {kExample};
        all.push_back(s);
    }
    return all;
}

}  // namespace
}  // namespace vellumin

// Returns 2 for wrong usage, 1 if an emulator could not be created for some scenario, and 0
// otherwise. A failed operation does not affect the exit code; its outcome is simply part of the
// trace.
int main(int argc, char** argv) {
    using namespace vellumin;
    if (argc != 2) {
        std::fprintf(stderr, "usage: vellumin-ops-trace DIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    int failed = 0;
    for (const Scenario& s : Scenarios()) {
        // Clears the dump of the previous scenario; otherwise the dump line at the end of a trace
        // could report a file that this run never wrote.
        fs::remove_all(kWork);
        fs::create_directories(kWork);
        // A new clock and emulator for each scenario keep times and flash contents independent of
        // the runs before it, so adding or reordering scenarios leaves the other traces unchanged.
        VirtualClock clock;
        emu::EmulatorOptions options;
        options.fault = s.fault;
        std::string error;
        auto emulator = emu::Emulator::Create(clock, options, error);
        // The scenario gets no trace, but the rest still run; the count only decides the exit
        // code.
        if (!emulator) {
            std::fprintf(stderr, "%s: %s\n", s.name.c_str(), error.c_str());
            ++failed;
            continue;
        }
        Prepare(s.flash, emulator->flash());
        std::string trace;
        // Declared after the emulator, clock and string it works on, and before the console that
        // refers to it, so destruction in reverse order never leaves a dangling reference.
        testing::RecordingDriver driver(emulator->driver(), clock, trace);
        TraceConsole console(driver);
        console.answers = s.answers;
        std::atomic<bool> stop{false};
        console.stop = &stop;
        console.stopAtProgress = s.stopAtProgress;
        console.stopAtStatus = s.stopAtStatus;
        // The recorder is passed twice: as the driver the operation talks to, and as the place
        // where Run adds its own notes.
        const Outcome outcome = Run(s, console, driver, clock, &stop, driver);
        driver.Note("outcome " + std::to_string(static_cast<int>(outcome)));
        // The same checksum as for the read-back, taken over the flash itself, so a trace also
        // shows what the operation left on the chip and not just what it reported.
        std::uint32_t sum = 0;
        for (std::uint8_t b : emulator->flash())
            sum = sum * 31 + b;
        driver.Note("flash sum " + std::to_string(sum));
        driver.Note("dump " + std::string(fs::exists(kWork / "dump.bin") ? "written" : "none"));
        // Binary mode keeps line ends untranslated, so traces can be compared byte for byte across
        // platforms.
        std::ofstream(out / (s.name + ".trace"), std::ios::binary) << trace;
    }
    fs::remove_all(kWork);
    return failed == 0 ? 0 : 1;
}
