// The window as an operator meets it: its state at start, its layout, the console, the real boxes
// and choosers, the About box and the window menu, closing, and every command against the
// emulated module on a virtual clock, with the files and the settings file it leaves behind.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/about_dlg.h"
#include "app/dialog_builder.h"
#include "app/programmer_app.h"
#include "app/programmer_dlg.h"
#include "app/prompts.h"
#include "emu/emulator.h"
#include "res/templates.h"

namespace fs = std::filesystem;
namespace res = vellumin::res;
using vellumin::Outcome;
using vellumin::app::FileRequest;

namespace {

// Reads in binary so bitstream bytes come back unchanged. A file that cannot be opened gives an
// empty string, so a comparison against expected contents fails instead of stopping the test.
std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before the caller goes on. An existing file is truncated first.
void Spit(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Reads the environment on each call, because init() points the variable at a fresh folder for
// every test; a cached value would name a folder that has since been deleted.
fs::path ConfigHome() {
    return fs::path(qgetenv("XDG_CONFIG_HOME").toStdString());
}

fs::path SettingsFile() {
    return ConfigHome() / "vellumin.INI";
}

// VELLUMIN_BITSTREAMS is a string literal macro. It becomes a std::string first so that + joins
// text instead of adding pointers.
std::string Bitstream(const char* name) {
    return std::string(VELLUMIN_BITSTREAMS) + "/" + name;
}

// Answers the operator's part from inside the modal loops: each step is tried from the event
// loop until it reports that it has done its work. A step that never succeeds ends in a failed
// test, not a hang: after a few seconds whatever modal window or menu is open is closed.
class Operator : public QObject {
  public:
    // A timer is used because a modal box runs its own event loop and blocks the test function,
    // while timer events still arrive inside that loop.
    Operator() {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, &Operator::Tick);
    }
    // Queue the steps before the call that opens the box, since that call does not return until
    // the box is answered. Steps may also be added after earlier ones have finished, because the
    // timer is started again here. The lambdas usually capture the test's locals by reference, so
    // those must live as long as the queue.
    void Then(std::function<bool()> step) {
        m_steps.push_back(std::move(step));
        m_timer.start();
    }
    // Also true when no step was ever queued, so it proves something only after Then(). Once a
    // step has timed out it stays false for the rest of this object's life.
    bool done() const { return m_steps.empty() && !m_gaveUp; }

  private:
    // Runs at most one step per tick. The next step is tried on a later tick, after the event loop
    // has had a turn to process what the previous step set off. A step is removed only after it
    // returns, so one that blocks inside a nested loop holds up the steps behind it.
    void Tick() {
        if (m_steps.empty()) {
            m_timer.stop();
            return;
        }
        if (m_steps.front()()) {
            m_steps.pop_front();
            // The count starts again for the next step, so the time limit applies to each step and
            // not to the whole script.
            m_ticks = 0;
            return;
        }
        // 1000 ticks at 5 ms give each step at least 5 s of real time.
        if (++m_ticks < 1000)
            return;
        // Must be set along with the clearing below: an empty queue alone would make done() report
        // success.
        m_gaveUp = true;
        m_steps.clear();
        // Closes the popup before the modal window, as a menu lies on top and grabs the input.
        // With both gone, the blocked call in the test returns and the test reaches its check of
        // done().
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    }

    QTimer m_timer;
    std::deque<std::function<bool()>> m_steps;
    int m_ticks = 0;
    bool m_gaveUp = false;
};

// The prompts of the tests: every warning is recorded, choosers are answered from a script
// (when the script has run out, the chooser is cancelled).
class ScriptedPrompts final : public vellumin::app::Prompts {
  public:
    // Returns at once, without an event loop. Both lists grow together, so captions[i] belongs to
    // warnings[i].
    void Warn(QWidget*, const QString& caption, const QString& text) override {
        captions << caption;
        warnings << text;
    }
    std::optional<QString> ChooseFile(QWidget*, const FileRequest& request) override {
        // Recorded before an answer is looked up, so a cancelled chooser can be checked for its
        // title and initial name as well.
        requests.push_back(request);
        if (answers.empty())
            return std::nullopt;
        const QString answer = answers.front();
        answers.pop_front();
        if (answer.isEmpty())
            return std::nullopt;
        return answer;
    }

    QStringList captions;
    QStringList warnings;
    std::vector<FileRequest> requests;
    // The paths to accept in turn; an empty one cancels.
    std::deque<QString> answers;
};

// Typical timing keeps the flash busy erasing for 3 s of virtual time, which the window would
// poll and repaint some 20000 times; on each repaint of the erase this moves the clock a second
// on, so that a test spends its time on the pages.
class SkipTheErase : public QObject {
  public:
    // Keeps references to the status field and the clock, so both must outlive the filter. The
    // test that uses it declares it after the rig, which makes it go first.
    SkipTheErase(QLineEdit& status, vellumin::VirtualClock& clock)
        : m_status(status), m_clock(clock) {}

  protected:
    // The status text limits the jumps to the erase, so page writes keep their own timing. With a
    // 3 s erase, about three repaints are enough to pass it. Returning false lets the paint event
    // through, so the window is still drawn.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && m_status.text() == "Erasing SPI Flash...")
            m_clock.SleepFor(std::chrono::seconds(1));
        return false;
    }

  private:
    QLineEdit& m_status;
    vellumin::VirtualClock& m_clock;
};

// Each control has its numeric id as its object name, so id 1006 is looked up as "1006". The
// result is null when no child has that name or when the child is not a W.
template <typename W>
W* Find(QWidget& dialog, int id) {
    return dialog.findChild<W*>(QString::number(id));
}

// Puts `name` into the chooser's name field, as the operator's typing does. QFileDialog's own
// selectFile leaves that field alone while it has the keyboard focus, which it takes once the
// chooser is activated; a test that called selectFile would race the window system.
void TypeName(QFileDialog& chooser, const QString& name) {
    // "fileNameEdit" is the object name inside Qt's own file dialog; a native platform chooser has
    // no such child.
    auto* field = chooser.findChild<QLineEdit*>("fileNameEdit");
    // On failure this returns from the helper alone, and the calling step goes on; the failure is
    // still recorded for the test.
    QVERIFY(field != nullptr);
    field->setText(name);
}

// The window on the emulated module and a virtual clock, with what the operator sees recorded.
struct Rig {
    // The order of the members matters: they are destroyed in reverse, so dlg goes before the
    // prompts, the emulator and the clock it was built on.
    vellumin::VirtualClock clock;
    std::unique_ptr<vellumin::emu::Emulator> emulator;
    ScriptedPrompts prompts;
    std::unique_ptr<CProgrammerDlg> dlg;
    QStringList statuses;
    QStringList counts;
    QList<int> positions;
    // Filled by Emulator::Create when it fails, and printed by MAKE_RIG.
    std::string error;

    // When the emulator cannot be created, dlg stays null and no signal is connected. That is why
    // the tests build a Rig through MAKE_RIG, which checks dlg before anything uses it.
    explicit Rig(vellumin::emu::TimingProfile timing = vellumin::emu::TimingProfile::Instant,
                 const std::string& fault = {}) {
        vellumin::emu::EmulatorOptions options;
        options.timing = timing;
        options.fault = fault;
        emulator = vellumin::emu::Emulator::Create(clock, options, error);
        if (!emulator)
            return;
        // "vellumin" is the caption the message boxes are expected to carry. SettingsFile() is
        // evaluated here, so the window uses the configuration folder that init() set for this
        // test.
        dlg = std::make_unique<CProgrammerDlg>(emulator->driver(), clock, "vellumin",
                                               vellumin::app::Settings(SettingsFile()), prompts);
        // QLineEdit emits textChanged only when the text differs from the old one, so writing the
        // same status twice in a row leaves one entry.
        QObject::connect(status(), &QLineEdit::textChanged,
                         [this](const QString& text) { statuses << text; });
        QObject::connect(count(), &QLineEdit::textChanged,
                         [this](const QString& text) { counts << text; });
        // The bar likewise reports only real changes: setting 0 on a bar already at 0 adds nothing
        // to positions.
        QObject::connect(progress(), &QProgressBar::valueChanged,
                         [this](int value) { positions << value; });
    }
    QLineEdit* status() { return Find<QLineEdit>(*dlg, res::kIdStatus); }
    QLineEdit* count() { return Find<QLineEdit>(*dlg, res::kIdByteCount); }
    QProgressBar* progress() { return Find<QProgressBar>(*dlg, res::kIdProgress); }
    QPushButton* button(int id) { return Find<QPushButton>(*dlg, id); }
    vellumin::emu::FlashBytes& flash() { return emulator->flash(); }
    // Returns after the command has run to its end, as click() calls the connected handlers
    // directly. Tests can therefore check the outcome on the next line.
    void Click(int id) { button(id)->click(); }
};

