// Where a dialog goes when it is shown: centred over the screen's work area (the main window) or
// over its owner (the About box), on its frame's real size, and kept inside the work area.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>

class QWidget;
class QWindow;

namespace vellumin::app {

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct PixelPoint {
    int x = 0;
    int y = 0;

    friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// The top-left corner of a frame of `width` x `height` pixels centred over `over`, then moved as
// little as needed to lie inside `workArea`; a frame larger than the work area keeps its top or
// left edge at the work area's. Pure arithmetic.
constexpr PixelPoint CentreInside(int width, int height, PixelRect over, PixelRect workArea) {
    const auto place = [](int size, int overStart, int overSize, int areaStart, int areaSize) {
        int start = overStart + (overSize - size) / 2;
        if (start + size > areaStart + areaSize)
            start = areaStart + areaSize - size;
        if (start < areaStart)
            start = areaStart;
        return start;
    };
    return {place(width, over.x, over.width, workArea.x, workArea.width),
            place(height, over.y, over.height, workArea.y, workArea.height)};
}

// A member of the window it is made for: centres the window each time it is shown, over its
// parent's window when it has one, else over its screen's work area. On X11 the window manager
// frames the window only once it is mapped; when the frame's size at the window's first exposure
// (or at a move before it) differs from the size it was centred on, the window is centred once
// more on the real frame.
class CentredPlacement final : public QObject {
  public:
    explicit CentredPlacement(QWidget& window);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Centre();

    QWidget& m_window;
    // The window's platform window, watched for its first exposure.
    QPointer<QWindow> m_watchedHandle;
    // The frame size the window was last centred on, while a frame from the window manager may
    // still come; empty once it has.
    QSize m_centredFor;
};

}  // namespace vellumin::app
