// vellumin_screen_probe WINDOW_ID SECONDS TEXT [SAVE_PREFIX]: waits until the X window WINDOW_ID
// shows on the screen what a warning box with TEXT draws, and says how close it came.
//
// The screen is read as the operator sees it: one GetImage of the root window over the window's
// rectangle (a window whose drawing never reached the screen shows up here, whatever the window
// itself would answer when asked for its contents). xwd is no judge of this: where windows have a
// colormap of their own, as Qt's do, it builds its picture window by window, and it draws black a
// window that lies wholly inside another window with the same colormap (such as a box over the
// main window of one program), however that window is painted. The picture to expect is drawn by
// this Qt, with the same style, palette and fonts as the program's box: a QMessageBox with the
// warning icon, TEXT and an OK button, rendered without showing it. The two must have the same
// size and agree in at least 85 % of their pixels (the OK button's focus and hover looks may
// differ).
// With SAVE_PREFIX, the last screen picture and the expected one are saved as PREFIX-screen.png
// and PREFIX-expected.png. Exit 0 when the box matches within SECONDS, 1 when it does not, 2 on a
// usage or display error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

namespace {

constexpr double kAgreementNeeded = 0.85;

// The window's rectangle on the screen, found anew each time since the window manager may still be
// framing and placing it. Empty when the window is gone or not viewable.
QRect ScreenRect(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, screen->root, 0, 0), nullptr);
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr);
    QRect rect;
    if (geometry && origin && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
        rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    std::free(geometry);
    std::free(origin);
    std::free(attributes);
    return rect;
}

// The share of pixels in which two pictures of one size agree; 0 when the sizes differ.
double Agreement(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull())
        return 0;
    qsizetype same = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if ((a.pixel(x, y) & 0xFFFFFF) == (b.pixel(x, y) & 0xFFFFFF))
                ++same;
        }
    }
    return double(same) / (double(a.width()) * a.height());
}

double BlackShare(const QImage& image) {
    if (image.isNull())
        return 0;
    qsizetype black = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qRed(pixel) < 16 && qGreen(pixel) < 16 && qBlue(pixel) < 16)
                ++black;
        }
    }
    return double(black) / (double(image.width()) * image.height());
}

QImage ExpectedBox(const QString& text) {
    QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    // Shown to lay it out at its own size, but never mapped.
    box.setAttribute(Qt::WA_DontShowOnScreen);
    box.show();
    QApplication::processEvents();
    return box.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    bool idOk = false;
    bool secondsOk = false;
    const WId id = argc >= 4 ? QString::fromLocal8Bit(argv[1]).toULongLong(&idOk, 0) : 0;
    const double seconds = argc >= 4 ? QString::fromLocal8Bit(argv[2]).toDouble(&secondsOk) : 0;
    if (!idOk || !secondsOk || argc > 5) {
        std::fputs("usage: vellumin_screen_probe WINDOW_ID SECONDS TEXT [SAVE_PREFIX]\n", stderr);
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
        xcb_connect(nullptr, nullptr), xcb_disconnect);
    if (!screen || xcb_connection_has_error(connection.get())) {
        std::fputs("vellumin_screen_probe: no X display\n", stderr);
        return 2;
    }
    const QImage expected = ExpectedBox(QString::fromLocal8Bit(argv[3]));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    QRect area;
    QImage shot;
    double agreement = 0;
    for (;;) {
        area = ScreenRect(connection.get(), static_cast<xcb_window_t>(id));
        shot = area.isEmpty()
                   ? QImage()
                   : screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                         .toImage()
                         .convertToFormat(QImage::Format_RGB32);
        agreement = Agreement(shot, expected);
        if (agreement >= kAgreementNeeded || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool matches = agreement >= kAgreementNeeded;
    std::printf(
        "window %s at %d,%d %dx%d (expected %dx%d): %.0f%% of its pixels as expected, "
        "%.0f%% black: %s\n",
        argv[1], area.x(), area.y(), area.width(), area.height(), expected.width(),
        expected.height(), agreement * 100, BlackShare(shot) * 100,
        matches ? "painted" : "NOT PAINTED");
    // Seen even when a sanitizer ends the process at exit.
    std::fflush(stdout);
    if (argc == 5) {
        const QString prefix = QString::fromLocal8Bit(argv[4]);
        shot.save(prefix + QStringLiteral("-screen.png"));
        expected.save(prefix + QStringLiteral("-expected.png"));
    }
    return matches ? 0 : 1;
}
