// The desktop program `vellumin`.
#include <string>
#include <vector>

#include <QApplication>

#include "app/programmer_app.h"

int main(int argc, char** argv) {
    // Qt takes its own options (-platform and the like) out of argv first.
    QApplication qtApp(argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    CProgrammerApp app(args.empty() ? std::string("vellumin") : args.front());
    return app.Run(args);
}
