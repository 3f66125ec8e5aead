// The desktop program `vellumin`.
#include <algorithm>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <QApplication>

#include "app/programmer_app.h"

namespace {

// --help and --version are answered before the window system starts, so that they work with no
// display. Qt's own options (-platform and the like) do not stop them.
bool AnswerWithoutWindow(const std::vector<std::string>& args, int& status) {
    const bool asks = std::any_of(
        args.begin() + (args.empty() ? 0 : 1), args.end(),
        [](const std::string& a) { return a == "--help" || a == "-h" || a == "--version"; });
    if (!asks)
        return false;
    std::string out;
    std::string err;
    const auto parsed = vellumin::app::ParseWindowOptions(args, out, err);
    const int* ended = std::get_if<int>(&parsed);
    if (ended == nullptr)
        return false;
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    status = *ended;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    if (AnswerWithoutWindow(std::vector<std::string>(argv, argv + argc), status))
        return status;
    // Qt takes its own options (-platform and the like) out of argv first.
    QApplication qtApp(argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    CProgrammerApp app(args.empty() ? std::string("vellumin") : args.front());
    return app.Run(args);
}
