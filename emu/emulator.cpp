#include "emu/emulator.h"

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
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
              [this](std::string& error) { return m_board->store().Sync(error); }, SerialOf(index),
              "emu-" + std::to_string(index + 1)),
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

// The serials that the plug file holds; a file that cannot be read holds none.
std::set<std::string> PluggedSerials(const std::string& path) {
    std::set<std::string> serials;
    std::ifstream in(path);
    for (std::string word; in >> word;)
        serials.insert(word);
    return serials;
}

class EmulatorImpl final : public Emulator, private Driver, private DeviceEnumerator {
  public:
    EmulatorImpl(std::vector<std::unique_ptr<Module>> modules, std::string pluggedFile,
                 ModuleFactory factory)
        : m_pluggedFile(std::move(pluggedFile)), m_factory(std::move(factory)) {
        for (auto& m : modules)
            m_modules.push_back(std::move(m));
        ReadPlugFile(true);
    }

    Driver& driver() override { return *this; }
    DeviceEnumerator& devices() override { return *this; }
    std::size_t moduleCount() const override { return m_modules.size(); }
    FlashBytes& flash(std::size_t module) override { return Plugged(module).board().memory(); }
    EmulatorStats stats(std::size_t module) const override {
        const Module& m = Plugged(module);
        EmulatorStats stats = m.driver().stats();
        stats.clockViolations = m.board().flash().clockViolations();
        return stats;
    }
    PinState controlLines(std::size_t module) const override {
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
        for (auto& m : Snapshot()) {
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
        for (auto& m : Snapshot()) {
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
    mutable std::mutex m_plugMutex;                  // guards m_modules and m_plugRead
    std::vector<std::shared_ptr<Module>> m_modules;  // null: unplugged
    std::chrono::steady_clock::time_point m_plugRead;
    struct Open {
        std::shared_ptr<Module> module;
        FT_HANDLE inner = nullptr;  // the module's own handle
    };
    std::mutex m_mutex;  // guards m_handles and m_nextKey
    std::map<std::uintptr_t, Open> m_handles;
    std::uintptr_t m_nextKey = 1;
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
        FlashFileProblem why = FlashFileProblem::None;
        auto built = Board::Create(board, error, why);
        if (!built) {
            if (problem != nullptr)
                *problem = why;
            return nullptr;
        }
        modules.push_back(std::make_unique<Module>(clock, options, std::move(built), i));
    }
    // A module plugged in again waits for no other run: its file is tried again soon anyway.
    ModuleFactory factory = [&clock, options, files](std::size_t i, std::string& why) {
        BoardOptions board;
        board.timing = options.timing;
        board.fault = FaultFor(i, files.size(), options.fault, why).value_or(Fault{});
        board.store = FlashStoreOptions{files[i], options.readOnly, std::chrono::milliseconds(0)};
        FlashFileProblem ignored = FlashFileProblem::None;
        auto built = Board::Create(board, why, ignored);
        return built ? std::make_unique<Module>(clock, options, std::move(built), i) : nullptr;
    };
    return std::make_unique<EmulatorImpl>(std::move(modules), options.pluggedFile,
                                          std::move(factory));
}

}  // namespace vellumin::emu
