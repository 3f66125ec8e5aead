#include "jobs/watch.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "image/board_stamp.h"
#include "jobs/printable.h"
#include "jobs/record.h"

namespace vellumin::jobs {

bool PortBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9';
        const bool db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9')
                ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9')
                ++ej;
            const std::string na = a.substr(i, ei - i);
            const std::string nb = b.substr(j, ej - j);
            const std::string ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
            const std::string tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
            if (ta.size() != tb.size())
                return ta.size() < tb.size();
            if (ta != tb)
                return ta < tb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

namespace {

struct PortOrder {
    bool operator()(const std::string& a, const std::string& b) const { return PortBefore(a, b); }
};

// The board's job; a program in the standard mode, which writes without reading back, is
// followed by a verify, so that a board passes only when its flash holds the image (the fast
// mode's program verifies on its own).
ModuleResult RunSteps(const WatchBoard& board, const ModuleJob& job, const RunBoard& run) {
    ModuleResult result = run(board, job);
    if (result.outcome != Outcome::Success || !job.command->lineVerifies || job.fastSck)
        return result;
    // The verify works on the same file: its identification and digest are the program's.
    ModuleJob check = job;
    check.command = &VerifyCommand();
    check.readIdentification = false;
    check.hash = false;
    ModuleResult verified = run(board, check);
    verified.seconds += result.seconds;
    verified.jedecId = result.jedecId;
    verified.sha256 = result.sha256;
    return verified;
}

}  // namespace

Checked<std::int32_t> StampAddressFor(const CheckedBitFile& bitFile, const std::string& text) {
    const std::optional<std::int32_t> address = ParseFlashNumber(text);
    // Past the last byte at which the whole stamp fits: outside the flash, whichever the design.
    if (!address || *address > kFlashSize - static_cast<std::int32_t>(kBoardStampSize))
        return UsageRefusal(kStampNeedsAddress);
    const ImageRange design{0, kImagePrefixSize + bitFile.load.BitstreamBytes()};
    if (std::string refusal = CheckStampAddress(*address, std::span<const ImageRange>(&design, 1));
        !refusal.empty())
        return Refusal{"--stamp=" + text + ": " + refusal};
    return *address;
}

namespace {

// One run of the line: its ports, the boards' threads, and the count of boards started and
// ended. The watching thread calls Look(), StartWaitingBoards() and SleepOnePoll() in turn; each
// board's thread runs RunBoardThread().
class Line {
  public:
    Line(const WatchSetup& setup, const RunBoard& run, WatchObserver& observer)
        : m_setup(setup), m_run(run), m_observer(observer) {}

    MultiOutcome Run() {
        for (;;) {
            const bool stopping = StopRaised();
            if (Done(stopping))
                break;
            if (m_setup.changed != nullptr)
                m_setup.changed->store(false);
            if (const std::optional<std::vector<AttachedModule>> present = Look())
                StartWaitingBoards(*present, stopping);
            SleepOnePoll(stopping);
        }
        for (auto& [busPath, port] : m_ports) {
            if (port.thread.joinable())
                port.thread.join();
        }
        return m_outcome;
    }

  private:
    struct Port {
        std::string serial;
        bool present = false;
        bool waiting = false;  // a board has arrived and is to start once the port is free
        bool running = false;  // (under `m_mutex`) its board's thread has not ended yet
        std::thread thread;    // of its last board; joined once that has ended
    };

    bool StopRaised() const { return m_setup.stop != nullptr && m_setup.stop->load(); }
    bool CountReached() const { return m_setup.count && m_started >= *m_setup.count; }

    // Stopped (or --count boards ended) with no board in progress.
    bool Done(bool stopping) {
        const std::lock_guard lock(m_mutex);
        return (stopping || (m_setup.count && m_ended >= *m_setup.count)) && m_ended == m_started;
    }

    int Ended() {
        const std::lock_guard lock(m_mutex);
        return m_ended;
    }

