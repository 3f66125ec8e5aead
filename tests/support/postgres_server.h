// A PostgreSQL server of the test's own: initdb and pg_ctl in a temporary folder, listening only
// on a Unix socket there. As root the server runs as the user postgres (or nobody), as PostgreSQL
// refuses to run as root. Tests that need one skip when the server's programs are missing, unless
// CI is set: then they fail.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellumin::test {

class PostgresServer {
  public:
    PostgresServer() = default;
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    ~PostgresServer() {
        if (m_started)
            Control({"stop", "-m", "immediate"});
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }

    // The folder of initdb and pg_ctl: PATH first, then Debian's /usr/lib/postgresql/N/bin.
    static std::optional<std::filesystem::path> BinDir() {
        if (const char* path = std::getenv("PATH")) {
            std::string list = path;
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t end = std::min(list.find(':', at), list.size());
                const std::filesystem::path dir = list.substr(at, end - at);
                if (!dir.empty() && access((dir / "initdb").c_str(), X_OK) == 0 &&
                    access((dir / "pg_ctl").c_str(), X_OK) == 0)
                    return dir;
                at = end + 1;
            }
        }
        std::error_code ec;
        std::optional<std::filesystem::path> best;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::filesystem::path bin = entry.path() / "bin";
            if (access((bin / "initdb").c_str(), X_OK) == 0 && (!best || bin > *best))
                best = bin;
        }
        return best;
    }

    // Makes the cluster and starts the server; false with what went wrong in `error`.
    bool Start(std::string& error) {
        const std::optional<std::filesystem::path> bin = BinDir();
        if (!bin) {
            error = "the PostgreSQL server's programs (initdb, pg_ctl) are not installed";
            return false;
        }
        m_bin = *bin;
        char dir[] = "/tmp/vellumin-pg-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            error = "mkdtemp failed";
            return false;
        }
        m_dir = dir;
        if (geteuid() == 0) {
            const passwd* user = getpwnam("postgres");
            if (user == nullptr)
                user = getpwnam("nobody");
            if (user == nullptr) {
                error = "no user postgres or nobody to run the server as";
                return false;
            }
            m_user = user->pw_name;
            if (chown(m_dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
                error = "chown of " + m_dir + " failed";
                return false;
            }
        }
        if (!Run({(m_bin / "initdb").string(), "-D", Data(), "-U", "vellumin", "--auth=trust", "-E",
                  "UTF8", "--no-sync"})) {
            error = "initdb failed: see " + m_dir + "/log";
            return false;
        }
        if (!Up()) {
            error = "pg_ctl start failed: see " + m_dir + "/log";
            return false;
        }
        return true;
    }

    // Stops the server at once, as a crash or a pulled cable would (the clients' connections
    // break), and starts it again.
    bool Stop() {
        const bool stopped = Control({"stop", "-m", "immediate"});
        m_started = !stopped;
        return stopped;
    }
    bool Up() {
        m_started = Control({"start", "-o", "-k " + m_dir + " -c listen_addresses= -F"});
        return m_started;
    }

    // libpq's URL of `database` on this server.
    std::string Url(const std::string& database = "postgres") const {
        return "postgresql:///" + database + "?host=" + m_dir + "&user=vellumin";
    }
    const std::string& dir() const { return m_dir; }

  private:
    std::string Data() const { return m_dir + "/data"; }

    bool Control(std::vector<std::string> words) {
        std::vector<std::string> argv{(m_bin / "pg_ctl").string(), "-D", Data(), "-l",
                                      m_dir + "/server.log",       "-w", "-t",   "60"};
        argv.insert(argv.end(), words.begin(), words.end());
        return Run(argv);
    }

    // Runs `argv` (as the server's user when that is set), its output in the folder's log.
    bool Run(std::vector<std::string> argv) const {
        if (!m_user.empty())
            argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", m_user, "--"});
        const pid_t child = fork();
        if (child == 0) {
            const int log = open((m_dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            if (log >= 0) {
                dup2(log, STDOUT_FILENO);
                dup2(log, STDERR_FILENO);
            }
            if (chdir(m_dir.c_str()) != 0)
                _exit(126);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    std::filesystem::path m_bin;
    std::string m_dir;
    std::string m_user;  // empty: the test's own user
    bool m_started = false;
};

}  // namespace vellumin::test

// In a test: skips it when the PostgreSQL server's programs are missing, except in CI (CI set),
// where that is a failure.
#define VELLUMIN_NEED_POSTGRES()                                                        \
    do {                                                                                \
        if (!::vellumin::test::PostgresServer::BinDir()) {                              \
            if (std::getenv("CI") != nullptr)                                           \
                FAIL() << "CI is set and the PostgreSQL server's programs are missing"; \
            GTEST_SKIP() << "the PostgreSQL server's programs are not installed";       \
        }                                                                               \
    } while (false)
