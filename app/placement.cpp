#include "app/placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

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
    // move() places the frame's top-left corner.
    m_window.move(corner.x, corner.y);
    m_centredFor = frame.size();
}

bool CentredPlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &m_window)
        return false;
    if (event->type() == QEvent::Show) {
        Centre();
    } else if (event->type() == QEvent::Move && !m_centredFor.isEmpty() &&
               m_window.frameGeometry().size() != m_centredFor) {
        // The window manager has framed the window: centre it on the frame it really has.
        Centre();
        m_centredFor = QSize();
    }
    return false;
}

}  // namespace vellumin::app
