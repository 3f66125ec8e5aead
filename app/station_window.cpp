#include "app/station_window.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScreen>
#include <QTextLayout>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>

#include "jobs/job_console.h"
#include "jobs/printable.h"
#include "link/clock.h"

namespace vellumin::app {
namespace {

// Up to four ports in one row; beyond, as many rows as it takes, the columns shared out evenly
// (five ports: three and two; sixteen: four by four).
int ColumnsFor(int ports) {
    if (ports <= 4)
        return std::max(ports, 1);
    const int rows = (ports + 3) / 4;
    return (ports + rows - 1) / rows;
}

// Colour, frame and symbol of each state: a colour-blind operator tells them apart by the word,
// the symbol and the frame (thin for waiting, dashed while working, thick solid for passed,
// thick double for failed). Border widths are those of a full-size tile.
struct Look {
    const char* symbol;
    const char* background;
    int border;
    const char* line;
    const char* colour;
};

Look LookOf(TileState state) {
    switch (state) {
        case TileState::Waiting:
            return {"\u25CB", "#eeeeee", 2, "solid", "#9e9e9e"};  // white circle
        case TileState::Programming:
            return {"\u25B6", "#d6e6ff", 4, "dashed", "#1e5bb8"};  // play triangle
        case TileState::Verifying:
            return {"\u25C6", "#e6dcff", 4, "dashed", "#5a3fb0"};  // diamond
        case TileState::Passed:
            return {"\u2714", "#b9f0b9", 8, "solid", "#1b7a1b"};  // check mark
        case TileState::Failed:
            return {"\u2718", "#ffb3b3", 9, "double", "#b00000"};  // cross
        case TileState::Interrupted:
            return {"\u25A0", "#ffe0a8", 6, "dotted", "#a86400"};  // square
    }
    return {"?", "#ffffff", 2, "solid", "black"};
}

QString NumberText(std::optional<std::uint32_t> number) {
    return number ? QStringLiteral("Board #%1").arg(*number) : QString();
}

// The lines of `text` wrapped at `width` in `font`, at most `maxLines` of them, the last one
// elided when the text goes on.
QStringList WrapAndElide(const QString& text, const QFont& font, int width, int maxLines) {
    QStringList lines;
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() + 1 == maxLines) {
            lines << metrics.elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight,
                                        width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // A line that the layout could not break (no room for one letter) is elided too.
    for (QString& line : lines)
        if (metrics.horizontalAdvance(line) > width)
            line = metrics.elidedText(line, Qt::ElideRight, width);
    return lines;
}

// One board's console: its status texts and progress go to its tile, through queued calls; every
// chooser is answered with the design (or the board's stamped image). What the terminal prints of
// a command's own (info's lines, --verbose's notes) has no place on a tile.
class TileConsole final : public jobs::JobConsole {
  public:
    // Built on the board's own thread and used for one run there; it only posts to the window and
    // never touches a widget.
    TileConsole(StationWindow* window, std::string busPath, std::string file)
        : m_window(window), m_busPath(std::move(busPath)), m_file(std::move(file)) {}

    void SetStatus(std::string_view text) override {
        const QString status = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
        QMetaObject::invokeMethod(
            m_window, [w = m_window, p = m_busPath, status] { w->BoardStatus(p, status); },
            Qt::QueuedConnection);
    }
    void SetByteCount(std::int32_t) override {}
    void RefreshConsole() override {}
    void SetProgressRange(int upper) override {
        m_range = upper;
        m_percent = -1;
    }
    void SetProgress(int position) override {
        const int percent = m_range > 0 ? static_cast<int>(position * 100LL / m_range) : 0;
        if (percent == m_percent)
            return;
        m_percent = percent;
        QMetaObject::invokeMethod(
            m_window, [w = m_window, p = m_busPath, percent] { w->BoardProgress(p, percent, 100); },
            Qt::QueuedConnection);
    }
    void RepaintNow() override {}
    // The board's first failure reaches its tile when the board ends.
    void ShowError(std::string_view) override {}
    FileChoice ChooseFile(FileKind, std::string_view, std::string_view) override {
        return {true, m_file};
    }
    void DispatchPendingEvent() override {}
    void Print(std::string_view) override {}
    void PrintData(std::string_view) override {}
    void Note(std::string_view) override {}

