// The station window on a line of emulated modules, with the test as the operator: tiles appear
// in port order as boards are plugged in, and change state as the boards go on and end.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/station_window.h"
#include "jobs/history.h"
#include "jobs/line_keeper.h"
#include "jobs/module_run.h"
#include "jobs/report.h"
#include "jobs/watch.h"
#include "link/clock.h"
#include "startup/module_driver.h"

namespace {

namespace fs = std::filesystem;
using vellumin::app::StationTile;
using vellumin::app::StationWindow;
using vellumin::app::TileState;

void Put(const fs::path& path, const std::string& text) {
    const fs::path next = path.string() + ".new";
    std::ofstream(next) << text;
    fs::rename(next, path);
}

// A line of emulated modules behind a plug file, and the program of the example design on it:
// what each station test starts from. Start() says what went wrong, or nothing.
struct EmulatedLine {
    vellumin::RealClock clock;
    std::unique_ptr<vellumin::ModuleDriver> module;
    const vellumin::jobs::Command* program = vellumin::jobs::FindCommand("program");
    vellumin::jobs::CheckedBitFile design;
    vellumin::jobs::WatchSetup setup;

    std::string Start(const fs::path& root, const fs::path& plug, int modules,
                      const std::string& fault,
                      vellumin::emu::TimingProfile timing = vellumin::emu::TimingProfile::Typical) {
        vellumin::ModuleChoice choice;
        choice.emulate = true;
        choice.emulator.timing = timing;
        for (int k = 1; k <= modules; ++k)
            choice.emulator.flashFiles.push_back(
                (root / ("f" + std::to_string(k) + ".bin")).string());
        choice.emulator.pluggedFile = plug.string();
        choice.emulator.fault = fault;
        std::string error;
        module = vellumin::ModuleDriver::Start(clock, choice, error);
        if (module == nullptr)
            return error;
        auto checked = vellumin::jobs::CheckFile(*program, VELLUMIN_EXAMPLE_BIT);
        if (!checked)
            return checked.refusal().words;
        design = std::move(*checked);
        setup.devices = &module->enumerator();
        setup.driver = &module->driver();
        setup.job.command = program;
        setup.job.file = VELLUMIN_EXAMPLE_BIT;
        setup.job.bitFile = &design;
        return {};
    }
};

}  // namespace

class StationTest : public QObject {
    Q_OBJECT
  private slots:
    void TilesFollowThePlugFile();
    void RateCountsTheLastHour();
    void ResultStaysUntilTheNextBoardStarts();
    void FooterShowsTheLinesTotalsOfToday();
};