// A macro and not a function, because QVERIFY2 has to return from the test itself when the rig has
// no window. The extra arguments go to Rig's constructor; with none, its defaults apply.
#define MAKE_RIG(name, ...) \
    Rig name{__VA_ARGS__};  \
    QVERIFY2(name.dlg, name.error.c_str())

// A list shorter than n comes back whole, since the start is held at 0. With 6 entries and n = 4
// the copy starts at index 2.
QStringList Tail(const QStringList& list, qsizetype n) {
    return list.mid(std::max<qsizetype>(0, list.size() - n));
}

// The flash image that programming lays out from a .bit file.
std::vector<std::uint8_t> ImageOf(const std::string& bitFile, std::size_t syncOffset) {
    // Eight fixed bytes, then the file from syncOffset to its end, then 0xFF up to 0x40000 =
    // 262144 bytes. The padding has the value of erased flash, so comparing the whole image also
    // shows that nothing was written behind the data.
    const std::string bytes = Slurp(bitFile);
    std::vector<std::uint8_t> image{0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    image.insert(image.end(), bytes.begin() + static_cast<std::ptrdiff_t>(syncOffset), bytes.end());
    image.resize(0x40000, 0xFF);
    return image;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, with init() and cleanup() around
// each test and each data row. A slot ending in _data supplies the rows for the test of the same
// name.
class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void stateAtStart();
    void layoutFollowsTemplate();
    void consoleCalls();
    void realWarningBox();
    void chooserStoresOnlyTheSettingsFile();
    void realChooser_data();
    void realChooser();
    void allFilesShowsNamesWithoutDot();
    void saveChooserHoldsTheChoice_data();
    void saveChooserHoldsTheChoice();
    void chooserRemembersAcceptedPathOnly();
    void chooserInitialNameCutTo259();
    void aboutBoxFromWindowMenuCommands_data();
    void aboutBoxFromWindowMenuCommands();
    void windowMenuEndsWithAbout();
    void f1OpensAbout();
    void placedCentredInsideWorkArea();
    void closing_data();
    void closing();
    void startUpRunsWindowUntilClosed();
    void screenshots();
    void serialChoosesTheModule_data();
    void serialChoosesTheModule();

    void eraseButton();
    void command1016ErasesSectorZero();
    void readSaveButton();
    void readSaveCancelled();
    void programThenVerifyShareTheKey();
    void programCancelled();
    void programInvalidFile();
    void verifyErasedFlashFails();
    void verifyBlankButton();
    void openFailureShowsBox();
    void enterOnButtonPressesIt();
    void reentranceRefusedDuringProgramming();
    void boxHeldOpenDuringProgramming_data();
    void boxHeldOpenDuringProgramming();

  private:
    // Replaced for every test, so no settings file carries over from one to the next.
    std::unique_ptr<QTemporaryDir> m_config;
    // Shared by all tests, so files left here are seen by later ones. The save row of realChooser
    // needs dump.dat to be absent, while readSaveButton creates it, so realChooser has to run
    // first.
    QTemporaryDir m_files;
};

// The variable must be set before a window is built, because the settings path is worked out from
// it at that moment.
void WindowTest::init() {
    m_config = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
}

void WindowTest::cleanup() {
    // Destroying the QTemporaryDir deletes the folder and its contents. The windows of the test
    // are locals and already gone by then.
    m_config.reset();
}

void WindowTest::stateAtStart() {
    MAKE_RIG(rig);
    CProgrammerDlg& dlg = *rig.dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));

    QCOMPARE(dlg.windowTitle(), QStringLiteral("Vellumin   KVX V1.4"));
    QCOMPARE(rig.status()->text(), QString());
    QCOMPARE(rig.count()->text(), QStringLiteral("0"));
    QCOMPARE(rig.progress()->minimum(), 0);
    QCOMPARE(rig.progress()->maximum(), 100);
    QCOMPARE(rig.progress()->value(), 0);
    // focusWidget() gives the child that holds the focus within this window, so the check does not
    // depend on the window being active.
    QCOMPARE(dlg.focusWidget(), rig.button(res::kIdReadSave));
    QVERIFY(rig.status()->isReadOnly() && rig.count()->isReadOnly());
    QVERIFY(rig.status()->hasFrame());
    QVERIFY(!rig.count()->hasFrame());

    // Fixed size, no minimise or maximise box.
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
    QCOMPARE(dlg.size(), dlg.minimumSize());
    QVERIFY(!(dlg.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(dlg.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(dlg.windowFlags() & Qt::WindowCloseButtonHint);

    // No default button: with the focus in a read-only field no button is the default.
    rig.status()->setFocus();
    for (QPushButton* button : dlg.findChildren<QPushButton*>())
        QVERIFY2(!button->isDefault(), qPrintable(button->objectName()));

    // In a Qt button text "&&" stands for one visible ampersand; a single one would mark a
    // shortcut letter.
    QCOMPARE(rig.button(res::kIdReadSave)->text(),
             QStringLiteral("Read && Save SPI Flash Contents to a Bit File"));
    QCOMPARE(rig.button(res::kIdVerify)->text(), QStringLiteral("Verify"));
    QCOMPARE(rig.button(res::kIdErase)->text(), QStringLiteral("Erase SPI Flash"));
    QCOMPARE(rig.button(res::kIdProgram)->text(),
             QStringLiteral("Program SPI Flash From Bit File"));
    QCOMPARE(rig.button(res::kIdVerifyBlank)->text(), QStringLiteral("Verify Blank"));
    // The sector erase has a command id but no control. It is reached through OnCommand, as
    // command1016ErasesSectorZero does.
    QVERIFY(!dlg.findChild<QWidget*>(QString::number(res::kIdEraseSector)));

    // Tab stops in template order: the progress bar and the label take none.
    QList<int> stops;
    QWidget* widget = rig.button(res::kIdReadSave);
    // The focus chain is a ring, so the walk ends when it is back at the button it started from.
    // It may pass through widgets that do not take Tab, which the test on the policy leaves out.
    do {
        if (widget->focusPolicy() & Qt::TabFocus)
            stops << widget->property("controlId").toInt();
        // A widget without the controlId property would add 0 to the list, so an unexpected Tab
        // stop makes the comparison fail.
        widget = widget->nextInFocusChain();
    } while (widget != rig.button(res::kIdReadSave));
    QCOMPARE(stops, (QList<int>{1006, 1008, 1009, 1010, 1011, 1012, 1013}));

    const QIcon icon = dlg.windowIcon();
    QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
    QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
}

// True when `widget` shows its content whole: drawn wider, all its ink lies inside its real
// width. Holds for the left-aligned labels and the frameless byte counter, whose backgrounds are
// plain.
bool ShownWhole(QWidget& widget) {
    // The widget is drawn 100 pixels wider than it is. Text that is cut off at the real width then
    // shows up to the right of it.
    const QSize size = widget.size();
    widget.resize(size.width() + 100, size.height());
    const QImage wide = widget.grab().toImage();
    // Put back before the image is examined, so later checks see the geometry the layout gave.
    widget.resize(size);
    int inkRight = -1;
    for (int y = 0; y < wide.height(); ++y) {
        // Takes the row's last pixel as its background, which holds as long as the text does not
        // reach the end of the extra 100 pixels.
        const QRgb background = wide.pixel(wide.width() - 1, y);
        // Starts to the right of the ink found so far, since only ink farther out can change the
        // result.
        for (int x = inkRight + 1; x < wide.width(); ++x) {
            if (wide.pixel(x, y) != background)
                inkRight = x;
        }
    }
    // The image may be in device pixels, so the limit is scaled. A widget 80 wide grabbed at twice
    // the density gives an image 360 wide for 180 units, and the limit is 80 * 360 / 180 = 160. A
    // widget that draws nothing leaves inkRight at -1 and counts as not shown.
    return inkRight >= 0 && inkRight < size.width() * wide.width() / (size.width() + 100);
}

void WindowTest::layoutFollowsTemplate() {
    MAKE_RIG(rig);
    CProgrammerDlg& dlg = *rig.dlg;
    const vellumin::app::DialogBaseUnits font = vellumin::app::BaseUnitsOf(dlg.font());
    const vellumin::app::DialogBaseUnits base = dlg.baseUnits();
    QVERIFY(font.x > 0 && font.y > 0);
    // The font's units, widened only as far as a text needs.
    QVERIFY(base.x >= font.x && base.y >= font.y);
    QVERIFY(base.x <= font.x + 2 && base.y <= font.y + 2);
    // Expected rectangles come from the template's numbers and the units the window reports, so
    // the check holds for whatever font the machine supplies.
    const auto toPixels = [&](int x, int y, int w, int h) {
        const auto r = vellumin::app::DialogUnitsToPixels({x, y, w, h}, base);
        return QRect(r.x, r.y, r.width, r.height);
    };
    QCOMPARE(QRect(QPoint(0, 0), dlg.size()), toPixels(0, 0, 186, 116));
    for (const res::ControlTemplate& control : res::kMainDialog.controls) {
        // The static text is looked up by type instead of by id, which works while the main window
        // holds a single QLabel.
        QWidget* widget = control.id == res::kIdStatic ? dlg.findChild<QLabel*>()
                                                       : Find<QWidget>(dlg, control.id);
        QCOMPARE(widget->geometry(), toPixels(control.x, control.y, control.width, control.height));
    }

    // Every text of both windows fits its control whole in the font the window really uses,
    // the byte counter's count of a whole flash too.
    dlg.show();
    // 262144 is the size of the whole flash and the largest count, so if these six digits fit,
    // smaller counts do too.
    dlg.SetByteCount(262144);
    QVERIFY(ShownWhole(*rig.count()));
    // Shown without exec(), so both windows can be measured without a modal loop. It is a child of
    // dlg but lives on the stack; being declared later, it is destroyed first and detaches itself
    // from its parent.
    CAboutDlg about(&dlg);
    about.show();
    for (QDialog* window : {static_cast<QDialog*>(&dlg), static_cast<QDialog*>(&about)}) {
        for (QPushButton* button : window->findChildren<QPushButton*>()) {
            QStyleOptionButton option;
            // Copies the button's rectangle, font and state into the option, from which the style
            // works out the room left inside the border.
            option.initFrom(button);
            const QRect room =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            // TextShowMnemonic measures the text as it is drawn: "&&" counts as one ampersand, and
            // a shortcut marker takes no width.
            const QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
            QVERIFY2(text.width() <= room.width() && text.height() <= room.height(),
                     qPrintable(button->text()));
        }
        for (QLabel* label : window->findChildren<QLabel*>()) {
            QVERIFY2(ShownWhole(*label), qPrintable(label->text()));
            QVERIFY(QRect(QPoint(0, 0), window->size()).contains(label->geometry()));
        }
    }
}

void WindowTest::consoleCalls() {
    MAKE_RIG(rig);
    CProgrammerDlg& dlg = *rig.dlg;
    // Long enough to show that the status line does not cut a text of 300 characters.
    const std::string longText(300, 'x');
    dlg.SetStatus(longText);
    QCOMPARE(rig.status()->text().size(), 300);
    dlg.SetStatus("Port Open...");  // replaces the old text whole
    QCOMPARE(rig.status()->text(), QStringLiteral("Port Open..."));
    dlg.SetByteCount(262144);
    QCOMPARE(rig.count()->text(), QStringLiteral("262144"));
    // A refresh must leave both fields as they were, which the next two checks confirm.
    dlg.RefreshConsole();
    QCOMPARE(rig.status()->text(), QStringLiteral("Port Open..."));
    QCOMPARE(rig.count()->text(), QStringLiteral("262144"));
    // The same pair of values a full read ends with: 64 blocks give the range, and the last block
    // has index 63.
    dlg.SetProgressRange(64);
    dlg.SetProgress(63);
    QCOMPARE(rig.progress()->maximum(), 64);
    QCOMPARE(rig.progress()->value(), 63);
    dlg.ShowError("Read Error!");
    dlg.ShowError("4096 bytes not returned");
    QCOMPARE(rig.prompts.warnings, (QStringList{"Read Error!", "4096 bytes not returned"}));
    QCOMPARE(rig.prompts.captions, (QStringList{"vellumin", "vellumin"}));
}

void WindowTest::realWarningBox() {
    Operator op;
    bool seen = false;
    // Queued before Warn() is called, as Warn() blocks until the box is closed.
    op.Then([&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return false;
        // The result is kept and checked after the box is gone. QVERIFY returns without a value,
        // so it cannot stand in a step that returns bool, and leaving early would also keep the
        // box open.
        seen = box->windowTitle() == "vellumin" && box->text() == "No reply from KVX module." &&
               box->icon() == QMessageBox::Warning &&
               box->standardButtons() == QMessageBox::StandardButtons(QMessageBox::Ok);
        box->button(QMessageBox::Ok)->click();
        return true;
    });
    vellumin::app::DialogPrompts prompts;
    prompts.Warn(nullptr, "vellumin", "No reply from KVX module.");
    QVERIFY(op.done());
    QVERIFY(seen);
}

void WindowTest::chooserStoresOnlyTheSettingsFile() {
    // Read & Save through the real chooser: afterwards the configuration folder holds the
    // settings file and nothing else (Qt's file dialog keeps state of its own otherwise).
    vellumin::VirtualClock clock;
    // The window is put together by hand here because Rig gives it the scripted prompts, and this
    // test needs the real chooser.
    std::string error;
    vellumin::emu::EmulatorOptions options;
    options.timing = vellumin::emu::TimingProfile::Instant;
    auto emulator = vellumin::emu::Emulator::Create(clock, options, error);
    QVERIFY2(emulator, error.c_str());
    vellumin::app::DialogPrompts prompts;
    CProgrammerDlg dlg(emulator->driver(), clock, "vellumin",
                       vellumin::app::Settings(SettingsFile()), prompts);
    dlg.show();
    // Lies outside the configuration folder, so the dump itself does not appear in the listing
    // made below.
    const QString target = m_files.path() + "/kept.dat";
    Operator op;
    op.Then([&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser)
            return false;
        TypeName(*chooser, target);
        // accept() is protected in QFileDialog but public in QDialog. The call through the base
        // class still reaches QFileDialog's own version, as the function is virtual.
        static_cast<QDialog*>(chooser)->accept();
        return true;
    });
    QTest::mouseClick(Find<QPushButton>(dlg, res::kIdReadSave), Qt::LeftButton);
    QVERIFY(op.done());
    QCOMPARE(dlg.lastOutcome(), std::optional<Outcome>(Outcome::Success));
    QVERIFY(fs::exists(target.toStdString()));
    QStringList stored;
    // Walks subfolders too, so state kept deeper inside the folder would also be found.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(ConfigHome()))
        stored << QString::fromStdString(fs::relative(entry.path(), ConfigHome()).string());
    QCOMPARE(stored, QStringList{"vellumin.INI"});
}

void WindowTest::realChooser_data() {
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("title");
    QTest::newRow("save") << true << "Select a directory and bit file.";
    QTest::newRow("open") << false << "Select a bit file to verify against.";
}

QStringList ItemTexts(const QComboBox& box) {
    QStringList texts;
    for (int i = 0; i < box.count(); ++i)
        texts << box.itemText(i);
    return texts;
}

// The names the chooser's list shows in its current folder.
QStringList ListedNames(QFileDialog& chooser) {
    // Reads through the view's model, so the names reflect the current folder and type filter. The
    // chooser fills its list in the background; callers therefore ask again until the name they
    // wait for is there. Without the list view the result is empty.
    QStringList names;
    if (auto* list = chooser.findChild<QListView*>("listView")) {
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < list->model()->rowCount(root); ++row)
            names << list->model()->index(row, 0, root).data().toString();
    }
    return names;
}