  private:
    StationWindow* m_window;
    std::string m_busPath;
    std::string m_file;
    // Until SetProgressRange is called, positions count as percentages.
    int m_range = 100;
    int m_percent = -1;
};

// The window as a front-end of the line: what the line tells is passed on to the window's
// thread; each board runs on a console of its tile.
class WindowLine final : public jobs::LineFrontEnd {
  public:
    WindowLine(StationWindow* window, std::function<std::string()> totals)
        : m_window(window), m_totals(std::move(totals)) {}

    void PortArrived(const jobs::AttachedModule& module) override {
        // A module without a serial is named by its port, as on the command line.
        const QString serial = QString::fromStdString(
            module.serial.empty() ? module.busPath : jobs::PrintableSerial(module.serial));
        Post([w = m_window, p = module.busPath, serial] { w->PortArrived(p, serial); });
    }
    void PortLeft(const std::string& busPath) override {
        Post([w = m_window, busPath] { w->PortLeft(busPath); });
    }
    void BoardStarted(const jobs::WatchBoard& board) override {
        Post([w = m_window, p = board.module.busPath, n = board.boardNumber] {
            w->BoardStarted(p, n);
        });
    }
    std::unique_ptr<jobs::JobConsole> BoardConsole(const jobs::WatchBoard& board,
                                                   const std::string& file) override {
        return std::make_unique<TileConsole>(m_window, board.module.busPath, file);
    }
    void BoardDone(const jobs::WatchBoard& board, const jobs::ModuleResult& result,
                   const Checked<>& recorded) override {
        QString failure = QString::fromStdString(result.failure);
        Outcome outcome = result.outcome;
        // A board whose record could not be kept has not passed.
        if (!recorded && outcome == Outcome::Success) {
            failure = QString::fromStdString(recorded.refusal().words);
            outcome = Outcome::Failure;
        }
        Post([w = m_window, p = board.module.busPath, outcome, failure] {
            w->BoardEnded(p, outcome, failure);
        });
        // The board's record is in the store (or its spool) by now: the line's totals move on.
        ShowTotals();
    }

    // The line's totals of today, asked here on the line's thread and shown on the window's.
    void ShowTotals() {
        if (!m_totals)
            return;
        const QString text = QString::fromStdString(m_totals());
        Post([w = m_window, text] { w->SetTodayTotals(text); });
    }

  private:
    template <typename F>
    void Post(F call) {
        // The window is the context object, so the call runs on its thread and Qt drops it if the
        // window is destroyed first. Callers must capture by value, since the call outlives their
        // stack frame.
        QMetaObject::invokeMethod(m_window, std::move(call), Qt::QueuedConnection);
    }

