// The options that Qt's application object takes out of the command line for itself (-platform,
// -style and the rest). The window parses its own options before the window system starts, so
// that --help, --version and a bad option work with no display; it first drops what Qt will take,
// so that the two readings of the command line agree.
#pragma once

#include <string>
#include <vector>

namespace vellumin::app {

// `args` (args[0] the program) without the options that QApplication removes from argv, as Qt 6
// does it: each of them with one dash or two, anywhere on the line; those that take a value take
// the next argument with them (-platform offscreen), and -style, -stylesheet and -qmljsdebugger
// also come as -style=NAME. The X11 options (-display, -geometry, -title, -name, -icon, -visual,
// -nograb, -dograb) are dropped on every platform: only the X11 platform takes them out, and they
// never mean anything to the program itself.
std::vector<std::string> WithoutQtOptions(const std::vector<std::string>& args);

}  // namespace vellumin::app
