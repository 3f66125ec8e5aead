// The station window on screens of several sizes and scales, with 1 to 16 ports: it must lie
// within the screen's available geometry, with every tile, the header, the log and the footer
// inside it, and no label may cut its text (what does not fit is elided, the whole text in the
// tooltip).
//
// Each case runs in a child process of this program (`--child WIDTH HEIGHT SCALE PORTS [PNG]`),
// since the screen and the scale are fixed when the application starts: the test case gives the
// child Qt's offscreen platform with a screen of that size (a configuration file) and
// QT_SCALE_FACTOR. station_fit_x11_test.sh runs the same child on an X server with a window
// manager, where the window's frame is the manager's.
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/station_window.h"

namespace {

using vellumin::Outcome;
using vellumin::app::FitLabel;
using vellumin::app::StationWindow;

QString Where(const QRect& r) {
    return QStringLiteral("%1x%2%3%4%5%6")
        .arg(r.width())
        .arg(r.height())
        .arg(r.x() >= 0 ? "+" : "")
        .arg(r.x())
        .arg(r.y() >= 0 ? "+" : "")
        .arg(r.y());
}

QRect OnScreen(const QWidget& widget) {
    return {widget.mapToGlobal(QPoint(0, 0)), widget.size()};
}

// The line as the window shows it mid-shift: a passed board with its number, a failed one with
// a long reason, one with a long serial being programmed, one passed and pulled, the rest waiting.
void FillLine(StationWindow& window, int first, int last) {
    for (int p = first; p <= last; ++p) {
        const std::string path = "1-" + std::to_string(p);
        const QString serial = p == 3 ? QStringLiteral("KVX-LINE7-FIXTURE-A-000000000003")
                                      : QStringLiteral("KVX%1").arg(p, 4, 10, QLatin1Char('0'));
        window.PortArrived(path, serial);
        if (p % 4 == 1) {
            window.BoardStarted(path, 1000 + p);
            window.BoardEnded(path, Outcome::Success, {});
        } else if (p % 4 == 2) {
            window.BoardStarted(path, 1000 + p);
            window.BoardEnded(path, Outcome::Failure,
                              QStringLiteral("Verify failed at flash address 0x01F3A0: read 0x00, "
                                             "expected 0xFF (the board's flash does not hold "
                                             "the design)."));
        } else if (p % 4 == 3) {
            window.BoardStarted(path, 1000 + p);
            window.BoardProgress(path, 40, 100);
        } else if (p == 4) {
            window.BoardStarted(path, 1000 + p);
            window.BoardEnded(path, Outcome::Success, {});
            window.PortLeft(path);
        }
    }
}

// What is wrong with the window as it stands, one line each.
QStringList Problems(StationWindow& window) {
    QStringList problems;
    const QRect room = window.screen()->availableGeometry();
    // At a scale above 1 Qt rounds a frame of an odd number of pixels (openbox's title bar) to
    // logical pixels: one logical pixel of slack for the frame alone.
    const int slack = window.devicePixelRatio() > 1 ? 1 : 0;
    if (!room.adjusted(-slack, -slack, slack, slack).contains(window.frameGeometry()))
        problems << QStringLiteral("window %1 (frame) outside the available %2")
                        .arg(Where(window.frameGeometry()), Where(room));
    std::vector<std::pair<QString, QWidget*>> parts;
    for (const char* name : {"header", "footer", "log"})
        parts.emplace_back(name, window.findChild<QWidget*>(name));
    for (vellumin::app::StationTile* tile : window.Tiles())
        parts.emplace_back(QStringLiteral("tile ") + tile->serial(), tile);
    for (const auto& [name, part] : parts) {
        if (part == nullptr || !part->isVisible() || part->width() <= 0 || part->height() <= 0)
            problems << name + QStringLiteral(" not shown");
        else if (!room.contains(OnScreen(*part)) || !window.rect().contains(part->geometry()))
            problems << QStringLiteral("%1 %2 outside the screen or the window")
                            .arg(name, Where(OnScreen(*part)));
    }
    // Tiles share the space: none overlaps another.
    const auto tiles = window.Tiles();
    for (std::size_t i = 0; i < tiles.size(); ++i)
        for (std::size_t j = i + 1; j < tiles.size(); ++j)
            if (tiles[i]->geometry().intersects(tiles[j]->geometry()))
                problems << QStringLiteral("tiles %1 and %2 overlap").arg(i).arg(j);
    for (FitLabel* label : window.findChildren<FitLabel*>()) {
        if (!label->isVisibleTo(&window) || label->fullText().isEmpty())
            continue;
        const QRect space = label->contentsRect();
        const QFontMetrics metrics(label->font());
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        int widest = 0;
        for (const QString& line : lines)
            widest = std::max(widest, metrics.horizontalAdvance(line));
        const QString what = QStringLiteral("label \"%1\"").arg(label->fullText());
        if (label->text().isEmpty())
            problems << what + QStringLiteral(" shows nothing");
        if (widest > space.width() || metrics.lineSpacing() * lines.size() > space.height() + 1)
            problems << QStringLiteral("%1 needs %2x%3, has %4x%5")
                            .arg(what)
                            .arg(widest)
                            .arg(metrics.lineSpacing() * lines.size())
                            .arg(space.width())
                            .arg(space.height());
        if (label->text() != label->fullText() && label->toolTip() != label->fullText())
            problems << what + QStringLiteral(" is cut without the whole text in its tooltip");
    }
    return problems;
}

int RunChild(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 6)
        return 2;
    const int ports = std::atoi(argv[5]);
    StationWindow window({QStringLiteral("kvx-line7-production-design-rev-c.bit"),
                          QStringLiteral("3f1c9e0b5a7d24c6e8f0a1b2c3d4e5f6"),
                          QStringLiteral("program (fast), stamped")});
    window.ShowFitted();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) {
        std::puts("the window was never shown");
        return 1;
    }
    // The first board first, the others after the window is up: arrivals must not make it grow.
    FillLine(window, 1, 1);
    QTest::qWait(50);
    FillLine(window, 2, ports);
    // A window manager maximises in its own time: wait (bounded) until the window has settled.
    QStringList problems;
    for (int tries = 0; tries < 60; ++tries) {
        QTest::qWait(50);
        problems = Problems(window);
        if (problems.isEmpty() && tries >= 2)
            break;
    }
    if (argc > 6)
        window.grab().save(QString::fromLocal8Bit(argv[6]), "PNG");
    for (const QString& problem : problems)
        std::printf("%s\n", qPrintable(problem));
    return problems.isEmpty() ? 0 : 1;
}

}  // namespace