void WindowTest::realChooser() {
    QFETCH(bool, save);
    QFETCH(QString, title);
    const QString dir = m_files.path();
    Operator op;
    QStringList problems;
    op.Then([&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser)
            return false;
        // Collects the names of failed checks instead of stopping, so the step still reaches
        // accept() and the chooser is closed whatever it found.
        const auto expect = [&](bool ok, const char* what) {
            if (!ok)
                problems << what;
        };
        expect(chooser->windowTitle() == title, "title");
        expect(chooser->acceptMode() == (save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen),
               "kind");
        expect(chooser->fileMode() == QFileDialog::AnyFile, "no must-exist check");
        // With this option off the chooser itself asks before an existing file is replaced.
        expect(!chooser->testOption(QFileDialog::DontConfirmOverwrite), "overwrite prompt");
        auto* types = chooser->findChild<QComboBox*>("fileTypeCombo");
        expect(types && ItemTexts(*types) == QStringList{"Data Files (*.bit)", "All Files (*.*)"},
               "filters");
        expect(types && types->currentIndex() == 0, "first filter selected");
        expect(chooser->defaultSuffix() == "dat", "default suffix");
        // selectedFiles() gives full paths, so this covers both the starting folder and the
        // proposed name.
        expect(chooser->selectedFiles().value(0) == dir + "/old.bit", "initial name");
        // A name typed without an extension, of a file that does not exist.
        TypeName(*chooser, "dump");
        static_cast<QDialog*>(chooser)->accept();  // the OK button's path
        return true;
    });
    vellumin::app::DialogPrompts prompts;
    const auto chosen = prompts.ChooseFile(
        nullptr,
        {save ? vellumin::FileKind::Save : vellumin::FileKind::Open, title, dir + "/old.bit"});
    QVERIFY(op.done());
    QCOMPARE(problems, QStringList());
    QVERIFY(chosen.has_value());
    // "dump" gains the default suffix and the folder of the initial name. The suffix is "dat",
    // although the selected filter lists *.bit.
    QCOMPARE(*chosen, dir + "/dump.dat");

    // Cancelled.
    op.Then([&] {
        // The same operator takes a second script here; its queue is empty after the first run,
        // and Then() starts the timer again.
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser)
            return false;
        chooser->reject();
        return true;
    });
    QVERIFY(!prompts.ChooseFile(nullptr, {vellumin::FileKind::Open, title, {}}).has_value());
    QVERIFY(op.done());
}