    // Lists the modules and follows the ports: a module gone (or another serial at its port)
    // leaves, a new one arrives and waits for its board to start. Nothing when the listing
    // failed (told once until the reason changes).
    std::optional<std::vector<AttachedModule>> Look() {
        std::vector<DeviceEntry> entries;
        std::string error;
        if (!m_setup.devices->ListDevices(entries, error)) {
            if (error != m_lastError)
                m_observer.ListingFailed(error);
            m_lastError = error;
            return std::nullopt;
        }
        m_lastError.clear();
        std::vector<AttachedModule> present;
        for (const DeviceEntry& e : entries)
            present.push_back({e.serial, e.busPath});
        for (auto& [busPath, port] : m_ports) {
            const auto here =
                std::find_if(present.begin(), present.end(),
                             [&](const AttachedModule& m) { return m.busPath == busPath; });
            // Another serial at the port between two looks: one board left, another came.
            if (port.present && (here == present.end() || here->serial != port.serial)) {
                port.present = false;
                port.waiting = false;
                m_observer.PortLeft(busPath);
            }
        }
        for (const AttachedModule& m : present) {
            Port& port = m_ports[m.busPath];
            if (!port.present) {
                port.present = true;
                port.serial = m.serial;
                // A module that was there when the line started is a board like any other.
                port.waiting = true;
                m_observer.PortArrived(m);
            }
        }
        return present;
    }

    // Starts the board of every free port that has one waiting, unless the line is stopping or
    // has taken its --count boards.
    void StartWaitingBoards(const std::vector<AttachedModule>& present, bool stopping) {
        for (auto& [busPath, port] : m_ports) {
            bool free = false;
            {
                const std::lock_guard lock(m_mutex);
                free = !port.running;
            }
            // A line runs for hours: the thread of a board that has ended goes at once.
            if (free && port.thread.joinable())
                port.thread.join();
            if (port.waiting && free && !stopping && !CountReached())
                StartBoard(busPath, port, present);
        }
    }

    void StartBoard(const std::string& busPath, Port& port,
                    const std::vector<AttachedModule>& present) {
        auto board = std::make_shared<WatchBoard>();
        board->module = {port.serial, busPath};
        board->name = ModuleName(board->module, present);
        board->label = ModuleLabel(board->module, present);
        board->sequence = ++m_started;
        port.waiting = false;
        {
            const std::lock_guard lock(m_mutex);
            port.running = true;
        }
        // The thread of the port's last board was joined when the port was found free. Map nodes
        // stay where they are.
        port.thread = std::thread([this, board, at = &port] { RunBoardThread(*board, *at); });
    }

    // On the board's own thread: its number and stamped image when stamped, its job, its end.
    void RunBoardThread(WatchBoard& board, Port& port) {
        board.started = std::chrono::system_clock::now();
        ModuleJob job = m_setup.job;
        job.serial = board.module.serial;
        job.busPath = board.module.busPath;
        job.stamp = nullptr;
        ModuleResult result;
        std::unique_ptr<StampedImage> stamped;  // removed when the board has ended
        const Checked<> ready = m_setup.stamp ? Stamp(board, stamped, job) : Checked<>();
        if (!ready)
            result.failure = ready.refusal().words;
        m_observer.BoardStarted(board);
        if (ready)
            result = RunSteps(board, job, m_run);
        result.boardNumber = board.boardNumber;
        result.numberKept = board.numberKept;
        m_observer.BoardEnded(board, result);
        const std::lock_guard lock(m_mutex);
        CountResult(m_outcome, result);
        ++m_ended;
        port.running = false;
    }

