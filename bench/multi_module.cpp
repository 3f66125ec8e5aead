#include "bench/multi_module.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vellumin::bench {
namespace {

namespace fs = std::filesystem;

struct Backend {
    const char* name;
    bool virtualUsb;  // through libftdi1 and the virtual FT2232H, else the in-process emulator
};

struct Timed {
    double seconds = 0;
    bool ok = false;
};

// Runs `args` with `extraEnv` added to the environment; its output goes to `log`.
Timed RunTimed(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
               const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& extra : extraEnv)
            replaced =
                replaced || entry.substr(0, entry.find('=')) == extra.substr(0, extra.find('='));
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    Timed timed;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child)
        timed.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return timed;
}

Timed Program(const Backend& backend, int modules, const std::string& bitFile,
              const fs::path& dir) {
    std::vector<std::string> files;
    for (int i = 0; i < modules; ++i) {
        const fs::path flash = dir / ("flash" + std::to_string(i) + ".bin");
        fs::remove(flash);
        files.push_back(flash.string());
    }
    std::string list;
    std::vector<std::string> args{VELLUMIN_CLI};
    std::vector<std::string> env;
    if (backend.virtualUsb) {
        for (const std::string& f : files)
            list += (list.empty() ? "" : ":") + f;
        env = {"LD_LIBRARY_PATH=" VELLUMIN_VUSB_DIR, "VELLUMIN_VUSB_FLASH=" + list,
               "VELLUMIN_VUSB_TIMING=typical"};
    } else {
        for (const std::string& f : files)
            list += (list.empty() ? "" : ",") + f;
        args.push_back("--emulate=" + list);
        args.push_back("--emulate-timing=typical");
    }
    if (modules > 1)
        args.push_back("--all");
    args.push_back("program");
    args.push_back(bitFile);
    const fs::path log =
        dir / ("log-" + std::string(backend.name) + "-" + std::to_string(modules) + ".txt");
    const Timed timed = RunTimed(args, env, log);
    if (!timed.ok) {
        std::fprintf(stderr, "vellumin-bench: %s with %d module(s) failed; see %s\n", backend.name,
                     modules, log.c_str());
    }
    return timed;
}

}  // namespace

bool RunMultiModuleBench(bool csv, const std::string& bitFile, int modules) {
    char pattern[] = "/tmp/vellumin-bench-modules-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("vellumin-bench: mkdtemp");
        return false;
    }
    const fs::path dir = pattern;
    const Backend backends[] = {{"emulator", false}, {"virtual-ft2232h", true}};
    if (csv)
        std::printf("\nbackend,modules,one_module_s,all_modules_s,ratio,target\n");
    else
        std::printf("\n%-16s %7s %12s %13s %6s %7s\n", "program --all", "modules", "one_module_s",
                    "all_modules_s", "ratio", "target");
    bool ok = true;
    for (const Backend& backend : backends) {
        const Timed one = Program(backend, 1, bitFile, dir);
        const Timed all = Program(backend, modules, bitFile, dir);
        ok = ok && one.ok && all.ok;
        const double ratio = all.seconds / one.seconds;
        std::printf(
            csv ? "%s,%d,%.3f,%.3f,%.3f,%.2f%s\n" : "%-16s %7d %12.3f %13.3f %6.3f %7.2f%s\n",
            backend.name, modules, one.seconds, all.seconds, ratio, 1.15,
            one.ok && all.ok ? "" : (csv ? "" : "  (FAILED)"));
    }
    if (ok)
        fs::remove_all(dir);
    return ok;
}

}  // namespace vellumin::bench
