#include "emu/emulator.h"

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "emu/board.h"

namespace vellumin::emu {
namespace {

constexpr const char* kDescription = "KVX-FPGA A";

std::string SerialOf(std::size_t index) {
    std::string number = std::to_string(index + 1);
    return "EMU" + std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number;
}

// One emulated module: its board, and its door (the emulated driver, with the fault wrapper in
// front). Calls into it hold its mutex, so each module is used by one thread at a time.
class Module {
  public:
    Module(Clock& clock, const EmulatorOptions& options, std::unique_ptr<Board> board,
           std::size_t index)
        : m_board(std::move(board)),
          m_driver(
              clock, m_board->engine(), options.usbLatency,
              [this](std::string& error) {
                  const bool traced = m_board->FlushTrace(error);
                  return m_board->store().Sync(error) && traced;
              },
              SerialOf(index), "emu-" + std::to_string(index + 1)),
          m_faults(m_driver, m_board->fault()) {
        // The faults of the driver calls; the board has taken those of the hardware.
        if (m_board->fault().kind == FaultKind::NoReply)
            m_driver.SetDropReplies(true);
        if (m_board->fault().kind == FaultKind::ExtraBytes)
            m_driver.SetExtraReplyByte(true);
    }

    std::mutex mutex;
    // Taken off the bus by the plug file (under `mutex`): every call on it fails from then on.
    bool unplugged = false;
    Board& board() { return *m_board; }
    const Board& board() const { return *m_board; }
    Driver& door() { return m_faults; }
    const EmulatedDriver& driver() const { return m_driver; }
    // On the bus: not kept off it or unplugged by a fault, and its flash file not failed.
    bool present() const { return m_faults.present() && m_board->FlashFileIntact(); }
    bool flashFileIntact() const { return m_board->FlashFileIntact(); }

  private:
    std::unique_ptr<Board> m_board;
    EmulatedDriver m_driver;
    FaultDriver m_faults;
};

// Builds module `index` afresh (a plugged-in module is a new chip on its flash file); null with
// the reason when its flash file cannot be had.
using ModuleFactory = std::function<std::unique_ptr<Module>(std::size_t index, std::string& error)>;

// The SPI traces of the modules, each opened when its module is first built and kept for the
// emulator's life, so that a module plugged in again goes on with its trace.
class Traces {
  public:
    Traces(const std::string& file, std::size_t count) : m_open(count) {
        for (std::size_t i = 0; i < count && !file.empty(); ++i)
            m_paths.push_back(count == 1 ? file : TracePathFor(file, SerialOf(i)));
    }
    // Module `index`'s trace into `board`; false with `error` when it cannot be written.
    bool Into(std::size_t index, BoardOptions& board, std::string& error) {
        if (m_paths.empty())
            return true;
        const std::lock_guard lock(m_mutex);
        if (!m_open[index])
            m_open[index] = SpiTrace::Open(m_paths[index], error);
        board.trace = m_open[index];
        return board.trace != nullptr;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_paths;
    std::vector<std::shared_ptr<SpiTrace>> m_open;
};

// Whether an open by `name` reaches module `index` (on the bus), as its driver would answer.
bool Answers(std::size_t index, const char* name, std::uint32_t flags) {
    const std::string ours = flags == FT_OPEN_BY_DESCRIPTION ? std::string(kDescription)
                             : flags == FT_OPEN_BY_SERIAL_NUMBER
                                 ? SerialOf(index)
                                 : "emu-" + std::to_string(index + 1);
    return ours == name;
}

// Whether module `index`, with `fault`, is on the bus before it is built (as its fault wrapper
// starts: not kept off the bus, not unplugged from the start).
bool PresentBeforeBuilt(const Fault& fault) {
    return fault.kind != FaultKind::NoDevice && !(fault.kind == FaultKind::Unplug && fault.n == 0);
}

class EmulatorImpl final : public Emulator, private Driver, private DeviceEnumerator {
  public:
    // `modules` holds null for a module that is on the bus but not built yet (`deferred` then
    // builds it, flash file lock and all, when it is first opened or its flash first looked
    // at), so that a run takes only the flash files of the modules it uses.
    EmulatorImpl(std::vector<std::unique_ptr<Module>> modules, std::string pluggedFile,
                 ModuleFactory factory, ModuleFactory deferred, std::vector<Fault> faults)
        : m_pluggedFile(std::move(pluggedFile)),
          m_factory(std::move(factory)),
          m_deferred(std::move(deferred)),
          m_faults(std::move(faults)) {
        for (auto& m : modules) {
            m_waiting.push_back(m == nullptr);
            m_modules.push_back(std::move(m));
            m_buildMutexes.emplace_back();
        }
        ReadPlugFile(true);
    }