void WindowTest::allFilesShowsNamesWithoutDot() {
    const QString dir = m_files.path();
    Spit((dir + "/noext").toStdString(), "x");
    Spit((dir + "/design.bit").toStdString(), "x");
    Operator op;
    QStringList listed;
    bool hiddenFirst = false;
    QFileDialog* chooser = nullptr;
    op.Then([&] {
        // Stored outside the step because the next step works on the same chooser.
        chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* types = chooser ? chooser->findChild<QComboBox*>("fileTypeCombo") : nullptr;
        // Waits until design.bit is listed. Without that, the check that noext is hidden could
        // pass merely because the list was still empty.
        if (!types || !ListedNames(*chooser).contains("design.bit"))
            return false;
        hiddenFirst = !ListedNames(*chooser).contains("noext");  // "Data Files (*.bit)"
        QTest::keyClick(types, Qt::Key_Down);                    // "All Files (*.*)"
        return true;
    });
    op.Then([&] {
        // Repeated on each tick until the new filter has taken effect. The last listing stays in
        // this variable and is printed if the step times out.
        listed = ListedNames(*chooser);
        if (!listed.contains("noext"))
            return false;
        chooser->reject();
        return true;
    });
    vellumin::app::DialogPrompts prompts;
    prompts.ChooseFile(nullptr, {vellumin::FileKind::Open, "t", dir + "/design.bit"});
    QVERIFY2(op.done(), qPrintable(listed.join('|')));
    QVERIFY(hiddenFirst);
}

void WindowTest::chooserRemembersAcceptedPathOnly() {
    MAKE_RIG(rig);
    CProgrammerDlg& dlg = *rig.dlg;
    // First run: no settings file, an empty initial name; a cancel writes nothing.
    auto choice = dlg.ChooseFile(vellumin::FileKind::Save, "KVXBitFile", "Select");
    // The answer script is empty, so ScriptedPrompts cancels. The returned path is the remembered
    // one, which does not exist yet.
    QVERIFY(!choice.accepted);
    QCOMPARE(choice.path, std::string());
    QVERIFY(!fs::exists(SettingsFile()));
    QCOMPARE(rig.prompts.requests.back().initialName, QString());
    QCOMPARE(rig.prompts.requests.back().title, QStringLiteral("Select"));
    QCOMPARE(rig.prompts.requests.back().kind, vellumin::FileKind::Save);

    rig.prompts.answers.push_back(QStringLiteral("/media/op/dump one.dat"));
    choice = dlg.ChooseFile(vellumin::FileKind::Save, "KVXBitFile", "Select");
    QVERIFY(choice.accepted);
    QCOMPARE(choice.path, std::string("/media/op/dump one.dat"));
    // The value is stored as it is, without quotes around the space.
    const std::string written = "[Korrin]\nKVXBitFile=/media/op/dump one.dat\n";
    QCOMPARE(Slurp(SettingsFile()), written);

    // The next chooser for the key starts there; a cancel returns it and leaves the file as is.
    choice = dlg.ChooseFile(vellumin::FileKind::Save, "KVXBitFile", "Select");
    // The initial name comes from the settings, as the key now has an entry.
    QCOMPARE(rig.prompts.requests.back().initialName, QStringLiteral("/media/op/dump one.dat"));
    QVERIFY(!choice.accepted);
    // A caller must look at accepted and not at the path alone: after a cancel the path can still
    // be filled.
    QCOMPARE(choice.path, std::string("/media/op/dump one.dat"));
    QCOMPARE(Slurp(SettingsFile()), written);
    // The other key has its own path.
    dlg.ChooseFile(vellumin::FileKind::Open, "KVXVerifyFile", "Select");
    QCOMPARE(rig.prompts.requests.back().initialName, QString());
}

void WindowTest::chooserInitialNameCutTo259() {
    MAKE_RIG(rig);
    // 1 + 299 = 300 bytes, so the chooser is expected to get the first 259, while the value in the
    // file stays whole.
    const std::string longPath = "/" + std::string(299, 'd');
    Spit(SettingsFile(), "[Korrin]\nKVXVerifyFile=" + longPath + "\n");
    auto choice = rig.dlg->ChooseFile(vellumin::FileKind::Open, "KVXVerifyFile", "t");
    QCOMPARE(rig.prompts.requests.back().initialName,
             QString::fromStdString(longPath.substr(0, 259)));
    // Not accepted: the caller gets the remembered path whole.
    QCOMPARE(choice.path, longPath);

    // Cut on characters: byte 259 would fall inside an "é".
    std::string accented = "//";
    // Two slashes and 150 two-byte characters make 302 bytes. A cut at 259 leaves 257 bytes after
    // the slashes, which is 128 characters and half of the next. That half is dropped, so 2 + 256
    // = 258 bytes remain.
    for (int i = 0; i < 150; ++i)
        accented += "\xC3\xA9";
    Spit(SettingsFile(), "[Korrin]\nKVXVerifyFile=" + accented + "\n");
    rig.dlg->ChooseFile(vellumin::FileKind::Open, "KVXVerifyFile", "t");
    QCOMPARE(rig.prompts.requests.back().initialName, QString("//") + QString(128, QChar(0xE9)));

    // A chosen path too long to remember is refused like a cancel: nothing stored, nothing cut.
    const std::string before = Slurp(SettingsFile());
    // 1 + 259 = 260 bytes, one more than the limit. The last case below uses 1 + 258 = 259, which
    // is just accepted.
    rig.prompts.answers.push_back(QString("/") + QString(259, 'n'));
    choice = rig.dlg->ChooseFile(vellumin::FileKind::Open, "KVXVerifyFile", "t");
    QVERIFY(!choice.accepted);
    // The refusal returns the path remembered before, as a cancel does.
    QCOMPARE(choice.path, accented);
    QCOMPARE(Slurp(SettingsFile()), before);
    // 259 bytes are still taken.
    rig.prompts.answers.push_back(QString("/") + QString(258, 'n'));
    QVERIFY(rig.dlg->ChooseFile(vellumin::FileKind::Open, "KVXVerifyFile", "t").accepted);
}