    StationWindow* m_window;
    std::function<std::string()> m_totals;
};

const Clock& DefaultClock() {
    static const RealClock clock;
    return clock;
}

}  // namespace

QString TileStateText(TileState state) {
    switch (state) {
        case TileState::Waiting:
            return QStringLiteral("Waiting for a board");
        case TileState::Programming:
            return QStringLiteral("Programming");
        case TileState::Verifying:
            return QStringLiteral("Verifying");
        case TileState::Passed:
            return QStringLiteral("PASSED");
        case TileState::Failed:
            return QStringLiteral("FAILED");
        case TileState::Interrupted:
            return QStringLiteral("Interrupted");
    }
    return {};
}

FitLabel::FitLabel(int maxLines, int maxPixels, bool bold, QWidget* parent)
    : QLabel(parent), m_maxLines(std::max(maxLines, 1)), m_maxPixels(maxPixels) {
    QFont f = font();
    f.setBold(bold);
    setFont(f);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void FitLabel::SetFullText(const QString& text) {
    if (text == m_full)
        return;
    m_full = text;
    Refit();
}

// The label takes the room its layout gives it; it never asks for more.
QSize FitLabel::sizeHint() const {
    return {0, 0};
}
QSize FitLabel::minimumSizeHint() const {
    return {0, 0};
}

void FitLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Refit();
}

namespace {

// The lines of `paragraphs` in `font` at `width`, at most `maxLines` of them (the last one elided
// when the text goes on); `needed` says how many the whole text would take.
QStringList LayOutLines(const QStringList& paragraphs, const QFont& font, int width, int maxLines,
                        int& needed) {
    QStringList lines;
    needed = 0;
    for (int i = 0; i < paragraphs.size(); ++i) {
        const QStringList wrapped =
            QFontMetrics(font).horizontalAdvance(paragraphs[i]) <= width
                ? QStringList{paragraphs[i]}
                : WrapAndElide(paragraphs[i], font, width, std::numeric_limits<int>::max());
        needed += static_cast<int>(wrapped.size());
        const int left = maxLines - static_cast<int>(lines.size());
        if (left <= 0)
            continue;
        if (static_cast<int>(wrapped.size()) <= left && (left > 1 || i + 1 == paragraphs.size())) {
            lines << wrapped;
            continue;
        }
        // The last line there is room for takes the rest of the text, elided.
        lines << wrapped.mid(0, left - 1);
        const QString rest =
            (QStringList{wrapped.mid(left - 1).join(QLatin1Char(' '))} + paragraphs.mid(i + 1))
                .join(QLatin1Char(' '));
        lines << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
    }
    return lines;
}

}  // namespace

void FitLabel::Refit() {
    const QRect room = contentsRect();
    if (m_full.isEmpty() || room.width() <= 0 || room.height() <= 0) {
        setText(QString());
        setToolTip(QString());
        return;
    }
    // Lines broken in the text itself stay broken.
    const QStringList paragraphs = m_full.split(QLatin1Char('\n'));
    QFont f = font();
    const auto spacing = [&f](int pixels) {
        f.setPixelSize(pixels);
        return QFontMetrics(f).lineSpacing();
    };
    // The type of `lines` lines that fill the height, at most m_maxPixels.
    const auto filling = [&](int lines) {
        int pixels = std::clamp(room.height() * 3 / (4 * lines), 1, std::max(m_maxPixels, 1));
        while (pixels > 1 && spacing(pixels) * lines > room.height())
            --pixels;
        return pixels;
    };
    // The largest type at which the whole text fits, from one line per paragraph down to half
    // the type of a full label; below that, the text is elided.
    const int least = std::min(m_maxLines, static_cast<int>(paragraphs.size()));
    const int floor = std::max(1, filling(m_maxLines) / 2);
    int low = floor;
    int high = std::max(floor, filling(least));
    const auto fits = [&](int pixels) {
        const int lineSpacing = spacing(pixels);
        int needed = 0;
        LayOutLines(paragraphs, f, room.width(), m_maxLines, needed);
        return needed <= m_maxLines && needed * lineSpacing <= room.height();
    };
    while (low < high) {
        const int mid = (low + high + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    const int lineSpacing = spacing(low);
    setFont(f);
    int needed = 0;
    const int roomLines = std::clamp(room.height() / std::max(lineSpacing, 1), 1, m_maxLines);
    const QString shown =
        LayOutLines(paragraphs, f, room.width(), roomLines, needed).join(QLatin1Char('\n'));
    setText(shown);
    setToolTip(shown == m_full ? QString() : m_full);
}

StationTile::StationTile(const QString& serial, QWidget* parent)
    : QFrame(parent),
      m_serial(serial),
      m_portSerial(serial),
      m_title(new FitLabel(1, 56, true, this)),
      m_symbol(new FitLabel(1, 120, true, this)),
      m_stateText(new FitLabel(1, 80, true, this)),
      m_number(new FitLabel(2, 40, false, this)),
      m_detail(new FitLabel(3, 32, false, this)),
      m_counts(new FitLabel(1, 32, false, this)),
      m_bar(new QProgressBar(this)) {
    setObjectName("tile");
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_bar->setRange(0, 100);
    m_bar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // The bar keeps its room while hidden, so that nothing below it moves as a board goes on.
    QSizePolicy keep = m_bar->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_bar->setSizePolicy(keep);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    // Shares of the tile's height.
    layout->addWidget(m_title, 10);
    layout->addWidget(m_symbol, 17);
    layout->addWidget(m_stateText, 14);
    layout->addWidget(m_bar, 7);
    layout->addWidget(m_number, 13);
    layout->addWidget(m_detail, 16);
    layout->addWidget(m_counts, 9);
    ShowTitle();
    ShowBoardLine();
    SetState(TileState::Waiting);
}

void StationTile::SetSerial(const QString& serial) {
    m_portSerial = serial;
    // A result stays under the serial of the board it belongs to, still marked as gone when
    // another board has taken its place.
    const bool result = m_state == TileState::Passed || m_state == TileState::Failed ||
                        m_state == TileState::Interrupted;
    m_present = !result || serial == m_serial;
    if (!result)
        m_serial = serial;
    ShowTitle();
    ShowBoardLine();
}

void StationTile::SetState(TileState state, const QString& detail) {
    m_state = state;
    ApplyLook();
    m_symbol->SetFullText(QString::fromUtf8(LookOf(state).symbol));
    m_stateText->SetFullText(TileStateText(state));
    m_detail->SetFullText(detail);
    const bool working = state == TileState::Programming || state == TileState::Verifying;
    m_bar->setVisible(working);
    if (working)
        m_bar->setValue(0);
}

void StationTile::SetProgress(int position, int range) {
    m_bar->setRange(0, range);
    m_bar->setValue(position);
}

void StationTile::SetBoardNumber(std::optional<std::uint32_t> number) {
    m_numberText = NumberText(number);
    ShowBoardLine();
}

void StationTile::StartBoard(std::optional<std::uint32_t> number) {
    m_serial = m_portSerial;
    m_present = true;
    m_ended.clear();
    SetState(TileState::Programming);
    SetBoardNumber(number);
    ShowTitle();
}

void StationTile::EndBoard(TileState state, const QString& detail, const QString& endedAt) {
    if (state == TileState::Passed)
        ++m_passed;
    else
        ++m_failed;
    m_ended = endedAt;
    SetState(state, detail);
    ShowBoardLine();
}

void StationTile::BoardRemoved() {
    // A result stays, and a board still running ends with its own failure; either way the tile
    // says that its board has gone.
    m_present = false;
    ShowTitle();
    ShowBoardLine();
}

void StationTile::ShowTitle() {
    m_title->SetFullText(m_serial);
}

void StationTile::ShowBoardLine() {
    // One line where the tile is wide enough, else two: the parts break only between them.
    QStringList parts;
    if (!m_numberText.isEmpty())
        parts << m_numberText;
    if (!m_ended.isEmpty())
        parts << QStringLiteral("ended %1%2")
                     .arg(m_ended, m_present ? QString() : QStringLiteral(", removed"));
    for (QString& part : parts)
        part.replace(QLatin1Char(' '), QChar::Nbsp);
    m_number->SetFullText(parts.join(QStringLiteral("   ")));
    m_counts->SetFullText(countsText());
}

void StationTile::ApplyLook() {
    const Look look = LookOf(m_state);
    const int border = std::max(1, static_cast<int>(look.border * m_scale + 0.5));
    // A double line needs three pixels to show as two.
    const char* line = std::string_view(look.line) == "double" && border < 3 ? "solid" : look.line;
    setStyleSheet(
        QStringLiteral("QFrame#tile { background: %1; border: %2px %3 %4; border-radius: %5px; }")
            .arg(QString::fromLatin1(look.background))
            .arg(border)
            .arg(QString::fromLatin1(line), QString::fromLatin1(look.colour))
            .arg(std::max(2, static_cast<int>(12 * m_scale))));
}

void StationTile::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Borders, margins and the bar's type follow the tile's size; a full-size tile is 340 px.
    const double scale = std::clamp(std::min(width(), height()) / 340.0, 0.3, 1.5);
    const int margin = std::max(2, static_cast<int>(10 * scale));
    layout()->setContentsMargins(margin, margin, margin, margin);
    QFont barFont = m_bar->font();
    barFont.setPixelSize(std::max(6, m_bar->height() * 3 / 5));
    m_bar->setFont(barFont);
    if (std::abs(scale - m_scale) > 0.05) {
        m_scale = scale;
        ApplyLook();
    }
}

QString StationTile::serial() const {
    return m_serial;
}
QString StationTile::stateText() const {
    return m_stateText->fullText();
}
QString StationTile::detail() const {
    return m_detail->fullText();
}
QString StationTile::boardNumberText() const {
    return m_numberText;
}
QString StationTile::countsText() const {
    return QStringLiteral("Passed %1   Failed %2").arg(m_passed).arg(m_failed);
}
int StationTile::progress() const {
    return m_bar->value();
}

StationWindow::StationWindow(const StationDesign& design, QWidget* parent)
    : QWidget(parent),
      m_header(new FitLabel(1, 32, true, this)),
      m_footer(new FitLabel(1, 32, true, this)),
      m_today(new FitLabel(1, 24, false, this)),
      m_noModule(new FitLabel(2, 40, false, this)),
      m_grid(new QGridLayout),
      m_log(new QTreeWidget(this)),
      m_clock(&DefaultClock()),
      m_tiles(&jobs::PortBefore) {
    setWindowTitle(QStringLiteral("Vellumin station: %1").arg(design.fileName));
    m_headerText = QStringLiteral("%1    SHA-256 %2\u2026    %3")
                       .arg(design.fileName, design.sha256.left(12), design.mode);
    m_header->SetFullText(m_headerText);
    m_header->setObjectName("header");
    m_footer->setObjectName("footer");
    m_today->setObjectName("today");
    m_today->hide();
    m_log->setObjectName("log");
    m_log->setColumnCount(6);
    m_log->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Port"),
                            QStringLiteral("Serial"), QStringLiteral("Board"),
                            QStringLiteral("Result"), QStringLiteral("First failure")});
    m_log->setRootIsDecorated(false);
    m_log->setUniformRowHeights(true);
    m_log->setSelectionMode(QAbstractItemView::NoSelection);
    m_log->setFocusPolicy(Qt::NoFocus);
    // The bands around the tiles are as high as resizeEvent makes them; the tiles take the rest.
    for (QWidget* band : std::initializer_list<QWidget*>{m_header, m_footer, m_today, m_log})
        band->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_log->header()->setStretchLastSection(true);
    for (int c = 0; c < 5; ++c)
        m_log->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    m_log->header()->setMinimumSectionSize(8);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_header);
    layout->addLayout(m_grid, 1);
    layout->addWidget(m_log);
    layout->addWidget(m_footer);
    layout->addWidget(m_today);
    m_noModule->setObjectName("noModule");
    m_noModule->SetFullText(QStringLiteral("Waiting for a module to be plugged in"));
    m_grid->addWidget(m_noModule, 0, 0);
    UpdateFooter();
    // The last hour's count moves on while no board ends.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &StationWindow::UpdateFooter);
    timer->start(5000);
}