    Driver& driver() override { return *this; }
    DeviceEnumerator& devices() override { return *this; }
    std::size_t moduleCount() const override { return m_modules.size(); }
    FlashBytes& flash(std::size_t module) override {
        std::string error;
        if (!BuildWaiting(module, error))
            throw std::runtime_error(error);
        return Plugged(module).board().memory();
    }
    EmulatorStats stats(std::size_t module) const override {
        if (Waiting(module))
            return EmulatorStats{};  // never opened
        const Module& m = Plugged(module);
        EmulatorStats stats = m.driver().stats();
        stats.clockViolations = m.board().flash().clockViolations();
        stats.writeCycles = m.board().flash().writeCycles();
        return stats;
    }
    PinState controlLines(std::size_t module) const override {
        if (Waiting(module))
            return PinState{};  // never opened: every pin an input
        const MpsseEngine& engine = Plugged(module).board().engine();
        return PinState{engine.highValue(), engine.highDirection()};
    }
    bool SaveFlash(std::string& error) override {
        // Every module's flash is saved; the reasons of all that fail are given, in bus order.
        bool saved = true;
        std::string reasons;
        for (auto& m : Snapshot()) {
            if (!m)
                continue;
            const std::lock_guard lock(m->mutex);
            std::string reason;
            if (!m->board().store().Sync(reason)) {
                saved = false;
                reasons += (reasons.empty() ? "" : " ") + reason;
            }
        }
        if (!saved)
            error = reasons;
        return saved;
    }

