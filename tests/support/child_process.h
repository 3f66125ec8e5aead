// Running a program as a child process with its standard output and error in files, for the tests
// that watch what it prints while it runs, signal it, or change its files under it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vellumin::test {

inline std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How often `what` occurs in `text`.
inline std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits until the file at `path` (a child's output) holds `text` at least `times` times, or
// `bound` has passed; whether it does. Tests wait for what a child prints with this rather than
// for a fixed time, so that a slow machine only makes them slower.
inline bool AwaitText(const std::filesystem::path& path, const std::string& text,
                      std::size_t times = 1,
                      std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (Occurrences(Slurp(path), text) < times) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Starts `program` with `args`, its standard output going to `out` and its standard error to
// `err` (both emptied first, so that no line of an earlier run is taken for one of this run), with
// `environment` ("NAME=value") added to its own. The child's pid.
inline pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args,
                        const std::filesystem::path& out, const std::filesystem::path& err,
                        const std::vector<std::string>& environment = {}) {
    std::ofstream{out};
    std::ofstream{err};
    const pid_t child = fork();
    if (child == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        for (const std::string& setting : environment)
            putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

}  // namespace vellumin::test
