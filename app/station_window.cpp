#include "app/station_window.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <mutex>

#include "jobs/job_console.h"
#include "jobs/printable.h"

namespace vellumin::app {
namespace {

constexpr int kColumns = 4;

// Colour, frame and symbol of each state: a colour-blind operator tells them apart by the word,
// the symbol and the frame (thin for waiting, dashed while working, thick solid for passed,
// thick double for failed).
struct Look {
    const char* symbol;
    const char* background;
    const char* border;
};

Look LookOf(TileState state) {
    switch (state) {
        case TileState::Waiting:
            return {"\u25CB", "#eeeeee", "2px solid #9e9e9e"};  // white circle
        case TileState::Programming:
            return {"\u25B6", "#d6e6ff", "4px dashed #1e5bb8"};  // play triangle
        case TileState::Verifying:
            return {"\u25C6", "#e6dcff", "4px dashed #5a3fb0"};  // diamond
        case TileState::Passed:
            return {"\u2714", "#b9f0b9", "8px solid #1b7a1b"};  // check mark
        case TileState::Failed:
            return {"\u2718", "#ffb3b3", "8px double #b00000"};  // cross
        case TileState::Interrupted:
            return {"\u25A0", "#ffe0a8", "6px dotted #a86400"};  // square
    }
    return {"?", "#ffffff", "2px solid black"};
}

QLabel* BigLabel(int points, bool bold, QWidget* parent) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSize(points);
    font.setBold(bold);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QString NumberText(std::optional<std::uint32_t> number) {
    return number ? QStringLiteral("Board #%1").arg(*number) : QString();
}

// One board's console: its status texts and progress go to its tile, through queued calls; every
// chooser is answered with the design (or the board's stamped image). What the terminal prints of
// a command's own (info's lines, --verbose's notes) has no place on a tile.
class TileConsole final : public jobs::JobConsole {
  public:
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
    int m_range = 100;
    int m_percent = -1;
};

// The window as a front-end of the line: what the line tells is passed on to the window's
// thread; each board runs on a console of its tile.
class WindowLine final : public jobs::LineFrontEnd {
  public:
    explicit WindowLine(StationWindow* window) : m_window(window) {}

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
    }

  private:
    template <typename F>
    void Post(F call) {
        QMetaObject::invokeMethod(m_window, std::move(call), Qt::QueuedConnection);
    }

    StationWindow* m_window;
};

bool PortLess(const std::string& a, const std::string& b) {
    return jobs::PortBefore(a, b);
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

StationTile::StationTile(const QString& serial, QWidget* parent)
    : QFrame(parent),
      m_serial(BigLabel(26, true, this)),
      m_symbol(BigLabel(56, true, this)),
      m_stateText(BigLabel(30, true, this)),
      m_number(BigLabel(22, false, this)),
      m_detail(BigLabel(20, false, this)),
      m_bar(new QProgressBar(this)) {
    setObjectName("tile");
    setMinimumSize(340, 340);
    m_detail->setWordWrap(true);
    m_detail->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_bar->setRange(0, 100);
    m_bar->setMinimumHeight(34);
    QFont barFont = m_bar->font();
    barFont.setPointSize(16);
    m_bar->setFont(barFont);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_serial);
    layout->addWidget(m_symbol);
    layout->addWidget(m_stateText);
    layout->addWidget(m_bar);
    layout->addWidget(m_number);
    // The bar keeps its room while hidden, so that nothing below it moves as a board goes on.
    QSizePolicy keep = m_bar->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_bar->setSizePolicy(keep);
    layout->addWidget(m_detail, 1);
    SetSerial(serial);
    SetState(TileState::Waiting);
}

void StationTile::SetSerial(const QString& serial) {
    m_serial->setText(serial);
}

void StationTile::SetState(TileState state, const QString& detail) {
    m_state = state;
    const Look look = LookOf(state);
    setStyleSheet(QStringLiteral("QFrame#tile { background: %1; border: %2; border-radius: 12px; }")
                      .arg(look.background, look.border));
    m_symbol->setText(QString::fromUtf8(look.symbol));
    m_stateText->setText(TileStateText(state));
    m_detail->setText(detail);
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
    m_number->setText(NumberText(number));
}

QString StationTile::serial() const {
    return m_serial->text();
}
QString StationTile::stateText() const {
    return m_stateText->text();
}
QString StationTile::detail() const {
    return m_detail->text();
}
QString StationTile::boardNumberText() const {
    return m_number->text();
}
int StationTile::progress() const {
    return m_bar->value();
}

StationWindow::StationWindow(const StationDesign& design, QWidget* parent)
    : QWidget(parent),
      m_header(BigLabel(22, true, this)),
      m_footer(BigLabel(22, true, this)),
      m_grid(new QGridLayout),
      m_tiles(&PortLess),
      m_opened(std::chrono::steady_clock::now()) {
    setWindowTitle(QStringLiteral("Vellumin station: %1").arg(design.fileName));
    m_headerText = QStringLiteral("%1    SHA-256 %2\u2026    %3")
                       .arg(design.fileName, design.sha256.left(12), design.mode);
    m_header->setText(m_headerText);
    m_header->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_header);
    layout->addLayout(m_grid, 1);
    layout->addWidget(m_footer);
    m_grid->setSpacing(16);
    for (int c = 0; c < kColumns; ++c)
        m_grid->setColumnStretch(c, 1);
    auto* waiting = BigLabel(26, false, this);
    waiting->setObjectName("noModule");
    waiting->setText(QStringLiteral("Waiting for a module to be plugged in"));
    m_grid->addWidget(waiting, 0, 0);
    UpdateFooter();
    // Boards per hour move on while no board ends.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &StationWindow::UpdateFooter);
    timer->start(5000);
}

