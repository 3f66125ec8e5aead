#include "app/prompts.h"

#include <QFileDialog>
#include <QMessageBox>

namespace vellumin::app {

void DialogPrompts::Warn(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<QString> DialogPrompts::ChooseFile(QWidget* parent, const FileRequest& request) {
    QFileDialog dialog(parent);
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
    dialog.setNameFilters(FileFilters());
    dialog.selectNameFilter(FileFilters().front());
    dialog.setDefaultSuffix(QString::fromLatin1(kDefaultSuffix));
    if (!request.initialName.isEmpty())
        dialog.selectFile(request.initialName.left(kMaxInitialName));
}

}  // namespace vellumin::app