void WindowTest::saveChooserHoldsTheChoice_data() {
    // The long name has 254 characters, which fits the usual limit of 255 for one file name.
    // Joined with the temporary folder's path it passes 259, so the limit on the whole path is the
    // one that applies.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("told");  // what the box's text holds
    QTest::addColumn<int>("answer");
    // An existing file: the chooser asks before it is overwritten; the operator says no.
    QTest::newRow("existing file")
        << "flash.dat"
        << "flash.dat already exists.\nDo you want to replace it?" << int(QMessageBox::No);
    // A path too long to remember: the chooser says so; cutting it would name another file.
    QTest::newRow("path longer than 259 bytes")
        << QString(250, 'x') + ".bit"
        << "The path is longer than 259 characters. Choose a shorter one." << int(QMessageBox::Ok);
}

void WindowTest::saveChooserHoldsTheChoice() {
    // The box comes up over the chooser, which stays open afterwards; the operator then gives
    // up, and nothing is chosen or touched.
    QFETCH(QString, name);
    QFETCH(QString, told);
    QFETCH(int, answer);
    const QString path = m_files.path() + "/" + name;
    if (name == "flash.dat")
        Spit(path.toStdString(), "old");
    Operator op;
    QString shown;
    QFileDialog* chooser = nullptr;
    op.Then([&] {
        chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!chooser)
            return false;
        TypeName(*chooser, path);
        // accept() shows the box; it is answered by the next step.
        QTimer::singleShot(0, chooser, [&] { static_cast<QDialog*>(chooser)->accept(); });
        // The step ends before accept() is called. accept() does not return while its box is open,
        // so a direct call would keep this step at the head of the queue, and the step that
        // answers the box would not be reached.
        return true;
    });
    op.Then([&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Asking for the expected button as well keeps the step from answering a box that does not
        // offer that answer.
        if (!box || !box->button(QMessageBox::StandardButton(answer)))
            return false;
        shown = box->text();
        box->button(QMessageBox::StandardButton(answer))->click();
        return true;
    });
    op.Then([&] {
        // Waits until the chooser is the active modal window again, which shows that it stayed
        // open behind the box. Had it closed, this step would time out and done() would be false.
        if (QApplication::activeModalWidget() != chooser)
            return false;
        chooser->reject();
        return true;
    });
    vellumin::app::DialogPrompts prompts;
    const auto chosen = prompts.ChooseFile(nullptr, {vellumin::FileKind::Save, "t", {}});
    QVERIFY(op.done());
    QVERIFY2(shown.contains(told), qPrintable(shown));
    QVERIFY(!chosen.has_value());
    // The name of an existing file was given and the question answered with No, so its old
    // contents must still be there.
    if (name == "flash.dat")
        QCOMPARE(Slurp(path.toStdString()), std::string("old"));
}

void WindowTest::aboutBoxFromWindowMenuCommands_data() {
    // The rows stand on both sides of the range that opens the box: 0x10 to 0x1F do, 0x0F and 0x20
    // do not. This matches window menu commands, whose low four bits are not part of the command:
    // 0x1F counts as 0x10, while 0xF010 stays a different command.
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("opens");
    QTest::newRow("0x10") << 0x10 << true;
    QTest::newRow("0x1F") << 0x1F << true;
    QTest::newRow("0x0F") << 0x0F << false;
    QTest::newRow("0x20") << 0x20 << false;
    QTest::newRow("move 0xF010") << 0xF010 << false;
}

void WindowTest::aboutBoxFromWindowMenuCommands() {
    QFETCH(int, command);
    QFETCH(bool, opens);
    MAKE_RIG(rig);
    rig.dlg->show();
    Operator op;
    bool opened = false;
    QStringList problems;
    // In the rows where no box opens, this step is still waiting when the test ends. That is why
    // the test checks opened and not done().
    op.Then([&] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!about)
            return false;
        opened = true;
        QStringList texts;
        for (QLabel* label : about->findChildren<QLabel*>()) {
            // A label without text must be the one with the icon, so its picture is checked for
            // size instead.
            if (!label->text().isEmpty())
                texts << label->text();
            else if (label->pixmap().size() != QSize(32, 32))
                problems << "icon";
        }
        if (texts != QStringList{"Vellumin Version 1.4", "KVX-FPGA SPI flash programmer"})
            problems << texts.join('|');
        if (about->windowTitle() != "About Vellumin")
            problems << about->windowTitle();
        // The OK button has the id 1, and with it the object name "1".
        auto* ok = about->findChild<QPushButton*>("1");
        if (!ok || ok->text() != "OK" || !ok->isDefault())
            problems << "OK button";
        // Enter presses the default button.
        QTest::keyClick(about->focusWidget(), Qt::Key_Return);
        return true;
    });
    // The box is modal, so when it opens this call returns only after the step above has closed
    // it.
    rig.dlg->OnSysCommand(command);
    QCOMPARE(opened, opens);
    QCOMPARE(problems, QStringList());
    QVERIFY(rig.dlg->isVisible());
}

void WindowTest::windowMenuEndsWithAbout() {
    MAKE_RIG(rig);
    rig.dlg->show();
    const QList<QAction*> actions = rig.dlg->windowMenu().actions();
    QVERIFY(actions.size() >= 2);
    // The entry comes last, with a separator just before it.
    QVERIFY(actions[actions.size() - 2]->isSeparator());
    QAction* about = actions.back();
    QCOMPARE(about->text(), QStringLiteral("&About Vellumin..."));
    QCOMPARE(about->data().toInt(), 0x10);

    // Right-click shows the menu; choosing the entry opens the About box.
    Operator op;
    bool opened = false;
    op.Then([&] {
        if (QApplication::activePopupWidget() != &rig.dlg->windowMenu())
            return false;
        // The menu is closed first and the entry triggered from the event loop. Triggered
        // directly, the About box would run inside this step and the next one could not close it.
        rig.dlg->windowMenu().close();
        QTimer::singleShot(0, about, &QAction::trigger);
        return true;
    });
    op.Then([&] {
        auto* box = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!box)
            return false;
        opened = true;
        box->reject();
        return true;
    });
    // Built by hand, so the menu comes up without depending on how the platform turns a mouse
    // press into a menu request.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            rig.dlg->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(rig.dlg.get(), &event);
    // Keeps the event loop running, as the About box may come up after sendEvent has returned.
    QTRY_VERIFY(op.done() && opened);
}

void WindowTest::f1OpensAbout() {
    MAKE_RIG(rig);
    rig.dlg->show();
    rig.dlg->activateWindow();
    // The key goes to the window's focus widget, so the window is given time to become active
    // first.
    QVERIFY(QTest::qWaitForWindowActive(rig.dlg.get()));
    Operator op;
    bool opened = false;
    op.Then([&] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!about)
            return false;
        opened = true;
        QTest::keyClick(about, Qt::Key_Escape);
        return true;
    });
    // Returns once the About box is closed again, so opened can be checked right away.
    QTest::keyClick(rig.dlg->focusWidget(), Qt::Key_F1);
    QVERIFY(opened);
    QVERIFY(op.done());
}

void WindowTest::placedCentredInsideWorkArea() {
    MAKE_RIG(rig);
    CProgrammerDlg& dlg = *rig.dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QRect area = dlg.screen()->availableGeometry();
    // Allows two pixels in all, since halving odd widths and heights rounds.
    const auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 2; };
    QVERIFY(near(dlg.frameGeometry().center(), area.center()));

    // The About box over the main window; near the work area's edge it stays inside.
    bool centredOnce = false;
    // Three places for the main window: in the middle, at the top left corner, and at the bottom
    // right corner with about half of it beyond the edge.
    for (const QPoint corner :
         {area.center() - QPoint(dlg.width() / 2, dlg.height() / 2), area.topLeft(),
          area.bottomRight() - QPoint(dlg.width() / 2, dlg.height() / 2)}) {
        dlg.move(corner);
        QRect placed;
        Operator op;
        op.Then([&] {
            auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
            if (!about)
                return false;
            placed = about->frameGeometry();
            about->reject();
            return true;
        });
        dlg.OnSysCommand(0x10);
        QVERIFY(op.done());
        QVERIFY(area.contains(placed));
        // Centred over the main window wherever that fits in the work area.
        QRect centred(QPoint(0, 0), placed.size());
        // The place the box would take without regard to the screen's edges.
        centred.moveCenter(dlg.frameGeometry().center());
        // Near a corner that place can lie partly outside. Then only the check that the box is
        // inside the work area applies.
        if (area.contains(centred)) {
            QVERIFY(near(placed.center(), centred.center()));
            centredOnce = true;
        }
    }
    // Makes sure the centring check ran in at least one of the three passes; otherwise the test
    // could pass without it.
    QVERIFY(centredOnce);
}

