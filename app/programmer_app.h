// The application object: takes the application's name and the settings file's name from the
// executable's name, reads the options, builds the driver (the emulated module or the real one)
// and shows the main window modally until it closes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QString>

#include "link/clock.h"
#include "link/d2xx.h"
#include "link/module.h"
#include "startup/module_driver.h"

namespace vellumin::app {

struct WindowOptions {
    // Which driver (the emulated module or the real one) and which module on it, from the
    // start-up options that the command line shares.
    ModuleChoice module;
    // When set: render the main window and the About box into PNG files there, then end.
    std::string screenshotDir;
};

// The options, or the exit status when the program ends at once (--help: 0, a bad option: 2;
// the text for the operator has been written to `out` or `err`).
std::variant<WindowOptions, int> ParseWindowOptions(const std::vector<std::string>& args,
                                                    std::string& out, std::string& err);

}  // namespace vellumin::app

class CProgrammerApp {
  public:
    // `executable` as the program was started (argv[0]).
    explicit CProgrammerApp(std::string_view executable);
    ~CProgrammerApp();

    // The executable's name without its extension: the caption of every message box.
    const QString& appName() const { return m_appName; }
    // The settings file: the executable's name with ".INI", in the user's configuration folder.
    const std::filesystem::path& settingsFile() const { return m_settingsFile; }

    // Reads the options (args[0] is the executable), builds the driver and runs the window.
    // Returns the program's exit status.
    int Run(const std::vector<std::string>& args);
    // Builds the driver and runs the window on options already read. Needs the QApplication.
    int Run(const vellumin::app::WindowOptions& options);

    // Shows the main window on `driver` modally; returns false when it has closed, so that the
    // program ends.
    bool InitInstance(vellumin::Driver& driver, vellumin::Clock& clock,
                      const vellumin::ModuleTarget& target = {});

    // Renders the main window and the About box into dir/main-window.png and dir/about-box.png.
    // With `runBlankCheck` the window first runs a blank check, so that its fields show an
    // operation's results, on the module `target` names. No box is shown; false when a file could
    // not be written.
    bool RenderScreenshots(vellumin::Driver& driver, vellumin::Clock& clock, const std::string& dir,
                           bool runBlankCheck, const vellumin::ModuleTarget& target = {});

  private:
    QString m_appName;
    std::filesystem::path m_settingsFile;
};
