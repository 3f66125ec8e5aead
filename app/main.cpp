// The desktop program `vellumin`.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QApplication>

#include "app/programmer_app.h"
#include "app/station_app.h"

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

int RunStation(int argc, char** argv) {
    std::string out;
    std::string err;
    const std::vector<std::string> given(argv, argv + argc);
    const bool asks = std::any_of(given.begin() + 1, given.end(), [](const std::string& a) {
        return a == "--help" || a == "-h" || a == "--version";
    });
    std::optional<QApplication> qtApp;
    if (!asks)
        qtApp.emplace(argc, argv);  // takes Qt's own options out of argv first
    const auto parsed =
        vellumin::app::ParseStationOptions(std::vector<std::string>(argv, argv + argc), out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    if (const int* ended = std::get_if<int>(&parsed))
        return *ended;
    return vellumin::app::RunStation(std::get<vellumin::app::StationOptions>(parsed));
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    // The station window of a production line has options of its own; --help and --version are
    // answered before the window system starts, as for the main window.
    if (vellumin::app::AsksForStation(std::vector<std::string>(argv, argv + argc)))
        return RunStation(argc, argv);
    if (AnswerWithoutWindow(std::vector<std::string>(argv, argv + argc), status))
        return status;
    // Qt takes its own options (-platform and the like) out of argv first.
    QApplication qtApp(argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    CProgrammerApp app(args.empty() ? std::string("vellumin") : args.front());
    return app.Run(args);
}
