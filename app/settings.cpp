#include "app/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ini_text.h"

namespace vellumin::app {

namespace {

std::filesystem::path FileNameOf(std::string_view executable) {
    return std::filesystem::path(std::string(executable)).filename();
}

// The file's bytes: empty when it is missing, nothing when something else (a folder) or an
// unreadable file stands in its place.
std::optional<std::string> Load(const std::filesystem::path& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return std::string();
    if (status.type() != std::filesystem::file_type::regular)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file's bytes so that a reader (or a crash) sees the old file or the new one,
// never a part: a temporary file with a unique name beside it, synced, then renamed over it.
// A symbolic link is written through to its target; an existing file keeps its mode.
bool Store(const std::filesystem::path& file, const std::string& bytes) {
    std::error_code error;
    std::filesystem::path target = file;
    if (std::filesystem::exists(file, error))
        target = std::filesystem::canonical(file, error);
    if (error)
        return false;
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), error);
    std::string temp =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0644;
    const bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string AppNameFor(std::string_view executable) {
    return FileNameOf(executable).stem().string();
}

std::string SettingsFileNameFor(std::string_view executable) {
    return FileNameOf(executable).replace_extension(".INI").string();
}

std::filesystem::path ConfigFolder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        const std::filesystem::path folder(xdg);
        // Relative values are invalid by the XDG rules and are ignored.
        if (folder.is_absolute())
            return folder;
    }
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config";
    return std::filesystem::current_path();
}

std::string Settings::Read(std::string_view key) const {
    const std::optional<std::string> text = Load(m_file);
    std::string value = text ? ini::Find(*text, kSettingsSection, key).value_or("") : "";
    if (value.size() > kMaxSettingLength)
        value.resize(kMaxSettingLength);
    return value;
}

bool Settings::Write(std::string_view key, std::string_view value) const {
    const std::optional<std::string> text = Load(m_file);
    if (!text)
        return false;
    return Store(m_file, ini::Set(*text, kSettingsSection, key, value));
}

}  // namespace vellumin::app
