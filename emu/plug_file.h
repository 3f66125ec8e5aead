// The plug file of an emulated production line: the serials of the modules that are plugged in,
// words separated by white space, rewritten by whoever plays the operator. The in-process
// emulator and the virtual FT2232H read it by the same rules.
#pragma once

#include <chrono>
#include <fstream>
#include <set>
#include <string>

namespace vellumin::emu {

// The plug file is read again at most this often.
inline constexpr std::chrono::milliseconds kPlugFileRead{50};

// The serials that the plug file holds; a file that cannot be read holds none.
inline std::set<std::string> PluggedSerials(const std::string& path) {
    std::set<std::string> serials;
    std::ifstream in(path);
    for (std::string word; in >> word;)
        serials.insert(word);
    return serials;
}

}  // namespace vellumin::emu
