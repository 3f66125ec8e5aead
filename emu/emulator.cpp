#include "emu/emulator.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "emu/board.h"

namespace vellumin::emu {
namespace {

constexpr const char* kDescription = "KVX-FPGA A";

std::string SerialOf(std::size_t index) {
    std::string number = std::to_string(index + 1);
    return "EMU" + std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number;
}

// One emulated module: its board, and its door (the emulated driver, with the fault wrapper in
// front). Calls into it hold its mutex, so each module is used by one thread at a time. The
// board, and with it the flash file's lock, is made when the module is first opened (or its
// flash first looked at), so that a run locks only the files of the modules it uses.
class Module {
  public:
    Module(Clock& clock, const EmulatorOptions& options, BoardOptions board, std::size_t index)
        : m_clock(clock),
          m_usbLatency(options.usbLatency),
          m_boardOptions(std::move(board)),
          m_serial(SerialOf(index)),
          m_busPath("emu-" + std::to_string(index + 1)) {}

    std::mutex mutex;

    // Makes the board unless it is there. False with `error` and `problem` set when the flash
    // file is refused (the module can then not be opened; the next try tries the file again).
    bool Build(std::string& error, FlashFileProblem& problem) {
        if (m_parts)
            return true;
        auto board = Board::Create(m_boardOptions, error, problem);
        if (!board)
            return false;
        m_parts =
            std::make_unique<Parts>(m_clock, m_usbLatency, std::move(board), m_serial, m_busPath);
        return true;
    }
    bool built() const { return m_parts != nullptr; }
    // Whether an open by `name` reaches this module, as its driver would answer before the
    // board is there: its name, and on the bus.
    bool Answers(const char* name, std::uint32_t flags) const {
        if (!present())
            return false;
        const std::string& ours = flags == FT_OPEN_BY_DESCRIPTION     ? std::string(kDescription)
                                  : flags == FT_OPEN_BY_SERIAL_NUMBER ? m_serial
                                                                      : m_busPath;
        return ours == name;
    }

    // Only once built.
    Board& board() { return *m_parts->board; }
    const Board& board() const { return *m_parts->board; }
    Driver& door() { return m_parts->faults; }
    const EmulatedDriver& driver() const { return m_parts->driver; }

    const std::string& serial() const { return m_serial; }
    const std::string& busPath() const { return m_busPath; }
    bool present() const {
        if (m_parts)
            return m_parts->faults.present();
        // As the fault wrapper starts: kept off the bus, or unplugged from the start.
        const Fault& fault = m_boardOptions.fault;
        return fault.kind != FaultKind::NoDevice &&
               !(fault.kind == FaultKind::Unplug && fault.n == 0);
    }

  private:
    struct Parts {
        Parts(Clock& clock, Nanos usbLatency, std::unique_ptr<Board> built,
              const std::string& serial, const std::string& busPath)
            : board(std::move(built)),
              driver(
                  clock, board->engine(), usbLatency,
                  [this](std::string& error) { return board->store().Sync(error); }, serial,
                  busPath),
              faults(driver, board->fault()) {
            // The faults of the driver calls; the board has taken those of the hardware.
            if (board->fault().kind == FaultKind::NoReply)
                driver.SetDropReplies(true);
            if (board->fault().kind == FaultKind::ExtraBytes)
                driver.SetExtraReplyByte(true);
        }
        std::unique_ptr<Board> board;
        EmulatedDriver driver;
        FaultDriver faults;
    };

    Clock& m_clock;
    Nanos m_usbLatency;
    BoardOptions m_boardOptions;
    std::string m_serial;
    std::string m_busPath;
    std::unique_ptr<Parts> m_parts;
};

class EmulatorImpl final : public Emulator, private Driver, private DeviceEnumerator {
  public:
    explicit EmulatorImpl(std::vector<std::unique_ptr<Module>> modules)
        : m_modules(std::move(modules)) {}