void WindowTest::closing_data() {
    // Escape gives Rejected wherever the focus is, and Enter in a read-only field gives Accepted,
    // as no default button takes the key.
    QTest::addColumn<int>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");
    QTest::newRow("Escape on a button")
        << res::kIdVerify << int(Qt::Key_Escape) << int(QDialog::Rejected);
    QTest::newRow("Escape in the status line")
        << res::kIdStatus << int(Qt::Key_Escape) << int(QDialog::Rejected);
    QTest::newRow("Enter in the status line")
        << res::kIdStatus << int(Qt::Key_Return) << int(QDialog::Accepted);
    QTest::newRow("Enter in the byte counter")
        << res::kIdByteCount << int(Qt::Key_Enter) << int(QDialog::Accepted);
}

void WindowTest::closing() {
    QFETCH(int, focus);
    QFETCH(int, key);
    QFETCH(int, result);
    MAKE_RIG(rig);
    rig.dlg->show();
    QWidget* target = rig.dlg->findChild<QWidget*>(QString::number(focus));
    target->setFocus();
    // Records each finished signal with its result code, so a window that closed twice would be
    // noticed.
    QSignalSpy finished(rig.dlg.get(), &QDialog::finished);
    QTest::keyClick(target, static_cast<Qt::Key>(key));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.front().front().toInt(), result);
    QVERIFY(!rig.dlg->isVisible());
    // No chooser was asked, so the key closed the window without pressing a command button.
    QCOMPARE(rig.prompts.requests.size(), std::size_t{0});
    QVERIFY(!fs::exists(SettingsFile()));

    // The Close box closes too.
    rig.dlg->show();
    QVERIFY(rig.dlg->close());
    QVERIFY(!rig.dlg->isVisible());
}

void WindowTest::startUpRunsWindowUntilClosed() {
    // The name is taken from the last part of the program path, here "vellumin".
    CProgrammerApp app("/opt/tools/vellumin");
    QCOMPARE(app.appName(), QStringLiteral("vellumin"));
    QCOMPARE(app.settingsFile(), SettingsFile());
    vellumin::VirtualClock clock;
    std::string error;
    auto emulator = vellumin::emu::Emulator::Create(clock, {}, error);
    QVERIFY2(emulator, error.c_str());
    Operator op;
    QString title;
    op.Then([&] {
        // The main window runs as a modal dialog, which is why it is found as the active modal
        // widget.
        auto* dlg = qobject_cast<CProgrammerDlg*>(QApplication::activeModalWidget());
        if (!dlg)
            return false;
        title = dlg->windowTitle();
        QTest::keyClick(dlg, Qt::Key_Escape);
        return true;
    });
    // Blocks while the window is open and returns false once it has been closed.
    QVERIFY(!app.InitInstance(emulator->driver(), clock));
    QVERIFY(op.done());
    QCOMPARE(title, QStringLiteral("Vellumin   KVX V1.4"));
    QVERIFY(!fs::exists(app.settingsFile()));  // nothing is written at the end
}

void WindowTest::screenshots() {
    const QString dir = m_files.path();
    CProgrammerApp app("vellumin");
    // Needs no operator: with --screenshot the program writes both pictures into the folder and
    // ends.
    const int status = app.Run(
        {"vellumin", "--emulate", "--emulate-timing=instant", "--screenshot", dir.toStdString()});
    QCOMPARE(status, 0);
    const QImage main(dir + "/main-window.png");
    const QImage about(dir + "/about-box.png");
    // QImage is null when the file is missing or cannot be read as an image.
    QVERIFY(!main.isNull() && !about.isNull());
    // Each picture must be more than half as wide as the other, which catches one that came out
    // tiny.
    QVERIFY(main.width() > about.width() / 2 && about.width() > main.width() / 2);
    QVERIFY(!fs::exists(app.settingsFile()));
}

void WindowTest::serialChoosesTheModule_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("erased");  // which flash file Erase reached; -1: none
    QTest::addColumn<QString>("warning");
    QTest::newRow("the first module without --serial") << "" << 0 << "";
    QTest::newRow("the second module by its serial") << "EMU0002" << 1 << "";
    QTest::newRow("no module with that serial")
        << "EMU0009" << -1 << "Error: Could not open a device";
}

void WindowTest::serialChoosesTheModule() {
    // The program as started from a shell, on two emulated modules whose flash files start
    // programmed; the operator presses Erase and closes the window.
    QFETCH(QString, serial);
    QFETCH(int, erased);
    QFETCH(QString, warning);
    // 0x40000 zero bytes, one whole flash. Zeros differ from the erased value 0xFF, so an erase
    // shows in the file.
    const std::string programmed(0x40000, '\0');
    const std::vector<std::string> files{m_files.path().toStdString() + "/a.bin",
                                         m_files.path().toStdString() + "/b.bin"};
    for (const std::string& file : files)
        Spit(file, programmed);
    // One module per file, separated by a comma. The second file belongs to the serial EMU0002.
    std::vector<std::string> args{"vellumin", "--emulate=" + files[0] + "," + files[1],
                                  "--emulate-timing=instant"};
    // Without a serial the option is left out altogether, which is a different case from passing
    // an empty one.
    if (!serial.isEmpty())
        args.push_back("--serial=" + serial.toStdString());

    Operator op;
    QString shown;
    op.Then([&] {
        auto* dlg = qobject_cast<CProgrammerDlg*>(QApplication::activeModalWidget());
        if (!dlg)
            return false;
        // Pressed once the event loop runs again, so that a box it shows is answered here.
        QTimer::singleShot(0, dlg, [dlg] { dlg->OnCommand(res::kIdErase); });
        return true;
    });
    op.Then([&] {
        auto* dlg = qobject_cast<CProgrammerDlg*>(QApplication::activeModalWidget());
        // While a box is up it is the active modal widget and dlg is null, so the box is handled
        // first. The step then returns false and is tried again until the window is back.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->button(QMessageBox::Ok)->click();
            return false;
        }
        // lastOutcome() has no value until a command has finished, so the window is not closed
        // before the erase is done.
        if (!dlg || !dlg->lastOutcome())
            return false;
        QTest::keyClick(dlg, Qt::Key_Escape);
        return true;
    });
    CProgrammerApp app("vellumin");
    // The program ends with status 0 even when no module could be opened; that error is shown to
    // the operator in a box.
    QCOMPARE(app.Run(args), 0);
    QVERIFY(op.done());
    QCOMPARE(shown, warning);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string flash = Slurp(files[i]);
        // Must hold for exactly the expected file. With erased = -1 no index matches, so both
        // files must still hold their old contents.
        const bool wasErased =
            std::all_of(flash.begin(), flash.end(), [](char b) { return b == '\xFF'; });
        QVERIFY2(wasErased == (static_cast<int>(i) == erased), files[i].c_str());
    }
}

void WindowTest::eraseButton() {
    MAKE_RIG(rig);
    // Any value other than 0xFF will do, so that the erase can be seen.
    rig.flash().fill(0x5A);
    rig.Click(res::kIdErase);
    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Success));
    QCOMPARE(rig.statuses, (QStringList{"Port Open...", "Erasing SPI Flash...", "Disable Writes",
                                        "Port Closed", "Erase Complete"}));
    QVERIFY(std::all_of(rig.flash().begin(), rig.flash().end(), [](auto b) { return b == 0xFF; }));
    QCOMPARE(rig.prompts.warnings, QStringList());
    QCOMPARE(rig.count()->text(), QStringLiteral("0"));  // erasing leaves the counter alone
}

