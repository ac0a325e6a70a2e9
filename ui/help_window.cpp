/*
 * Finds and shows the help page, and keeps the help window beside the main window. Navigate picks
 * the page through FindHelpPage and loads it, or a notice when no copy exists. Each show from
 * hidden goes through setVisible, which places the window by FormShow using a guessed frame. It
 * then watches the native window, and at its first exposure, when the real frame is known, places
 * it again if it spills off the screen. HelpFramePlace chooses the frame's spot, and PlaceBeside
 * turns that into a client size and position.
 */
#include "help_window.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMargins>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "controls.h"
#include "number_text.h"

namespace timbralon {

namespace {

// The client size the window starts with; PlaceBeside may shrink it when the screen is smaller.
constexpr int kClientWidth = 473;
constexpr int kClientHeight = 439;

}  // namespace

std::string HelpPagePath(const std::string& startup_dir) {
    std::string path = startup_dir + "/help/velk.htm";
    // A path longer than kMaxTextBytes is cut to that length, not refused.
    if (path.size() > kMaxTextBytes) {
        path.resize(kMaxTextBytes);
    }
    return path;
}

QString FindHelpPage(const QString& page, const QStringList& fallbacks) {
    if (QFileInfo(page).isFile()) {
        return page;
    }
    for (const QString& fallback : fallbacks) {
        if (QFileInfo(fallback).isFile()) {
            return fallback;
        }
    }
    return {};
}

QStringList InstalledHelpPages() {
    const QString program_dir = QCoreApplication::applicationDirPath();
    QStringList pages{program_dir + QStringLiteral("/help/velk.htm")};
#ifdef TIMBRALON_HELP_FROM_PROGRAM
    // An install tree that was moved, or staged under DESTDIR, keeps the page at this distance.
    pages.append(program_dir + QStringLiteral("/" TIMBRALON_HELP_FROM_PROGRAM));
#endif
#ifdef TIMBRALON_INSTALLED_HELP
    pages.append(QString::fromUtf8(TIMBRALON_INSTALLED_HELP));
#endif
    return pages;
}

TForm2::TForm2(const QWidget& main_window) : main_window_(main_window) {
    setWindowTitle(QStringLiteral("Помощь"));
    // Closing the help window never counts towards ending the application; only the main window
    // does.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFont(PixelFont(kSansSerifFamily, 11));
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    WebBrowser1 = new QTextBrowser(this);
    // Black on white like the page, so that the page and the notice below stay readable on a
    // dark desktop.
    WebBrowser1->setPalette(ClassicPalette());
    WebBrowser1->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(WebBrowser1);

    resize(kClientWidth, kClientHeight);
    move(404, 122);
}

void TForm2::Navigate(const QString& page, const QStringList& fallbacks) {
    const QString found = FindHelpPage(page, fallbacks);
    if (found.isEmpty()) {
        WebBrowser1->setHtml(
            QStringLiteral("<h3>Страница справки не найдена</h3><p>Файл <tt>%1</tt> не существует "
                           "или недоступен.</p>")
                .arg(page.toHtmlEscaped()));
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QFileInfo(found).absoluteFilePath());
    // Reload re-reads the shown file, so a page that changed on disk is shown anew.
    if (WebBrowser1->source() == url) {
        WebBrowser1->reload();
    } else {
        WebBrowser1->setSource(url);
    }
}

QRect HelpFramePlace(const QRect& main_frame, const QSize& help_frame, const QRect& screen) {
    // Bounding the size to the screen keeps the clamps below valid: their upper limit is never
    // below their lower one.
    const QSize size = help_frame.boundedTo(screen.size());
    const QRect sides[] = {
        QRect(QPoint(main_frame.left() + main_frame.width(), main_frame.top()), size),
        QRect(QPoint(main_frame.left() - size.width(), main_frame.top()), size),
        QRect(QPoint(main_frame.left(), main_frame.top() + main_frame.height()), size),
        QRect(QPoint(main_frame.left(), main_frame.top() - size.height()), size),
    };
    const auto on_screen = [&screen](const QRect& place) {
        // The area on the screen, in 64 bits so that a large rectangle's width times height cannot
        // overflow int.
        const QRect shown = place.intersected(screen);
        return static_cast<qint64>(shown.width()) * shown.height();
    };
    const QRect* best = &sides[0];
    // Right, left, below, above, in that order. For a 400x300 main frame at (0,0), a 300x200 help
    // frame and a 1024x768 screen, the right side at (400,0) lies whole on the screen and is
    // returned. Because the comparison is strict, the earlier side wins a tie.
    for (const QRect& side : sides) {
        if (screen.contains(side)) {
            return side;
        }
        if (on_screen(side) > on_screen(*best)) {
            best = &side;
        }
    }
    QRect place = *best;
    place.moveLeft(
        std::clamp(place.left(), screen.left(), screen.left() + screen.width() - size.width()));
    place.moveTop(
        std::clamp(place.top(), screen.top(), screen.top() + screen.height() - size.height()));
    return place;
}

QMargins FrameMargins(const QWidget& window) {
    const QRect outer = window.frameGeometry();
    const QRect inner = window.geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

void PlaceBeside(QWidget& window, const QWidget& main_window, const QMargins& frame) {
    const QScreen* screen = main_window.screen();
    const QRect place =
        HelpFramePlace(main_window.frameGeometry(), window.size().grownBy(frame),
                       screen != nullptr ? screen->availableGeometry()
                                         : main_window.frameGeometry().united(window.geometry()));
    const QSize client = place.size().shrunkBy(frame);
    // The window is resized only when the screen forced a smaller frame.
    if (client != window.size()) {
        window.resize(client);
    }
    window.move(place.topLeft());
}

void TForm2::FormShow() {
    // Until the window manager has framed this window, its frame is taken to be the main
    // window's; a resizable window's may be larger (a grip along its bottom edge), so it is
    // checked again once the window is on the screen.
    settling_ = true;
    // A window whose frame differs from its client area is already framed, so its own margins are
    // used.
    Place(FrameMargins(frameGeometry() != geometry() ? *this : main_window_));
}

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
    // Acts only on the first exposure after FormShow, and only for this window's native window.
    if (settling_ && event->type() == QEvent::Expose && watched == windowHandle() &&
        windowHandle()->isExposed()) {
        settling_ = false;
        const QScreen* screen = main_window_.screen();
        // The window is placed again only when its real frame overflows the screen.
        if (screen != nullptr && !screen->availableGeometry().contains(frameGeometry())) {
            Place(FrameMargins(*this));
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm2::Place(const QMargins& frame) { PlaceBeside(*this, main_window_, frame); }

void TForm2::setVisible(bool visible) {
    if (visible && !isVisible()) {
        FormShow();
        // create() makes the native window, so windowHandle is not null. Removing the filter
        // before installing it keeps a single filter across repeated shows.
        create();
        windowHandle()->removeEventFilter(this);
        windowHandle()->installEventFilter(this);
    }
    QWidget::setVisible(visible);
}

}  // namespace timbralon
