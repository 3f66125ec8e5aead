#include "app/programmer_app.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QImage>
#include <QPixmap>

#include "app/about_dlg.h"
#include "app/programmer_dlg.h"
#include "app/prompts.h"
#include "app/settings.h"
#include "startup/help_text.h"
#include "startup/module_driver.h"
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
    cli.footer(FaultsHelpSection());
    std::string timing = "typical";
    std::string flashFiles;
    CLI::Option* emulate =
        cli.add_option("--emulate", flashFiles,
                       "Run on the emulated module; its flash is kept in FLASH_FILE when given. "
                       "Several files, separated by commas, make one module each (serials "
                       "EMU0001, EMU0002, ...)")
            ->expected(0, 1)
            ->type_name("[FLASH_FILE[,FLASH_FILE...]]");
    cli.add_option("--emulate-fault", options.fault,
                   "Inject a fault into the emulated module (see the faults below)")
        ->type_name("FAULT")
        ->needs(emulate);
    cli.add_option("--emulate-timing", timing, "Busy times of the emulated flash")
        ->check(CLI::IsMember({"typical", "max", "instant"}))
        ->type_name("PROFILE")
        ->needs(emulate);
    cli.add_option("--serial", options.serial,
                   "Open the module with this USB serial number rather than the first one")
        ->type_name("SERIAL");
    cli.add_option("--screenshot", options.screenshotDir,
                   "Render the main window and the About box into DIR as PNG files, then end")
        ->type_name("DIR");

    std::vector<std::string> rest(args.rbegin(), args.rend());
    if (!rest.empty())
        rest.pop_back();  // the executable
    try {
        cli.parse(rest);
    } catch (const CLI::ParseError& error) {
        std::ostringstream outText;
        std::ostringstream errText;
        const int status = cli.exit(error, outText, errText);
        out = outText.str();
        err = errText.str();
        return status == 0 ? 0 : 2;
    }
    options.emulate = emulate->count() > 0;
    for (std::size_t start = 0; !flashFiles.empty() && start <= flashFiles.size();) {
        const std::size_t comma = std::min(flashFiles.find(',', start), flashFiles.size());
        options.flashFiles.push_back(flashFiles.substr(start, comma - start));
        start = comma + 1;
    }
    options.timing = emu::ParseTimingProfile(timing).value_or(emu::TimingProfile::Typical);
    return options;
}

}  // namespace vellumin::app

namespace {

// Screenshots are taken with nobody at the screen: a box would wait for ever.
class NoOperatorPrompts final : public vellumin::app::Prompts {
  public:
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
    if (runBlankCheck)
        dlg.OnVerifyBlank();
    bool saved = SaveGrab(dlg, dir + "/main-window.png");
    CAboutDlg about(&dlg);
    about.show();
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
    const auto& options = std::get<vellumin::app::WindowOptions>(parsed);
    QCoreApplication::setApplicationName(m_appName);

    vellumin::RealClock clock;
    std::unique_ptr<vellumin::ModuleDriver> module;
    if (options.emulate) {
        vellumin::emu::EmulatorOptions emuOptions;
        emuOptions.timing = options.timing;
        emuOptions.flashFiles = options.flashFiles;
        emuOptions.fault = options.fault;
        std::string error;
        module = vellumin::ModuleDriver::Emulated(clock, emuOptions, error);
        if (!module) {
            std::fprintf(stderr, "%s: %s\n", m_appName.toLocal8Bit().constData(), error.c_str());
            return 2;
        }
    } else {
        module = vellumin::ModuleDriver::Hardware();
    }
    vellumin::Driver& driver = module->driver();

    const vellumin::ModuleTarget target{options.serial};
    if (!options.screenshotDir.empty()) {
        const bool saved =
            RenderScreenshots(driver, clock, options.screenshotDir, options.emulate, target);
        return saved ? 0 : 1;
    }
    InitInstance(driver, clock, target);
    return 0;
}
