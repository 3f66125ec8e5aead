/*
 * Turns a command line into window options, starts a driver for the chosen module, and then either
 * runs the main window modally or renders two PNG files and ends. ParseWindowOptions yields
 * options or an exit status, so that a help request or a bad option ends the run before a driver
 * is started. Both ways through Run create their own CProgrammerDlg on the same driver and
 * settings file; they differ in the prompts they hand it.
 */
#include "app/programmer_app.h"

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QImage>
#include <QPixmap>

#include "app/about_dlg.h"
#include "app/programmer_dlg.h"
#include "app/prompts.h"
#include "app/settings.h"
#include "app/station_app.h"
#include "startup/help_text.h"
#include "startup/module_driver.h"
#include "startup/startup_options.h"
#include "version/version.h"

namespace vellumin::app {

std::variant<WindowOptions, int> ParseWindowOptions(const std::vector<std::string>& args,
                                                    std::string& out, std::string& err) {
    WindowOptions options;
    const std::string name = args.empty() ? std::string("vellumin") : AppNameFor(args.front());
    CLI::App cli{
        "The Vellumin window: reads, erases, programs and verifies the SPI flash of the "
        "KVX-FPGA module.",
        name};
    cli.set_version_flag("--version", VersionText());
    cli.formatter(std::make_shared<HelpFormatter>());
    StartupOptions startup(cli);
    // The parser writes straight into options.screenshotDir during Parse, so `options` must
    // outlive that call. Without the option the string stays empty, which Run takes as the request
    // for the real window; hence an empty value is refused below.
    cli.add_option("--screenshot", options.screenshotDir,
                   "Render the main window and the About box into DIR as PNG files, then end")
        ->type_name("DIR");
    startup.RefuseEmptyValue("--screenshot", "a folder name");
    // Never set here: the program hands a command line with --station to the station's own
    // parser. Declared so that the help lists it, with the station's options after the window's.
    bool station = false;
    cli.add_flag("--station", station,
                 "Open the station window of a production line instead (see below)");
    cli.footer(StationHelpSection());

    if (const std::optional<int> ended = startup.Parse(cli, args, name, out, err))
        return *ended;
    // The choice is read only after parsing has filled the start-up options. A refusal becomes one
    // line in `err`, and its own status is the int returned.
    Checked<ModuleChoice> choice = startup.Choice();
    if (!choice) {
        err = name + ": " + choice.refusal().words + "\n";
        return choice.refusal().status;
    }
    options.module = std::move(*choice);
    return options;
}

}  // namespace vellumin::app

namespace {

// Screenshots are taken with nobody at the screen: a box would wait for ever.
class NoOperatorPrompts final : public vellumin::app::Prompts {
  public:
    // An empty answer from ChooseFile counts as a cancelled chooser: CProgrammerDlg::ChooseFile
    // then returns before it writes the settings.
    void Warn(QWidget*, const QString&, const QString&) override {}
    std::optional<QString> ChooseFile(QWidget*, const vellumin::app::FileRequest&) override {
        return std::nullopt;
    }
};

bool SaveGrab(QWidget& widget, const std::string& file) {
    return widget.grab().toImage().save(QString::fromStdString(file), "PNG");
}

}  // namespace

CProgrammerApp::CProgrammerApp(std::string_view executable)
    : m_appName(QString::fromStdString(vellumin::app::AppNameFor(executable))),
      m_settingsFile(vellumin::app::ConfigFolder() /
                     vellumin::app::SettingsFileNameFor(executable)) {}

CProgrammerApp::~CProgrammerApp() = default;

bool CProgrammerApp::InitInstance(vellumin::Driver& driver, vellumin::Clock& clock,
                                  const vellumin::ModuleTarget& target) {
    vellumin::app::DialogPrompts prompts;
    // The window calls `prompts` while it runs, so `prompts` is declared first and destroyed last.
    CProgrammerDlg dlg(driver, clock, m_appName, vellumin::app::Settings(m_settingsFile), prompts);
    dlg.SetTarget(target);
    // Which way the window was closed makes no difference.
    dlg.exec();
    return false;
}

bool CProgrammerApp::RenderScreenshots(vellumin::Driver& driver, vellumin::Clock& clock,
                                       const std::string& dir, bool runBlankCheck,
                                       const vellumin::ModuleTarget& target) {
    NoOperatorPrompts prompts;
    CProgrammerDlg dlg(driver, clock, m_appName, vellumin::app::Settings(m_settingsFile), prompts);
    dlg.SetTarget(target);
    dlg.show();
    // The blank check runs to its end inside this call, so the grab below shows its final status
    // and byte count.
    if (runBlankCheck)
        dlg.OnVerifyBlank();
    bool saved = SaveGrab(dlg, dir + "/main-window.png");
    CAboutDlg about(&dlg);
    about.show();
    // The save stands before `&& saved` so that the About box is still written when the first file
    // failed; one failure of the two makes the result false.
    saved = SaveGrab(about, dir + "/about-box.png") && saved;
    return saved;
}

int CProgrammerApp::Run(const std::vector<std::string>& args) {
    std::string out;
    std::string err;
    const auto parsed = vellumin::app::ParseWindowOptions(args, out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    return Run(std::get<vellumin::app::WindowOptions>(parsed));
}

int CProgrammerApp::Run(const vellumin::app::WindowOptions& options) {
    QCoreApplication::setApplicationName(m_appName);

    // Declared before the module started with it, so that the clock is destroyed after the module.
    vellumin::RealClock clock;
    std::string error;
    const std::unique_ptr<vellumin::ModuleDriver> module =
        vellumin::ModuleDriver::Start(clock, options.module, error);
    if (!module) {
        std::fprintf(stderr, "%s: %s\n", m_appName.toLocal8Bit().constData(), error.c_str());
        return 2;
    }
    vellumin::Driver& driver = module->driver();
    const vellumin::ModuleTarget& target = module->target();
    if (!options.screenshotDir.empty()) {
        // The emulate flag doubles as `runBlankCheck`: with the real module the window is rendered
        // without running an operation on it.
        const bool saved =
            RenderScreenshots(driver, clock, options.screenshotDir, options.module.emulate, target);
        // Status 1 means an image could not be saved; a driver that did not start has already
        // returned 2.
        return saved ? 0 : 1;
    }
    InitInstance(driver, clock, target);
    return 0;
}
