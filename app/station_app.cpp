#include "app/station_app.h"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "app/station_window.h"
#include "jobs/commands.h"
#include "jobs/module_run.h"
#include "jobs/report.h"
#include "jobs/usb_arrivals.h"
#include "jobs/watch.h"
#include "link/clock.h"
#include "startup/help_text.h"
#include "startup/startup_options.h"
#include "version/version.h"

namespace vellumin::app {
namespace {

std::atomic<bool> g_stopSignal{false};

extern "C" void OnStopSignal(int) {
    g_stopSignal.store(true);
}

void Complain(const std::string& text) {
    std::fprintf(stderr, "vellumin: %s\n", text.c_str());
}

}  // namespace

bool AsksForStation(const std::vector<std::string>& args) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--station") != args.end();
}

namespace {

// The station's own options, those the main window does not take; the start-up options
// (--emulate, --serial...) are declared by StartupOptions.
void DeclareStationOptions(CLI::App& cli, StationOptions& o, bool& station, bool& verify) {
    cli.add_flag("--station", station, "Open the station window");
    cli.add_flag("--verify", verify, "Verify each board against the design instead");
    cli.add_flag("--fast", o.fast, "Drive the flash at its own pace (SCK 15 MHz)");
    cli.add_option("--count", o.count, "End after N boards")
        ->type_name("N")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()).description(""));
    cli.add_option("--report", o.report, "Append one JSON line per board to REPORT_FILE")
        ->type_name("REPORT_FILE");
    auto* counter = cli.add_option("--stamp-counter", o.stampCounter,
                                   "The counter file of --stamp (the next board number)")
                        ->type_name("FILE");
    cli.add_option("--stamp", o.stamp,
                   "Write a 64-byte board stamp into each board's image at ADDR")
        ->type_name("ADDR")
        ->needs(counter);
    counter->needs("--stamp");
    cli.add_option("--screenshot", o.screenshot,
                   "With --count: once the boards have ended, render the window into PNG_FILE "
                   "and end")
        ->type_name("PNG_FILE");
}

}  // namespace

std::string StationHelpSection() {
    CLI::App cli;
    StationOptions o;
    bool station = false;
    bool verify = false;
    DeclareStationOptions(cli, o, station, verify);
    std::vector<const CLI::Option*> own;
    for (const CLI::Option* option : cli.get_options())
        if (option->get_name() != "--station" && option->get_name() != "--help" &&
            option->get_name() != "-h,--help")
            own.push_back(option);
    const HelpFormatter formatter;
    return "The station window of a production line, vellumin --station [OPTIONS] FILE.bit, "
           "programs every board as it is plugged in, one tile per port. It takes the module "
           "options above (--emulate... --bus-path) and these (vellumin --station --help):\n" +
           formatter.make_group("Station options", false, own);
}

std::variant<StationOptions, int> ParseStationOptions(const std::vector<std::string>& args,
                                                      std::string& out, std::string& err) {
    StationOptions o;
    CLI::App cli{
        "The Vellumin station: programs every KVX-FPGA board as it is plugged in, one "
        "tile per port, readable from a metre away.",
        "vellumin --station"};
    cli.set_version_flag("--version", VersionText());
    cli.formatter(std::make_shared<HelpFormatter>());
    cli.footer(FaultsHelpSection());
    StartupOptions startup(cli);
    bool station = false;
    bool verify = false;
    DeclareStationOptions(cli, o, station, verify);
    cli.add_option("FILE.bit", o.file, "The design")->required();
    for (const auto& [name, needs] :
         {std::pair{"--count", "a number of boards"}, std::pair{"--report", "a file name"},
          std::pair{"--stamp", "an address"}, std::pair{"--stamp-counter", "a file name"},
          std::pair{"--screenshot", "a file name"}})
        startup.RefuseEmptyValue(name, needs);

    if (const std::optional<int> ended = startup.Parse(cli, args, "vellumin", out, err))
        return *ended;
    if (verify && !o.stamp.empty()) {
        err = "vellumin: --stamp stamps the boards that the station programs, not --verify.\n";
        return 2;
    }
    if (!o.screenshot.empty() && o.count == 0) {
        err = "vellumin: --screenshot needs --count.\n";
        return 2;
    }
    o.command = verify ? "verify" : "program";
    std::string error;
    std::optional<ModuleChoice> choice = startup.Choice(error);
    if (!choice) {
        err = "vellumin: " + error + "\n";
        return 2;
    }
    o.module = std::move(*choice);
    return o;
}

