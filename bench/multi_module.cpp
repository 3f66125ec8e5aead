/*
 * Times vellumin-cli programming several modules at once against programming one. For each back
 * end and shape, RunMultiModuleBench calls Measure, which clears the flash files, builds command
 * lines with Program and has RunTogether start them and take the wall time. Start does the forking
 * for all of this; it has external linkage because other benches launch their children through it
 * too. Failure travels upwards in Timed::ok, and the temporary directory with its logs is deleted
 * only if every run succeeded.
 */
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

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vellumin::bench {
namespace {

namespace fs = std::filesystem;

struct Backend {
    const char* name;
    bool virtualUsb;  // through libftdi1 and the virtual FT2232H, else the in-process emulator
};

// How the several modules are driven: one vellumin-cli with --all, or one vellumin-cli per
// module (each naming its module by serial), all started at once.
enum class Shape { All, Processes };

struct Timed {
    double seconds = 0;
    bool ok = false;
};

}  // namespace

// Prepares the argument and environment arrays in the parent, forks, and returns fork's result at
// once. The caller has to wait for the child; if the program could not be executed, that appears
// there as exit status 127.
pid_t Start(const Command& command, const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Entries are compared by the name before the equals sign: an inherited LD_LIBRARY_PATH=/a
        // is dropped when the command brings LD_LIBRARY_PATH=/b. With both present, the child
        // might go on using the inherited one.
        bool replaced = false;
        for (const std::string& extra : command.env)
            replaced =
                replaced || entry.substr(0, entry.find('=')) == extra.substr(0, extra.find('='));
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), command.env.begin(), command.env.end());
    // execve wants null-terminated arrays of non-const pointers but does not change the strings.
    // The pointers lead into command.args and env, so neither may be modified from here on.
    std::vector<char*> argv;
    for (const std::string& a : command.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        // Truncates, so a log path that is used again holds the output of the latest child.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If the log cannot be opened, the child still runs and writes to the bench's own output.
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        // Does no PATH search, so the first argument must be a usable path. It returns only on
        // failure.
        execve(argv[0], argv.data(), envp.data());
        // Unlike exit, _exit does not flush the stdio buffers copied from the parent, whose
        // pending output would otherwise appear twice.
        _exit(127);
    }
    return child;
}

