// The help window: where its page comes from, where it stands, and that F1 and "?" show it
// while the keys stay with the main window.
#include <QAbstractItemView>
#include <QApplication>
#include <QFileInfo>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextFrame>
#include <QWindow>
#include <cmath>

#include "controls.h"
#include "meter_fixture.h"

namespace timbralon::test {

namespace {

// Writes a minimal page at folder/help/velk.htm whose title and heading both carry `title`, so a
// test can tell which copy was loaded by searching the shown text. A QVERIFY that fails here
// returns from this helper only, though QtTest still records the failure.
void WriteHelpPage(const QString& folder, const char* title) {
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/help")));
    QFile page(folder + QStringLiteral("/help/velk.htm"));
    // For a QFile, WriteOnly without Append truncates, so a second call with a shorter title
    // leaves nothing of the first page behind.
    QVERIFY(page.open(QIODevice::WriteOnly));
    // The charset meta makes the browser read the title's bytes as UTF-8.
    page.write(QByteArray("<html><head><meta charset=\"utf-8\"><title>") + title +
               "</title></head><body><h1>" + title + "</h1></body></html>");
}

// The page as plain text with the markup stripped, which is what the checks search for titles and
// notices.
QString Shown(const TForm2& help) { return help.WebBrowser1->toPlainText(); }

// The contrast ratio of two colours as the web's accessibility guidelines define it, 1 to 21.
double Contrast(const QColor& a, const QColor& b) {
    // Relative luminance: each channel in 0..1 is linearised, then weighted by how bright it
    // looks, green most.
    const auto luminance = [](const QColor& colour) {
        const auto channel = [](double value) {
            // Below 0.03928 the curve is a straight line; above it the 2.4 power applies, so a
            // channel of 0.5 gives about 0.214.
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
               0.0722 * channel(colour.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter luminance always goes over the darker, so the order of the arguments does not
    // matter: white and black give (1 + 0.05) / (0 + 0.05) = 21, equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

// Each private slot runs as one test case; a slot ending in _data fills the rows that QFETCH reads
// in the slot of the same name, which then runs once per row.
class HelpWindowTest final : public WindowTestBase {
    Q_OBJECT

private slots:
    // Runs once before the first case, so every case below draws with the look installed on the
    // application.
    void initTestCase() { InstallApplicationLook(*qApp); }

    void helpPagePath_data() {
        QTest::addColumn<QString>("startup_dir");
        QTest::addColumn<QString>("path");
        // 246 characters; with "/help/velk.htm" appended the path would be 260, past the 255-byte
        // limit.
        const QString long_dir = QStringLiteral("/") + QString(245, QLatin1Char('d'));
        QTest::newRow("an ordinary folder") << "/home/user"
                                            << "/home/user/help/velk.htm";
        // The separator is appended even after the root, giving a double slash.
        QTest::newRow("the root keeps its separator") << "/"
                                                      << "//help/velk.htm";
        // Cut to 255 bytes: the 246 of the folder plus the 9 of "/help/vel".
        QTest::newRow("a long folder cuts the page name")
            << long_dir << long_dir + QStringLiteral("/help/vel");
        // U+0436 takes two bytes in UTF-8, so the folder is 1 + 252 = 253 bytes and only "/h"
        // still fits, although the result is just 129 characters.
        QTest::newRow("cut at 255 bytes, not characters")
            << QStringLiteral("/") + QString(126, QChar(0x0436))
            << QStringLiteral("/") + QString(126, QChar(0x0436)) + QStringLiteral("/h");
    }
    void helpPagePath() {
        QFETCH(QString, startup_dir);
        QFETCH(QString, path);
        // toStdString yields UTF-8, so the size check below counts bytes, as the rows expect.
        const std::string cut = HelpPagePath(startup_dir.toStdString());
        QVERIFY(cut.size() <= 255);
        QCOMPARE(QString::fromStdString(cut), path);
    }

    // The help window's place: beside the meter where it fits, else where it fits best, always on
    // the screen.
    void helpFramePlace_data() {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("main_frame");
        QTest::addColumn<QRect>("place");
        const QSize help(483, 492);
        const QSize main(252, 122);
        const QRect screen(0, 0, 1280, 800);
        // The meter's right edge is 463 + 252 = 715, and 715 + 483 = 1198 still fits within 1280.
        QTest::newRow("beside on the right")
            << screen << QRect(QPoint(463, 0), main) << QRect(QPoint(715, 0), help);
        // On the right the help would end at 1052 + 483 = 1535, past 1280, so it goes left: 800 -
        // 483 = 317, level with the meter's top.
        QTest::newRow("meter near the right edge: on its left")
            << screen << QRect(QPoint(800, 30), main) << QRect(QPoint(317, 30), help);
        // Neither side has room on a 700-wide screen (252 + 483 = 735), so it goes under the
        // 122-high meter and ends at 614.
        QTest::newRow("no room beside: below")
            << QRect(0, 0, 700, 700) << QRect(QPoint(0, 0), main) << QRect(QPoint(0, 122), help);
        // Below it would start at 700, the screen's bottom, so it goes above: 578 - 492 = 86.
        QTest::newRow("meter at the bottom: above")
            << QRect(0, 0, 700, 700) << QRect(QPoint(0, 578), main) << QRect(QPoint(0, 86), help);
        // The same rule with the screen's origin at x 1280: 1743 + 252 = 1995.
        QTest::newRow("a second screen")
            << QRect(1280, 0, 1280, 800) << QRect(QPoint(1743, 0), main)
            << QRect(QPoint(1995, 0), help);
        // 1280 x 800 at QT_SCALE_FACTOR=2: the help is higher than the screen and fits nowhere.
        QTest::newRow("scaled twice: cut to the screen where most of it was")
            << QRect(0, 0, 640, 400) << QRect(QPoint(463, 0), main) << QRect(0, 0, 483, 400);
        // A 400-wide screen holds the 483-wide window neither beside the meter nor at full width:
        // it goes below at y 122 and is cut to 400 wide.
        QTest::newRow("wider than the screen")
            << QRect(0, 0, 400, 800) << QRect(QPoint(100, 0), main) << QRect(0, 122, 400, 492);
    }
    void helpFramePlace() {
        QFETCH(QRect, screen);
        QFETCH(QRect, main_frame);
        QFETCH(QRect, place);
        const QRect placed = HelpFramePlace(main_frame, QSize(483, 492), screen);
        QCOMPARE(placed, place);
        // Besides matching the row, every place must lie inside the screen it was computed for.
        QVERIFY(screen.contains(placed));
    }

    // Wherever the meter stands, F1 brings the help up whole on the screen and clear of the
    // meter, frames included.
    void helpShownOnTheScreen_data() {
        QTest::addColumn<QPoint>("meter_place");
        QTest::newRow("at the right edge: on its left") << QPoint(1020, 0);
        QTest::newRow("in the lower right corner: above, moved in") << QPoint(1020, 650);
        QTest::newRow("in the lower left corner: above") << QPoint(0, 650);
    }
    void helpShownOnTheScreen() {
        QFETCH(QPoint, meter_place);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        meter.form.move(meter_place);
        // Lets the move take effect before F1 reads the meter's frame.
        QCoreApplication::processEvents();
        meter.Key(Qt::Key_F1);
        QVERIFY(meter.help.isVisible());
        const QRect help = meter.help.frameGeometry();
        const QRect main = meter.form.frameGeometry();
        // Checked against the available area of the meter's own screen, frames included.
        QVERIFY2(meter.form.screen()->availableGeometry().contains(help),
                 qPrintable(QStringLiteral("help at (%1, %2), %3 x %4")
                                .arg(help.x())
                                .arg(help.y())
                                .arg(help.width())
                                .arg(help.height())));
        // The help must not cover any part of the meter's frame.
        QVERIFY(!help.intersects(main));
    }

    void form2() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        const TForm2& help = meter.help;
        // These checks run before the help has ever been shown.
        QVERIFY(!help.isVisible());
        QCOMPARE(help.windowTitle(), Utf8("Помощь"));
        QCOMPARE(help.size(), QSize(473, 439));
        QVERIFY(!help.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // A window without WA_QuitOnClose does not count when Qt decides whether the last window
        // was closed.
        QVERIFY(!help.testAttribute(Qt::WA_QuitOnClose));
        QCOMPARE(help.font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(help.font().pixelSize(), 11);
    }

    // F1 with any modifier, and "?", show the page beside the main window and leave the keys
    // with it.
    void showHelp_data() {
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("button");
        QTest::newRow("F1") << int(Qt::NoModifier) << false;
        QTest::newRow("Shift+F1") << int(Qt::ShiftModifier) << false;
        QTest::newRow("Ctrl+F1") << int(Qt::ControlModifier) << false;
        QTest::newRow("Alt+F1") << int(Qt::AltModifier) << false;
        QTest::newRow("?") << int(Qt::NoModifier) << true;
    }
    void showHelp() {
        QFETCH(int, modifiers);
        QFETCH(bool, button);
        WriteSettingsFile(kValidSettings);
        WriteHelpPage(Directory(), "Startup folder page");
        Meter meter;
        meter.Start();
        if (button) {
            // SpeedButton1 is the "?" button.
            meter.Click(meter.form.SpeedButton1);
        } else {
            meter.Key(Qt::Key_F1, Qt::KeyboardModifiers(modifiers));
        }
        QVERIFY(meter.help.isVisible());
        // The browser fills the whole window.
        QCOMPARE(meter.help.WebBrowser1->geometry(), meter.help.rect());
        QVERIFY(Shown(meter.help).contains(QStringLiteral("Startup folder page")));
        const QRect main_frame = meter.form.frameGeometry();
        // left + width rather than right(), since QRect::right() is one pixel short of the edge:
        // the help's frame starts just after the meter's.
        QCOMPARE(meter.help.frameGeometry().topLeft(),
                 QPoint(main_frame.left() + main_frame.width(), main_frame.top()));
        // Activation arrives through later events, so the comparison is retried until it holds or
        // times out.
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(&meter.form));
        // The slider, which holds the focus after start, keeps it.
        QCOMPARE(meter.form.focusWidget(), meter.form.TrackBar1);
        QVERIFY(errors_.empty());
    }

    // F1 reaches the window also while the rate list's drop-down, a window of its own, has the
    // keys.
    void f1WithTheRateListOpen() {
        WriteSettingsFile(kValidSettings);
        WriteHelpPage(Directory(), "Startup folder page");
        Meter meter;
        meter.Start();
        // SpeedButton3 unlocks the rate list, which must be enabled before its drop-down can open.
        meter.Click(meter.form.SpeedButton3);
        meter.form.ComboBox1->showPopup();
        // The drop-down's own top-level window, which has the keys while it is open.
        QWidget* drop_down = meter.form.ComboBox1->view()->window();
        QTRY_VERIFY(drop_down->isVisible());
        // Confirms that the key below really goes to a window other than the meter's.
        QVERIFY(drop_down->windowHandle() != meter.form.windowHandle());
        QTest::keyClick(drop_down->windowHandle(), Qt::Key_F1);
        // Delivers whatever the key press posted before the checks read the help.
        QCoreApplication::processEvents();
        QVERIFY(meter.help.isVisible());
        QVERIFY(Shown(meter.help).contains(QStringLiteral("Startup folder page")));
        QVERIFY(errors_.empty());
    }

    // The help page is readable on a light and on a dark desktop: every piece of its text stands
    // at least 4.5:1 against what it is drawn on.
    void helpPageReadable_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light desktop") << false;
        QTest::newRow("dark desktop") << true;
    }
    void helpPageReadable() {
        QFETCH(bool, dark);
        // Kept to be put back at the end, as the palette is application-wide.
        const QPalette before = QApplication::palette();
        if (dark) {
            // Roles in constructor order: window text, button, light, dark, mid, text, bright
            // text, base, window, so white text on a 0x3d base.
            QPalette palette(Qt::white, QColor(0x42, 0x42, 0x45), QColor(0x97, 0x97, 0x97),
                             QColor(0x18, 0x48, 0x80), QColor(0x33, 0x33, 0x33), Qt::white,
                             Qt::white, QColor(0x3d, 0x3d, 0x3d), QColor(0x22, 0x20, 0x20));
            palette.setColor(QPalette::Link, QColor(0x32, 0xa0, 0xff));
            QApplication::setPalette(palette);
        }
        WriteSettingsFile(kValidSettings);
        Meter meter;
        // Set before Start; this test writes no page of its own, so the heading word checked below
        // shows that the page named by TIMBRALON_HELP_PAGE was the one loaded.
        meter.form.SetHelpFallbacks({QStringLiteral(TIMBRALON_HELP_PAGE)});
        meter.Start();
        meter.Key(Qt::Key_F1);
        QTextBrowser* browser = meter.help.WebBrowser1;
        // A word from the real page, so this is not the not-found notice.
        QVERIFY(Shown(meter.help).contains(Utf8("Калибровка")));
        // The colours as the browser holds them after the palette change.
        const QPalette shown = browser->palette();
        const QTextDocument* page = browser->document();
        // The root frame carries any background the page sets for the whole document.
        const QTextFrameFormat root = page->rootFrame()->frameFormat();
        int pieces = 0;
        for (QTextBlock block = page->begin(); block.isValid(); block = block.next()) {
            // Each fragment is a run of text in one character format, so one pair of colours
            // applies to all of it.
            for (auto piece = block.begin(); !piece.atEnd(); ++piece) {
                const QTextFragment fragment = piece.fragment();
                // Blank runs and the object replacement character, which stands for an image or
                // other object, have no text to read and are skipped.
                if (fragment.text().trimmed().isEmpty() ||
                    fragment.text() == QChar::ObjectReplacementCharacter) {
                    continue;
                }
                const QTextCharFormat format = fragment.charFormat();
                // Starts from the palette: the link colour for anchors, the text colour otherwise.
                QColor text =
                    format.isAnchor() ? shown.color(QPalette::Link) : shown.color(QPalette::Text);
                // A colour the page sets itself wins over the palette.
                if (format.hasProperty(QTextFormat::ForegroundBrush)) {
                    text = format.foreground().color();
                }
                // The background comes from the narrowest level that sets one: the palette's base,
                // then the root frame, then the block, then the fragment, each later assignment
                // overriding the earlier.
                QColor ground = shown.color(QPalette::Base);
                if (root.hasProperty(QTextFormat::BackgroundBrush)) {
                    ground = root.background().color();
                }
                if (block.blockFormat().hasProperty(QTextFormat::BackgroundBrush)) {
                    ground = block.blockFormat().background().color();
                }
                if (format.hasProperty(QTextFormat::BackgroundBrush)) {
                    ground = format.background().color();
                }
                const double contrast = Contrast(text, ground);
                // 4.5:1 is the level the accessibility guidelines ask of ordinary text.
                QVERIFY2(contrast >= 4.5,
                         qPrintable(QStringLiteral("\"%1\": %2 on %3, %4:1")
                                        .arg(fragment.text().left(40), text.name(), ground.name())
                                        .arg(contrast)));
                ++pieces;
            }
        }
        // More than 50 pieces shows that a whole page was walked, not a short notice.
        QVERIFY(pieces > 50);
        QApplication::setPalette(before);
    }

    void otherKeysShowNoHelp() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        // "?" as a key does not open the help; only the "?" button and F1 do.
        for (const Qt::Key key : {Qt::Key_F2, Qt::Key_Escape, Qt::Key_H, Qt::Key_Question}) {
            meter.Key(key);
        }
        QVERIFY(!meter.help.isVisible());
    }

    // The window is placed only when it goes from hidden to shown; each F1 loads the page again.
    void placedOnlyWhenShownFromHidden() {
        WriteSettingsFile(kValidSettings);
        WriteHelpPage(Directory(), "First text");
        Meter meter;
        meter.Start();
        meter.Key(Qt::Key_F1);
        const QPoint first_place = meter.help.frameGeometry().topLeft();

        // The meter moves while the help stays visible.
        meter.form.move(100, 200);
        QCoreApplication::processEvents();
        // The page changes on disk between the two presses.
        WriteHelpPage(Directory(), "Second text");
        meter.Key(Qt::Key_F1);
        // Still visible, so not placed again.
        QCOMPARE(meter.help.frameGeometry().topLeft(), first_place);
        // Yet the page is read again.
        QVERIFY(Shown(meter.help).contains(QStringLiteral("Second text")));
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(&meter.form));

        // Closing hides the window, so the next F1 shows it from hidden.
        QVERIFY(meter.help.close());
        QVERIFY(!meter.help.isVisible());
        meter.Key(Qt::Key_F1);
        const QRect main_frame = meter.form.frameGeometry();
        // This time placed beside the meter where it now stands.
        QCOMPARE(meter.help.frameGeometry().topLeft(),
                 QPoint(main_frame.left() + main_frame.width(), main_frame.top()));
    }

    // Without a page in the start-up folder the installed copy is shown; without either, a
    // notice naming the missing page.
    void missingPage_data() {
        QTest::addColumn<bool>("fallback");
        QTest::newRow("the installed copy") << true;
        QTest::newRow("nowhere") << false;
    }
    void missingPage() {
        QFETCH(bool, fallback);
        WriteSettingsFile(kValidSettings);
        // Removed with its contents when it goes out of scope at the end of the test.
        QTemporaryDir installed;
        WriteHelpPage(installed.path(), "Installed page");
        Meter meter;
        // The first fallback does not exist, so a page found must come from moving on to the next
        // entry.
        QStringList fallbacks{installed.path() + QStringLiteral("/no/such/page.htm")};
        if (fallback) {
            fallbacks << installed.path() + QStringLiteral("/help/velk.htm");
        }
        meter.form.SetHelpFallbacks(fallbacks);
        meter.Start();
        meter.Key(Qt::Key_F1);
        QVERIFY(meter.help.isVisible());
        if (fallback) {
            QVERIFY(Shown(meter.help).contains(QStringLiteral("Installed page")));
        } else {
            QVERIFY(Shown(meter.help).contains(Utf8("не найдена")));
            // The notice names the page's path under Directory(), not any of the fallbacks.
            QVERIFY(Shown(meter.help).contains(Directory() + QStringLiteral("/help/velk.htm")));
        }
        QVERIFY(errors_.empty());
    }
};

}  // namespace timbralon::test

// QTEST_MAIN builds the QApplication and runs the slots in the order declared; the moc include
// after it is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(timbralon::test::HelpWindowTest)
#include "help_window_test.moc"
