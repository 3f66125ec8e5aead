// The station window of a production line: one tile per port, in port order, each telling from
// a metre away what its board is doing (by words, a symbol and the frame's shape as well as by
// colour) and, once the board has ended, its result until the next board starts there; a header
// naming the design, a log of the finished boards and a footer counting them. The window fits
// its screen whatever the number of ports: the tiles share the space and their type scales with
// them. It runs the line (jobs/watch.h) on a thread of its own, one thread per board; what the
// boards tell
// reaches the window through queued calls on its own thread. It needs nobody at the keyboard while
// the line runs; closing it while boards are in progress asks first, then stops them as Ctrl-C
// does.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/report.h"
#include "jobs/watch.h"

class QGridLayout;
class QProgressBar;
class QTreeWidget;

namespace vellumin {
class Clock;
}

namespace vellumin::app {

enum class TileState { Waiting, Programming, Verifying, Passed, Failed, Interrupted };

// The state's words as the tile shows them: "Waiting for a board", "Programming", "Verifying",
// "PASSED", "FAILED", "Interrupted".
QString TileStateText(TileState state);

// A label that never asks for room and never cuts a letter: its type is sized from its own height
// (up to `maxLines` lines of it, never above `maxPixels` pixels) and shrunk, down to half that,
// to fit its width; what still does not fit is wrapped over its lines and elided at the end, with
// the whole text in its tooltip. text() is what it shows, fullText() what it was given.
class FitLabel final : public QLabel {
    Q_OBJECT
  public:
    FitLabel(int maxLines, int maxPixels, bool bold, QWidget* parent);

    void SetFullText(const QString& text);
    const QString& fullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void Refit();

    QString m_full;
    int m_maxLines;
    int m_maxPixels;
};

class StationTile final : public QFrame {
    Q_OBJECT
  public:
    explicit StationTile(const QString& serial, QWidget* parent = nullptr);

    // The serial of the board now on the port (or of the port, without a board). A tile that
    // shows a result keeps its board's serial until the next board starts.
    void SetSerial(const QString& serial);
    // `detail`: the first failure text of a failed board, else empty.
    void SetState(TileState state, const QString& detail = {});
    void SetProgress(int position, int range);
    void SetBoardNumber(std::optional<std::uint32_t> number);
    // A board starts on the port: the last result gives way to it.
    void StartBoard(std::optional<std::uint32_t> number);
    // The board has ended at `endedAt` ("14:03:22"), with this outcome; the port counts it.
    void EndBoard(TileState state, const QString& detail, const QString& endedAt);
    // The board has been pulled: a result stays in sight, marked as the board's that left.
    void BoardRemoved();

    TileState state() const { return m_state; }
    QString serial() const;
    QString stateText() const;
    QString detail() const;
    QString boardNumberText() const;
    QString endedText() const { return m_ended; }
    QString countsText() const;
    bool boardPresent() const { return m_present; }
    int progress() const;
    int passed() const { return m_passed; }
    int failed() const { return m_failed; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void ShowTitle();
    void ShowBoardLine();
    void ApplyLook();

    TileState m_state = TileState::Waiting;
    QString m_serial;       // shown: of the board whose state the tile shows
    QString m_portSerial;   // of the board on the port now
    QString m_numberText;   // "Board #12", or empty
    QString m_ended;        // "14:03:22" once a board has ended
    bool m_present = true;  // the board shown is still on the port
    int m_passed = 0;
    int m_failed = 0;
    double m_scale = 1.0;  // of the borders, from the tile's size
    FitLabel* m_title;
    FitLabel* m_symbol;
    FitLabel* m_stateText;
    FitLabel* m_number;
    FitLabel* m_detail;
    FitLabel* m_counts;
    QProgressBar* m_bar;
};

struct StationDesign {
    QString fileName;  // the design's file name, without its folder
    QString sha256;    // of its flash image
    QString mode;      // "program", "program (fast)", "verify"...
};

class StationWindow final : public QWidget {
    Q_OBJECT
  public:
    explicit StationWindow(const StationDesign& design, QWidget* parent = nullptr);
    ~StationWindow() override;

    // Starts the line on `setup` (its stop and interrupt flags are the window's own), run as the
    // command line's --watch runs it (jobs::RunLine); every board that ends is kept in `report`
    // when it has a writer. Call once.
    void StartLine(jobs::WatchSetup setup, jobs::LineReport report);
    // Raises the stop: no new boards, the boards in progress stop at a safe point; the window
    // closes once the line has ended.
    void StopLine();
    bool LineRunning() const { return m_lineRunning; }
    // The line's outcome, once it has ended: 0 all passed, 1 a board failed, 130 stopped.
    int ExitStatus() const;

    // Shows the window on its screen, maximised within the screen's available geometry (and,
    // once restored, at most that big): the tiles, the log and the type shrink to fit, the
    // window never grows.
    void ShowFitted();
    // The clock of the boards-per-hour count (the real one unless a test gives its own); it must
    // outlive the window.
    void SetClock(const Clock& clock);
    // A line of the footer for the line's totals of today (from the store, when one is given);
    // empty: none shown.
    void SetTodayTotals(const QString& text);
    // Where those totals come from (the line's store): asked on the line's own threads when the
    // line starts and after each board's record is kept, never on the window's; what it says is
    // shown by SetTodayTotals. Set before StartLine.
    void SetTodayTotalsSource(std::function<std::string()> source);

    // The tiles, in port order (for tests and screenshots).
    std::vector<StationTile*> Tiles() const;
    StationTile* TileAt(const std::string& busPath) const;
    QString HeaderText() const;
    QString FooterText() const;
    // "Boards per hour: 42", or with a dash until three boards have ended.
    QString RateText() const;
    // The log of finished boards, newest first: each row time, port, serial, board number,
    // result, first failure text.
    std::vector<QStringList> LogRows() const;
    int BoardsInProgress() const { return m_inProgress; }

    // What the line tells, on the window's thread.
    void PortArrived(const std::string& busPath, const QString& serial);
    void PortLeft(const std::string& busPath);
    void BoardStarted(const std::string& busPath, std::optional<std::uint32_t> number);
    void BoardStatus(const std::string& busPath, const QString& text);
    void BoardProgress(const std::string& busPath, int position, int range);
    void BoardEnded(const std::string& busPath, Outcome outcome, const QString& failure);

  signals:
    void LineEnded();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void LayOut();
    void UpdateFooter();
    void OnLineEnded();
    void AddToLog(const std::string& busPath, const StationTile& tile, const QString& result,
                  const QString& failure, const QString& endedAt);

    FitLabel* m_header;
    FitLabel* m_footer;
    FitLabel* m_today;
    FitLabel* m_noModule;
    QGridLayout* m_grid;
    QTreeWidget* m_log;
    QString m_headerText;
    const Clock* m_clock;
    // When each board ended, on m_clock, for the last hour's count; oldest first.
    std::deque<std::chrono::nanoseconds> m_endTimes;
    std::map<std::string, StationTile*, bool (*)(const std::string&, const std::string&)> m_tiles;
    int m_passed = 0;
    int m_failed = 0;
    int m_inProgress = 0;
    bool m_interrupted = false;
    bool m_closeWhenEnded = false;
    bool m_lineRunning = false;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<jobs::LineFrontEnd> m_observer;
    std::function<std::string()> m_totalsSource;  // see SetTodayTotalsSource
    std::thread m_line;
};

}  // namespace vellumin::app