int RunStation(const StationOptions& o) {
    jobs::CheckedBitFile design;
    std::string message;
    if (!jobs::CheckBitFile(o.file, o.command, design, message)) {
        Complain(message);
        return 1;
    }
    jobs::WatchSetup setup;
    if (!o.stamp.empty()) {
        const std::optional<std::int32_t> address = jobs::ParseStampAddress(o.stamp);
        if (!address) {
            Complain("--stamp needs an address inside the flash (decimal, or hex after 0x).");
            return 2;
        }
        if (const std::string refusal = jobs::StampAddressRefusal(design, *address);
            !refusal.empty()) {
            Complain("--stamp=" + o.stamp + ": " + refusal);
            return 1;
        }
        setup.stamp = jobs::StampPlan{*address, o.stampCounter};
    }
    jobs::ReportWriter report;
    if (!o.report.empty()) {
        std::string reason;
        if (!report.Open(o.report, reason)) {
            Complain("Cannot write the report " + o.report + ": " + reason + ".");
            return 1;
        }
    }
    std::optional<fast::Sck> sck;
    if (o.fast) {
        const SckChoice chosen = ChooseFastSck(fast::kDefaultSckHz, true);
        if (!chosen.ok()) {
            Complain(chosen.refusal);
            return 2;
        }
        sck = chosen.sck;
    }
    RealClock clock;
    ModuleChoice choice = o.module;
    const jobs::Command* command = jobs::FindCommand(o.command);
    choice.emulator.readOnly = command != nullptr && !command->writesFlash;
    std::string error;
    const auto module = ModuleDriver::Start(clock, choice, error);
    if (!module) {
        Complain(error);
        return 1;
    }

    setup.devices = &module->enumerator();
    setup.driver = &module->driver();
    setup.job.command = o.command;
    setup.job.file = o.file;
    setup.job.bitFile = &design;
    setup.job.fastSck = sck;
    if (o.count > 0)
        setup.count = o.count;
    const auto arrivals = module->emulator() == nullptr ? jobs::UsbArrivals::Start() : nullptr;
    if (arrivals)
        setup.changed = &arrivals->changed();

    StationDesign shown;
    shown.fileName = QString::fromStdString(std::filesystem::path(o.file).filename().string());
    shown.sha256 = QString::fromStdString(design.Sha256());
    shown.mode = QString::fromStdString(o.command) + (o.fast ? " (fast)" : "") +
                 (setup.stamp ? QStringLiteral(", stamped") : QString());
    StationWindow window(shown);
    window.ShowFitted();

    // Ctrl-C and SIGTERM stop the line as closing the window does, without asking.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    QTimer signalWatch;
    QObject::connect(&signalWatch, &QTimer::timeout, &window, [&window] {
        if (g_stopSignal.load() && window.LineRunning())
            window.StopLine();
    });
    signalWatch.start(100);

    bool shot = true;
    QObject::connect(&window, &StationWindow::LineEnded, &window, [&] {
        if (!o.screenshot.empty())
            shot = window.grab().toImage().save(QString::fromStdString(o.screenshot), "PNG");
        QApplication::quit();
    });
    window.StartLine(setup, o.report.empty() ? nullptr : &report, o.report, o.file);
    QApplication::exec();
    if (window.LineRunning()) {
        window.StopLine();
        while (window.LineRunning())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    if (module->emulator() != nullptr) {
        std::string reason;
        if (!module->emulator()->SaveFlash(reason)) {
            Complain("could not save the emulated flash: " + reason);
            return 1;
        }
    }
    if (!shot) {
        Complain("could not write the screenshot " + o.screenshot + ".");
        return 1;
    }
    return window.ExitStatus();
}

}  // namespace vellumin::app