  private:
    // The modules are tried in bus order; the first one that knows the name answers.
    FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) override {
        if (name == nullptr || handle == nullptr || !IsOpenFlag(flags))
            return FT_INVALID_PARAMETER;
        ReadPlugFile();
        SetOpenFailureReason({});
        const std::vector<std::shared_ptr<Module>> modules = Snapshot();
        for (std::size_t i = 0; i < modules.size(); ++i) {
            std::shared_ptr<Module> m = modules[i];
            if (!m && Waiting(i)) {
                if (!PresentBeforeBuilt(m_faults[i]) || !Answers(i, name, flags))
                    continue;
                // The module's flash file is taken, waiting for another run, at its first open.
                std::string error;
                if (!BuildWaiting(i, error)) {
                    SetOpenFailureReason(error);
                    return FT_DEVICE_NOT_OPENED;
                }
                m = Snapshot()[i];
            }
            if (!m)
                continue;
            FT_HANDLE opened = nullptr;
            FT_STATUS status = FT_DEVICE_NOT_FOUND;
            {
                const std::lock_guard lock(m->mutex);
                // A module whose flash file has failed is off the bus.
                if (m->flashFileIntact() && !m->unplugged)
                    status = m->door().FT_OpenEx(name, flags, &opened);
            }
            if (status == FT_DEVICE_NOT_FOUND)
                continue;
            if (status == FT_DEVICE_NOT_OPENED && m->board().fault().kind == FaultKind::Busy) {
                // As the libftdi1 driver tells a channel that it cannot claim.
                SetOpenFailureReason("Channel A of the FTDI chip at " + m->driver().busPath() +
                                     " is in use by another program or a kernel driver (its "
                                     "interface is claimed).");
            }
            if (status == FT_OK) {
                // Handles are numbers never given out twice, so that one kept after its close
                // can never reach a module opened later.
                const std::lock_guard lock(m_mutex);
                const std::uintptr_t key = m_nextKey++;
                m_handles[key] = Open{m, opened};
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

    // Runs `call(door, inner handle)` on the module that `handle` was opened on. Once the module's
    // flash file has failed (before the call or in it), the call fails as on a module that has
    // been unplugged; a close still reaches the module, to spend its handle.
    template <typename Call>
    FT_STATUS OnModule(FT_HANDLE handle, Call call, bool closing = false) {
        ReadPlugFile();
        Open open;
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_handles.find(reinterpret_cast<std::uintptr_t>(handle));
            if (it == m_handles.end())
                return FT_INVALID_HANDLE;
            open = it->second;
        }
        const std::lock_guard lock(open.module->mutex);
        // An unplugged module is gone with its state: a close only spends the handle.
        if (open.module->unplugged)
            return closing ? FT_OK : FT_IO_ERROR;
        if (!closing && !open.module->flashFileIntact())
            return FT_IO_ERROR;
        const FT_STATUS status = call(open.module->door(), open.inner);
        return status == FT_OK && !open.module->flashFileIntact() ? FT_IO_ERROR : status;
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
        const FT_STATUS status = OnModule(
            handle, [&](Driver& d, FT_HANDLE h) { return d.FT_Close(h); }, true);
        // The handle is spent whatever the close says (a module that is gone stays gone).
        if (status != FT_INVALID_HANDLE) {
            const std::lock_guard lock(m_mutex);
            m_handles.erase(reinterpret_cast<std::uintptr_t>(handle));
        }
        return status;
    }

    bool ListDevices(std::vector<DeviceEntry>& out, std::string& /*error*/) override {
        out.clear();
        ReadPlugFile();
        const std::vector<std::shared_ptr<Module>> modules = Snapshot();
        for (std::size_t i = 0; i < modules.size(); ++i) {
            const std::shared_ptr<Module>& m = modules[i];
            if (!m && Waiting(i) && PresentBeforeBuilt(m_faults[i]))
                out.push_back(
                    DeviceEntry{SerialOf(i), "emu-" + std::to_string(i + 1), kDescription});
            if (!m)
                continue;
            const std::lock_guard lock(m->mutex);
            if (m->present() && !m->unplugged)
                out.push_back(
                    DeviceEntry{m->driver().serial(), m->driver().busPath(), kDescription});
        }
        return true;
    }

    std::vector<std::shared_ptr<Module>> Snapshot() const {
        const std::lock_guard lock(m_plugMutex);
        return m_modules;
    }

    bool Waiting(std::size_t index) const {
        const std::lock_guard lock(m_plugMutex);
        return m_waiting.at(index);
    }
    // Builds module `index` if it waits to be; false with `error` when its flash file is refused
    // (it then waits still, and the next open tries again).
    bool BuildWaiting(std::size_t index, std::string& error) {
        const std::lock_guard build(m_buildMutexes.at(index));
        if (!Waiting(index))
            return true;
        auto built = m_deferred(index, error);  // may wait for another run's lock
        if (!built)
            return false;
        const std::lock_guard lock(m_plugMutex);
        if (m_waiting[index]) {
            m_modules[index] = std::move(built);
            m_waiting[index] = false;
        }
        return true;
    }

    const Module& Plugged(std::size_t index) const {
        const std::lock_guard lock(m_plugMutex);
        const std::shared_ptr<Module>& m = m_modules.at(index);
        if (!m)
            throw std::out_of_range("emulated module " + SerialOf(index) + " is unplugged");
        return *m;
    }
    Module& Plugged(std::size_t index) {
        return const_cast<Module&>(std::as_const(*this).Plugged(index));
    }

    // With a plug file, at most every kPlugFileRead (`now`: at once): takes off the bus the
    // modules that the file no longer holds, and builds afresh those that it holds again. One
    // whose flash file is still held (by a handle of the module that left, until it is closed)
    // is tried again at the next read.
    void ReadPlugFile(bool now = false) {
        if (m_pluggedFile.empty())
            return;
        const std::lock_guard lock(m_plugMutex);
        const auto time = std::chrono::steady_clock::now();
        if (!now && time - m_plugRead < kPlugFileRead)
            return;
        m_plugRead = time;
        const std::set<std::string> plugged = PluggedSerials(m_pluggedFile);
        for (std::size_t i = 0; i < m_modules.size(); ++i) {
            std::shared_ptr<Module>& m = m_modules[i];
            const bool wanted = plugged.contains(SerialOf(i));
            if (m_waiting[i]) {
                // Never built: off the bus it goes without a trace, and plugged in again later it
                // is built as every module plugged in again is.
                m_waiting[i] = wanted;
                continue;
            }
            if (m && !wanted) {
                {
                    const std::lock_guard moduleLock(m->mutex);
                    std::string ignored;  // a failed flash file has told its reason already
                    m->board().store().Sync(ignored);
                    m->unplugged = true;
                }
                m.reset();  // the flash file goes with the last handle of the module
            } else if (!m && wanted) {
                std::string ignored;
                m = m_factory(i, ignored);
            }
        }
    }

    const std::string m_pluggedFile;
    const ModuleFactory m_factory;
    const ModuleFactory m_deferred;  // builds a module at its first open, waiting for its file
    const std::vector<Fault> m_faults;
    mutable std::mutex m_plugMutex;                  // guards m_modules, m_waiting and m_plugRead
    std::vector<std::shared_ptr<Module>> m_modules;  // null: unplugged, or waiting to be built
    std::vector<bool> m_waiting;                     // on the bus, not built yet
    // One for each module, held while it is built when waiting, so that it is never built twice.
    // Building may wait for another run's lock on its file; every other module goes on meanwhile,
    // built or not.
    std::deque<std::mutex> m_buildMutexes;
    std::chrono::steady_clock::time_point m_plugRead;
    struct Open {
        std::shared_ptr<Module> module;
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

// The board of a module on `file` with `fault`, waiting `lockWait` for the file's lock.
BoardOptions BoardFor(const EmulatorOptions& options, const std::string& file, const Fault& fault,
                      std::chrono::milliseconds lockWait) {
    BoardOptions board;
    board.timing = options.timing;
    board.fault = fault;
    board.store = FlashStoreOptions{file, options.readOnly, lockWait};
    return board;
}

}  // namespace

std::unique_ptr<Emulator> Emulator::Create(Clock& clock, const EmulatorOptions& options,
                                           std::string& error, FlashFileProblem* problem) {
    if (problem != nullptr)
        *problem = FlashFileProblem::None;
    // A plug file that cannot be one is refused before any flash file is taken.
    if (!options.pluggedFile.empty()) {
        if (const auto plugged = ReadPlugFile(options.pluggedFile); !plugged) {
            error = plugged.refusal().words;
            if (problem != nullptr)
                *problem = FlashFileProblem::Unusable;
            return nullptr;
        }
    }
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
    // A lone module is the one every command opens: its flash file is taken now. Of several,
    // each is taken when its module is first opened; each file is made (when missing) and
    // checked now all the same, its lock tried once and let go, so that a refused one is told
    // before anything else and a file that another run holds is waited for only by the run that
    // opens its module.
    std::vector<std::unique_ptr<Module>> modules;
    std::vector<Fault> faults;
    auto traces = std::make_shared<Traces>(options.traceFile, files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::optional<Fault> fault = FaultFor(i, files.size(), options.fault, error);
        if (!fault)
            return nullptr;
        faults.push_back(*fault);
        const bool lone = files.size() == 1;
        BoardOptions board = BoardFor(options, files[i], *fault,
                                      lone ? options.flashFileWait : std::chrono::milliseconds(0));
        FlashFileProblem why = FlashFileProblem::None;
        if (lone && !traces->Into(i, board, error)) {
            if (problem != nullptr)
                *problem = FlashFileProblem::Unusable;
            return nullptr;
        }
        auto built = Board::Create(board, error, why);
        if (!built && (lone || why != FlashFileProblem::InUse)) {
            if (problem != nullptr)
                *problem = why;
            return nullptr;
        }
        error.clear();
        if (lone)
            modules.push_back(std::make_unique<Module>(clock, options, std::move(built), i));
        else
            modules.push_back(nullptr);  // its file let go with `built`
    }
    // A module built when it is first opened waits for its flash file's lock; one plugged in
    // again waits for no other run: its file is tried again soon anyway.
    const auto build = [&clock, options, files, faults, traces](
                           std::size_t i, std::chrono::milliseconds lockWait,
                           std::string& why) -> std::unique_ptr<Module> {
        BoardOptions board = BoardFor(options, files[i], faults[i], lockWait);
        if (!traces->Into(i, board, why))
            return nullptr;
        FlashFileProblem ignored = FlashFileProblem::None;
        auto built = Board::Create(board, why, ignored);
        return built ? std::make_unique<Module>(clock, options, std::move(built), i) : nullptr;
    };
    ModuleFactory factory = [build](std::size_t i, std::string& why) {
        return build(i, std::chrono::milliseconds(0), why);
    };
    ModuleFactory deferred = [build, wait = options.flashFileWait](
                                 std::size_t i, std::string& why) { return build(i, wait, why); };
    return std::make_unique<EmulatorImpl>(std::move(modules), options.pluggedFile,
                                          std::move(factory), std::move(deferred),
                                          std::move(faults));
}

}  // namespace vellumin::emu
