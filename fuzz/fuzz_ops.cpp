// Fuzzes the flash operations over a driver that misbehaves as the input says: any of its calls
// may fail, come short, claim more than it did, or corrupt the bytes it carries. The module
// behind it is the emulated one, on a virtual clock, so that no wait sleeps.
//
// Input: byte 0 picks the operation, byte 1 the driver call at which the interrupt flag rises
// (0: never, else 16 times its value), then one byte per driver call:
//   00-BF pass the call through        C0-CF fail it (FT_IO_ERROR)
//   D0-DF shorten it by the low nibble E0-EF lengthen what it reports by the low nibble
//   F0-FF flip bit (low nibble % 8) of the bytes it carries
// When the input runs out every call fails, as a module that is unplugged, so every run ends.
//
// Checked: memory safety (the sanitizers); the run ends within its deadlines on the virtual
// clock; an operation that showed an error never ends in success nor shows its success text
// after it; progress and byte count stay within their ranges.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu/emulator.h"
#include "link/clock.h"
#include "link/console.h"
#include "link/d2xx.h"
#include "link/flash_chip.h"
#include "ops/flash_ops.h"

namespace {

using namespace vellumin;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_ops: broken: %s\n", what);
        std::abort();
    }
}

class Script {
  public:
    explicit Script(std::span<const std::uint8_t> actions) : m_actions(actions) {}

    enum class Act { Pass, Fail, Shorten, Lengthen, Corrupt };
    struct Step {
        Act act;
        unsigned amount;
    };

    Step Next() {
        ++m_calls;
        if (m_next >= m_actions.size())
            return {Act::Fail, 0};
        const std::uint8_t b = m_actions[m_next++];
        const unsigned low = b & 0x0F;
        if (b < 0xC0)
            return {Act::Pass, 0};
        if (b < 0xD0)
            return {Act::Fail, 0};
        if (b < 0xE0)
            return {Act::Shorten, low};
        if (b < 0xF0)
            return {Act::Lengthen, low};
        return {Act::Corrupt, low % 8};
    }
    std::uint64_t calls() const { return m_calls; }

  private:
    std::span<const std::uint8_t> m_actions;
    std::size_t m_next = 0;
    std::uint64_t m_calls = 0;
};

class FuzzDriver final : public ForwardingDriver {
  public:
    FuzzDriver(Driver& inner, Script& script, std::atomic<bool>& interrupt,
               std::uint64_t interruptAt)
        : ForwardingDriver(inner),
          m_script(script),
          m_interrupt(interrupt),
          m_interruptAt(interruptAt) {}

    FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) override {
        const auto step = Begin();
        if (step.act == Script::Act::Fail)
            return FT_DEVICE_NOT_FOUND;
        return inner().FT_OpenEx(name, flags, handle);
    }
    FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs,
                             std::uint32_t writeMs) override {
        if (Begin().act == Script::Act::Fail)
            return FT_IO_ERROR;
        return inner().FT_SetTimeouts(handle, readMs, writeMs);
    }
    FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) override {
        const auto step = Begin();
        if (step.act == Script::Act::Fail)
            return FT_IO_ERROR;
        const FT_STATUS status = inner().FT_GetQueueStatus(handle, rxBytes);
        if (status != FT_OK)
            return status;
        if (step.act == Script::Act::Shorten)
            *rxBytes -= std::min<std::uint32_t>(*rxBytes, step.amount);
        if (step.act == Script::Act::Lengthen)
            *rxBytes += step.amount;
        return status;
    }
    FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                      std::uint32_t* bytesRead) override {
        const auto step = Begin();
        if (step.act == Script::Act::Fail)
            return FT_IO_ERROR;
        const std::uint32_t ask =
            step.act == Script::Act::Shorten ? toRead - std::min(toRead, step.amount) : toRead;
        const FT_STATUS status = inner().FT_Read(handle, buffer, ask, bytesRead);
        if (status != FT_OK)
            return status;
        // A lying driver may claim more than it delivered, even more than was asked for.
        if (step.act == Script::Act::Lengthen)
            *bytesRead += step.amount;
        if (step.act == Script::Act::Corrupt && *bytesRead > 0 && *bytesRead <= toRead)
            static_cast<std::uint8_t*>(buffer)[0] ^= static_cast<std::uint8_t>(1u << step.amount);
        return status;
    }
    FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override {
        const auto step = Begin();
        if (step.act == Script::Act::Fail)
            return FT_IO_ERROR;
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        if (step.act == Script::Act::Corrupt && toWrite > 0) {
            std::vector<std::uint8_t> copy(bytes, bytes + toWrite);
            copy[(m_script.calls() * 7) % toWrite] ^= static_cast<std::uint8_t>(1u << step.amount);
            return inner().FT_Write(handle, copy.data(), toWrite, bytesWritten);
        }
        const std::uint32_t send =
            step.act == Script::Act::Shorten ? toWrite - std::min(toWrite, step.amount) : toWrite;
        const FT_STATUS status = inner().FT_Write(handle, buffer, send, bytesWritten);
        if (status == FT_OK && step.act == Script::Act::Lengthen)
            *bytesWritten += step.amount;
        return status;
    }
    FT_STATUS FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override {
        if (Begin().act == Script::Act::Fail)
            return FT_IO_ERROR;
        return inner().FT_SetBitMode(handle, mask, mode);
    }
    FT_STATUS FT_Close(FT_HANDLE handle) override {
        // The real close always happens, so that the emulated device is free for the next open;
        // the script decides only what the caller is told.
        const auto step = Begin();
        const FT_STATUS status = inner().FT_Close(handle);
        return step.act == Script::Act::Fail ? FT_IO_ERROR : status;
    }

  private:
    Script::Step Begin() {
        const Script::Step step = m_script.Next();
        if (m_interruptAt != 0 && m_script.calls() >= m_interruptAt)
            m_interrupt = true;
        return step;
    }

    Script& m_script;
    std::atomic<bool>& m_interrupt;
    std::uint64_t m_interruptAt;
};

