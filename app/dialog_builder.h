// Builds a dialog's widgets from its template (res/templates.h): the font, the fixed client size,
// one widget per control placed by the dialog-unit conversion, ids on the widgets, tab order.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <QFont>

#include "app/dialog_units.h"
#include "res/templates.h"

class QDialog;
class QWidget;

namespace vellumin::app {

// The template's font ("MS Sans Serif", 8 points), or the closest sans-serif face the system has.
QFont DialogFont(const res::DialogTemplate& dialogTemplate);
// Base units of `font` as this screen renders it.
DialogBaseUnits BaseUnitsOf(const QFont& font);

struct BuiltDialog {
    // The controls in template order. They are children of the dialog too; the dialog keeps this
    // list as a member so that they are deleted (and leave their parent) before it is.
    std::vector<std::unique_ptr<QWidget>> owned;
    // The addressed controls by id (controls with res::kIdStatic are not in it).
    std::map<int, QWidget*> byId;
};

// Creates the controls as children of `dialog`. Each addressed widget carries its id as its
// objectName and as the dynamic property "controlId". Sets the title, the font and the fixed size;
// the window can be neither resized, minimised nor maximised.
BuiltDialog BuildDialog(QDialog& dialog, const res::DialogTemplate& dialogTemplate);

}  // namespace vellumin::app