    // The board's number (kept from its stamp or new, see StampJob) and its stamped image,
    // which `job` is then to program (and verify).
    Checked<> Stamp(WatchBoard& board, std::unique_ptr<StampedImage>& stamped, ModuleJob& job) {
        Checked<StampedJob> prepared =
            StampJob(*m_setup.driver, job, *m_setup.stamp, board.started);
        if (!prepared)
            return prepared.refusal();
        board.boardNumber = prepared->number;
        board.numberKept = prepared->kept;
        stamped = std::move(prepared->image);
        job = prepared->job;
        return {};
    }

    // Sleeps one poll, looking often at the stop flag, at boards that end and at arrivals.
    void SleepOnePoll(bool stopping) {
        const auto until = std::chrono::steady_clock::now() + m_setup.poll;
        const int endedBefore = Ended();
        while (std::chrono::steady_clock::now() < until && StopRaised() == stopping) {
            if (Ended() != endedBefore)
                break;
            if (m_setup.changed != nullptr && m_setup.changed->load())
                break;
            // With hot-plug events a board is started within a couple of milliseconds of its
            // arrival; the listing's look needs no more than ten.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(m_setup.changed != nullptr ? 1 : 10));
        }
    }

    const WatchSetup& m_setup;
    const RunBoard& m_run;
    WatchObserver& m_observer;
    std::mutex m_mutex;  // guards every Port's `running`, the outcome and `m_ended`
    std::map<std::string, Port, PortOrder> m_ports;
    MultiOutcome m_outcome;
    int m_started = 0;  // on the watching thread only
    int m_ended = 0;
    std::string m_lastError;
};

}  // namespace

MultiOutcome Watch(const WatchSetup& setup, const RunBoard& run, WatchObserver& observer) {
    return Line(setup, run, observer).Run();
}

namespace {

// Passes the ports and boards on to the front-end; keeps each board's record before telling it
// that the board has ended.
class LineObserver final : public WatchObserver {
  public:
    LineObserver(const WatchSetup& setup, const LineReport& report, LineFrontEnd& frontEnd)
        : m_setup(setup), m_report(report), m_frontEnd(frontEnd) {}

    void PortArrived(const AttachedModule& module) override { m_frontEnd.PortArrived(module); }
    void PortLeft(const std::string& busPath) override { m_frontEnd.PortLeft(busPath); }
    void ListingFailed(const std::string& error) override { m_frontEnd.ListingFailed(error); }
    void BoardStarted(const WatchBoard& board) override { m_frontEnd.BoardStarted(board); }

    void BoardEnded(const WatchBoard& board, const ModuleResult& result) override {
        std::string waits;
        const Checked<> recorded = KeepRecord(
            m_report, RecordOf(m_setup.job, board.module, result, board.started), &waits);
        if (!waits.empty())
            m_frontEnd.RecordWaits(board, waits);
        if (!recorded) {
            const std::lock_guard lock(m_mutex);
            m_recordFailed = true;
        }
        m_frontEnd.BoardDone(board, result, recorded);
    }

    bool recordFailed() {
        const std::lock_guard lock(m_mutex);
        return m_recordFailed;
    }

  private:
    const WatchSetup& m_setup;
    const LineReport& m_report;
    LineFrontEnd& m_frontEnd;
    std::mutex m_mutex;
    bool m_recordFailed = false;
};

}  // namespace

MultiOutcome RunLine(const WatchSetup& given, const LineReport& report, LineFrontEnd& frontEnd) {
    WatchSetup setup = given;
    if (report.writer != nullptr || report.line != nullptr) {
        setup.job.readIdentification = true;
        setup.job.hash = true;
    }
    LineObserver observer(setup, report, frontEnd);
    MultiOutcome outcome = Watch(
        setup,
        [&setup, &frontEnd](const WatchBoard& board, const ModuleJob& job) {
            const std::unique_ptr<JobConsole> console = frontEnd.BoardConsole(board, job.file);
            return RunOnModule(*setup.driver, job, *console);
        },
        observer);
    outcome.recordFailed = observer.recordFailed();
    return outcome;
}

}  // namespace vellumin::jobs