// The flag must go up before the join, or the join would wait for a line that nobody has told to
// end. Destroying a thread that is still joinable would terminate the program.
StationWindow::~StationWindow() {
    m_stop.store(true);
    if (m_line.joinable())
        m_line.join();
}

void StationWindow::StartLine(jobs::WatchSetup setup, jobs::LineReport report) {
    setup.stop = &m_stop;
    setup.job.interrupt = &m_stop;
    auto line = std::make_unique<WindowLine>(this, m_totalsSource);
    WindowLine* front = line.get();
    m_observer = std::move(line);
    m_lineRunning = true;
    m_line = std::thread([this, setup, report, front] {
        front->ShowTotals();
        jobs::RunLine(setup, report, *m_observer);
        QMetaObject::invokeMethod(
            this, [this] { OnLineEnded(); }, Qt::QueuedConnection);
    });
}

void StationWindow::StopLine() {
    m_stop.store(true);
    m_interrupted = true;
    m_closeWhenEnded = true;
}

// An interruption outranks failures: two failed boards followed by a stop give 130, not 1.
int StationWindow::ExitStatus() const {
    if (m_interrupted)
        return 130;
    return m_failed == 0 ? 0 : 1;
}

void StationWindow::ShowFitted() {
    QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    const QRect room = shown->availableGeometry();
    // Restored from maximised, the window takes most of the work area, centred in it.
    QRect normal(QPoint(), room.size() * 9 / 10);
    normal.moveCenter(room.center());
    setGeometry(normal);
    setMaximumSize(room.size());
    showMaximized();
}

