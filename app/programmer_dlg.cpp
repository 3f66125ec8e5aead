#include "app/programmer_dlg.h"

#include <array>
#include <utility>

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>

#include "app/about_dlg.h"
#include "app/resources.h"
#include "link/flash_chip.h"
#include "res/templates.h"

namespace res = vellumin::res;

namespace {

struct CommandEntry {
    int id;
    void (CProgrammerDlg::*handler)();
};

// Which command runs which handler. Command 1016 has an entry but no control sends it.
constexpr auto kCommandTable = std::to_array<CommandEntry>({
    {res::kIdReadSave, &CProgrammerDlg::OnReadSave},
    {res::kIdVerify, &CProgrammerDlg::OnVerify},
    {res::kIdErase, &CProgrammerDlg::OnErase},
    {res::kIdProgram, &CProgrammerDlg::OnProgram},
    {res::kIdVerifyBlank, &CProgrammerDlg::OnVerifyBlank},
    {res::kIdEraseSector, &CProgrammerDlg::OnEraseSector},
});

// The buttons that send commands.
constexpr std::array<int, 5> kCommandButtons{res::kIdReadSave, res::kIdVerify, res::kIdErase,
                                             res::kIdProgram, res::kIdVerifyBlank};

QString FromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CProgrammerDlg::CProgrammerDlg(vellumin::Driver& driver, vellumin::Clock& clock, QString appName,
                               vellumin::app::Settings settings, vellumin::app::Prompts& prompts,
                               QWidget* parent)
    : QDialog(parent),
      // The byte counter's widest number is the whole flash read.
      m_controls(vellumin::app::BuildDialog(
          *this, res::kMainDialog, {{res::kIdByteCount, QString::number(vellumin::kFlashSize)}})),
      m_progress(qobject_cast<QProgressBar*>(Control(res::kIdProgress))),
      m_hIcon(vellumin::app::MainIcon()),
      m_appName(std::move(appName)),
      m_settings(std::move(settings)),
      m_prompts(prompts),
      m_ops(*this, driver, clock),
      m_windowMenu(this),
      m_helpKey(std::make_unique<QShortcut>(QKeySequence(Qt::Key_F1), this)) {
    setWindowIcon(m_hIcon);

    for (const int id : kCommandButtons) {
        auto* button = qobject_cast<QPushButton*>(Control(id));
        // The window has no default button, not even one that follows the focus; Enter is
        // handled in keyPressEvent.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
    }

    // A program cannot extend the window menu of X11 or Wayland window managers, so the window
    // offers its own as its context menu, ending in the About entry.
    m_windowMenu.addAction(tr("&Close\tAlt+F4"))->setData(res::kScClose);
    if (const std::string_view about = res::LoadString(res::kIdsAboutBox); !about.empty()) {
        m_windowMenu.addSeparator();
        m_windowMenu.addAction(FromView(about))->setData(res::kIdmAboutBox);
    }
    connect(&m_windowMenu, &QMenu::triggered, this,
            [this](QAction* action) { OnSysCommand(action->data().toInt()); });
    connect(m_helpKey.get(), &QShortcut::activated, this, &CProgrammerDlg::OnAbout);

    UpdateData(false);
    Control(res::kIdReadSave)->setFocus();
}

CProgrammerDlg::~CProgrammerDlg() = default;

void CProgrammerDlg::UpdateData(bool saveAndValidate) {
    auto* count = qobject_cast<QLineEdit*>(Control(res::kIdByteCount));
    auto* status = qobject_cast<QLineEdit*>(Control(res::kIdStatus));
    if (saveAndValidate) {
        // Only pushes write these fields, so the counter always holds a decimal number.
        m_byteCount = count->text().toInt();
        m_status = status->text().toStdString();
        return;
    }
    count->setText(QString::number(m_byteCount));
    status->setText(QString::fromStdString(m_status));
    // Show a long text from its start; the rest can be scrolled to.
    count->setCursorPosition(0);
    status->setCursorPosition(0);
}

void CProgrammerDlg::SetStatus(std::string_view text) {
    UpdateData(true);
    m_status.assign(text);
    UpdateData(false);
    RepaintNow();
}

void CProgrammerDlg::SetByteCount(std::int32_t count) {
    UpdateData(true);
    m_byteCount = count;
    UpdateData(false);
    RepaintNow();
}

void CProgrammerDlg::RefreshConsole() {
    UpdateData(true);
    UpdateData(false);
    RepaintNow();
}

void CProgrammerDlg::SetProgressRange(int upper) {
    m_progress->setRange(0, upper);
}

void CProgrammerDlg::SetProgress(int position) {
    m_progress->setValue(position);
}

void CProgrammerDlg::RepaintNow() {
    repaint();
}

void CProgrammerDlg::ShowError(std::string_view text) {
    m_prompts.Warn(this, m_appName, FromView(text));
}

vellumin::FileChoice CProgrammerDlg::ChooseFile(vellumin::FileKind kind, std::string_view key,
                                                std::string_view title) {
    std::string remembered = m_settings.Read(key);
    const std::string initial = vellumin::app::CutToCharacters(
        remembered, static_cast<std::size_t>(vellumin::app::kMaxInitialName));
    const vellumin::app::FileRequest request{kind, FromView(title),
                                             QFile::decodeName(initial.c_str())};
    const std::optional<QString> chosen = m_prompts.ChooseFile(this, request);
    if (!chosen)
        return {false, std::move(remembered)};
    std::string path = QFile::encodeName(*chosen).toStdString();
    // Never remembered or used: cut, it would name another file. The real chooser refuses it
    // before it closes.
    if (path.size() > static_cast<std::size_t>(vellumin::app::kMaxInitialName))
        return {false, std::move(remembered)};
    // Remembered before the caller touches the file, so it stays even if the file then fails.
    m_settings.Write(key, path);
    return {true, std::move(path)};
}

void CProgrammerDlg::DispatchPendingEvent() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool CProgrammerDlg::OnCommand(int id) {
    for (const CommandEntry& entry : kCommandTable) {
        if (entry.id != id)
            continue;
        if (m_busy)
            return false;
        (this->*entry.handler)();
        return true;
    }
    return false;
}

namespace {

// Marks the window busy for one operation; for programming also disables the command buttons
// and refuses closing, since programming dispatches events while it runs.
class BusyScope {
  public:
    BusyScope(bool& busy, bool& programming, bool isProgramming)
        : m_busy(busy), m_programming(programming) {
        m_busy = true;
        m_programming = isProgramming;
    }
    ~BusyScope() {
        m_busy = false;
        m_programming = false;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    bool& m_busy;
    bool& m_programming;
};

}  // namespace

void CProgrammerDlg::SetCommandsEnabled(bool enabled) {
    for (const int id : kCommandButtons)
        Control(id)->setEnabled(enabled);
}

void CProgrammerDlg::RunOperation(
    vellumin::OperationResult (vellumin::FlashOperations::*operation)()) {
    if (m_busy)
        return;
    BusyScope scope(m_busy, m_programming, false);
    m_lastOutcome = (m_ops.*operation)().outcome;
}

void CProgrammerDlg::OnReadSave() {
    RunOperation(&vellumin::FlashOperations::ReadSave);
}

void CProgrammerDlg::OnVerify() {
    RunOperation(&vellumin::FlashOperations::Verify);
}

void CProgrammerDlg::OnErase() {
    RunOperation(&vellumin::FlashOperations::Erase);
}

void CProgrammerDlg::OnProgram() {
    if (m_busy)
        return;
    // Disabling the focused button moves the focus on; it comes back afterwards.
    const QPointer<QWidget> focused = focusWidget();
    {
        BusyScope scope(m_busy, m_programming, true);
        SetCommandsEnabled(false);
        m_lastOutcome = m_ops.Program().outcome;
        SetCommandsEnabled(true);
    }
    if (focused)
        focused->setFocus();
}

void CProgrammerDlg::OnVerifyBlank() {
    RunOperation(&vellumin::FlashOperations::BlankCheck);
}

void CProgrammerDlg::OnEraseSector() {
    RunOperation(&vellumin::FlashOperations::EraseSector);
}

void CProgrammerDlg::OnSysCommand(int command) {
    const int masked = command & 0xFFF0;
    if (masked == res::kIdmAboutBox)
        OnAbout();
    else if (masked == res::kScClose)
        close();
}

void CProgrammerDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CProgrammerDlg::OnOK() {
    UpdateData(true);
    accept();
}

void CProgrammerDlg::done(int result) {
    // Closing in the middle of programming would leave the flash half written.
    if (m_programming)
        return;
    QDialog::done(result);
}

void CProgrammerDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (!enter || modifiers != Qt::NoModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    // Enter presses the button that has the focus; in a read-only field, where no default
    // button takes it, it ends the window as OK does.
    QWidget* focused = focusWidget();
    if (auto* button = qobject_cast<QPushButton*>(focused)) {
        button->click();
    } else if (focused == Control(res::kIdStatus) || focused == Control(res::kIdByteCount)) {
        OnOK();
    }
    event->accept();
}

void CProgrammerDlg::contextMenuEvent(QContextMenuEvent* event) {
    m_windowMenu.exec(event->globalPos());
}
