// The plug file of an emulated production line: the serials of the modules that are plugged in,
// words separated by white space, rewritten by whoever plays the operator. The in-process
// emulator and the virtual FT2232H read it by the same rules, through this one reader.
//
// A plug file is outside text, and the name may be anything: it is opened without waiting (a
// FIFO with no writer never holds up the run), only a regular file is read, and only its first
// kPlugFileMaxBytes; /dev/zero, a FIFO, a folder or a file longer than that is refused with
// words that name it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "link/posix_io.h"
#include "link/refusal.h"

namespace vellumin::emu {

// The plug file is read again at most this often.
inline constexpr std::chrono::milliseconds kPlugFileRead{50};
// The most a plug file may hold: a few hundred serials.
inline constexpr std::size_t kPlugFileMaxBytes = 4096;

// The serials that the plug file at `path` holds; a file that does not exist (yet) holds none.
// Refused, with words naming the file: one that is not a regular file, is longer than
// kPlugFileMaxBytes, or cannot be opened or read.
inline Checked<std::set<std::string>> ReadPlugFile(const std::string& path) {
    const auto refuse = [&path](const std::string& why) {
        return Refusal{"The plug file " + path + " " + why};
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::set<std::string>{};
        return refuse("cannot be opened (" + IoReason(errno) + ").");
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(
            "is not a regular file: it must be a file that lists the serials plugged in.");
    }
    // One byte more than may be held tells a file that is too long, whatever its size says.
    std::array<std::uint8_t, kPlugFileMaxBytes + 1> text{};
    const IoResult read = ReadAll(fd, text);
    ::close(fd);
    if (!read.ok())
        return refuse("cannot be read (" + IoReason(read.error) + ").");
    if (read.count > kPlugFileMaxBytes)
        return refuse("holds more than " + std::to_string(kPlugFileMaxBytes) +
                      " bytes: it must list only the serials plugged in.");
    std::set<std::string> serials;
    const std::string_view words(reinterpret_cast<const char*>(text.data()), read.count);
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    for (std::size_t at = words.find_first_not_of(kSpace); at != std::string_view::npos;) {
        const std::size_t end = std::min(words.find_first_of(kSpace, at), words.size());
        serials.emplace(words.substr(at, end - at));
        at = words.find_first_not_of(kSpace, end);
    }
    return serials;
}

// The serials, for the readings during a run: a plug file that is refused holds none (its
// reason was given when the run started, by ReadPlugFile).
inline std::set<std::string> PluggedSerials(const std::string& path) {
    Checked<std::set<std::string>> serials = ReadPlugFile(path);
    return serials ? std::move(*serials) : std::set<std::string>{};
}

}  // namespace vellumin::emu