    Driver& driver() override { return *this; }
    DeviceEnumerator& devices() override { return *this; }
    std::size_t moduleCount() const override { return m_modules.size(); }
    FlashBytes& flash(std::size_t module) override {
        Module& m = *m_modules.at(module);
        const std::lock_guard lock(m.mutex);
        std::string error;
        FlashFileProblem problem = FlashFileProblem::None;
        if (!m.Build(error, problem))
            throw std::runtime_error(error);
        return m.board().memory();
    }
    EmulatorStats stats(std::size_t module) const override {
        const Module& m = *m_modules.at(module);
        if (!m.built())
            return EmulatorStats{};  // never opened
        EmulatorStats stats = m.driver().stats();
        stats.clockViolations = m.board().flash().clockViolations();
        return stats;
    }
    PinState controlLines(std::size_t module) const override {
        const Module& m = *m_modules.at(module);
        if (!m.built())
            return PinState{};  // never opened: every pin an input
        const MpsseEngine& engine = m.board().engine();
        return PinState{engine.highValue(), engine.highDirection()};
    }
    bool SaveFlash(std::string& error) override {
        bool saved = true;
        for (auto& m : m_modules) {
            const std::lock_guard lock(m->mutex);
            if (m->built())
                saved = m->board().store().Sync(error) && saved;
        }
        return saved;
    }

  private:
    // The modules are tried in bus order; the first one that knows the name answers.
    FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) override {
        if (name == nullptr || handle == nullptr || !IsOpenFlag(flags))
            return FT_INVALID_PARAMETER;
        SetOpenFailureReason({});
        for (auto& m : m_modules) {
            FT_HANDLE opened = nullptr;
            FT_STATUS status = FT_DEVICE_NOT_FOUND;
            {
                const std::lock_guard lock(m->mutex);
                if (!m->built()) {
                    if (!m->Answers(name, flags))
                        continue;
                    // The module's flash file is opened, and locked, with its first open.
                    std::string error;
                    FlashFileProblem problem = FlashFileProblem::None;
                    if (!m->Build(error, problem)) {
                        SetOpenFailureReason(error);
                        return FT_DEVICE_NOT_OPENED;
                    }
                }
                status = m->door().FT_OpenEx(name, flags, &opened);
            }
            if (status == FT_DEVICE_NOT_FOUND)
                continue;
            if (status == FT_OK) {
                // Handles are numbers never given out twice, so that one kept after its close
                // can never reach a module opened later.
                const std::lock_guard lock(m_mutex);
                const std::uintptr_t key = m_nextKey++;
                m_handles[key] = Open{m.get(), opened};
                *handle = reinterpret_cast<FT_HANDLE>(key);
            }
            return status;
        }
        return FT_DEVICE_NOT_FOUND;
    }

    std::string OpenFailureReason() const override {
        const std::lock_guard lock(m_mutex);
        const auto it = m_openFailures.find(std::this_thread::get_id());
        return it == m_openFailures.end() ? std::string() : it->second;
    }
    void SetOpenFailureReason(std::string reason) {
        const std::lock_guard lock(m_mutex);
        if (reason.empty())
            m_openFailures.erase(std::this_thread::get_id());
        else
            m_openFailures[std::this_thread::get_id()] = std::move(reason);
    }

    // Runs `call(door, inner handle)` on the module that `handle` was opened on.
    template <typename Call>
    FT_STATUS OnModule(FT_HANDLE handle, Call call) {
        Open open;
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_handles.find(reinterpret_cast<std::uintptr_t>(handle));
            if (it == m_handles.end())
                return FT_INVALID_HANDLE;
            open = it->second;
        }
        const std::lock_guard lock(open.module->mutex);
        return call(open.module->door(), open.inner);
    }

    FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs,
                             std::uint32_t writeMs) override {
        return OnModule(
            handle, [&](Driver& d, FT_HANDLE h) { return d.FT_SetTimeouts(h, readMs, writeMs); });
    }
    FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) override {
        return OnModule(handle,
                        [&](Driver& d, FT_HANDLE h) { return d.FT_GetQueueStatus(h, rxBytes); });
    }
    FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                      std::uint32_t* bytesRead) override {
        return OnModule(handle, [&](Driver& d, FT_HANDLE h) {
            return d.FT_Read(h, buffer, toRead, bytesRead);
        });
    }
    FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override {
        return OnModule(handle, [&](Driver& d, FT_HANDLE h) {
            return d.FT_Write(h, buffer, toWrite, bytesWritten);
        });
    }
    FT_STATUS FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override {
        return OnModule(handle,
                        [&](Driver& d, FT_HANDLE h) { return d.FT_SetBitMode(h, mask, mode); });
    }
    FT_STATUS FT_Close(FT_HANDLE handle) override {
        const FT_STATUS status =
            OnModule(handle, [&](Driver& d, FT_HANDLE h) { return d.FT_Close(h); });
        // The handle is spent whatever the close says (a module that is gone stays gone).
        if (status != FT_INVALID_HANDLE) {
            const std::lock_guard lock(m_mutex);
            m_handles.erase(reinterpret_cast<std::uintptr_t>(handle));
        }
        return status;
    }

    bool ListDevices(std::vector<DeviceEntry>& out, std::string& /*error*/) override {
        out.clear();
        for (auto& m : m_modules) {
            const std::lock_guard lock(m->mutex);
            if (m->present())
                out.push_back(DeviceEntry{m->serial(), m->busPath(), kDescription});
        }
        return true;
    }

    std::vector<std::unique_ptr<Module>> m_modules;
    struct Open {
        Module* module = nullptr;
        FT_HANDLE inner = nullptr;  // the module's own handle
    };
    mutable std::mutex m_mutex;  // guards m_handles, m_nextKey and m_openFailures
    std::map<std::uintptr_t, Open> m_handles;
    std::uintptr_t m_nextKey = 1;
    // Why the last FT_OpenEx of each thread failed, where the flash file was to blame.
    std::map<std::thread::id, std::string> m_openFailures;
};

// The fault of module `index`: an entry naming its serial, else one naming none.
std::optional<Fault> FaultFor(std::size_t index, std::size_t count, const std::string& text,
                              std::string& error) {
    std::string_view all;
    std::string_view mine;
    std::size_t at = 0;
    while (at <= text.size() && !text.empty()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view entry = std::string_view(text).substr(at, comma - at);
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            all = entry;
        } else {
            const std::string_view serial = entry.substr(0, equals);
            bool known = false;
            for (std::size_t i = 0; i < count; ++i)
                known = known || SerialOf(i) == serial;
            if (!known) {
                error = "no emulated module has the serial \"" + std::string(serial) + "\"";
                return std::nullopt;
            }
            if (serial == SerialOf(index))
                mine = entry.substr(equals + 1);
        }
        at = comma + 1;
    }
    return ParseFault(mine.empty() ? all : mine, error);
}

}  // namespace

std::unique_ptr<Emulator> Emulator::Create(Clock& clock, const EmulatorOptions& options,
                                           std::string& error, FlashFileProblem* problem) {
    if (problem != nullptr)
        *problem = FlashFileProblem::None;
    std::vector<std::string> files = options.flashFiles;
    if (files.empty())
        files.emplace_back();
    // One file cannot be two modules' flash: the second would only wait for the first's lock.
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (SameFlashFile(files[i], files[j])) {
                error = "The emulated flash " + files[i] + " is named twice.";
                if (problem != nullptr)
                    *problem = FlashFileProblem::Unusable;
                return nullptr;
            }
        }
    }
    std::vector<std::unique_ptr<Module>> modules;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::optional<Fault> fault = FaultFor(i, files.size(), options.fault, error);
        if (!fault)
            return nullptr;
        BoardOptions board;
        board.timing = options.timing;
        board.fault = *fault;
        board.store = FlashStoreOptions{files[i], options.readOnly, options.flashFileWait};
        modules.push_back(std::make_unique<Module>(clock, options, std::move(board), i));
    }
    // A lone module is the one every command opens: its flash file is taken now. Of several,
    // each is taken when it is opened; each file is made (when missing) and checked now all the
    // same, its lock tried once and let go, so that a refused one is told before anything else
    // and a file another run holds is waited for only by the run that opens its module.
    FlashFileProblem why = FlashFileProblem::None;
    if (modules.size() == 1 && !modules[0]->Build(error, why)) {
        if (problem != nullptr)
            *problem = why;
        return nullptr;
    }
    for (std::size_t i = 0; modules.size() > 1 && i < files.size(); ++i) {
        if (files[i].empty())
            continue;
        const FlashStoreOptions check{files[i], options.readOnly, std::chrono::milliseconds(0)};
        if (!FlashStore::Open(check, error, why) && why != FlashFileProblem::InUse) {
            if (problem != nullptr)
                *problem = why;
            return nullptr;
        }
        error.clear();
    }
    return std::make_unique<EmulatorImpl>(std::move(modules));
}

}  // namespace vellumin::emu
