#include "app/placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace vellumin::app {

namespace {

PixelRect FromQRect(const QRect& rect) {
    return {rect.x(), rect.y(), rect.width(), rect.height()};
}

}  // namespace

CentredPlacement::CentredPlacement(QWidget& window) : m_window(window) {
    window.installEventFilter(this);
}

void CentredPlacement::Centre() {
    const QWidget* owner = m_window.parentWidget() ? m_window.parentWidget()->window() : nullptr;
    const QScreen* screen = owner ? owner->screen() : m_window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = m_window.frameGeometry();
    const PixelPoint corner =
        CentreInside(frame.width(), frame.height(),
                     FromQRect(owner ? owner->frameGeometry() : area), FromQRect(area));
    // Set first: move() may send its move event at once.
    m_centredFor = frame.size();
    // move() places the frame's top-left corner.
    m_window.move(corner.x, corner.y);
}

bool CentredPlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &m_window && event->type() == QEvent::Show) {
        Centre();
        // The window manager frames the window before it is first exposed.
        if (QWindow* handle = m_window.windowHandle(); handle && handle != m_watchedHandle) {
            handle->installEventFilter(this);
            m_watchedHandle = handle;
        }
        return false;
    }
    const bool framed = (watched == &m_window && event->type() == QEvent::Move) ||
                        (watched == m_watchedHandle && event->type() == QEvent::Expose);
    if (framed && !m_centredFor.isEmpty() && m_window.frameGeometry().size() != m_centredFor) {
        // The window manager has framed the window: centre it on the frame it really has.
        Centre();
        m_centredFor = QSize();
    }
    return false;
}

}  // namespace vellumin::app
