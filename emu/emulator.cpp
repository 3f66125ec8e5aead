#include "emu/emulator.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "emu/emulated_driver.h"
#include "emu/faults.h"
#include "emu/mpsse_engine.h"
#include "emu/spi_flash.h"

namespace vellumin::emu {
namespace {

static_assert(kEmuFlashSize == kFlashBytes);

bool LoadFile(const std::string& path, FlashBytes& bytes, std::string& error) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        error = "cannot read flash file " + path + ": " + ec.message();
        return false;
    }
    if (size != kEmuFlashSize) {
        error = "flash file " + path + " holds " + std::to_string(size) +
                " bytes; it must hold exactly " + std::to_string(kEmuFlashSize);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) {
        error = "cannot read flash file " + path;
        return false;
    }
    return true;
}

// Writes beside the target and renames over it, so that the file is always either the old or
// the new contents, never half of one.
bool SaveFile(const std::string& path, const FlashBytes& bytes, std::string& error) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            error = "cannot write flash file " + temp;
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        error = "cannot replace flash file " + path + ": " + ec.message();
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

class EmulatorImpl final : public Emulator {
  public:
    EmulatorImpl(Clock& clock, const EmulatorOptions& options, const Fault& fault)
        : m_file(options.flashFile),
          m_flash(TimingsFor(options.timing)),
          m_engine(fault.kind == FaultKind::NoFlash ? nullptr : &m_flash),
          m_driver(clock, m_engine, options.usbLatency,
                   [this](std::string& error) { return SaveFlash(error); }),
          m_faults(m_driver, fault) {
        switch (fault.kind) {
            case FaultKind::StuckBusy:
                m_flash.SetStuckBusy(true);
                break;
            case FaultKind::WriteProtected:
                m_flash.SetNonVolatileStatus(kSrBp0 | kSrBp1);
                break;
            case FaultKind::NoReply:
                m_driver.SetDropReplies(true);
                break;
            case FaultKind::ExtraBytes:
                m_driver.SetExtraReplyByte(true);
                break;
            case FaultKind::Overclock:
                m_flash.SetOverclockFaults(true);
                break;
            default:
                break;
        }
    }

    ~EmulatorImpl() override {
        std::string ignored;
        SaveFlash(ignored);
    }

    EmulatorImpl(const EmulatorImpl&) = delete;
    EmulatorImpl& operator=(const EmulatorImpl&) = delete;

    bool Load(std::string& error) {
        if (m_file.empty())
            return true;
        std::error_code ec;
        const bool exists = std::filesystem::exists(m_file, ec);
        if (exists && !LoadFile(m_file, m_flash.memory(), error))
            return false;
        m_loaded = true;
        // A missing file is created at once, erased.
        return exists || SaveFlash(error);
    }

    Driver& driver() override { return m_faults; }
    FlashBytes& flash() override { return m_flash.memory(); }
    EmulatorStats stats() const override {
        EmulatorStats stats = m_driver.stats();
        stats.clockViolations = m_flash.clockViolations();
        return stats;
    }
    PinState controlLines() const override {
        return PinState{m_engine.highValue(), m_engine.highDirection()};
    }

    bool SaveFlash(std::string& error) override {
        // Until the file has been read, what it holds must not be written over.
        if (m_file.empty() || !m_loaded)
            return true;
        return SaveFile(m_file, m_flash.memory(), error);
    }

  private:
    std::string m_file;
    bool m_loaded = false;
    SpiFlash m_flash;
    MpsseEngine m_engine;
    EmulatedDriver m_driver;
    FaultDriver m_faults;
};

}  // namespace

std::unique_ptr<Emulator> Emulator::Create(Clock& clock, const EmulatorOptions& options,
                                           std::string& error) {
    const std::optional<Fault> fault = ParseFault(options.fault, error);
    if (!fault)
        return nullptr;
    auto emulator = std::make_unique<EmulatorImpl>(clock, options, *fault);
    if (!emulator->Load(error))
        return nullptr;
    return emulator;
}

}  // namespace vellumin::emu
