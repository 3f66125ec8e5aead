// What a run reports as written is on the disk: for the dump, the report, the board counter, the
// emulated flash file and its status file, the calls that a preloaded library records show each
// write synced before the file is put in place by a rename (or a link), and the folder synced
// after, so that a power cut just after the run cannot leave an empty or missing file that was
// reported written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

struct Call {
    std::string name;  // write, fsync, rename, link
    std::string path;
    std::string to;  // rename and link
};

std::vector<Call> Calls(const fs::path& log) {
    std::vector<Call> calls;
    std::istringstream in(vellumin::test::Slurp(log));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Call call;
        words >> call.name >> call.path >> call.to;
        calls.push_back(call);
    }
    return calls;
}

// The index of the last call that `match` accepts before `end`; -1 when there is none.
template <typename Match>
int LastBefore(const std::vector<Call>& calls, int end, Match match) {
    for (int i = end - 1; i >= 0; --i)
        if (match(calls[static_cast<std::size_t>(i)]))
            return i;
    return -1;
}

// write, fsync of the file, rename (or link) into place when there is one, fsync of the folder;
// and every later write to the file followed by an fsync of it.
void ExpectSynced(const std::vector<Call>& calls, const fs::path& file, bool placed) {
    SCOPED_TRACE(file);
    const int count = static_cast<int>(calls.size());
    const auto is = [](const char* name, const std::string& path) {
        return [name, path](const Call& c) { return c.name == name && c.path == path; };
    };
    const std::string folder = file.parent_path().string();
    int firstSync = -1;
    if (placed) {
        const int put = LastBefore(calls, count, [&](const Call& c) {
            return (c.name == "rename" || c.name == "link") && c.to == file.string();
        });
        ASSERT_GE(put, 0) << "never put in place";
        const std::string& scratch = calls[static_cast<std::size_t>(put)].path;
        const int write = LastBefore(calls, put, is("write", scratch));
        ASSERT_GE(write, 0) << "nothing written before it was put in place";
        EXPECT_GT(LastBefore(calls, put, is("fsync", scratch)), write)
            << "put in place before its bytes were synced";
        firstSync = put;
    } else {
        const int write = LastBefore(calls, count, is("write", file.string()));
        ASSERT_GE(write, 0) << "never written";
        for (int i = 0; i < count && firstSync < 0; ++i)
            if (is("fsync", file.string())(calls[static_cast<std::size_t>(i)]))
                firstSync = i;
        ASSERT_GE(firstSync, 0) << "never synced";
    }
    EXPECT_GT(LastBefore(calls, count, is("fsync", folder)), firstSync)
        << "its folder was not synced after it got its name";
    const int lastWrite = LastBefore(calls, count, is("write", file.string()));
    if (lastWrite >= 0) {
        EXPECT_GT(LastBefore(calls, count, is("fsync", file.string())), lastWrite)
            << "written after the last sync";
    }
}

TEST(DurabilityTest, EveryFileARunWritesIsSyncedBeforeItIsReportedWritten) {
    const fs::path dir =
        fs::temp_directory_path() / ("vellumin-durability-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path log = dir / "calls.log";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitized program wants its runtime first; the recording library goes ahead of it here.
    const std::string env = "LD_PRELOAD='" + std::string(VELLUMIN_CALL_LOG_LIBRARY) +
                            "' VELLUMIN_CALL_LOG='" + log.string() + "' VELLUMIN_CALL_LOG_UNDER='" +
                            dir.string() + "' ASAN_OPTIONS='" + (asan != nullptr ? asan : "") +
                            ":verify_asan_link_order=0' ";
    const std::string cli = "'" + std::string(VELLUMIN_CLI) + "' ";
    const std::string flash =
        "--emulate='" + (dir / "flash.bin").string() + "' --emulate-timing=instant ";
    std::ofstream(dir / "plugged") << "EMU0001\n";
    const std::string line = "--emulate='" + (dir / "line.bin").string() +
                             "' --emulate-timing=instant --emulate-plugged='" +
                             (dir / "plugged").string() + "' --watch --count=1 ";
    for (const std::string& args : {
             flash + "--report='" + (dir / "report.jsonl").string() + "' erase",
             flash + "read '" + (dir / "dump.bin").string() + "'",
             flash + "protect",
             line + "--stamp=0x3F000 --stamp-counter='" + (dir / "counter").string() +
                 "' program '" + VELLUMIN_EXAMPLE_BIT + "'",
         }) {
        const std::string command =
            env + cli + args + " >/dev/null 2>'" + (dir / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        ASSERT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
            << args << "\n"
            << vellumin::test::Slurp(dir / "err");
    }
    const std::vector<Call> calls = Calls(log);
    ASSERT_FALSE(calls.empty()) << "the recording library recorded nothing";
    const struct {
        const char* name;
        bool placed;  // made under another name and renamed or linked into place
    } files[] = {
        {"flash.bin", true},     {"flash.bin.status", true}, {"dump.bin", true},
        {"report.jsonl", false}, {"counter", true},          {"line.bin", true},
    };
    for (const auto& f : files)
        ExpectSynced(calls, dir / f.name, f.placed);
    fs::remove_all(dir);
}

}  // namespace
