/*
 * Takes the station from its command line to its exit status. ParseStationOptions gives either the
 * options or a status to end with; RunStation then checks the design, opens the report and the
 * line's store, starts the module driver and runs the window, in that order, so that a refusal
 * stops it before the later steps. The window works with pointers to locals of RunStation, so
 * RunWindow returns only once the line no longer runs.
 */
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
#include "jobs/history.h"
#include "jobs/line_keeper.h"
#include "jobs/module_run.h"
#include "jobs/record.h"
#include "jobs/report.h"
#include "jobs/stamping.h"
#include "jobs/usb_arrivals.h"
#include "jobs/watch.h"
#include "link/clock.h"
#include "link/refusal.h"
#include "startup/help_text.h"
#include "startup/startup_options.h"
#include "version/version.h"

namespace vellumin::app {
namespace {

// Set in the signal handler and polled by the timer of StopOnSignals. Nothing clears it, so a
// signal that comes before the line runs still stops it at the first tick that finds it running.
std::atomic<bool> g_stopSignal{false};

// Qt calls are not allowed in a signal handler, so it only stores the flag.
extern "C" void OnStopSignal(int) {
    g_stopSignal.store(true);
}

void Complain(const std::string& text) {
    std::fprintf(stderr, "vellumin: %s\n", text.c_str());
}

}  // namespace

bool AsksForStation(const std::vector<std::string>& args) {
    // Skips args[0], the program name; an empty list is searched from its own begin(), since one
    // step further would pass the end.
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--station") != args.end();
}

namespace {

// The station's own options, those the main window does not take; the start-up options
// (--emulate, --serial...) are declared by StartupOptions.
void DeclareStationOptions(CLI::App& cli, StationOptions& o, bool& station, bool& verify) {
    cli.add_flag("--station", station, "Open the station window");
    cli.add_flag("--verify", verify, "Verify each board against the design instead");
    cli.add_flag("--fast", o.fast, "Drive the flash at its own pace (SCK 15 MHz)");
    // The range starts at 1, which leaves 0 to mean that no count was given, as the later tests of
    // o.count take it.
    cli.add_option("--count", o.count, "End after N boards")
        ->type_name("N")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()).description(""));
    cli.add_option("--report", o.report, "Append one JSON line per board to REPORT_FILE")
        ->type_name("REPORT_FILE");
    cli.add_option("--line", o.line,
                   "The line's record store: sqlite:PATH or a postgresql:// URL (default: "
                   "$VELLUMIN_LINE); it numbers the boards, keeps a record of each, and the "
                   "footer shows its totals of today")
        ->type_name("URL");
    auto* counter =
        cli.add_option("--stamp-counter", o.stampCounter,
                       "The counter file of --stamp (the next board number), without --line")
            ->type_name("FILE");
    auto* stamp = cli.add_option("--stamp", o.stamp,
                                 "Write a 64-byte board stamp into each board's image at ADDR; a "
                                 "board that holds a valid one keeps its number")
                      ->type_name("ADDR");
    cli.add_flag("--new-stamp", o.newStamp, "With --stamp: a new number for every board")
        ->needs(stamp);
    // Tied here because --stamp is declared after the counter, and --line must already exist to be
    // found by name. This exclusion sees the command line only; a store named by VELLUMIN_LINE is
    // caught in ParseStationOptions.
    counter->needs(stamp);
    counter->excludes("--line");
    cli.add_option("--screenshot", o.screenshot,
                   "With --count: once the boards have ended, render the window into PNG_FILE "
                   "and end")
        ->type_name("PNG_FILE");
}

}  // namespace

