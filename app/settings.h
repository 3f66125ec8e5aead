// The settings file: the two remembered paths, in an INI file named after the executable, in the
// user's configuration folder. Qt-free.
//
// Format: a "[Korrin]" section header line and one `key=path` line per key, with no quotes and no
// blanks around '='; the file is read as the Windows profile functions read it (app/ini_text.h),
// and a write changes the key's own line only. A missing file, section or key reads as the empty
// string. A file that cannot be written is not reported: the path is then simply not remembered.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellumin::app {

inline constexpr const char* kSettingsSection = "Korrin";
// Longest value read back (the original read buffer held 4096 characters with the terminator).
inline constexpr std::size_t kMaxSettingLength = 4095;

// The executable's file name without its directory and its extension ("vellumin").
std::string AppNameFor(std::string_view executable);
// The executable's file name with its extension replaced by ".INI" ("vellumin.INI").
std::string SettingsFileNameFor(std::string_view executable);
// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config, else the current folder.
std::filesystem::path ConfigFolder();

class Settings {
  public:
    explicit Settings(std::filesystem::path file) : m_file(std::move(file)) {}

    // The value under `key` in section "Korrin", at most kMaxSettingLength characters; empty when
    // the file, the section or the key is missing. Read afresh on every call.
    std::string Read(std::string_view key) const;
    // Stores `value` under `key`, leaving every other line of the file byte for byte as it was;
    // creates the file (and its folder) when missing. The file is replaced whole at once, never
    // left half written. False when the file could not be read or written.
    bool Write(std::string_view key, std::string_view value) const;

    const std::filesystem::path& file() const { return m_file; }

  private:
    std::filesystem::path m_file;
};

}  // namespace vellumin::app
