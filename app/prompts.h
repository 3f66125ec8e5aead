// The window's two kinds of modal prompt, the warning box and the file chooser, behind one small
// interface, so that tests can answer them without a person (and without hanging on a modal box).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QStringList>

#include "link/console.h"

class QFileDialog;
class QWidget;

namespace vellumin::app {

// Filters of every chooser, as Qt takes them: a label, then the patterns in the last pair of
// parentheses. The chooser shows the labels only (QFileDialog::HideNameFilterDetails), so the
// operator sees "Data Files (*.bit)" and "All Files (*.*)". "All Files" matches every file with
// "*": Qt's "*.*" would hide the names without a dot. The first filter is selected when it opens.
inline const QStringList& FileFilters() {
    static const QStringList filters{QStringLiteral("Data Files (*.bit) (*.bit)"),
                                     QStringLiteral("All Files (*.*) (*)")};
    return filters;
}
// Added to a typed name that has no extension.
inline constexpr const char* kDefaultSuffix = "dat";
// The longest path, in bytes as it is stored, that a chooser starts from or returns: the settings
// file's paths fit a buffer of 260 bytes with the terminator.
inline constexpr int kMaxInitialName = 259;

// The longest start of `path` that has at most `maxBytes` bytes and does not end inside a UTF-8
// sequence: a character is kept whole or dropped whole. Bytes that are not UTF-8 are cut where
// they stand, after at most three bytes that look like the rest of a sequence.
std::string CutToCharacters(std::string_view path, std::size_t maxBytes);

struct FileRequest {
    FileKind kind = FileKind::Open;
    QString title;
    QString initialName;
};

class Prompts {
  public:
    virtual ~Prompts() = default;
    // A modal warning box over `parent` with `text`, one OK button, the warning icon and `caption`
    // as title; returns when it is closed.
    virtual void Warn(QWidget* parent, const QString& caption, const QString& text) = 0;
    // Runs a chooser modally over `parent`; the chosen full path, or nothing when cancelled.
    // The real chooser refuses a path longer than kMaxInitialName bytes and stays open.
    virtual std::optional<QString> ChooseFile(QWidget* parent, const FileRequest& request) = 0;
};

// The real prompts: QMessageBox and QFileDialog.
class DialogPrompts final : public Prompts {
  public:
    void Warn(QWidget* parent, const QString& caption, const QString& text) override;
    std::optional<QString> ChooseFile(QWidget* parent, const FileRequest& request) override;
};

// Sets up a chooser for `request`: kind, title, filters, default suffix, initial name, the
// overwrite prompt (save choosers) and no must-exist check.
void ConfigureFileDialog(QFileDialog& dialog, const FileRequest& request);

}  // namespace vellumin::app
