// The station window of a production line: one tile per port, in port order, each telling from
// a metre away what its board is doing (by words, a symbol and the frame's shape as well as by
// colour), a header naming the design and a footer counting the boards. It runs the command
// line's watch (jobs/watch.h) on a thread of its own, one thread per board; what the boards tell
// reaches the window through queued calls on its own thread. It needs nobody at the keyboard while
// the line runs; closing it while boards are in progress asks first, then stops them as Ctrl-C
// does.
#pragma once

#include <QFrame>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "jobs/report.h"
#include "jobs/watch.h"

class QGridLayout;
class QLabel;
class QProgressBar;

namespace vellumin::app {

enum class TileState { Waiting, Programming, Verifying, Passed, Failed, Interrupted };

// The state's words as the tile shows them: "Waiting for a board", "Programming", "Verifying",
// "PASSED", "FAILED", "Interrupted".
QString TileStateText(TileState state);

class StationTile final : public QFrame {
    Q_OBJECT
  public:
    explicit StationTile(const QString& serial, QWidget* parent = nullptr);

    void SetSerial(const QString& serial);
    // `detail`: the first failure text of a failed board, else empty.
    void SetState(TileState state, const QString& detail = {});
    void SetProgress(int position, int range);
    void SetBoardNumber(std::optional<std::uint32_t> number);

    TileState state() const { return m_state; }
    QString serial() const;
    QString stateText() const;
    QString detail() const;
    QString boardNumberText() const;
    int progress() const;

  private:
    TileState m_state = TileState::Waiting;
    QLabel* m_serial;
    QLabel* m_symbol;
    QLabel* m_stateText;
    QLabel* m_number;
    QLabel* m_detail;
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

    // The tiles, in port order (for tests and screenshots).
    std::vector<StationTile*> Tiles() const;
    StationTile* TileAt(const std::string& busPath) const;
    QString HeaderText() const;
    QString FooterText() const;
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

  private:
    void LayOut();
    void UpdateFooter();
    void OnLineEnded();

    QLabel* m_header;
    QLabel* m_footer;
    QGridLayout* m_grid;
    QString m_headerText;
    std::map<std::string, StationTile*, bool (*)(const std::string&, const std::string&)> m_tiles;
    int m_passed = 0;
    int m_failed = 0;
    int m_inProgress = 0;
    bool m_interrupted = false;
    bool m_closeWhenEnded = false;
    bool m_lineRunning = false;
    std::chrono::steady_clock::time_point m_opened;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<jobs::LineFrontEnd> m_observer;
    std::thread m_line;
};

}  // namespace vellumin::app