void StationWindow::SetClock(const Clock& clock) {
    m_clock = &clock;
}

void StationWindow::SetTodayTotalsSource(std::function<std::string()> source) {
    m_totalsSource = std::move(source);
}

void StationWindow::SetTodayTotals(const QString& text) {
    m_today->SetFullText(text);
    m_today->setVisible(!text.isEmpty());
}

std::vector<StationTile*> StationWindow::Tiles() const {
    std::vector<StationTile*> tiles;
    for (const auto& [path, tile] : m_tiles)
        tiles.push_back(tile);
    return tiles;
}

StationTile* StationWindow::TileAt(const std::string& busPath) const {
    // Uses find because operator[] would insert a null tile for an unknown port, which LayOut
    // would then dereference.
    const auto it = m_tiles.find(busPath);
    return it == m_tiles.end() ? nullptr : it->second;
}

QString StationWindow::HeaderText() const {
    return m_header->fullText();
}

QString StationWindow::FooterText() const {
    return m_footer->fullText();
}

QString StationWindow::RateText() const {
    // Counted, not extrapolated: the boards that ended within the last hour, once there are
    // enough of them to mean something.
    const int done = m_passed + m_failed;
    if (done < 3)
        return QStringLiteral("Boards per hour: \u2014");
    const auto hourAgo = m_clock->Now() - std::chrono::hours(1);
    const auto recent =
        std::count_if(m_endTimes.begin(), m_endTimes.end(),
                      [hourAgo](std::chrono::nanoseconds t) { return t > hourAgo; });
    return QStringLiteral("Boards per hour: %1").arg(recent);
}

