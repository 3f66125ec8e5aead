/*
 * Assembles an emulated board: the flash works on the bytes of the opened store, the engine drives
 * the flash, and observers carry changes back to the store. The chosen fault is applied last, on
 * top of the restored state.
 */
#include "emu/board.h"

namespace vellumin::emu {

std::unique_ptr<Board> Board::Create(const BoardOptions& options, std::string& error,
                                     FlashFileProblem& problem) {
    auto store = FlashStore::Open(options.store, error, problem);
    if (!store)
        return nullptr;
    // The constructor is private, out of reach of std::make_unique.
    return std::unique_ptr<Board>(new Board(std::move(store), options));
}

// Members are initialised in the order of their declaration, which matters here: m_flash needs the
// open store, and m_engine needs m_fault and the address of m_flash. For NoFlash the engine gets a
// null pointer, though the flash object still exists.
Board::Board(std::unique_ptr<FlashStore> store, const BoardOptions& options)
    : m_store(std::move(store)),
      m_fault(options.fault),
      m_flash(m_store->bytes(), TimingsFor(options.timing)),
      m_engine(m_fault.kind == FaultKind::NoFlash ? nullptr : &m_flash),
      m_trace(options.trace) {
    if (m_trace) {
        m_engine.SetPinWatcher(
            [trace = m_trace.get()](Nanos at, bool cs, bool clock, bool si, bool so) {
                trace->Record(at, FlashPins{cs, clock, si, so});
            });
    }
    // Each change reaches the flash file as the flash makes it; a failure stays in the store.
    m_flash.SetWriteObserver(
        [this](std::uint32_t address, std::uint32_t size) { m_store->Written(address, size); });
    // The non-volatile status bits as the last run left them, kept as they change.
    m_flash.SetNonVolatileStatus(m_store->nonVolatileStatus());
    // Set after the saved bits are loaded, so that loading them is not reported back as a change.
    m_flash.SetStatusObserver([this](std::uint8_t bits) { m_store->StatusWritten(bits); });
    // NoFlash lands in the default case because the engine's initialiser has already dealt with
    // it.
    switch (m_fault.kind) {
        case FaultKind::StuckBusy:
            m_flash.SetStuckBusy(true);
            break;
        case FaultKind::NeverFinishes:
            m_flash.SetNeverFinishesFrom(m_fault.n);
            break;
        case FaultKind::IgnoresErase:
            m_flash.SetIgnoreNextErase();
            break;
        case FaultKind::DropsByte:
            m_flash.SetDroppedByte(static_cast<std::uint32_t>(m_fault.n));
            break;
        case FaultKind::WriteProtected:
            // This replaces the status bits just restored from the store.
            m_flash.SetNonVolatileStatus(kStatusBlockProtect);
            break;
        case FaultKind::WriteProtectPin:
            // On serial flash chips, SRWD with the write-protect pin asserted locks the status
            // register, so a status write cannot clear the protect bits.
            m_flash.SetNonVolatileStatus(kStatusBlockProtect | kStatusSrwd);
            m_flash.SetWriteProtectPin(true);
            break;
        case FaultKind::Overclock:
            m_flash.SetOverclockFaults(true);
            break;
        default:
            break;
    }
}

}  // namespace vellumin::emu