// Records only what the checks need; the choosers answer with the example bit file, except the
// dump's, which is cancelled so that no run writes a file.
class CheckingConsole final : public Console {
  public:
    int errors = 0;
    bool successAfterError = false;
    std::string lastStatus;
    int progressRange = 100;

    void SetStatus(std::string_view text) override {
        lastStatus = std::string(text);
        if (errors > 0 && IsSuccessText(text))
            successAfterError = true;
    }
    void SetByteCount(std::int32_t count) override {
        Check(count >= 0 && count <= kFlashSize, "byte count in range");
    }
    void RefreshConsole() override {}
    void SetProgressRange(int upper) override { progressRange = upper; }
    void SetProgress(int position) override {
        Check(position >= 0 && position <= progressRange, "progress in range");
    }
    void RepaintNow() override {}
    void ShowError(std::string_view text) override {
        Check(!text.empty(), "an error has words");
        ++errors;
    }
    FileChoice ChooseFile(FileKind kind, std::string_view, std::string_view) override {
        if (kind == FileKind::Save)
            return {false, {}};
        return {true, VELLUMIN_EXAMPLES_DIR "/example.bit"};
    }
    void DispatchPendingEvent() override {}

  private:
    static bool IsSuccessText(std::string_view text) {
        return text == "Erase Complete" || text == "Program Complete" || text == "Pass!" ||
               text == "Device is blank.";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    VirtualClock clock;
    emu::EmulatorOptions options;
    options.timing = emu::TimingProfile::Instant;
    std::string error;
    auto emulator = emu::Emulator::Create(clock, options, error);
    Check(emulator != nullptr, "the emulator starts");

    Script script(std::span(data + 2, size - 2));
    std::atomic<bool> interrupt{false};
    FuzzDriver driver(emulator->driver(), script, interrupt, std::uint64_t{data[1]} * 16);
    CheckingConsole console;
    FlashOperations ops(console, driver, clock);
    ops.SetInterruptFlag(&interrupt);

    Outcome outcome = Outcome::Failure;
    switch (data[0] % 7) {
        case 0:
            outcome = ops.Erase().outcome;
            break;
        case 1:
            outcome = ops.EraseSector().outcome;
            break;
        case 2:
            outcome = ops.Program().outcome;
            break;
        case 3:
            outcome = ops.Verify().outcome;
            break;
        case 4:
            outcome = ops.BlankCheck().outcome;
            break;
        case 5:
            outcome = ops.ReadSave().outcome;
            break;
        default:
            outcome = ops.ReadInfo().outcome;
            break;
    }
    Check(!(outcome == Outcome::Success && console.errors > 0), "no success after an error");
    Check(!console.successAfterError, "no success text after an error");
    Check(outcome != Outcome::Cancelled || data[0] % 7 == 5, "only the dump's chooser cancels");
    // Every wait has its deadline: the longest path is a bulk erase that times out.
    Check(clock.Now() < std::chrono::minutes(2), "the run ends within its deadlines");
    return 0;
}