std::vector<QStringList> StationWindow::LogRows() const {
    std::vector<QStringList> rows;
    for (int i = 0; i < m_log->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = m_log->topLevelItem(i);
        QStringList row;
        for (int c = 0; c < m_log->columnCount(); ++c)
            row << item->text(c);
        rows.push_back(row);
    }
    return rows;
}

void StationWindow::PortArrived(const std::string& busPath, const QString& serial) {
    // The reference points at the map's own slot, null for a new port. It must be filled before
    // LayOut, which walks all the slots and uses each pointer.
    StationTile*& tile = m_tiles[busPath];
    if (tile == nullptr) {
        tile = new StationTile(serial, this);
        LayOut();
    }
    // A port keeps its tile after its module leaves, so the next module there may bring another
    // serial.
    tile->SetSerial(serial);
}

void StationWindow::PortLeft(const std::string& busPath) {
    // A board still running when it leaves ends with its own failure; the others keep their
    // result in sight until the next board starts.
    if (StationTile* tile = TileAt(busPath))
        tile->BoardRemoved();
}

void StationWindow::BoardStarted(const std::string& busPath, std::optional<std::uint32_t> number) {
    ++m_inProgress;
    if (StationTile* tile = TileAt(busPath))
        tile->StartBoard(number);
}

// Derives the phase from the first word of the status text, so rewording those texts in the
// operations would freeze the tile's state. Erasing counts as programming, and other texts change
// nothing.
void StationWindow::BoardStatus(const std::string& busPath, const QString& text) {
    StationTile* tile = TileAt(busPath);
    if (tile == nullptr)
        return;
    const TileState state = tile->state();
    // A text arriving outside a run must not turn a finished or waiting tile back into a working
    // one.
    if (state != TileState::Programming && state != TileState::Verifying)
        return;
    if (text.startsWith(QStringLiteral("Verifying")) && state != TileState::Verifying)
        tile->SetState(TileState::Verifying);
    else if ((text.startsWith(QStringLiteral("Programming")) ||
              text.startsWith(QStringLiteral("Erasing"))) &&
             state != TileState::Programming)
        tile->SetState(TileState::Programming);
}

void StationWindow::BoardProgress(const std::string& busPath, int position, int range) {
    if (StationTile* tile = TileAt(busPath))
        tile->SetProgress(position, range);
}

void StationWindow::BoardEnded(const std::string& busPath, Outcome outcome,
                               const QString& failure) {
    --m_inProgress;
    if (outcome == Outcome::Success)
        ++m_passed;
    else
        ++m_failed;
    m_interrupted = m_interrupted || outcome == Outcome::Interrupted;
    m_endTimes.push_back(m_clock->Now());
    while (m_endTimes.size() > 1 && m_endTimes.front() < m_clock->Now() - std::chrono::hours(1))
        m_endTimes.pop_front();
    const QString endedAt = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    const TileState state = outcome == Outcome::Success       ? TileState::Passed
                            : outcome == Outcome::Interrupted ? TileState::Interrupted
                                                              : TileState::Failed;
    if (StationTile* tile = TileAt(busPath)) {
        tile->EndBoard(state, outcome == Outcome::Success ? QString() : failure, endedAt);
        AddToLog(busPath, *tile, TileStateText(state), tile->detail(), endedAt);
    }
    UpdateFooter();
}

