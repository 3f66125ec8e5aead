// The main window (template 102): five command buttons, the status line, the byte counter and the
// progress bar. It is the operation console of the flash operations: every operation runs to its
// end inside its command handler, in the window's thread, and reports through the Console calls.
//
// Closing (Close box, Escape, Alt+F4, Enter in one of the two read-only fields) ends the dialog's
// exec(); nothing is written then. While programming runs, the five command buttons are disabled,
// every command is refused and the window will not close; all of that comes back afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QString>

#include "app/dialog_builder.h"
#include "app/placement.h"
#include "app/prompts.h"
#include "app/settings.h"
#include "link/clock.h"
#include "link/console.h"
#include "link/d2xx.h"
#include "ops/flash_ops.h"

class QProgressBar;
class QShortcut;

class CProgrammerDlg : public QDialog, public vellumin::Console {
    Q_OBJECT

  public:
    // `driver`, `clock` and `prompts` must outlive the window. `appName` is the caption of every
    // error box; `settings` keeps the remembered paths.
    CProgrammerDlg(vellumin::Driver& driver, vellumin::Clock& clock, QString appName,
                   vellumin::app::Settings settings, vellumin::app::Prompts& prompts,
                   QWidget* parent = nullptr);
    ~CProgrammerDlg() override;

    // Console.
    void SetStatus(std::string_view text) override;
    void SetByteCount(std::int32_t count) override;
    void RefreshConsole() override;
    void SetProgressRange(int upper) override;
    void SetProgress(int position) override;
    void RepaintNow() override;
    void ShowError(std::string_view text) override;
    vellumin::FileChoice ChooseFile(vellumin::FileKind kind, std::string_view key,
                                    std::string_view title) override;
    void DispatchPendingEvent() override;

    // Chooses the module that the operations open from now on (by default the first
    // "KVX-FPGA A").
    void SetTarget(vellumin::ModuleTarget target) { m_ops.SetTarget(std::move(target)); }

    // The command handlers; each returns when its operation has ended.
    void OnReadSave();
    void OnVerify();
    void OnErase();
    void OnProgram();
    void OnVerifyBlank();
    void OnEraseSector();

    // Routes a command id through the command table. False when the id has no entry or when the
    // command is refused because another one is running.
    bool OnCommand(int id);
    // A window-menu command: 0x10 to 0x1F open the About box, 0xF060 closes the window.
    void OnSysCommand(int command);

    // The window menu (shown as the window's context menu): Close, a separator, the About entry.
    QMenu& windowMenu() { return m_windowMenu; }
    // The base units the window's controls are placed with.
    vellumin::app::DialogBaseUnits baseUnits() const { return m_controls.base; }
    // True while a command handler runs.
    bool busy() const { return m_busy; }
    // How the last command's operation ended (nothing before the first one).
    std::optional<vellumin::Outcome> lastOutcome() const { return m_lastOutcome; }

  public slots:
    void done(int result) override;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // Pull (true) the two fields into m_byteCount and m_status, or push (false) them out.
    void UpdateData(bool saveAndValidate);
    // Enter in a read-only field: pull, then close.
    void OnOK();
    // Runs one operation that dispatches no events, unless another is running.
    void RunOperation(vellumin::OperationResult (vellumin::FlashOperations::*operation)());
    void OnAbout();
    void SetCommandsEnabled(bool enabled);
    QWidget* Control(int id) const { return m_controls.byId.at(id); }

    vellumin::app::BuiltDialog m_controls;

    // Console members, exchanged with controls 1007, 1008 and 1010.
    QProgressBar* m_progress = nullptr;
    std::int32_t m_byteCount = 0;
    std::string m_status;
    QIcon m_hIcon;

    QString m_appName;
    vellumin::app::Settings m_settings;
    vellumin::app::Prompts& m_prompts;
    vellumin::FlashOperations m_ops;
    QMenu m_windowMenu;
    std::unique_ptr<QShortcut> m_helpKey;
    vellumin::app::CentredPlacement m_placement{*this};
    bool m_busy = false;
    bool m_programming = false;
    std::optional<vellumin::Outcome> m_lastOutcome;
};
