#include "emu/emulator.h"

#include <map>
#include <mutex>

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

class EmulatorImpl final : public Emulator, private Driver, private DeviceEnumerator {
  public:
    explicit EmulatorImpl(std::vector<std::unique_ptr<Module>> modules)
        : m_modules(std::move(modules)) {}

    Driver& driver() override { return *this; }
    DeviceEnumerator& devices() override { return *this; }
    std::size_t moduleCount() const override { return m_modules.size(); }
    FlashBytes& flash(std::size_t module) override {
        return m_modules.at(module)->board().memory();
    }
    EmulatorStats stats(std::size_t module) const override {
        const Module& m = *m_modules.at(module);
        EmulatorStats stats = m.driver().stats();
        stats.clockViolations = m.board().flash().clockViolations();
        return stats;
    }
    PinState controlLines(std::size_t module) const override {
        const MpsseEngine& engine = m_modules.at(module)->board().engine();
        return PinState{engine.highValue(), engine.highDirection()};
    }
    bool SaveFlash(std::string& error) override {
        // Every module's flash is saved; the reasons of all that fail are given, in bus order.
        bool saved = true;
        std::string reasons;
        for (auto& m : m_modules) {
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
        for (auto& m : m_modules) {
            FT_HANDLE opened = nullptr;
            FT_STATUS status = FT_DEVICE_NOT_FOUND;
            {
                const std::lock_guard lock(m->mutex);
                // A module whose flash file has failed is off the bus.
                if (m->flashFileIntact())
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

    // Runs `call(door, inner handle)` on the module that `handle` was opened on. Once the module's
    // flash file has failed (before the call or in it), the call fails as on a module that has
    // been unplugged; a close still reaches the module, to spend its handle.
    template <typename Call>
    FT_STATUS OnModule(FT_HANDLE handle, Call call, bool closing = false) {
        Open open;
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_handles.find(reinterpret_cast<std::uintptr_t>(handle));
            if (it == m_handles.end())
                return FT_INVALID_HANDLE;
            open = it->second;
        }
        const std::lock_guard lock(open.module->mutex);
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
        for (auto& m : m_modules) {
            const std::lock_guard lock(m->mutex);
            if (m->present())
                out.push_back(
                    DeviceEntry{m->driver().serial(), m->driver().busPath(), kDescription});
        }
        return true;
    }

    std::vector<std::unique_ptr<Module>> m_modules;
    struct Open {
        Module* module = nullptr;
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
    return std::make_unique<EmulatorImpl>(std::move(modules));
}

}  // namespace vellumin::emu
