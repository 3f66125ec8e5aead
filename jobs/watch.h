// The production line (--watch, and the station window): the command waits for modules and runs
// on each board as it is plugged in, each on its own thread over the one shared driver, until it
// is stopped or has done the boards it was asked for.
//
// A board is a module that arrives at a port (a bus path) where none was, or is plugged in again
// there. A port takes its next board only after the board before it has left, so that a board
// left in place is never programmed twice. A listing that fails (a module still enumerating, its
// strings not yet readable) is tried again at the next look, not taken as a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "jobs/job_console.h"
#include "jobs/module_run.h"
#include "jobs/multi_run.h"
#include "jobs/record.h"
#include "jobs/report.h"
#include "jobs/stamping.h"
#include "link/d2xx.h"
#include "link/device_list.h"
#include "link/refusal.h"

namespace vellumin::jobs {

// --stamp=TEXT for the design `bitFile`: the address, or the refusal: a usage error with
// kStampNeedsAddress for text that is no address at which the 64-byte stamp lies wholly inside
// the flash ("0x3F000" and "258048" are), a failure for an address where the stamp may not go in
// the design ("--stamp=TEXT: ...", see CheckStampAddress).
Checked<std::int32_t> StampAddressFor(const CheckedBitFile& bitFile, const std::string& text);
inline constexpr const char* kStampNeedsAddress =
    "--stamp needs an address inside the flash, from 0x00000 to 0x3FF00 (decimal, or hex after "
    "0x).";

// Bus paths in the order of their ports: runs of digits compare as numbers, so "emu-10" comes
// after "emu-9" and "1-4.10" after "1-4.9".
bool PortBefore(const std::string& a, const std::string& b);

// One board of the run.
struct WatchBoard {
    AttachedModule module;
    std::string name;   // its serial, or its bus path when it has none (or shares it)
    std::string label;  // "[KVX0002] ", leading its lines
    int sequence = 0;   // 1 for the run's first board
    std::optional<std::uint32_t> boardNumber;  // with a stamp plan, once taken
    std::optional<bool> numberKept;            // with it: kept from the board's stamp, or new
    std::chrono::system_clock::time_point started;
};

// What the run tells as it goes. The port calls come from the watching thread, the board calls
// from the board's own thread, so several may come at once.
class WatchObserver {
  public:
    virtual ~WatchObserver() = default;
    virtual void PortArrived(const AttachedModule& /*module*/) {}
    virtual void PortLeft(const std::string& /*busPath*/) {}
    // The modules could not be listed (told once until the reason changes or a listing works).
    virtual void ListingFailed(const std::string& /*error*/) {}
    virtual void BoardStarted(const WatchBoard& /*board*/) {}
    // After the board's run (or after what stopped it before, such as a counter file refused).
    virtual void BoardEnded(const WatchBoard& /*board*/, const ModuleResult& /*result*/) {}
};

struct WatchSetup {
    DeviceEnumerator* devices = nullptr;
    Driver* driver = nullptr;
    // What every board is to do (command, bit file, fast mode, interrupt flag...); the module is
    // named per board, and with a stamp plan so is the bit file. job.stamp is not looked at: the
    // line stamps each board (StampJob) before it starts, so that its number is known then.
    ModuleJob job;
    std::optional<StampPlan> stamp;
    // Set: take no more boards than this, and end when they have ended.
    std::optional<int> count;
    // Raised (Ctrl-C): take no new boards, and end once the boards in progress, which see
    // job.interrupt, have ended.
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds poll{250};
    // Set (libusb's hotplug events, see UsbArrivals): raised by a module arriving or leaving,
    // which is then listed at once instead of at the next look.
    std::atomic<bool>* changed = nullptr;
};

// Runs the job on one board, on the board's thread: `job` names its module and (stamped) file. A
// program in the standard mode is followed by a second call for its verify.
using RunBoard = std::function<ModuleResult(const WatchBoard& board, const ModuleJob& job)>;

// Watches until `count` boards have ended or `stop` is raised and every board has ended.
MultiOutcome Watch(const WatchSetup& setup, const RunBoard& run, WatchObserver& observer);

// A front-end of the line (the command line's --watch, the station window): what it shows of the
// ports and the boards, and a console for each board's run.
class LineFrontEnd : public WatchObserver {
  public:
    // The console of one run on `board` (its program, then its verify), on the board's thread;
    // its choosers are answered with `file`, the board's (stamped) image.
    virtual std::unique_ptr<JobConsole> BoardConsole(const WatchBoard& board,
                                                     const std::string& file) = 0;
    // After the board has ended and its record was kept (or `recorded` says why not).
    virtual void BoardDone(const WatchBoard& board, const ModuleResult& result,
                           const Checked<>& recorded) = 0;
    // Before BoardDone, when the board's record went to the line's spool, not its store: the
    // words for the operator (see KeepRecord).
    virtual void RecordWaits(const WatchBoard& /*board*/, const std::string& /*words*/) {}

  private:
    void BoardEnded(const WatchBoard&, const ModuleResult&) final {}
};

// The line as every front-end runs it: Watch, each board's job run by RunOnModule on the
// front-end's console, its record made by RecordOf (with the board's number, naming the design,
// not the stamped image) and kept in the report and the line's store, then told to the
// front-end. With a report or a store, every board's identification and digest are taken for its
// record.
MultiOutcome RunLine(const WatchSetup& setup, const LineReport& report, LineFrontEnd& frontEnd);

}  // namespace vellumin::jobs
