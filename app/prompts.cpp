#include "app/prompts.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace vellumin::app {

namespace {

// Qt's widget file dialog keeps its history, its last folder, its side bar and its column layout
// in Qt's own settings file (organisation "QtProject", in the user's configuration folder), and
// cannot be told not to. The program keeps nothing but its own settings file, so the Qt settings
// of this process are pointed at a folder that can never exist: reading them finds nothing and
// writing them fails without a word. The window uses no Qt settings of its own; within one run
// the dialog still remembers its last folder in memory.
void KeepQtSettingsAway() {
    static const bool moved = [] {
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
        return true;
    }();
    static_cast<void>(moved);
}

// A chooser that refuses a path too long to remember: cutting it would name another file, so
// the operator is told and picks again.
class PathLimitedFileDialog final : public QFileDialog {
  public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QStringList chosen = selectedFiles();
        if (!chosen.isEmpty() && !QFileInfo(chosen.front()).isDir() &&
            QFile::encodeName(chosen.front()).size() > kMaxInitialName) {
            QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                            QStringLiteral("The path is longer than %1 characters. Choose a "
                                           "shorter one.")
                                .arg(kMaxInitialName),
                            QMessageBox::Ok, this);
            box.exec();
            return;
        }
        QFileDialog::accept();
    }
};

}  // namespace

std::string CutToCharacters(std::string_view path, std::size_t maxBytes) {
    if (path.size() <= maxBytes)
        return std::string(path);
    std::size_t cut = maxBytes;
    // A byte 10xxxxxx continues the character before it.
    for (int step = 0;
         step < 3 && cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80; ++step)
        --cut;
    return std::string(path.substr(0, cut));
}

void DialogPrompts::Warn(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<QString> DialogPrompts::ChooseFile(QWidget* parent, const FileRequest& request) {
    KeepQtSettingsAway();
    PathLimitedFileDialog dialog(parent);
    ConfigureFileDialog(dialog, request);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen.front();
}

void ConfigureFileDialog(QFileDialog& dialog, const FileRequest& request) {
    dialog.setWindowTitle(request.title);
    dialog.setAcceptMode(request.kind == FileKind::Save ? QFileDialog::AcceptSave
                                                        : QFileDialog::AcceptOpen);
    // A name that does not exist yet is accepted in both kinds; the operation meets the failure
    // when it opens the file.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(FileFilters());
    dialog.selectNameFilter(FileFilters().front());
    dialog.setDefaultSuffix(QString::fromLatin1(kDefaultSuffix));
    if (!request.initialName.isEmpty())
        dialog.selectFile(request.initialName);
}

}  // namespace vellumin::app
