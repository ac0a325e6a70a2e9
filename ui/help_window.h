// The help window Form2: the help page in a text browser, shown beside the main window.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <string>

class QTextBrowser;

namespace timbralon {

// The help page under the start-up folder: StartupDir + "/help/velk.htm", joined as they stand
// and cut to 255 bytes.
std::string HelpPagePath(const std::string& startup_dir);

// The page to show: `page` when it is a file, else the first of `fallbacks` that is one, else
// an empty text.
QString FindHelpPage(const QString& page, const QStringList& fallbacks);

// Where a help page is found when the start-up folder has none: next to the executable (the
// build tree), in the install tree beside the executable's folder, and where the program was
// installed.
QStringList InstalledHelpPages();

// Where the help window's frame of `help_frame` pixels goes: beside the main window's frame on
// its right, their top edges level, when it lies whole on `screen` there; else on the left of
// the main window, below it or above it, the first where it lies whole on the screen; else on the
// side where most of it lies on the screen, moved onto the screen. A frame larger than the screen
// is cut to its size.
QRect HelpFramePlace(const QRect& main_frame, const QSize& help_frame, const QRect& screen);

// The frame of a shown top-level window around its client area.
QMargins FrameMargins(const QWidget& window);

// Moves `window`, whose frame is `frame` around its client area, to HelpFramePlace beside
// `main_window` on the main window's screen, shrinking it when the screen is smaller.
void PlaceBeside(QWidget& window, const QWidget& main_window, const QMargins& frame);

class TForm2 final : public QWidget {
public:
    // `main_window` is the window the help stands beside; it must outlive this one.
    explicit TForm2(const QWidget& main_window);

    // Loads `page` (a local file path) into the browser, or the copy from `fallbacks` when it
    // does not exist; with neither, a notice naming `page`. Loads again when it is already shown.
    void Navigate(const QString& page, const QStringList& fallbacks);

    // The window goes beside the main window (HelpFramePlace on the main window's screen)
    // whenever it is shown from hidden.
    void FormShow();

    void setVisible(bool visible) override;

    QTextBrowser* WebBrowser1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Places the window by HelpFramePlace, its frame as wide as `frame`.
    void Place(const QMargins& frame);

    const QWidget& main_window_;
    // From FormShow until the window is first exposed: the window manager's frame, known only
    // then, may differ from the main window's.
    bool settling_ = false;
};

}  // namespace timbralon
