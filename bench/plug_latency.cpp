/*
 * Measures how long vellumin-cli --watch takes from the plugging in of a virtual board to the
 * first transaction in its trace. For each Path, RunPlugLatencyBench calls PlugOnce repeatedly;
 * that starts the watch, writes a serial into the file listing the plugged boards, waits for the
 * child to exit and lets FirstSelect search the trace. Both ends of the interval are steady-clock
 * times, so they can be subtracted across the two processes. An empty optional means a failed run,
 * which ends that path and makes the result false.
 */
#include "bench/plug_latency.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/multi_module.h"

namespace vellumin::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::chrono::nanoseconds SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// The steady-clock time of the trace's first SPI transaction (the first fall of CS#), or nothing.
std::optional<std::chrono::nanoseconds> FirstSelect(const fs::path& vcd) {
    std::ifstream in(vcd);
    // Negative until the line that gives the steady-clock time of the trace's zero is found;
    // everything before that line is skipped.
    long long origin = -1;
    long long at = -1;
    bool defined = false;
    for (std::string line; std::getline(in, line);) {
        if (origin < 0) {
            // The 20 added below is the length of this search text, so the number is read from
            // right behind it. The two must change together.
            const std::size_t is = line.find("#0 is emulated time ");
            if (is != std::string::npos)
                origin = std::atoll(line.c_str() + is + 20);
            continue;
        }
        if (line.starts_with("$enddefinitions")) {
            defined = true;
        } else if (defined && line.starts_with("#")) {
            // A time line such as #1500 applies to the value changes after it, up to the next time
            // line.
            at = std::atoll(line.c_str() + 1);
        } else if (defined && at > 0 && line == "0!") {
            // With an origin of 5,000,000 and a fall at #1500 the result is 5,001,500 ns.
            // Requiring a time above 0 passes over the initial values, which are no edges.
            return std::chrono::nanoseconds(origin + at);
        }
    }
    return std::nullopt;
}

struct Path {
    const char* name;
    const char* hotplug;  // VELLUMIN_VUSB_HOTPLUG
    double targetMs;      // 0: none
};

// One board plugged in `delay` after the watch starts; the wait in ms, or nothing on failure.
std::optional<double> PlugOnce(const Path& path, const fs::path& dir,
                               std::chrono::milliseconds delay) {
    const fs::path plug = dir / "plugged";
    const fs::path trace = dir / "trace.vcd";
    const fs::path flash = dir / "flash.bin";
    // A trace left by the previous run could otherwise be taken for this one's if the child wrote
    // none.
    fs::remove(trace);
    std::ofstream(plug).flush();  // empty: no board yet
    Command c;
    c.args = {VELLUMIN_CLI, "--watch", "--count=1", "blank-check"};
    c.env = {"LD_LIBRARY_PATH=" VELLUMIN_VUSB_DIR,
             "VELLUMIN_VUSB_FLASH=" + flash.string(),
             "VELLUMIN_VUSB_PLUGGED=" + plug.string(),
             "VELLUMIN_VUSB_TIMING=instant",
             "VELLUMIN_VUSB_TRACE=" + trace.string(),
             std::string("VELLUMIN_VUSB_HOTPLUG=") + path.hotplug};
    const pid_t child = Start(c, dir / "log.txt");
    if (child < 0)
        return std::nullopt;
    std::this_thread::sleep_for(delay);
    // The new list is written under another name and renamed into place. A rename within one
    // directory is atomic, so the watch sees either the empty file or the complete line.
    const fs::path next = dir / "plugged.new";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the rename.
    std::ofstream(next) << "KVX0001\n";
    // Read before the rename, so the board cannot be noticed before the clock has been read.
    const auto plugged = SteadyNow();
    fs::rename(next, plug);
    int status = 0;
    const bool ok =
        waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Read after the child has been waited for, when it can write no more to the trace.
    const auto first = FirstSelect(trace);
    if (!ok || !first)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(*first - plugged).count();
}

}  // namespace

bool RunPlugLatencyBench(bool csv, int runs) {
    char pattern[] = "/tmp/vellumin-bench-plug-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("vellumin-bench: mkdtemp");
        return false;
    }
    const fs::path dir = pattern;
    // A target of 0 is printed as a dash. The other is shown for comparison and does not affect
    // the result.
    const Path paths[] = {{"hot-plug", "on", 20.0}, {"listing", "off", 0.0}};
    if (csv)
        std::printf("\nwatch_path,runs,median_ms,max_ms,target_ms\n");
    else
        std::printf("\n%-28s %5s %10s %8s %10s\n", "plug to first SPI byte", "runs", "median_ms",
                    "max_ms", "target_ms");
    bool ok = true;
    for (const Path& path : paths) {
        std::vector<double> waits;
        // With five runs the board is plugged in 300, 350, 400, 450 and 500 ms after the watch
        // starts.
        for (int i = 0; i < runs; ++i) {
            // The watch is up (libusb listed, the callback registered) well within 300 ms; the
            // rest spreads the plug over the listing's period.
            const auto delay = 300ms + std::chrono::milliseconds(250 * i / std::max(runs, 1));
            const std::optional<double> wait = PlugOnce(path, dir, delay);
            if (!wait) {
                std::fprintf(stderr, "vellumin-bench: the %s watch failed; see %s\n", path.name,
                             (dir / "log.txt").c_str());
                ok = false;
                // Ends this path only; waits already measured are still summed up below, and the
                // next path still runs.
                break;
            }
            waits.push_back(*wait);
        }
        // The median and the longest wait need at least one value, so a path without any prints no
        // row.
        if (waits.empty())
            continue;
        std::sort(waits.begin(), waits.end());
        const double median = waits[waits.size() / 2];
        const std::string name = std::string("--watch, ") + path.name;
        std::printf(
            csv ? "%s,%zu,%.2f,%.2f,%s\n" : "%-28s %5zu %10.2f %8.2f %10s\n", name.c_str(),
            waits.size(), median, waits.back(),
            path.targetMs > 0 ? std::to_string(static_cast<int>(path.targetMs)).c_str() : "-");
    }
    if (ok)
        fs::remove_all(dir);
    return ok;
}

}  // namespace vellumin::bench
