#include "emu/emulator.h"

#include "emu/board.h"

namespace vellumin::emu {
namespace {

class EmulatorImpl final : public Emulator {
  public:
    EmulatorImpl(Clock& clock, const EmulatorOptions& options, std::unique_ptr<Board> board)
        : m_board(std::move(board)),
          m_driver(clock, m_board->engine(), options.usbLatency,
                   [this](std::string& error) { return SaveFlash(error); }),
          m_faults(m_driver, m_board->fault()) {
        // The faults of the driver calls; the board has taken those of the hardware.
        if (m_board->fault().kind == FaultKind::NoReply)
            m_driver.SetDropReplies(true);
        if (m_board->fault().kind == FaultKind::ExtraBytes)
            m_driver.SetExtraReplyByte(true);
    }

    EmulatorImpl(const EmulatorImpl&) = delete;
    EmulatorImpl& operator=(const EmulatorImpl&) = delete;

    Driver& driver() override { return m_faults; }
    FlashBytes& flash() override { return m_board->memory(); }
    EmulatorStats stats() const override {
        EmulatorStats stats = m_driver.stats();
        stats.clockViolations = m_board->flash().clockViolations();
        return stats;
    }
    PinState controlLines() const override {
        return PinState{m_board->engine().highValue(), m_board->engine().highDirection()};
    }
    bool SaveFlash(std::string& error) override { return m_board->store().Sync(error); }

  private:
    std::unique_ptr<Board> m_board;
    EmulatedDriver m_driver;
    FaultDriver m_faults;
};

}  // namespace

std::unique_ptr<Emulator> Emulator::Create(Clock& clock, const EmulatorOptions& options,
                                           std::string& error, FlashFileProblem* problem) {
    FlashFileProblem why = FlashFileProblem::None;
    const std::optional<Fault> fault = ParseFault(options.fault, error);
    if (!fault)
        return nullptr;
    BoardOptions board;
    board.timing = options.timing;
    board.fault = *fault;
    board.store = FlashStoreOptions{options.flashFile, options.readOnly, options.flashFileWait};
    auto built = Board::Create(board, error, why);
    if (problem != nullptr)
        *problem = why;
    if (!built)
        return nullptr;
    return std::make_unique<EmulatorImpl>(clock, options, std::move(built));
}

}  // namespace vellumin::emu
