// Dialog units to pixels. A horizontal dialog unit is a quarter of the dialog font's average
// character width, a vertical one an eighth of its character height; templates are laid out in
// these units so that the window scales with its font. Pure arithmetic, no toolkit.
#pragma once

#include <cstdint>
#include <span>

namespace vellumin::app {

// The dialog font's average character width and character height, in pixels.
struct DialogBaseUnits {
    int x = 0;
    int y = 0;
};

struct UnitRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const UnitRect&, const UnitRect&) = default;
};

// a * b / c rounded to the nearest integer, halves away from zero; 0 when c is 0.
constexpr int MulDiv(int a, int b, int c) {
    if (c == 0)
        return 0;
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const bool negative = (product < 0) != (c < 0);
    const std::int64_t magnitude = product < 0 ? -product : product;
    const std::int64_t divisor = c < 0 ? -static_cast<std::int64_t>(c) : c;
    const std::int64_t rounded = (magnitude + divisor / 2) / divisor;
    return static_cast<int>(negative ? -rounded : rounded);
}

// Base units from the font: the width in pixels of the 52 letters "A".."Z" "a".."z" set in the
// font, and the font's character height. The average width is rounded to the nearest pixel.
constexpr DialogBaseUnits BaseUnitsFromFont(int widthOf52Letters, int charHeight) {
    return {(widthOf52Letters / 26 + 1) / 2, charHeight};
}

// Converts a rectangle by its edges, so that controls whose edges meet in dialog units still meet
// in pixels.
constexpr UnitRect DialogUnitsToPixels(const UnitRect& units, DialogBaseUnits base) {
    const int left = MulDiv(units.x, base.x, 4);
    const int top = MulDiv(units.y, base.y, 8);
    const int right = MulDiv(units.x + units.width, base.x, 4);
    const int bottom = MulDiv(units.y + units.height, base.y, 8);
    return {left, top, right - left, bottom - top};
}

// A control's rectangle in dialog units and the pixels its text needs in it (the text's size and
// the control's own frame and margins).
struct TextNeed {
    UnitRect units;
    int width = 0;
    int height = 0;
};

// The smallest base units, no smaller than `base`, at which every control is at least as large
// as its text needs. A font whose glyphs are wide for its average character (digits, capitals)
// would otherwise cut texts that fit in the template's own font; widening the units keeps every
// control's size in dialog units and scales the whole window alike. A control with no width or
// no height in dialog units needs nothing.
constexpr DialogBaseUnits FitBaseUnits(DialogBaseUnits base, std::span<const TextNeed> needs) {
    // Rounding the edges can make a narrow control one pixel smaller at a larger unit, so the
    // controls are checked again until none needs more.
    for (bool widened = true; widened;) {
        widened = false;
        for (const TextNeed& need : needs) {
            const UnitRect pixels = DialogUnitsToPixels(need.units, base);
            if (need.units.width > 0 && pixels.width < need.width) {
                ++base.x;
                widened = true;
            }
            if (need.units.height > 0 && pixels.height < need.height) {
                ++base.y;
                widened = true;
            }
        }
    }
    return base;
}

}  // namespace vellumin::app
