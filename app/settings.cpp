#include "app/settings.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "app/ini_text.h"
#include "ops/dump_file.h"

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
    const std::string edited = ini::Set(*text, kSettingsSection, key, value);
    std::error_code error;
    if (m_file.has_parent_path())
        std::filesystem::create_directories(m_file.parent_path(), error);
    // Replaced at once, never left half written; an existing file keeps its mode.
    std::string reason;
    return WriteDumpFile(m_file.string(),
                         {reinterpret_cast<const std::uint8_t*>(edited.data()), edited.size()},
                         reason);
}

}  // namespace vellumin::app