void WindowTest::command1016ErasesSectorZero() {
    MAKE_RIG(rig);
    rig.flash().fill(0x00);
    QVERIFY(rig.dlg->OnCommand(res::kIdEraseSector));
    // OnCommand reports whether the id has a command; for an unknown one it returns false and does
    // nothing else.
    QVERIFY(!rig.dlg->OnCommand(1015));  // no entry
    QCOMPARE(Tail(rig.statuses, 4), (QStringList{"Erasing Sector 1...", "Disable Writes",
                                                 "Port Closed", "Erase Complete"}));
    const auto& flash = rig.flash();
    // The sector is the first 0x10000 bytes (64 KiB). The status text counts sectors from 1, while
    // the flash is addressed from 0. The rest must keep its zeros, which tells this command from
    // the full erase.
    QVERIFY(std::all_of(flash.begin(), flash.begin() + 0x10000, [](auto b) { return b == 0xFF; }));
    QVERIFY(std::all_of(flash.begin() + 0x10000, flash.end(), [](auto b) { return b == 0x00; }));
}

void WindowTest::readSaveButton() {
    MAKE_RIG(rig);
    // i * 7 alone repeats every 256 bytes, so all blocks of 4096 would look alike. Adding i >> 12
    // shifts each block by its number: block 0 starts with 0, block 1 with 1, block 63 with 63. A
    // block written in the wrong place is thus found.
    for (std::size_t i = 0; i < rig.flash().size(); ++i)
        rig.flash()[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    // An existing longer file is replaced whole.
    const std::string target = m_files.path().toStdString() + "/dump.dat";
    // 300000 bytes are more than the 262144 of the dump, so a file that was not truncated would
    // come out too long.
    Spit(target, std::string(300000, 'x'));
    rig.prompts.answers.push_back(QString::fromStdString(target));
    rig.Click(res::kIdReadSave);

    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Success));
    QCOMPARE(rig.statuses, (QStringList{"Read SPI Flash", "Port Open...", "Port Closed"}));
    // One count per block read: 262144 / 4096 = 64.
    QCOMPARE(rig.counts.size(), 64);
    QCOMPARE(rig.counts.front(), QStringLiteral("4096"));
    QCOMPARE(rig.counts.back(), QStringLiteral("262144"));
    QCOMPARE(rig.progress()->maximum(), 64);
    // The bar is set to the index of each block, so it ends at 63 and not at its maximum of 64.
    QCOMPARE(rig.positions.back(), 63);
    QCOMPARE(rig.progress()->value(), 63);
    const FileRequest& request = rig.prompts.requests.at(0);
    QCOMPARE(request.kind, vellumin::FileKind::Save);
    QCOMPARE(request.title, QStringLiteral("Select a directory and bit file."));
    const std::string dump = Slurp(target);
    QCOMPARE(dump.size(), std::size_t{0x40000});
    QVERIFY(std::equal(dump.begin(), dump.end(), rig.flash().begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    QCOMPARE(Slurp(SettingsFile()), "[Korrin]\nKVXBitFile=" + target + "\n");
    QCOMPARE(rig.prompts.warnings, QStringList());

    // An operation that does not read leaves the counter and the bar as they are.
    rig.Click(res::kIdErase);
    QCOMPARE(rig.count()->text(), QStringLiteral("262144"));
    QCOMPARE(rig.progress()->value(), 63);
}

void WindowTest::readSaveCancelled() {
    MAKE_RIG(rig);
    rig.Click(res::kIdReadSave);
    // The counter below still reaches 262144: the whole flash is read even when the chooser is
    // cancelled, and the cancel leaves neither a dump nor a settings file.
    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Cancelled));
    QCOMPARE(rig.statuses.back(), QStringLiteral("Port Closed"));
    QCOMPARE(rig.count()->text(), QStringLiteral("262144"));
    QVERIFY(!fs::exists(SettingsFile()));
    QCOMPARE(rig.prompts.warnings, QStringList());
}

void WindowTest::programThenVerifyShareTheKey() {
    MAKE_RIG(rig);
    const std::string bit = Bitstream("xc3s100e_basys2_vending_machine.bit");
    rig.prompts.answers.push_back(QString::fromStdString(bit));
    rig.Click(res::kIdProgram);
    QCOMPARE(rig.prompts.warnings, QStringList());
    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Success));
    QCOMPARE(rig.prompts.requests.at(0).kind, vellumin::FileKind::Open);
    QCOMPARE(rig.prompts.requests.at(0).title,
             QStringLiteral("Select a bit file to verify against."));
    QCOMPARE(Tail(rig.statuses, 5),
             (QStringList{"Load Bit File...", "Port Open...", "Programming SPI Flash...",
                          "Port Closed", "Program Complete"}));
    QCOMPARE(rig.progress()->maximum(), 100);
    // From the 0 it starts at, the bar steps through 1..99 as the pages go out and ends full
    // once the last page is written.
    QList<int> steps;
    for (int i = 1; i <= 100; ++i)
        steps << i;
    // There is no leading 0, because the bar already stands there and a value that does not change
    // is not reported.
    QCOMPARE(rig.positions, steps);
    // In this file the part that goes to the flash begins at byte 104.
    const std::vector<std::uint8_t> image = ImageOf(bit, 104);
    // Covers all 0x40000 bytes, including the 0xFF padding behind the data.
    QVERIFY(std::equal(image.begin(), image.end(), rig.flash().begin()));
    QCOMPARE(Slurp(SettingsFile()), "[Korrin]\nKVXVerifyFile=" + bit + "\n");

    // Verify starts from the file just programmed; cancelling it verifies against that file.
    rig.Click(res::kIdVerify);
    QCOMPARE(rig.prompts.requests.at(1).initialName, QString::fromStdString(bit));
    QCOMPARE(rig.prompts.warnings, QStringList());
    QCOMPARE(rig.statuses.back(), QStringLiteral("Pass!"));
    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Success));

    // A file accepted in Verify is where the next Program starts.
    const std::string other = Bitstream("xc3s250e_atombusmon_blank.bit");
    rig.prompts.answers.push_back(QString::fromStdString(other));
    rig.Click(res::kIdVerify);
    // The flash holds the first design, so comparing it with another file has to fail.
    QVERIFY(!rig.prompts.warnings.isEmpty());
    QVERIFY(rig.prompts.warnings.front().startsWith("Verify failed at index"));
    rig.Click(res::kIdProgram);  // cancelled at the chooser
    QCOMPARE(rig.prompts.requests.back().initialName, QString::fromStdString(other));
}

void WindowTest::programCancelled() {
    MAKE_RIG(rig);
    // Zeros make the erase visible: the flash reads 0xFF afterwards, so it has already been erased
    // when the chooser is cancelled.
    rig.flash().fill(0x00);
    rig.Click(res::kIdProgram);
    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Cancelled));
    QCOMPARE(rig.statuses.back(), QStringLiteral("Port Closed"));
    QVERIFY(std::all_of(rig.flash().begin(), rig.flash().end(), [](auto b) { return b == 0xFF; }));
    QVERIFY(!fs::exists(SettingsFile()));
    // The buttons are disabled during a run, and a cancelled run has to enable them again too.
    QVERIFY(rig.button(res::kIdProgram)->isEnabled());
}

void WindowTest::programInvalidFile() {
    MAKE_RIG(rig);
    rig.flash().fill(0x00);
    // A real bitstream whose sync word is not the one the flash image needs.
    const std::string junk = Bitstream("xc3s50a_elbert_counter.bit");
    rig.prompts.answers.push_back(QString::fromStdString(junk));
    rig.Click(res::kIdProgram);
    QCOMPARE(rig.prompts.warnings, QStringList{"Bit File Error: Invalid Header. Program Aborted."});
    QCOMPARE(rig.statuses.back(), QStringLiteral("Program terminated:Error Condition"));
    // Remembered although the file proved useless; the flash stays erased.
    QCOMPARE(Slurp(SettingsFile()), "[Korrin]\nKVXVerifyFile=" + junk + "\n");
    QVERIFY(std::all_of(rig.flash().begin(), rig.flash().end(), [](auto b) { return b == 0xFF; }));
}

void WindowTest::verifyErasedFlashFails() {
    MAKE_RIG(rig);
    rig.prompts.answers.push_back(
        QString::fromStdString(Bitstream("xc3s250e_atombusmon_blank.bit")));
    rig.Click(res::kIdVerify);
    // An erased flash reads 255, while the flash image starts with a 0 byte, so the comparison
    // already fails at index 0.
    QCOMPARE(rig.prompts.warnings,
             QStringList{"Verify failed at index 0.  (SPI Flash:255, Bit File:0)"});
    QCOMPARE(rig.statuses.back(), QStringLiteral("Port Closed"));
    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Failure));

    // A file without the sync word is named in the box.
    const std::string noSync = Bitstream("xc3s50a_elbert_counter.bit");
    rig.prompts.answers.push_back(QString::fromStdString(noSync));
    rig.Click(res::kIdVerify);
    QCOMPARE(rig.prompts.warnings.back(),
             QString::fromStdString("The .bit file selected (" + noSync +
                                    ") does not have a valid header."));
}