void StationTest::TilesFollowThePlugFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path plug = root / "plugged";
    Put(plug, "");

    // The third board fails on its first page.
    EmulatedLine line;
    const std::string problem = line.Start(root, plug, 3, "EMU0003=write-fails:40");
    QVERIFY2(problem.empty(), problem.c_str());
    const vellumin::jobs::CheckedBitFile& design = line.design;
    vellumin::jobs::WatchSetup& setup = line.setup;
    std::string error;
    vellumin::jobs::ReportWriter report;
    const std::string reportPath = (root / "report.jsonl").string();
    QVERIFY(report.Open(reportPath, error));
    setup.stamp = vellumin::jobs::StampPlan{0x3F000, (root / "counter").string()};

    StationWindow window({"example.bit", QString::fromStdString(design.Sha256()), "program"});
    window.show();
    QVERIFY(window.HeaderText().contains("example.bit"));
    QVERIFY(window.HeaderText().contains(QString::fromStdString(design.Sha256().substr(0, 12))));
    QVERIFY(window.Tiles().empty());
    window.StartLine(setup, {&report, reportPath});

    // A board arrives: programmed (with its bar), verified, passed, numbered.
    Put(plug, "EMU0001");
    QTRY_COMPARE(window.Tiles().size(), std::size_t{1});
    StationTile* first = window.TileAt("emu-1");
    QVERIFY(first != nullptr);
    QCOMPARE(first->serial(), QStringLiteral("EMU0001"));
    QTRY_COMPARE(first->state(), TileState::Programming);
    QTRY_VERIFY(first->progress() > 0);
    QTRY_COMPARE_WITH_TIMEOUT(first->state(), TileState::Verifying, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(first->state(), TileState::Passed, 20000);
    QCOMPARE(first->stateText(), QStringLiteral("PASSED"));
    QCOMPARE(first->boardNumberText(), QStringLiteral("Board #1"));

    // The third port before the second: the tiles stay in port order. Its board fails, with
    // the reason on the tile.
    Put(plug, "EMU0001 EMU0003");
    QTRY_COMPARE(window.Tiles().size(), std::size_t{2});
    StationTile* third = window.TileAt("emu-3");
    QTRY_COMPARE_WITH_TIMEOUT(third->state(), TileState::Failed, 20000);
    QCOMPARE(third->stateText(), QStringLiteral("FAILED"));
    QVERIFY(!third->detail().isEmpty());
    QCOMPARE(third->boardNumberText(), QStringLiteral("Board #2"));
    QTRY_VERIFY(window.FooterText().contains("Boards done: 2"));
    QVERIFY(window.FooterText().contains("Passed: 1"));
    QVERIFY(window.FooterText().contains("Failed: 1"));

    // The failed board is pulled: its failure stays in sight, with its reason, number and end
    // time, until the next board starts there. The first board is not programmed again while it
    // stays.
    const QString reason = third->detail();
    Put(plug, "EMU0001");
    QTRY_VERIFY(!third->boardPresent());
    QCOMPARE(third->state(), TileState::Failed);
    QCOMPARE(third->serial(), QStringLiteral("EMU0003"));
    QCOMPARE(third->detail(), reason);
    QCOMPARE(third->boardNumberText(), QStringLiteral("Board #2"));
    QVERIFY(!third->endedText().isEmpty());
    QCOMPARE(third->countsText(), QStringLiteral("Passed 0   Failed 1"));
    QCOMPARE(first->state(), TileState::Passed);
    QCOMPARE(first->countsText(), QStringLiteral("Passed 1   Failed 0"));
    // The log: newest first, each with its time, port, serial, number, result and reason.
    const std::vector<QStringList> log = window.LogRows();
    QCOMPARE(log.size(), std::size_t{2});
    QCOMPARE(log[0].mid(1), (QStringList{"emu-3", "EMU0003", "Board #2", "FAILED", reason}));
    QCOMPARE(log[1].mid(1), (QStringList{"emu-1", "EMU0001", "Board #1", "PASSED", ""}));
    QVERIFY(QTime::fromString(log[0][0], "HH:mm:ss").isValid());
    // Two boards are too few for a rate.
    QVERIFY2(window.FooterText().contains("Boards per hour: \u2014"),
             qPrintable(window.FooterText()));

    // The next board on that port: the failure gives way to it, and the port counts both.
    Put(plug, "EMU0001 EMU0003");
    QTRY_VERIFY(third->boardPresent());
    QTRY_COMPARE(third->boardNumberText(), QStringLiteral("Board #3"));
    QTRY_VERIFY_WITH_TIMEOUT(third->countsText() == "Passed 1   Failed 1" ||
                                 third->countsText() == "Passed 0   Failed 2",
                             30000);
    QCOMPARE(window.LogRows().size(), std::size_t{3});
    QCOMPARE(window.LogRows().front()[3], QStringLiteral("Board #3"));

    // The third port pulled, the second plugged: the tiles stay in port order.
    Put(plug, "EMU0001 EMU0002");
    QTRY_COMPARE(window.Tiles().size(), std::size_t{3});
    QCOMPARE(window.Tiles()[1], window.TileAt("emu-2"));

    // Closed while the second board is in progress: the window asks first. Answered no, the
    // line goes on; answered yes, the board ends interrupted and the window closes.
    StationTile* second = window.TileAt("emu-2");
    QTRY_COMPARE(second->state(), TileState::Programming);
    QVERIFY(window.LineRunning());
    for (const auto button : {QMessageBox::No, QMessageBox::Yes}) {
        QTimer::singleShot(200, [button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            QVERIFY(box->text().contains("being programmed"));
            box->button(button)->click();
        });
        window.close();
        if (button == QMessageBox::No) {
            QVERIFY(window.isVisible());
            QVERIFY(window.LineRunning());
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(!window.LineRunning(), 20000);
    QTRY_VERIFY(!window.isVisible());
    QCOMPARE(second->state(), TileState::Interrupted);
    QCOMPARE(second->stateText(), QStringLiteral("Interrupted"));
    QCOMPARE(window.ExitStatus(), 130);
    QVERIFY(window.FooterText().contains("Boards done: 4"));
    // From the third board on, the footer counts the boards of the last hour.
    QVERIFY2(window.FooterText().contains("Boards per hour: 4"), qPrintable(window.FooterText()));
}

void StationTest::RateCountsTheLastHour() {
    // Boards told to the window as the line tells them, on a clock the test moves.
    vellumin::VirtualClock clock;
    StationWindow window({"example.bit", "00", "program"});
    window.SetClock(clock);
    window.PortArrived("1-1", "KVX0001");
    const auto board = [&](vellumin::Outcome outcome) {
        window.BoardStarted("1-1", std::nullopt);
        clock.SleepFor(std::chrono::milliseconds(50));
        window.BoardEnded("1-1", outcome, outcome == vellumin::Outcome::Success ? "" : "No reply.");
    };
    QCOMPARE(window.RateText(), QStringLiteral("Boards per hour: \u2014"));
    // Two boards within a tenth of a second are no rate at all.
    board(vellumin::Outcome::Failure);
    board(vellumin::Outcome::Failure);
    QCOMPARE(window.RateText(), QStringLiteral("Boards per hour: \u2014"));
    board(vellumin::Outcome::Success);
    QCOMPARE(window.RateText(), QStringLiteral("Boards per hour: 3"));
    QVERIFY(window.FooterText().endsWith(window.RateText()));
    // Half an hour on, one more; an hour after the first three, only that one is counted.
    clock.SleepFor(std::chrono::minutes(30));
    board(vellumin::Outcome::Success);
    QCOMPARE(window.RateText(), QStringLiteral("Boards per hour: 4"));
    clock.SleepFor(std::chrono::minutes(31));
    QCOMPARE(window.RateText(), QStringLiteral("Boards per hour: 1"));
    // The port counts its own boards.
    QCOMPARE(window.TileAt("1-1")->countsText(), QStringLiteral("Passed 2   Failed 2"));
}

void StationTest::ResultStaysUntilTheNextBoardStarts() {
    StationWindow window({"example.bit", "00", "program"});
    window.PortArrived("1-1", "KVX0001");
    StationTile* tile = window.TileAt("1-1");
    window.BoardStarted("1-1", 7);
    window.PortLeft("1-1");  // pulled while it runs: it ends with its own failure
    QCOMPARE(tile->state(), TileState::Programming);
    window.BoardEnded("1-1", vellumin::Outcome::Failure, "No reply from KVX module.");
    // Another board arrives: the failure stays, under the serial of the board that failed.
    window.PortArrived("1-1", "KVX0002");
    QCOMPARE(tile->state(), TileState::Failed);
    QCOMPARE(tile->serial(), QStringLiteral("KVX0001"));
    QCOMPARE(tile->detail(), QStringLiteral("No reply from KVX module."));
    QCOMPARE(tile->boardNumberText(), QStringLiteral("Board #7"));
    QVERIFY(!tile->boardPresent());
    // It starts: the tile is the new board's.
    window.BoardStarted("1-1", 8);
    QCOMPARE(tile->state(), TileState::Programming);
    QCOMPARE(tile->serial(), QStringLiteral("KVX0002"));
    QCOMPARE(tile->detail(), QString());
    QCOMPARE(tile->endedText(), QString());
    QCOMPARE(tile->boardNumberText(), QStringLiteral("Board #8"));
    QCOMPARE(tile->countsText(), QStringLiteral("Passed 0   Failed 1"));
}

// With a line's store, the station numbers its boards from the store, keeps their records there,
// and its footer shows the store's totals of today, from the start and after each board.
void StationTest::FooterShowsTheLinesTotalsOfToday() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path plug = root / "plugged";
    Put(plug, "");
    auto opened = vellumin::jobs::LineKeeper::Open("sqlite:" + (root / "line.db").string());
    QVERIFY2(opened.ok(), opened ? "" : opened.refusal().words.c_str());
    vellumin::jobs::LineKeeper& keeper = **opened;

    // The second board fails on its first page.
    EmulatedLine line;
    const std::string problem =
        line.Start(root, plug, 2, "EMU0002=write-fails:40", vellumin::emu::TimingProfile::Instant);
    QVERIFY2(problem.empty(), problem.c_str());
    const vellumin::jobs::CheckedBitFile& design = line.design;
    vellumin::jobs::WatchSetup& setup = line.setup;
    setup.stamp = vellumin::jobs::StampPlan{0x3F000, "", &keeper, false};
    StationWindow window({"example.bit", QString::fromStdString(design.Sha256()), "program"});
    window.SetTodayTotalsSource([&keeper] {
        const auto totals = vellumin::jobs::LineTotalsToday(keeper.store());
        return totals ? *totals : totals.refusal().words;
    });
    auto* today = window.findChild<vellumin::app::FitLabel*>("today");
    QVERIFY(today != nullptr);
    window.show();
    window.StartLine(setup, {nullptr, "", &keeper});
    QTRY_COMPARE(today->fullText(), QStringLiteral("Line today: 0 boards, 0 passed, 0 failed"));

    Put(plug, "EMU0001");
    QTRY_COMPARE_WITH_TIMEOUT(today->fullText(),
                              QStringLiteral("Line today: 1 board, 1 passed, 0 failed"), 20000);
    QVERIFY(today->isVisible());
    QCOMPARE(window.TileAt("emu-1")->boardNumberText(), QStringLiteral("Board #1"));
    Put(plug, "EMU0001 EMU0002");
    QTRY_COMPARE_WITH_TIMEOUT(today->fullText(),
                              QStringLiteral("Line today: 2 boards, 1 passed, 1 failed"), 20000);
    QCOMPARE(window.TileAt("emu-2")->boardNumberText(), QStringLiteral("Board #2"));
    window.StopLine();
    QTRY_VERIFY_WITH_TIMEOUT(!window.LineRunning(), 20000);

    vellumin::jobs::HistoryQuery query;
    const auto records = keeper.store().History(query);
    QVERIFY(records.ok());
    QCOMPARE(records->size(), std::size_t{2});
    QCOMPARE((*records)[0].serial, std::string("EMU0002"));
    QVERIFY(!(*records)[0].success);
    QCOMPARE((*records)[1].boardNumber, std::optional<std::uint32_t>(1));
    QCOMPARE((*records)[1].numberKept, std::optional<bool>(false));
}

QTEST_MAIN(StationTest)
#include "station_test.moc"
