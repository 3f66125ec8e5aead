// Fast mode: the flash operations of the command line and the bench driven at the flash's own
// pace. The same module, connection and failure rules as the standard operations (ops/flash_ops.h),
// and the same texts where an operation has one, but:
//  - SCK at up to 30 MHz (15 MHz unless chosen otherwise), within the flash's limits: fR for
//    READ (0x03) and fC for every other instruction;
//  - bytes shifted with the MPSSE byte commands, many transactions to one USB write, and status
//    polls clocked back to back in one read-status command instead of one round trip each;
//  - Program reads the flash first and erases only the sectors that must be erased (sector erases,
//    or one bulk erase when all four must be), writes only the pages that need it, and verifies
//    at the end what the standard verify compares. The flash afterwards holds what the standard
//    Program leaves in it, byte for byte.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/bitfile.h"
#include "link/clock.h"
#include "link/console.h"
#include "link/d2xx.h"
#include "link/fast_frames.h"
#include "link/flash_chip.h"
#include "link/module.h"
#include "ops/flash_ops.h"

namespace vellumin {

// The SCK for `requestedHz`, rounded down to a rate the chip makes. Refused (nothing, and `error`
// says why) above the chip's 30 MHz, below its slowest rate, and above the flash's limit for the
// instructions used: fR when the operation reads the flash, else fC.
std::optional<fast::Sck> ChooseFastSck(std::uint32_t requestedHz, bool readsFlash,
                                       std::string& error);

// What Program must do to turn the flash's present contents into the image.
struct ProgramPlan {
    // Sectors to erase: those where some bit must go from 0 to 1.
    std::array<bool, kFlashSectorCount> eraseSector{};
    // All four must be erased: one bulk erase instead.
    bool bulkErase = false;
    // Page addresses to write, ascending: in an erased sector the pages that are not all 0xFF in
    // the image; elsewhere the pages whose flash bytes differ from the image.
    std::vector<std::uint32_t> pages;
};

// Both spans hold kFlashSize bytes.
ProgramPlan PlanProgram(std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image);
// "Erased sectors 0-1, wrote 284 of 1024 pages", "Erased no sectors, ...", "Erased sector 3, ...".
std::string DescribePlan(const ProgramPlan& plan);

class FastOperations {
  public:
    FastOperations(Console& console, Driver& driver, Clock& clock, fast::Sck sck = {});

    // Chooses the module that the operations open (see ModuleTarget).
    void SetTarget(ModuleTarget target) { m_link.SetTarget(std::move(target)); }

    // A flag that another thread raises to stop the operation (as on FlashOperations): Program
    // and erase finish the page or erase in flight, read, verify and blank check the chunks in
    // flight; the flash is left deselected, the module closed, and the result is Interrupted.
    void SetInterruptFlag(const std::atomic<bool>* flag) { m_interrupt = flag; }

    Outcome OnReadSave();
    Outcome OnErase();
    Outcome OnEraseSector();
    // Chooses and loads the .bit file, programs what must change and verifies; ends with
    // "Program Complete" and "Pass!", or fails at the first difference.
    Outcome OnProgram();
    Outcome OnVerify();
    Outcome OnVerifyBlank();

    // The flash image of the last load, the last read of the flash and how many bytes of it
    // that read placed there.
    const ImageBuffer& Image() const { return *m_image; }
    const ReadBackBuffer& ReadBack() const { return *m_readBack; }
    std::int32_t BytesRead() const { return m_bytesRead; }

  private:
    bool Open(const char* terminatedText);
    Outcome Terminate(const char* terminatedText);
    // Ends on the interrupt flag: releases the flash, closes and shows `interruptedText`.
    Outcome Interrupt(const char* interruptedText);
    bool InterruptRaised() const {
        return m_interrupt != nullptr && m_interrupt->load(std::memory_order_relaxed);
    }
    Outcome Reject(std::string_view text);
    // Deselects the flash, releases the control lines (unless the link has failed) and closes;
    // then the success texts, or the terminated text when an error was shown on the way.
    Outcome Finish(std::initializer_list<const char*> successTexts, const char* terminatedText);
    void Release();

    // Writes `stream` and empties it.
    bool Send(fast::Stream& stream);
    // Writes `stream`, empties it and takes exactly into.size() reply bytes.
    bool Exchange(fast::Stream& stream, std::span<std::uint8_t> into);
    // The status register when a flash answers and is idle; nothing after a failure.
    std::optional<std::uint8_t> ReadyStatus();
    // Reads into.size() bytes from `address` at speed. `report`: byte counter and progress.
    // Interrupted (when `interruptible`) once the chunks in flight have come in.
    Outcome ReadFlash(std::uint32_t address, std::span<std::uint8_t> into, bool report,
                      bool interruptible = true);
    // Sends `stream` followed by status polls (`first` bytes, then `next` bytes each, `pause`
    // apart) until a status byte shows the flash idle; that byte, or nothing after a failure or
    // the deadline. `busyBytes` counts the busy status bytes before it.
    std::optional<std::uint8_t> PollUntilIdle(fast::Stream& stream, std::size_t first,
                                              std::size_t next, Nanos pause, Nanos deadline,
                                              std::size_t& busyBytes);
    // Sends `stream` (which ends in an erase) and waits for the erase to end.
    std::optional<std::uint8_t> WaitForErase(fast::Stream& stream, Nanos deadline);
    Outcome Erase(bool wholeFlash);
    // The first index below `length` where the read-back differs from the image, as the
    // standard verify words it; nothing when they agree.
    std::optional<std::string> FirstDifference(std::int32_t length) const;

    // Reply bytes one exchange may ask for: at most the chip's buffer, and no more than the SCK
    // clocks in a tenth of the reply deadline.
    std::size_t ReplyLimit() const;
    // Status bytes of about 100 us: the step in which a write's end is awaited.
    std::size_t ShortPoll() const;

    ErrorWatch m_console;
    ModuleLink m_link;
    fast::Sck m_sck;
    const std::atomic<bool>* m_interrupt = nullptr;
    // Busy status bytes the last page took: the next page's first poll asks for about as many.
    std::size_t m_pageBusyBytes = 0;
    std::vector<std::uint8_t> m_poll;
    std::unique_ptr<ImageBuffer> m_image = std::make_unique<ImageBuffer>();
    std::unique_ptr<ReadBackBuffer> m_readBack = std::make_unique<ReadBackBuffer>();
    std::int32_t m_bytesRead = 0;
};

}  // namespace vellumin
