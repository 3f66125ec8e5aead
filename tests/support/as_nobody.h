// Running checks as an ordinary user, for the tests of files that a user may not read or write:
// root may read and write anything, and CI runs as root.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace vellumin::test {

inline constexpr uid_t kNobody = 65534;

// Runs `checks` as the user nobody (no groups) in a child process when the test runs as root, and
// in the test's own process otherwise. The child's failed expectations, printed as it runs, fail
// the test. What nobody may not read is best judged by the caller after this returns.
inline void AsOrdinaryUser(const std::function<void()>& checks) {
    if (geteuid() != 0) {
        checks();
        return;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(3);
        checks();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the checks run as the user nobody failed (above), status " << status;
}

}  // namespace vellumin::test
