#include "jobs/watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "image/board_stamp.h"
#include "jobs/printable.h"

namespace vellumin::jobs {
namespace {

// A board's image with its stamp, as a bit file of its own: the bytes of the flash image from the
// sync word up to the stamp's address (the design, then the erased bytes behind it), then the
// stamp. Loaded, it lays out the design's image with the stamp at its address, and Verify's
// compare range reaches over the stamp. Removed when the board has ended.
class StampedFile {
  public:
    ~StampedFile() {
        if (!m_path.empty())
            unlink(m_path.c_str());
    }

    // False with the reason for the operator.
    bool Write(const CheckedBitFile& design, std::int32_t address, const BoardStampBytes& stamp,
               std::string& message) {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec)
            dir = "/tmp";
        std::string path = (dir / "vellumin-stamped-XXXXXX").string();
        const int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
            message = "Cannot write the stamped image in " + dir.string() + ": " +
                      std::error_code(errno, std::generic_category()).message() + ".";
            return false;
        }
        m_path = path;
        std::vector<std::uint8_t> bytes(design.image->begin() + kImagePrefixSize,
                                        design.image->begin() + address);
        bytes.insert(bytes.end(), stamp.begin(), stamp.end());
        const std::uint8_t* at = bytes.data();
        std::size_t left = bytes.size();
        int error = 0;
        while (left > 0) {
            const ssize_t written = write(fd, at, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                error = written < 0 ? errno : EIO;
                break;
            }
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        close(fd);
        if (error != 0) {
            message = "Cannot write the stamped image " + m_path + ": " +
                      std::error_code(error, std::generic_category()).message() + ".";
            return false;
        }
        return CheckBitFile(m_path, "program", m_checked, message);
    }

    const std::string& path() const { return m_path; }
    const CheckedBitFile& checked() const { return m_checked; }

  private:
    std::string m_path;
    CheckedBitFile m_checked;
};

}  // namespace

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
    if (result.outcome != Outcome::Success || job.command != "program" || job.fastSck)
        return result;
    ModuleJob check = job;
    check.command = "verify";
    check.readIdentification = false;
    ModuleResult verified = run(board, check);
    verified.seconds += result.seconds;
    verified.jedecId = result.jedecId;
    return verified;
}

}  // namespace

std::optional<std::int32_t> ParseStampAddress(const std::string& text) {
    const std::optional<std::int32_t> value = ParseFlashNumber(text);
    if (!value || *value >= kFlashSize)
        return std::nullopt;
    return value;
}

std::string StampAddressRefusal(const CheckedBitFile& bitFile, std::int32_t address) {
    const ImageRange design{0, kImagePrefixSize + bitFile.load.BitstreamBytes()};
    return CheckStampAddress(address, std::span<const ImageRange>(&design, 1));
}