void StationWindow::AddToLog(const std::string& busPath, const StationTile& tile,
                             const QString& result, const QString& failure,
                             const QString& endedAt) {
    // Newest first; a long shift keeps its last few thousand boards (the report keeps them all).
    constexpr int kLogRows = 5000;
    auto* item =
        new QTreeWidgetItem(QStringList{endedAt, QString::fromStdString(busPath), tile.serial(),
                                        tile.boardNumberText(), result, failure});
    for (int c = 0; c < item->columnCount(); ++c)
        item->setToolTip(c, item->text(c));
    m_log->insertTopLevelItem(0, item);
    while (m_log->topLevelItemCount() > kLogRows)
        delete m_log->takeTopLevelItem(m_log->topLevelItemCount() - 1);
}

void StationWindow::closeEvent(QCloseEvent* event) {
    if (!m_lineRunning) {
        event->accept();
        return;
    }
    // The window has to stay alive while the line's threads post to it, so the request is refused
    // here and OnLineEnded closes the window later.
    event->ignore();
    if (m_stop.load())
        return;  // already stopping: the window closes when the line has ended
    if (m_inProgress > 0) {
        // The box runs its own event loop, so tiles and counters go on updating while the question
        // is open; the number in its text is that of the moment it was asked.
        const auto answer = QMessageBox::question(
            this, windowTitle(),
            QStringLiteral("%1 board(s) are being programmed. Stop the line?\n\nThe boards in "
                           "progress stop at a safe point and are marked interrupted.")
                .arg(m_inProgress),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    StopLine();
}

void StationWindow::LayOut() {
    while (QLayoutItem* item = m_grid->takeAt(0))
        delete item;
    m_noModule->setVisible(m_tiles.empty());
    for (int c = 0; c < m_grid->columnCount(); ++c)
        m_grid->setColumnStretch(c, 0);
    for (int r = 0; r < m_grid->rowCount(); ++r)
        m_grid->setRowStretch(r, 0);
    if (m_tiles.empty()) {
        m_grid->addWidget(m_noModule, 0, 0);
        return;
    }
    const int columns = ColumnsFor(static_cast<int>(m_tiles.size()));
    int i = 0;
    for (const auto& [path, tile] : m_tiles) {
        m_grid->addWidget(tile, i / columns, i % columns);
        m_grid->setColumnStretch(i % columns, 1);
        m_grid->setRowStretch(i / columns, 1);
        tile->show();
        ++i;
    }
}

void StationWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The bands above and below the tiles take a share of the height, so that the window's
    // least size always stays below its size: it never has to grow.
    const int h = height();
    const int band = std::clamp(h / 20, 14, 48);
    m_header->setFixedHeight(band);
    m_footer->setFixedHeight(band);
    m_today->setFixedHeight(band * 3 / 4);
    m_log->setFixedHeight(std::clamp(h / 5, 40, 320));
    QFont logFont = m_log->font();
    logFont.setPixelSize(std::clamp(h / 50, 8, 18));
    m_log->setFont(logFont);
    const int spacing = std::clamp(std::min(width(), h) / 64, 2, 16);
    m_grid->setSpacing(spacing);
    layout()->setSpacing(spacing / 2);
    layout()->setContentsMargins(spacing, spacing / 2, spacing, spacing / 2);
}

void StationWindow::UpdateFooter() {
    const int done = m_passed + m_failed;
    m_footer->SetFullText(QStringLiteral("Boards done: %1     Passed: %2     Failed: %3     %4")
                              .arg(done)
                              .arg(m_passed)
                              .arg(m_failed)
                              .arg(RateText()));
}

void StationWindow::OnLineEnded() {
    // The thread posted this call as its last step, so the join is short.
    if (m_line.joinable())
        m_line.join();
    // Must be cleared before close() below, or closeEvent would refuse the request again.
    m_lineRunning = false;
    UpdateFooter();
    emit LineEnded();
    if (m_closeWhenEnded)
        close();
}

}  // namespace vellumin::app
