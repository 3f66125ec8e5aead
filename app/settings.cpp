#include "app/settings.h"

#include <cstdlib>
#include <system_error>

// Only the 8-bit store is used; its code comes from the library, so no converter is needed here.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

namespace vellumin::app {

namespace {

std::filesystem::path FileNameOf(std::string_view executable) {
    return std::filesystem::path(std::string(executable)).filename();
}

// Loads the file; a missing or unreadable file leaves the store empty. Only a regular file is
// read: the library sizes its buffer from the file's length, which a folder does not have.
void Load(CSimpleIniA& ini, const std::filesystem::path& file) {
    ini.SetSpaces(false);
    ini.SetQuotes(false);
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error))
        ini.LoadFile(file.c_str());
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
    CSimpleIniA ini;
    Load(ini, m_file);
    const char* value = ini.GetValue(kSettingsSection, std::string(key).c_str(), "");
    std::string text = value ? value : "";
    if (text.size() > kMaxSettingLength)
        text.resize(kMaxSettingLength);
    return text;
}

bool Settings::Write(std::string_view key, std::string_view value) const {
    CSimpleIniA ini;
    Load(ini, m_file);
    if (ini.SetValue(kSettingsSection, std::string(key).c_str(), std::string(value).c_str()) < 0)
        return false;
    std::error_code error;
    if (m_file.has_parent_path())
        std::filesystem::create_directories(m_file.parent_path(), error);
    return ini.SaveFile(m_file.c_str(), false) == SI_OK;
}

}  // namespace vellumin::app