namespace {

// Runs the commands at once; the time is from the first start to the last exit, and ok only
// when every one exited with 0.
Timed RunTogether(const std::vector<Command>& commands, const std::vector<fs::path>& logs) {
    Timed timed;
    timed.ok = true;
    // Read before the first fork, so launching the processes is part of the measured time.
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < commands.size(); ++i)
        children.push_back(Start(commands[i], logs[i]));
    for (const pid_t child : children) {
        int status = 0;
        timed.ok = timed.ok && child > 0 && waitpid(child, &status, 0) == child &&
                   WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return timed;
}

// Module indexes start at 0 and serials at 1: index 0 on the emulator gives EMU0001, and index 11
// on the virtual USB gives KVX0012. The size test keeps the unsigned subtraction from wrapping
// when a number has more than four digits.
std::string Serial(const Backend& backend, int module) {
    const std::string number = std::to_string(module + 1);
    return (backend.virtualUsb ? "KVX" : "EMU") +
           std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number;
}

// vellumin-cli --fast program on the modules of `files`: with --all when `all`, else on the
// module `serial` names (the first one when it is empty).
Command Program(const Backend& backend, const std::vector<std::string>& files, bool all,
                const std::string& serial, const std::string& bitFile) {
    Command c;
    c.args.push_back(VELLUMIN_CLI);
    std::string list;
    // The virtual USB back end gets its flash files through the environment, joined by colons; the
    // emulator gets them as an argument, joined by commas.
    if (backend.virtualUsb) {
        for (const std::string& f : files)
            list += (list.empty() ? "" : ":") + f;
        // The library path makes the dynamic loader look in the virtual USB directory first. Start
        // replaces any inherited value with it.
        c.env = {"LD_LIBRARY_PATH=" VELLUMIN_VUSB_DIR, "VELLUMIN_VUSB_FLASH=" + list,
                 "VELLUMIN_VUSB_TIMING=typical"};
    } else {
        for (const std::string& f : files)
            list += (list.empty() ? "" : ",") + f;
        c.args.push_back("--emulate=" + list);
        c.args.push_back("--emulate-timing=typical");
    }
    if (all)
        c.args.push_back("--all");
    if (!serial.empty())
        c.args.push_back("--serial=" + serial);
    c.args.insert(c.args.end(), {"--fast", "program", bitFile});
    return c;
}

// Fresh (erased) flash files for `modules` modules.
std::vector<std::string> FreshFlashFiles(const fs::path& dir, int modules) {
    std::vector<std::string> files;
    for (int i = 0; i < modules; ++i) {
        const fs::path flash = dir / ("flash" + std::to_string(i) + ".bin");
        fs::remove(flash);
        files.push_back(flash.string());
    }
    return files;
}

// One module, then `modules` of them, in `shape`. Every run starts on erased flashes.
std::pair<Timed, Timed> Measure(const Backend& backend, Shape shape, int modules,
                                const std::string& bitFile, const fs::path& dir) {
    // Keeps the logs of the four combinations apart, for example log-emulator-proc-4-EMU0002.txt
    // for the second of four processes.
    const std::string tag = std::string(backend.name) + (shape == Shape::All ? "-all" : "-proc");
    const auto logFor = [&](const std::string& what) {
        return dir / ("log-" + tag + what + ".txt");
    };
    Timed one;
    Timed many;
    if (shape == Shape::All) {
        one = RunTogether({Program(backend, FreshFlashFiles(dir, 1), false, "", bitFile)},
                          {logFor("-1")});
        many = RunTogether({Program(backend, FreshFlashFiles(dir, modules), true, "", bitFile)},
                           {logFor("-" + std::to_string(modules))});
    } else {
        // Every process lists all the modules and opens its own, as on a line where each
        // station's run picks its port.
        const std::vector<std::string> files = FreshFlashFiles(dir, modules);
        // Even the single run is given the whole list of files, so it has the same modules to look
        // through as each process of the joint run.
        one = RunTogether({Program(backend, files, false, Serial(backend, 0), bitFile)},
                          {logFor("-1")});
        // Called just to erase what the single run wrote; the paths it returns are those already
        // in files.
        FreshFlashFiles(dir, modules);
        std::vector<Command> commands;
        std::vector<fs::path> logs;
        for (int m = 0; m < modules; ++m) {
            commands.push_back(Program(backend, files, false, Serial(backend, m), bitFile));
            logs.push_back(logFor("-" + std::to_string(modules) + "-" + Serial(backend, m)));
        }
        many = RunTogether(commands, logs);
    }
    // A failure is reported here, and the times are still returned so that the table keeps its
    // row.
    if (!one.ok || !many.ok) {
        std::fprintf(stderr, "vellumin-bench: %s (%s) failed; see the logs in %s\n", backend.name,
                     shape == Shape::All ? "--all" : "processes", dir.c_str());
    }
    return {one, many};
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
    const struct {
        Shape shape;
        const char* name;
    } shapes[] = {{Shape::All, "--all --fast"}, {Shape::Processes, "processes --fast"}};
    if (csv)
        std::printf("\nbackend,shape,modules,one_module_s,all_modules_s,ratio,target\n");
    else
        std::printf("\n%-16s %-16s %7s %12s %13s %6s %7s\n", "program", "shape", "modules",
                    "one_module_s", "all_modules_s", "ratio", "target");
    bool ok = true;
    for (const Backend& backend : backends) {
        for (const auto& shape : shapes) {
            // The single-module time is measured anew for each shape, so each ratio compares runs
            // that were set up alike.
            const auto [one, many] = Measure(backend, shape.shape, modules, bitFile, dir);
            ok = ok && one.ok && many.ok;
            // The ratio is the joint time over the single one: 11.0 s against 10.0 s prints 1.100.
            // The target is printed beside it and not tested, so a higher ratio does not make the
            // bench fail.
            std::printf(csv ? "%s,%s,%d,%.3f,%.3f,%.3f,%.2f%s\n"
                            : "%-16s %-16s %7d %12.3f %13.3f %6.3f %7.2f%s\n",
                        backend.name, shape.name, modules, one.seconds, many.seconds,
                        many.seconds / one.seconds, 1.15,
                        one.ok && many.ok ? "" : (csv ? "" : "  (FAILED)"));
        }
    }
    // After a failure the directory stays, because the message on stderr points to the logs in it.
    if (ok)
        fs::remove_all(dir);
    return ok;
}

}  // namespace vellumin::bench
