/*
 * Turns a dialog template, laid out in dialog units, into the live Qt widgets of a fixed-size
 * window. BuildDialog applies the font, title and window flags, then makes one widget per control,
 * keeping the widget list and the template's control list in step, since later passes pair them by
 * index. It lays the controls out twice: once at the font's own base units, to learn how much of
 * each widget goes to frame and margins, and once at units widened until the texts fit. The client
 * size comes last, from the same final units.
 */
#include "app/dialog_builder.h"

#include <memory>
#include <utility>

#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>

namespace vellumin::app {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Makes the widget with `dialog` as its parent, so it takes the dialog's font and shows with it.
// Geometry, focus policy and id are set later, by Place and BuildDialog. A kind outside the
// enumeration gives null.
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
            // Without this QLabel guesses the format, and a text that looks like markup would be
            // drawn as rich text.
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
        case res::ControlKind::StaticIcon: {
            // Created without text: CAboutDlg finds its icon label by the empty text and puts the
            // pixmap in.
            auto label = std::make_unique<QLabel>(&dialog);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
    }
    return nullptr;
}

// QLineEdit keeps this many pixels free on either side of its text, inside its frame.
constexpr int kLineEditTextMargin = 2;

// The room the widget leaves for its text at its present size: its size less the frame, bevel
// and margins that its style draws around the text.
QSize TextRoom(const QWidget& widget) {
    const QStyle* style = widget.style();
    if (const auto* button = qobject_cast<const QPushButton*>(&widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        // A style may draw a wider frame around a default button, which leaves less room for the
        // text, so the option has to say so.
        if (button->isDefault())
            option.features |= QStyleOptionButton::DefaultButton;
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, button).size();
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(&widget)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth =
            edit->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        option.state |= QStyle::State_Sunken;
        const QRect contents =
            style->subElementRect(QStyle::SE_LineEditContents, &option, edit) - edit->textMargins();
        // The margin is taken off both sides, 2 * 2 = 4 pixels; the height has no such allowance.
        return {contents.width() - 2 * kLineEditTextMargin, contents.height()};
    }
    return widget.contentsRect().size();
}

// The pixels `text` takes in `widget`'s font. Buttons show "&&" as one ampersand; labels and
// fields show every character as it is.
QSize TextSize(const QWidget& widget, const QString& text) {
    const int flags = qobject_cast<const QPushButton*>(&widget) ? Qt::TextShowMnemonic : 0;
    return widget.fontMetrics().size(flags, text);
}

// Pairs widget i with template control i, so `owned` must hold one widget per control in template
// order. Reads the units from `built.base`, which lets BuildDialog call it again after changing
// them.
void Place(const BuiltDialog& built, const res::DialogTemplate& dialogTemplate) {
    for (std::size_t i = 0; i < built.owned.size(); ++i) {
        const res::ControlTemplate& control = dialogTemplate.controls[i];
        const UnitRect pixels =
            DialogUnitsToPixels({control.x, control.y, control.width, control.height}, built.base);
        built.owned[i]->setGeometry(pixels.x, pixels.y, pixels.width, pixels.height);
    }
}

}  // namespace

QFont DialogFont(const res::DialogTemplate& dialogTemplate) {
    QFont font(ToQString(dialogTemplate.fontFamily), dialogTemplate.fontPointSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Example: letters 312 pixels wide in total give 312 / 26 = 12, then (12 + 1) / 2 = 6 pixels as
// the average width.
DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return BaseUnitsFromFont(letters, metrics.height());
}

BuiltDialog BuildDialog(QDialog& dialog, const res::DialogTemplate& dialogTemplate,
                        const WidestTexts& widest) {
    const QFont font = DialogFont(dialogTemplate);
    dialog.setFont(font);
    dialog.setWindowTitle(ToQString(dialogTemplate.title));
    // CustomizeWindowHint drops the default decorations, so the window gets just the hints listed
    // here: title, system menu and close button.
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog.setSizeGripEnabled(false);

    BuiltDialog built;
    built.base = BaseUnitsOf(font);
    QWidget* previousStop = nullptr;
    for (const res::ControlTemplate& control : dialogTemplate.controls) {
        std::unique_ptr<QWidget> owned = MakeControl(dialog, control);
        // Taken before the move below empties `owned`. The pointer stays good when the vector
        // grows, since that moves the owners and not the widgets.
        QWidget* widget = owned.get();
        built.owned.push_back(std::move(owned));
        widget->setFocusPolicy(control.tabStop ? Qt::StrongFocus : Qt::NoFocus);
        if (control.tabStop) {
            // Qt sets the tab order in pairs, so each stop is chained to the one before it; the
            // first has nothing to follow.
            if (previousStop)
                QWidget::setTabOrder(previousStop, widget);
            previousStop = widget;
        }
        // Static controls share one id, so they could not be told apart in the map. Should two
        // addressed controls have the same id, emplace keeps the first.
        if (control.id != res::kIdStatic) {
            widget->setObjectName(QString::number(control.id));
            widget->setProperty("controlId", control.id);
            built.byId.emplace(control.id, widget);
        }
    }

    // Placed at the font's units first, so that each control's frame and margins can be measured
    // at about its final size; then widened where a text needs more room, and placed again.
    Place(built, dialogTemplate);
    std::vector<TextNeed> needs;
    for (std::size_t i = 0; i < built.owned.size(); ++i) {
        const res::ControlTemplate& control = dialogTemplate.controls[i];
        // A text from `widest` stands in for the template's text in the measurement alone; the
        // widget goes on showing its own.
        const auto found = widest.find(control.id);
        const QString text = found != widest.end() ? found->second : ToQString(control.text);
        // Controls with nothing to measure, such as an icon, put no demand on the units.
        if (text.isEmpty())
            continue;
        const QWidget& widget = *built.owned[i];
        const QSize room = TextRoom(widget);
        const QSize textSize = TextSize(widget, text);
        // Widget size less text room is what frame and margins take; the text's size is added to
        // it. Example: a button 75 pixels wide with 67 free for text spends 8, so a text of 70
        // pixels needs 78.
        needs.push_back({{control.x, control.y, control.width, control.height},
                         textSize.width() + widget.width() - room.width(),
                         textSize.height() + widget.height() - room.height()});
    }
    // Example: a control at x 0 and 50 units wide is 75 pixels at a base of 6. If it needs 78, the
    // base becomes 7 and the control 88 pixels wide, and every other control grows in the same
    // proportion.
    built.base = FitBaseUnits(built.base, needs);
    Place(built, dialogTemplate);

    // Uses the widened units, so that the window grows along with the controls inside it.
    const UnitRect client =
        DialogUnitsToPixels({0, 0, dialogTemplate.width, dialogTemplate.height}, built.base);
    dialog.setFixedSize(client.width, client.height);
    return built;
}

}  // namespace vellumin::app