void WindowTest::verifyBlankButton() {
    MAKE_RIG(rig);
    // A new emulator starts with an empty flash, so the check passes without an erase before it.
    rig.Click(res::kIdVerifyBlank);
    QCOMPARE(rig.statuses.front(), QStringLiteral("Blank Check..."));
    QCOMPARE(rig.statuses.back(), QStringLiteral("Device is blank."));
    QCOMPARE(rig.count()->text(), QStringLiteral("262144"));
    QCOMPARE(rig.prompts.warnings, QStringList());

    // 0x0A shows the format of the message: the value is printed in hexadecimal without a leading
    // zero, as "A". The message of Verify prints its bytes in decimal.
    rig.flash()[5] = 0x0A;
    rig.Click(res::kIdVerifyBlank);
    QCOMPARE(rig.prompts.warnings,
             QStringList{"Blank Check failed at index 5.  (read:A, should be 0xFF)"});
    QCOMPARE(rig.statuses.back(), QStringLiteral("Port Closed"));
}

void WindowTest::openFailureShowsBox() {
    // With this fault the rig is still built and the window opens; the error comes when a command
    // tries to open the device.
    MAKE_RIG(rig, vellumin::emu::TimingProfile::Instant, "no-device");
    rig.Click(res::kIdErase);
    QCOMPARE(rig.prompts.warnings, QStringList{"Error: Could not open a device"});
    QCOMPARE(rig.prompts.captions, QStringList{"vellumin"});
    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Failure));
}

void WindowTest::enterOnButtonPressesIt() {
    MAKE_RIG(rig);
    rig.dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.dlg.get()));
    rig.button(res::kIdVerifyBlank)->setFocus();
    // The button with the focus takes Enter. In a read-only field the same key closes the window,
    // hence the check that it is still visible.
    QTest::keyClick(rig.button(res::kIdVerifyBlank), Qt::Key_Return);
    QCOMPARE(rig.statuses.back(), QStringLiteral("Device is blank."));
    QVERIFY(rig.dlg->isVisible());
}

void WindowTest::reentranceRefusedDuringProgramming() {
    // Every status poll of a page lets the window handle its pending events, also the first poll
    // of a page that is already written (instant timing).
    MAKE_RIG(rig);
    rig.dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.dlg.get()));
    const std::string bit = Bitstream("xc3s100e_basys2_vending_machine.bit");
    rig.prompts.answers.push_back(QString::fromStdString(bit));

    QStringList seen;
    bool ran = false;
    // Runs from inside the programming run, the first time it lets events through.
    QTimer::singleShot(0, rig.dlg.get(), [&] {
        ran = true;
        // Records which phase the run is in, which proves that this code runs in the middle of it
        // and not before or after.
        seen << rig.status()->text();
        for (const int id : {1006, 1009, 1011, 1012, 1013}) {
            if (rig.button(id)->isEnabled())
                seen << QString("button %1 enabled").arg(id);
        }
        rig.Click(res::kIdReadSave);  // a disabled button does nothing
        // Calls the command directly, past the disabled buttons, so the window itself has to
        // refuse it.
        if (rig.dlg->OnCommand(res::kIdEraseSector))
            seen << "1016 ran";
        QTest::keyClick(rig.dlg.get(), Qt::Key_Escape);
        // close() returns false when the window refuses to close.
        if (rig.dlg->close())
            seen << "closed";
        // Escape gives no return value, so its effect is checked here.
        if (!rig.dlg->isVisible())
            seen << "hidden";
    });
    // By mouse, so that the button also takes the focus, as it does for the operator.
    QTest::mouseClick(rig.button(res::kIdProgram), Qt::LeftButton);

    QVERIFY(ran);
    // The status text and nothing else: any command or close that got through would have added an
    // entry.
    QCOMPARE(seen, QStringList{"Programming SPI Flash..."});
    QCOMPARE(rig.prompts.warnings, QStringList());
    QCOMPARE(rig.statuses.back(), QStringLiteral("Program Complete"));
    QCOMPARE(rig.prompts.requests.size(), std::size_t{1});  // Read & Save never asked
    // Afterwards everything is back.
    for (const int id : {1006, 1009, 1011, 1012, 1013})
        QVERIFY(rig.button(id)->isEnabled());
    // Qt moves the focus away from a button that is disabled, so the window has to give it back
    // after the run.
    QCOMPARE(rig.dlg->focusWidget(), rig.button(res::kIdProgram));
    // No answer is left in the script, so the chooser is cancelled and Verify uses the remembered
    // file, the one just programmed.
    QVERIFY(rig.dlg->OnCommand(res::kIdVerify));
    QCOMPARE(rig.statuses.back(), QStringLiteral("Pass!"));
    QVERIFY(rig.dlg->close());
}

void WindowTest::boxHeldOpenDuringProgramming_data() {
    QTest::addColumn<bool>("menu");
    QTest::newRow("About box (F1)") << false;
    QTest::newRow("context menu") << true;
}

void WindowTest::boxHeldOpenDuringProgramming() {
    // The operator opens the About box or the window menu half-way through a run with the
    // flash's typical timing and keeps it open for 2 s; the page being written then is long
    // done, but the time in the box is the operator's, not the flash's.
    QFETCH(bool, menu);
    // Typical timing is needed because with instant timing a page takes no time, and there would
    // be no waiting to disturb.
    MAKE_RIG(rig, vellumin::emu::TimingProfile::Typical);
    SkipTheErase skip(*rig.status(), rig.clock);
    // Installed on the window, so each repaint of the window during the erase moves the clock.
    rig.dlg->installEventFilter(&skip);
    rig.dlg->show();
    rig.dlg->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(rig.dlg.get()));
    const std::string bit = Bitstream("xc3s100e_basys2_vending_machine.bit");
    rig.prompts.answers.push_back(QString::fromStdString(bit));

    bool opened = false;
    QObject::connect(rig.progress(), &QProgressBar::valueChanged, rig.dlg.get(), [&](int value) {
        // Half-way on the bar's scale of 100. The flag makes sure the box is opened once.
        if (value != 50 || opened)
            return;
        opened = true;
        // Runs at the page's first status poll, inside the programming run.
        QTimer::singleShot(0, rig.dlg.get(), [&] {
            if (menu) {
                QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                        rig.dlg->mapToGlobal(QPoint(5, 5)));
                QApplication::sendEvent(rig.dlg.get(), &event);
            } else {
                QTest::keyClick(rig.dlg->focusWidget(), Qt::Key_F1);
            }
        });
    });
    Operator op;
    bool held = false;
    op.Then([&] {
        QWidget* shown = menu ? QApplication::activePopupWidget()
                              : qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!shown)
            return false;
        // Moves the virtual clock while the box is open; no real time passes. If the run counted
        // these 2 s as waiting for the page, it would end with a warning.
        rig.clock.SleepFor(std::chrono::seconds(2));
        held = true;
        shown->close();
        return true;
    });
    // Everything prepared above happens inside this call, which returns when programming has
    // ended.
    rig.Click(res::kIdProgram);

    QVERIFY(op.done() && held);
    // Joined into one string, so a failure prints the texts of the warnings.
    QCOMPARE(rig.prompts.warnings.join('|'), QString());
    QCOMPARE(rig.dlg->lastOutcome(), std::optional<Outcome>(Outcome::Success));
    QCOMPARE(rig.statuses.back(), QStringLiteral("Program Complete"));
    // Reads the flash back against the file, which shows that the page being written while the box
    // was open is complete.
    rig.Click(res::kIdVerify);
    QCOMPARE(rig.prompts.warnings, QStringList());
    QCOMPARE(rig.statuses.back(), QStringLiteral("Pass!"));
}

// Supplies main() with a QApplication and runs the slots. The .moc file below is included because
// the Q_OBJECT class is defined in a .cpp file, and without its meta-object code the program would
// not link.
QTEST_MAIN(WindowTest)
#include "app_window_test.moc"