StationWindow::~StationWindow() {
    m_stop.store(true);
    if (m_line.joinable())
        m_line.join();
}

void StationWindow::StartLine(jobs::WatchSetup setup, jobs::LineReport report) {
    setup.stop = &m_stop;
    setup.job.interrupt = &m_stop;
    m_observer = std::make_unique<WindowLine>(this);
    m_lineRunning = true;
    m_line = std::thread([this, setup, report] {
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

int StationWindow::ExitStatus() const {
    if (m_interrupted)
        return 130;
    return m_failed == 0 ? 0 : 1;
}

std::vector<StationTile*> StationWindow::Tiles() const {
    std::vector<StationTile*> tiles;
    for (const auto& [path, tile] : m_tiles)
        tiles.push_back(tile);
    return tiles;
}

StationTile* StationWindow::TileAt(const std::string& busPath) const {
    const auto it = m_tiles.find(busPath);
    return it == m_tiles.end() ? nullptr : it->second;
}

QString StationWindow::HeaderText() const {
    return m_header->text();
}

QString StationWindow::FooterText() const {
    return m_footer->text();
}

void StationWindow::PortArrived(const std::string& busPath, const QString& serial) {
    StationTile*& tile = m_tiles[busPath];
    if (tile == nullptr) {
        tile = new StationTile(serial, this);
        LayOut();
    }
    tile->SetSerial(serial);
}

void StationWindow::PortLeft(const std::string& busPath) {
    StationTile* tile = TileAt(busPath);
    // A board still running when it leaves ends with its own failure; the others wait again.
    if (tile != nullptr && tile->state() != TileState::Programming &&
        tile->state() != TileState::Verifying)
        tile->SetState(TileState::Waiting);
}

void StationWindow::BoardStarted(const std::string& busPath, std::optional<std::uint32_t> number) {
    ++m_inProgress;
    if (StationTile* tile = TileAt(busPath)) {
        tile->SetState(TileState::Programming);
        tile->SetBoardNumber(number);
    }
}

void StationWindow::BoardStatus(const std::string& busPath, const QString& text) {
    StationTile* tile = TileAt(busPath);
    if (tile == nullptr)
        return;
    const TileState state = tile->state();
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
    if (StationTile* tile = TileAt(busPath)) {
        if (outcome == Outcome::Success)
            tile->SetState(TileState::Passed);
        else if (outcome == Outcome::Interrupted)
            tile->SetState(TileState::Interrupted, failure);
        else
            tile->SetState(TileState::Failed, failure);
    }
    UpdateFooter();
}

void StationWindow::closeEvent(QCloseEvent* event) {
    if (!m_lineRunning) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_stop.load())
        return;  // already stopping: the window closes when the line has ended
    if (m_inProgress > 0) {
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
    while (QLayoutItem* item = m_grid->takeAt(0)) {
        if (QWidget* w = item->widget(); w != nullptr && w->objectName() == "noModule")
            w->hide();
        delete item;
    }
    int i = 0;
    for (const auto& [path, tile] : m_tiles) {
        m_grid->addWidget(tile, i / kColumns, i % kColumns);
        tile->show();
        ++i;
    }
}

void StationWindow::UpdateFooter() {
    const int done = m_passed + m_failed;
    const double hours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_opened).count() / 3600.0;
    const QString perHour =
        done == 0 || hours <= 0 ? QStringLiteral("\u2014") : QString::number(done / hours, 'f', 0);
    m_footer->setText(QStringLiteral("Boards done: %1     Passed: %2     Failed: %3     "
                                     "Boards per hour: %4")
                          .arg(done)
                          .arg(m_passed)
                          .arg(m_failed)
                          .arg(perHour));
}

void StationWindow::OnLineEnded() {
    if (m_line.joinable())
        m_line.join();
    m_lineRunning = false;
    UpdateFooter();
    emit LineEnded();
    if (m_closeWhenEnded)
        close();
}

}  // namespace vellumin::app