MultiOutcome Watch(const WatchSetup& setup, const RunBoard& run, WatchObserver& observer) {
    struct Port {
        std::string serial;
        bool present = false;
        bool waiting = false;  // a board has arrived and is to start once the port is free
        bool running = false;  // (under `mutex`) its board's thread has not ended yet
        std::thread thread;    // of its last board; joined once that has ended
    };
    std::mutex mutex;  // guards every Port's `running`, the outcome and `ended`
    std::map<std::string, Port, PortOrder> ports;
    MultiOutcome outcome;
    int started = 0;
    int ended = 0;
    std::string lastError;

    const auto stopRaised = [&] { return setup.stop != nullptr && setup.stop->load(); };
    const auto countReached = [&] { return setup.count && started >= *setup.count; };

    const auto startBoard = [&](const std::string& busPath, Port& port,
                                const std::vector<AttachedModule>& present) {
        auto board = std::make_shared<WatchBoard>();
        board->module = {port.serial, busPath};
        board->name = ModuleName(board->module, present);
        board->label = ModuleLabel(board->module, present);
        board->sequence = ++started;
        port.waiting = false;
        {
            const std::lock_guard lock(mutex);
            port.running = true;
        }
        Port* const at = &port;  // map nodes stay where they are
        if (port.thread.joinable())
            port.thread.join();  // its board has ended
        port.thread = std::thread([&, board, busPath, at] {
            board->started = std::chrono::system_clock::now();
            ModuleJob job = setup.job;
            job.serial = board->module.serial;
            job.busPath = busPath;
            ModuleResult result;
            StampedFile stamped;
            bool ready = true;
            if (setup.stamp) {
                const BoardNumberTake take = TakeBoardNumber(setup.stamp->counterFile);
                if (!take.ok) {
                    result.failure = take.error;
                    ready = false;
                } else {
                    board->boardNumber = take.number;
                    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                        board->started.time_since_epoch());
                    const BoardStampBytes record =
                        EncodeBoardStamp({take.number, static_cast<std::uint64_t>(seconds.count()),
                                          board->module.serial});
                    ready = stamped.Write(*setup.job.bitFile, setup.stamp->address, record,
                                          result.failure);
                    job.file = stamped.path();
                    job.bitFile = &stamped.checked();
                }
            }
            observer.BoardStarted(*board);
            if (ready)
                result = RunSteps(*board, job, run);
            observer.BoardEnded(*board, result);
            const std::lock_guard lock(mutex);
            CountResult(outcome, result);
            ++ended;
            at->running = false;
        });
    };

    for (;;) {
        const bool stopping = stopRaised();
        {
            const std::lock_guard lock(mutex);
            if ((stopping || (setup.count && ended >= *setup.count)) && ended == started)
                break;
        }
        if (setup.changed != nullptr)
            setup.changed->store(false);
        std::vector<DeviceEntry> entries;
        std::string error;
        if (!setup.devices->ListDevices(entries, error)) {
            if (error != lastError)
                observer.ListingFailed(error);
            lastError = error;
        } else {
            lastError.clear();
            std::vector<AttachedModule> present;
            for (const DeviceEntry& e : entries)
                present.push_back({e.serial, e.busPath});
            for (auto& [busPath, port] : ports) {
                const auto here =
                    std::find_if(present.begin(), present.end(),
                                 [&](const AttachedModule& m) { return m.busPath == busPath; });
                // Another serial at the port between two looks: one board left, another came.
                if (port.present && (here == present.end() || here->serial != port.serial)) {
                    port.present = false;
                    port.waiting = false;
                    observer.PortLeft(busPath);
                }
            }
            for (const AttachedModule& m : present) {
                Port& port = ports[m.busPath];
                if (!port.present) {
                    port.present = true;
                    port.serial = m.serial;
                    // A module that was there when the line started is a board like any other.
                    port.waiting = true;
                    observer.PortArrived(m);
                }
            }
            for (auto& [busPath, port] : ports) {
                bool free = false;
                {
                    const std::lock_guard lock(mutex);
                    free = !port.running;
                }
                // A line runs for hours: the thread of a board that has ended goes at once.
                if (free && port.thread.joinable())
                    port.thread.join();
                if (port.waiting && free && !stopping && !countReached())
                    startBoard(busPath, port, present);
            }
        }
        // Sleeps one poll, looking often at the stop flag and at boards that end.
        const auto until = std::chrono::steady_clock::now() + setup.poll;
        const int endedBefore = [&] {
            const std::lock_guard lock(mutex);
            return ended;
        }();
        while (std::chrono::steady_clock::now() < until && stopRaised() == stopping) {
            {
                const std::lock_guard lock(mutex);
                if (ended != endedBefore)
                    break;
            }
            if (setup.changed != nullptr && setup.changed->load())
                break;
            // With hot-plug events a board is started within a couple of milliseconds of its
            // arrival; the listing's look needs no more than ten.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(setup.changed != nullptr ? 1 : 10));
        }
    }
    for (auto& [busPath, port] : ports) {
        if (port.thread.joinable())
            port.thread.join();
    }
    return outcome;
}

namespace {

class TerminalObserver final : public WatchObserver {
  public:
    TerminalObserver(cli::Terminal& terminal, const RecordBoard& record)
        : m_terminal(terminal), m_record(record) {}

    void ListingFailed(const std::string& error) override { m_terminal.WriteLine(true, error); }

    void BoardEnded(const WatchBoard& board, const ModuleResult& result) override {
        cli::CliConsole console(std::string(), m_terminal, board.label, -1);
        if (result.outcome == Outcome::Success)
            m_terminal.WriteLine(false, board.label + "passed");
        else
            m_terminal.WriteLine(false, board.label + "failed: " + result.failure);
        if (!m_record(board, result, console)) {
            const std::lock_guard lock(m_mutex);
            m_recordFailed = true;
        }
    }

    bool recordFailed() {
        const std::lock_guard lock(m_mutex);
        return m_recordFailed;
    }

  private:
    cli::Terminal& m_terminal;
    const RecordBoard& m_record;
    std::mutex m_mutex;
    bool m_recordFailed = false;
};

}  // namespace

MultiOutcome WatchOnTerminal(const WatchSetup& setup, cli::Terminal& terminal,
                             const RecordBoard& record) {
    TerminalObserver observer(terminal, record);
    MultiOutcome outcome = Watch(
        setup,
        [&setup, &terminal](const WatchBoard& board, const ModuleJob& job) {
            cli::CliConsole console(job.file, terminal, board.label, -1);
            return RunOnModule(*setup.driver, job, console);
        },
        observer);
    outcome.recordFailed = observer.recordFailed();
    return outcome;
}

}  // namespace vellumin::jobs