// Declares the options on a CLI::App that is never parsed, so that this help comes from the same
// declarations as the real parser.
std::string StationHelpSection() {
    CLI::App cli;
    StationOptions o;
    bool station = false;
    bool verify = false;
    DeclareStationOptions(cli, o, station, verify);
    std::vector<const CLI::Option*> own;
    // Leaves out --station, which the text below already names, and the help option that CLI11
    // adds by itself. The pointers kept belong to `cli` and are good only while it lives.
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
    // The checks further down take an empty string for an option that was not given, so an empty
    // value such as --stamp= has to be refused before them.
    for (const auto& [name, needs] :
         {std::pair{"--count", "a number of boards"}, std::pair{"--report", "a file name"},
          std::pair{"--stamp", "an address"}, std::pair{"--stamp-counter", "a file name"},
          std::pair{"--line", "sqlite:PATH or a postgresql:// URL"},
          std::pair{"--screenshot", "a file name"}})
        startup.RefuseEmptyValue(name, needs);

    // The optional is tested, not the number in it, so a status of 0 ends the parsing too.
    if (const std::optional<int> ended = startup.Parse(cli, args, "vellumin", out, err))
        return *ended;
    if (verify && !o.stamp.empty()) {
        err = "vellumin: --stamp stamps the boards that the station programs, not --verify.\n";
        return 2;
    }
    // True for a store named by the option or by the environment. The next two tests then leave a
    // stamped run exactly one source of board numbers: with neither a store nor a counter file it
    // is refused, and with both as well.
    const bool line = !jobs::LineUrlFrom(o.line).empty();
    if (!o.stamp.empty() && o.stampCounter.empty() && !line) {
        err =
            "vellumin: --stamp needs the board numbers: --line=URL (or VELLUMIN_LINE), or "
            "--stamp-counter=FILE.\n";
        return 2;
    }
    if (!o.stampCounter.empty() && line) {
        err =
            "vellumin: --stamp-counter excludes --line (VELLUMIN_LINE is set): the line's store "
            "numbers the boards.\n";
        return 2;
    }
    if (!o.screenshot.empty() && o.count == 0) {
        err = "vellumin: --screenshot needs --count.\n";
        return 2;
    }
    // The command is pointed to, not owned. Its writesFlash later decides whether the emulated
    // flash is opened read-only.
    o.command = verify ? &jobs::VerifyCommand() : jobs::FindCommand("program");
    Checked<ModuleChoice> choice = startup.Choice();
    if (!choice) {
        err = "vellumin: " + choice.refusal().words + "\n";
        return choice.refusal().status;
    }
    o.module = std::move(*choice);
    return o;
}

namespace {

// What the station was given and checked before any module is opened.
struct StationPlan {
    jobs::CheckedBitFile design;
    // Empty without --stamp, as `sck` is without --fast.
    std::optional<jobs::StampPlan> stamp;
    std::optional<fast::Sck> sck;
};

// The design, the stamp's address and the fast SCK, checked; the refusal in words otherwise.
Checked<StationPlan> CheckStation(const StationOptions& o) {
    StationPlan plan;
    Checked<jobs::CheckedBitFile> design = jobs::CheckFile(*o.command, o.file);
    if (!design)
        return design.refusal();
    plan.design = std::move(*design);
    if (!o.stamp.empty()) {
        // The address is checked against the design, so the design has to be loaded first.
        const Checked<std::int32_t> address = jobs::StampAddressFor(plan.design, o.stamp);
        if (!address)
            return address.refusal();
        // The null pointer stands until RunStation sets `numbers` in its own copy, once the line's
        // store is open.
        plan.stamp = jobs::StampPlan{*address, o.stampCounter, nullptr, o.newStamp};
    }
    if (o.fast) {
        const SckChoice chosen = ChooseFastSck(fast::kDefaultSckHz, true);
        if (!chosen.ok())
            return UsageRefusal(chosen.refusal);
        plan.sck = chosen.sck;
    }
    return plan;
}

// What the header names: the design's file, its digest, the mode.
StationDesign DesignShown(const StationOptions& o, const StationPlan& plan) {
    StationDesign shown;
    shown.fileName = QString::fromStdString(std::filesystem::path(o.file).filename().string());
    shown.sha256 = QString::fromStdString(plan.design.Sha256());
    // A command named "program" with --fast and --stamp reads "program (fast), stamped".
    shown.mode =
        QString::fromUtf8(o.command->name.data(), static_cast<int>(o.command->name.size())) +
        (o.fast ? " (fast)" : "") + (plan.stamp ? QStringLiteral(", stamped") : QString());
    return shown;
}

// Ctrl-C and SIGTERM stop the line as closing the window does, without asking; `watch` looks for
// them on the window's thread.
void StopOnSignals(StationWindow& window, QTimer& watch) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // From here on neither signal ends the process by itself: the stop waits for the next tick of
    // `watch`, every 100 ms while events are processed.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    QObject::connect(&watch, &QTimer::timeout, &window, [&window] {
        // StopLine is called again at each tick until the line has ended, so it must bear repeated
        // calls.
        if (g_stopSignal.load() && window.LineRunning())
            window.StopLine();
    });
    watch.start(100);
}

