/*
 * Filters an argument list in one pass: it copies what the program is to parse itself and drops
 * what it finds in three tables of option names, written without dashes. Kept arguments stay in
 * order.
 */
#include "app/qt_args.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vellumin::app {
namespace {

// Measured against QApplication of Qt 6.4 on the offscreen and the X11 platform.
constexpr std::array<std::string_view, 17> kWithValue{"platform",      "platformpluginpath",
                                                      "platformtheme", "plugin",
                                                      "qmljsdebugger", "qwindowgeometry",
                                                      "qwindowicon",   "qwindowtitle",
                                                      "session",       "style",
                                                      "stylesheet",    "display",
                                                      "geometry",      "title",
                                                      "name",          "icon",
                                                      "visual"};
constexpr std::array<std::string_view, 5> kFlags{"reverse", "widgetcount", "nograb", "dograb",
                                                 "testability"};
// The '=' belongs to the prefix: "style=fusion" matches here, while "style" alone is in kWithValue
// and takes the next argument with it.
constexpr std::array<std::string_view, 3> kJoined{"style=", "stylesheet=", "qmljsdebugger="};

template <std::size_t N>
bool Holds(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> WithoutQtOptions(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // The size is tested before arg[0], which an empty argument does not have.
        if (i == 0 || arg.size() < 2 || arg[0] != '-') {
            kept.push_back(args[i]);
            continue;
        }
        // "-platform" and "--platform" both become "platform"; a bare "--" becomes empty, matches
        // no table and is kept.
        arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
        if (Holds(kFlags, arg))
            continue;
        // The next argument goes even when it starts with a dash; after the last one, i runs past
        // the end and the loop stops.
        if (Holds(kWithValue, arg)) {
            ++i;  // its value, when there is one, goes with it
            continue;
        }
        if (std::any_of(kJoined.begin(), kJoined.end(),
                        [arg](std::string_view prefix) { return arg.starts_with(prefix); }))
            continue;
        kept.push_back(args[i]);
    }
    return kept;
}

}  // namespace vellumin::app