class StationFitTest : public QObject {
    Q_OBJECT
  private slots:
    void fits_data();
    void fits();
};

void StationFitTest::fits_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("ports");
    for (const QSize screen : {QSize(1024, 768), QSize(1280, 800), QSize(1920, 1080)})
        for (const int scale : {1, 2})
            for (const int ports : {1, 4, 8, 16})
                QTest::addRow("%dx%d scale %d, %d ports", screen.width(), screen.height(), scale,
                              ports)
                    << screen.width() << screen.height() << scale << ports;
}

void StationFitTest::fits() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, scale);
    QFETCH(int, ports);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // One screen of that size, with frame margins on the windows, as a desktop has.
    const QString config = dir.filePath("screen.json");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("{\"windowFrameMargins\": true, \"screens\": [{\"name\": \"line\", "
                              "\"x\": 0, \"y\": 0, \"width\": %1, \"height\": %2, "
                              "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                   .arg(width)
                   .arg(height)
                   .toUtf8());
    file.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    env.insert("QT_SCALE_FACTOR", QString::number(scale));
    child.setProcessEnvironment(env);
    QStringList args{"--child", QString::number(width), QString::number(height),
                     QString::number(scale), QString::number(ports)};
    // VELLUMIN_STATION_SHOTS=DIR: keep a picture of each case there.
    if (const QString shots = qEnvironmentVariable("VELLUMIN_STATION_SHOTS"); !shots.isEmpty())
        args << QStringLiteral("%1/station-%2x%3-scale%4-%5ports.png")
                    .arg(shots)
                    .arg(width)
                    .arg(height)
                    .arg(scale)
                    .arg(ports);
    child.start(QCoreApplication::applicationFilePath(), args);
    QVERIFY(child.waitForFinished(60000));
    const QString said = QString::fromLocal8Bit(child.readAllStandardOutput());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(said + QString::fromLocal8Bit(child.readAllStandardError())));
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child")
        return RunChild(argc, argv);
    QApplication app(argc, argv);
    StationFitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "station_fit_test.moc"