// Runs the window until it is closed or the line has ended; false when the screenshot asked for
// could not be written.
bool RunWindow(const StationOptions& o, StationWindow& window, const jobs::WatchSetup& setup,
               const jobs::LineReport& report) {
    window.ShowFitted();
    QTimer signalWatch;
    StopOnSignals(window, signalWatch);
    bool shot = true;
    // Connected before the line starts, so that its end cannot be missed. The picture is taken
    // before quit(), while the window still shows the boards.
    QObject::connect(&window, &StationWindow::LineEnded, &window, [&] {
        if (!o.screenshot.empty())
            shot = window.grab().toImage().save(QString::fromStdString(o.screenshot), "PNG");
        QApplication::quit();
    });
    window.StartLine(setup, report);
    QApplication::exec();
    // exec() can return with the line still running, for instance when the window is closed.
    // Events are processed until it ends, and LineEnded may still set `shot` meanwhile, so `shot`
    // is read only after the loop.
    if (window.LineRunning()) {
        window.StopLine();
        while (window.LineRunning())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    return shot;
}

}  // namespace

int RunStation(const StationOptions& o) {
    const Checked<StationPlan> plan = CheckStation(o);
    if (!plan) {
        Complain(plan.refusal().words);
        return plan.refusal().status;
    }
    jobs::ReportWriter report;
    if (!o.report.empty()) {
        if (const Checked<> opened = jobs::OpenReport(report, o.report); !opened) {
            Complain(opened.refusal().words);
            return opened.refusal().status;
        }
    }
    // The line: its spool flushed, its schema checked, before any board is started.
    std::unique_ptr<jobs::LineKeeper> line;
    // Without a URL `line` stays null, and the stamp plan and the line report below are given that
    // null pointer.
    if (const std::string url = jobs::LineUrlFrom(o.line); !url.empty()) {
        Checked<std::unique_ptr<jobs::LineKeeper>> opened = jobs::LineKeeper::Open(url);
        if (!opened) {
            Complain(opened.refusal().words);
            return opened.refusal().status;
        }
        line = std::move(*opened);
    }
    // Declared before the driver that is started with it, so that it is destroyed after it.
    RealClock clock;
    ModuleChoice choice = o.module;
    choice.emulator.readOnly = !o.command->writesFlash;
    // A flash file in use or that may not be written is a failure; a wrong one (or a bad fault
    // name) a usage error, as on the command line.
    Checked<std::unique_ptr<ModuleDriver>> started = StartModuleDriver(clock, choice);
    if (!started) {
        Complain(started.refusal().words);
        return started.refusal().status;
    }
    const std::unique_ptr<ModuleDriver> module = std::move(*started);

    // The setup borrows: it points into `module`, `plan`, `line` and `arrivals`. All of them are
    // declared before the window and so destroyed after it; keep that order.
    jobs::WatchSetup setup;
    setup.devices = &module->enumerator();
    setup.driver = &module->driver();
    setup.job.command = o.command;
    setup.job.file = o.file;
    setup.job.bitFile = &plan->design;
    setup.job.fastSck = plan->sck;
    setup.stamp = plan->stamp;
    if (setup.stamp)
        setup.stamp->numbers = line.get();
    if (o.count > 0)
        setup.count = o.count;
    // USB arrivals are followed for a real module only. With the emulator, or when Start gives
    // nothing, setup.changed is left as it is.
    const auto arrivals = module->emulator() == nullptr ? jobs::UsbArrivals::Start() : nullptr;
    if (arrivals)
        setup.changed = &arrivals->changed();

    StationWindow window(DesignShown(o, *plan));
    // When the totals cannot be read, the words of the refusal are shown in their place.
    if (line)
        window.SetTodayTotalsSource([keeper = line.get()] {
            const Checked<std::string> totals = jobs::LineTotalsToday(keeper->store());
            return totals ? *totals : totals.refusal().words;
        });
    const bool shot =
        RunWindow(o, window, setup, {o.report.empty() ? nullptr : &report, o.report, line.get()});
    // Saved once the line has ended and before a failed screenshot is reported, so that a missing
    // picture does not cost the flash contents.
    if (const Checked<> saved = module->SaveEmulatedFlash(); !saved) {
        Complain(saved.refusal().words);
        return 1;
    }
    if (!shot) {
        Complain("could not write the screenshot " + o.screenshot + ".");
        return 1;
    }
    return window.ExitStatus();
}

}  // namespace vellumin::app
