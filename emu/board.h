// One emulated KVX-FPGA module as hardware: the flash (its memory in a flash store, which each
// change reaches as it is made), channel A's MPSSE engine wired to it, and the faults that live in
// the hardware (a flash stuck busy, write protected, absent or marginal at speed). The in-process
// emulator and the virtual FT2232H each put their own door (the driver calls, the USB bus) in front
// of a board.
#pragma once

#include <memory>
#include <string>

#include "emu/faults.h"
#include "emu/flash_store.h"
#include "emu/mpsse_engine.h"
#include "emu/spi_flash.h"
#include "emu/spi_trace.h"

namespace vellumin::emu {

struct BoardOptions {
    TimingProfile timing = TimingProfile::Typical;
    Fault fault;
    FlashStoreOptions store;
    // Where the flash's SPI lines are traced (see spi_trace.h); null: nowhere.
    std::shared_ptr<SpiTrace> trace;
};

class Board {
  public:
    // Null with `error` and `problem` set when the flash file is refused.
    static std::unique_ptr<Board> Create(const BoardOptions& options, std::string& error,
                                         FlashFileProblem& problem);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    SpiFlash& flash() { return m_flash; }
    const SpiFlash& flash() const { return m_flash; }
    MpsseEngine& engine() { return m_engine; }
    const MpsseEngine& engine() const { return m_engine; }
    FlashBytes& memory() { return m_flash.memory(); }
    const Fault& fault() const { return m_fault; }
    FlashStore& store() { return *m_store; }
    // Whether the flash file is still whole and the one opened (see FlashStore::Intact): a board
    // whose flash file has failed is gone from the bus, as if unplugged, and stays gone.
    bool FlashFileIntact() const { return m_store->Intact(); }
    // Writes out what the SPI trace has buffered (when there is one); false with `error`.
    bool FlushTrace(std::string& error) { return !m_trace || m_trace->Flush(error); }

  private:
    Board(std::unique_ptr<FlashStore> store, const BoardOptions& options);

    std::unique_ptr<FlashStore> m_store;
    Fault m_fault;
    SpiFlash m_flash;
    MpsseEngine m_engine;
    std::shared_ptr<SpiTrace> m_trace;
};

}  // namespace vellumin::emu
