// Builds a dialog's widgets from its template (res/templates.h): the font, the fixed client size,
// one widget per control placed by the dialog-unit conversion, ids on the widgets, tab order.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <QFont>
#include <QString>

#include "app/dialog_units.h"
#include "res/templates.h"

class QDialog;
class QWidget;

namespace vellumin::app {

// The template's font ("MS Sans Serif", 8 points), or the closest sans-serif face the system has.
QFont DialogFont(const res::DialogTemplate& dialogTemplate);
// Base units of `font` as this screen renders it.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// Texts that controls without a template text show at their widest, by control id; the layout
// makes room for them as for the template's own texts.
using WidestTexts = std::map<int, QString>;

struct BuiltDialog {
    // The controls in template order. They are children of the dialog too; the dialog keeps this
    // list as a member so that they are deleted (and leave their parent) before it is.
    std::vector<std::unique_ptr<QWidget>> owned;
    // The addressed controls by id (controls with res::kIdStatic are not in it).
    std::map<int, QWidget*> byId;
    // The base units the controls were placed with: the font's, widened where a text needed it.
    DialogBaseUnits base;
};

// Creates the controls as children of `dialog`. Each addressed widget carries its id as its
// objectName and as the dynamic property "controlId". Sets the title, the font and the fixed size;
// the window can be neither resized, minimised nor maximised. Every text (the template's, and
// `widest` for the controls it names) fits its control whole.
BuiltDialog BuildDialog(QDialog& dialog, const res::DialogTemplate& dialogTemplate,
                        const WidestTexts& widest = {});

}  // namespace vellumin::app
