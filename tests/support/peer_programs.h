// Programs of the field that the tests run as they are installed (flashrom, openFPGALoader,
// sigrok-cli): finding them, and what a test does when one is missing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

namespace vellumin::test {

// `name` in PATH, or in /usr/sbin and /sbin (where flashrom lives), or nothing.
inline std::optional<std::filesystem::path> FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path candidate =
            std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Whether the tests run in CI (CI=true), where a missing program fails the test instead of
// skipping it.
inline bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

}  // namespace vellumin::test

// The program `name` (from Debian package `package`) into the path `var`; when it is missing, the
// test fails in CI and is skipped elsewhere.
#define VELLUMIN_REQUIRE_PROGRAM(var, name, package)                                    \
    const std::filesystem::path var = ::vellumin::test::FindProgram(name).value_or(""); \
    if (var.empty()) {                                                                  \
        if (::vellumin::test::InCi())                                                   \
            FAIL() << name << " is missing (Debian package " << package << ")";         \
        GTEST_SKIP() << name << " is not installed (Debian package " << package << ")"; \
    }
