#include "app/dialog_builder.h"

#include <memory>
#include <utility>

#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace vellumin::app {

namespace {

QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::unique_ptr<QWidget> MakeControl(QDialog& dialog, const res::ControlTemplate& control) {
    switch (control.kind) {
        case res::ControlKind::PushButton:
        case res::ControlKind::DefaultPushButton: {
            // QPushButton reads "&&" as one shown ampersand, as the templates mean it.
            auto button = std::make_unique<QPushButton>(ToQString(control.text), &dialog);
            button->setDefault(control.kind == res::ControlKind::DefaultPushButton);
            return button;
        }
        case res::ControlKind::ProgressBar: {
            auto bar = std::make_unique<QProgressBar>(&dialog);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            return bar;
        }
        case res::ControlKind::ReadOnlyEdit: {
            auto edit = std::make_unique<QLineEdit>(ToQString(control.text), &dialog);
            edit->setReadOnly(true);
            edit->setFrame(control.border);
            return edit;
        }
        case res::ControlKind::StaticText: {
            auto label = std::make_unique<QLabel>(ToQString(control.text), &dialog);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
        case res::ControlKind::StaticIcon: {
            auto label = std::make_unique<QLabel>(&dialog);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
    }
    return nullptr;
}

}  // namespace

QFont DialogFont(const res::DialogTemplate& dialogTemplate) {
    QFont font(ToQString(dialogTemplate.fontFamily), dialogTemplate.fontPointSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return BaseUnitsFromFont(letters, metrics.height());
}

BuiltDialog BuildDialog(QDialog& dialog, const res::DialogTemplate& dialogTemplate) {
    const QFont font = DialogFont(dialogTemplate);
    const DialogBaseUnits base = BaseUnitsOf(font);
    dialog.setFont(font);
    dialog.setWindowTitle(ToQString(dialogTemplate.title));
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog.setSizeGripEnabled(false);
    const UnitRect client =
        DialogUnitsToPixels({0, 0, dialogTemplate.width, dialogTemplate.height}, base);
    dialog.setFixedSize(client.width, client.height);

    BuiltDialog built;
    QWidget* previousStop = nullptr;
    for (const res::ControlTemplate& control : dialogTemplate.controls) {
        std::unique_ptr<QWidget> owned = MakeControl(dialog, control);
        QWidget* widget = owned.get();
        built.owned.push_back(std::move(owned));
        const UnitRect pixels =
            DialogUnitsToPixels({control.x, control.y, control.width, control.height}, base);
        widget->setGeometry(pixels.x, pixels.y, pixels.width, pixels.height);
        widget->setFocusPolicy(control.tabStop ? Qt::StrongFocus : Qt::NoFocus);
        if (control.tabStop) {
            if (previousStop)
                QWidget::setTabOrder(previousStop, widget);
            previousStop = widget;
        }
        if (control.id != res::kIdStatic) {
            widget->setObjectName(QString::number(control.id));
            widget->setProperty("controlId", control.id);
            built.byId.emplace(control.id, widget);
        }
    }
    return built;
}

}  // namespace vellumin::app
