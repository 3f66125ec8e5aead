// The desktop program `vellumin`: the main window, or with --station the station window of a
// production line. The options are read before the window system starts, so that --help,
// --version and a bad option work with no display; Qt's own options (-platform and the like)
// are left for Qt.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <QApplication>

#include "app/programmer_app.h"
#include "app/qt_args.h"
#include "app/station_app.h"

namespace {

// Writes what the parser had to say; true when the program ends here, with `status`.
template <typename Options>
bool EndsAtOnce(const std::variant<Options, int>& parsed, const std::string& out,
                const std::string& err, int& status) {
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    if (const int* ended = std::get_if<int>(&parsed)) {
        status = *ended;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> own =
        vellumin::app::WithoutQtOptions(std::vector<std::string>(argv, argv + argc));
    std::string out;
    std::string err;
    int status = 0;
    if (vellumin::app::AsksForStation(own)) {
        const auto parsed = vellumin::app::ParseStationOptions(own, out, err);
        if (EndsAtOnce(parsed, out, err, status))
            return status;
        QApplication qtApp(argc, argv);
        return vellumin::app::RunStation(std::get<vellumin::app::StationOptions>(parsed));
    }
    const auto parsed = vellumin::app::ParseWindowOptions(own, out, err);
    if (EndsAtOnce(parsed, out, err, status))
        return status;
    QApplication qtApp(argc, argv);
    CProgrammerApp app(own.empty() ? std::string("vellumin") : own.front());
    return app.Run(std::get<vellumin::app::WindowOptions>(parsed));
}
