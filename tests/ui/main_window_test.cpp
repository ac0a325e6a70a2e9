// The main window under the offscreen platform: its controls as laid out, and the user's flows
// through start-up, the rate list, the slider, the calibration panel and the close.
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <optional>

#include "controls.h"
#include "meter_error.h"
#include "meter_fixture.h"
#include "settings.h"

namespace timbralon::test {

namespace {

// "Form1" maps to the form itself, since findChild searches only the form's descendants and would
// never return the window.
QWidget* Control(TForm1& form, const QString& name) {
    return name == QStringLiteral("Form1") ? &form : form.findChild<QWidget*>(name);
}

// Picks row `row` of the rate list with the mouse, as the user does.
void PickRate(QComboBox* list, int row) {
    // The list must be enabled beforehand, or the drop-down does not come up and the check below
    // fails.
    list->showPopup();
    QAbstractItemView* view = list->view();
    QVERIFY(view->isVisible());
    // The row's rectangle in the view's coordinates; a click at its centre is a plain pick.
    const QRect item = view->visualRect(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    // Two rounds, so that events posted while the first round handles the click, such as the
    // list's change and the restart it causes, are handled before the caller checks.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Counts "Open" entries in the fake source's call log; starting a meter opens the device once, so
// after Start with a valid file this is 1 until something restarts it.
long Opens(const Meter& meter) {
    return std::count(meter.source.Calls().begin(), meter.source.Calls().end(), "Open");
}

// A settings file at `rate` frames per second.
void WriteSettingsAt(int rate) {
    WriteSettingsFile(
        {std::to_string(rate), "35", " 0.00000000000000E+0000", " 1.00000000000000E+0000"});
}

// Keys that arrive together, as from a fast typist or a key repeat: both are queued before the
// first is handled.
void PostKeys(QWindow* window, const QString& characters) {
    for (const QChar character : characters) {
        // Qt's key codes for letters are their upper-case codes and digits are their own codes, so
        // '9' becomes Qt::Key_9 and 'x' Qt::Key_X, with the typed text kept as it is.
        const int key = character.toUpper().unicode();
        // postEvent takes ownership of the heap event, which the queue deletes after delivery;
        // nothing is handled until the first processEvents below.
        QCoreApplication::postEvent(
            window, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, QString(character)));
        QCoreApplication::postEvent(
            window, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, QString(character)));
    }
    // The first round handles the queued keys; the second handles what they posted in turn, such
    // as a restart.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// The contrast ratio of two colours as the web's accessibility guidelines define it, 1 to 21.
double Contrast(const QColor& a, const QColor& b) {
    // Same luminance curve as for the help page: channels linearised, green weighted most.
    const auto luminance = [](const QColor& colour) {
        const auto channel = [](double value) {
            // For green 0,128,0 the green channel 0.502 becomes about 0.216, so its luminance is
            // 0.7152 × 0.216 ≈ 0.155 and its contrast against white about 1.05 / 0.205 ≈ 5.1.
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
               0.0722 * channel(colour.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter luminance over the darker, so the result runs from 1 for equal colours to 21 for
    // black and white.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A dark desktop palette as a dark colour scheme of the Qt settings tools sets it.
QPalette DarkDesktopPalette() {
    // Roles in constructor order: window text, button, light, dark, mid, text, bright text, base,
    // window; the highlight and link colours below are roles the constructor leaves out.
    QPalette palette(Qt::white, QColor(0x42, 0x42, 0x45), QColor(0x97, 0x97, 0x97),
                     QColor(0x18, 0x48, 0x80), QColor(0x33, 0x33, 0x33), Qt::white, Qt::white,
                     QColor(0x3d, 0x3d, 0x3d), QColor(0x22, 0x20, 0x20));
    palette.setColor(QPalette::Highlight, QColor(0x12, 0x60, 0x8a));
    palette.setColor(QPalette::Link, QColor(0x32, 0xa0, 0xff));
    return palette;
}

// The desktop palette for one test, the one before restored at its end.
class DesktopPalette {
public:
    // The application palette is read before it is replaced, so the destructor can put it back.
    explicit DesktopPalette(const QPalette& palette) : before_(QApplication::palette()) {
        QApplication::setPalette(palette);
    }
    // Runs also when a failed check returns from the test early, so one case's palette never leaks
    // into the next.
    ~DesktopPalette() { QApplication::setPalette(before_); }

private:
    QPalette before_;
};

// Answers the modal boxes that come up while it lives, one answer a box in turn: "Enter" and
// "Esc" as keys to the box's focused button, any other answer as a click on the button with
// that text. Keeps what each box showed.
class BoxAnswers final {
public:
    // What one box showed, read while it was still up and before it was answered.
    struct Seen {
        QString title;
        QString text;
        QString below;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::TextFormat format = Qt::AutoText;
        QStringList buttons;
        QString default_button;
        QString focused_button;
        QRect frame;
        QRect screen;
        // The text label's preferred width against the width it was given; errorBoxText requires
        // the first to fit in the second.
        int text_width = 0;
        int text_room = 0;
    };

    // `before_each` runs before each answer, as what the user does while the box is up.
    explicit BoxAnswers(QStringList answers, std::function<void()> before_each = {})
        : answers_(std::move(answers)), before_each_(std::move(before_each)) {
        // A modal box runs its own event loop and blocks the call that raised it, so answers come
        // from a timer polled every 5 ms inside that loop.
        timer_.setInterval(5);
        // The timer is a member, so it stops with this object and the lambda's `this` never
        // outlives it.
        QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
        timer_.start();
    }

    const std::vector<Seen>& Boxes() const { return seen_; }

private:
    void Answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A box is answered once: later ticks that find the same box, still closing, are ignored.
        if (box == nullptr || !box->isVisible() || box == last_) {
            return;
        }
        last_ = box;
        Seen seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.below = box->informativeText();
        seen.icon = box->icon();
        seen.format = box->textFormat();
        for (QAbstractButton* button : box->buttons()) {
            seen.buttons.append(button->text());
        }
        if (box->defaultButton() != nullptr) {
            seen.default_button = box->defaultButton()->text();
        }
        // Taken before answering; Enter and Esc go to this widget, as from a user's keyboard.
        QWidget* focused = box->focusWidget();
        if (auto* button = qobject_cast<QAbstractButton*>(focused)) {
            seen.focused_button = button->text();
        }
        seen.frame = box->frameGeometry();
        seen.screen = box->screen()->availableGeometry();
        // QMessageBox names the label holding its main text qt_msgbox_label; without it both
        // widths stay 0.
        if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
            seen.text_width = label->sizeHint().width();
            seen.text_room = label->width();
        }
        seen_.push_back(seen);
        // Runs after the box is recorded and before the answer, so what it does happens while the
        // box is up.
        if (before_each_) {
            before_each_();
        }
        // A box beyond the answers given is counted and sent away with Esc.
        const QString answer = answers_.isEmpty() ? QStringLiteral("Esc") : answers_.takeFirst();
        // Keys rather than clicks, so the box's own default and escape handling decides the
        // outcome.
        if (answer == QStringLiteral("Enter") || answer == QStringLiteral("Esc")) {
            QTest::keyClick(focused != nullptr ? focused : box,
                            answer == QStringLiteral("Enter") ? Qt::Key_Return : Qt::Key_Escape);
            return;
        }
        // Button texts include their '&' mnemonic, so the answers must too, as the rows of
        // failedCloseChoices give them.
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == answer) {
                button->click();
                return;
            }
        }
        // An answer naming no button fails the test rather than leaving the box up.
        QFAIL(qPrintable(QStringLiteral("no button ") + answer));
    }

    QStringList answers_;
    std::function<void()> before_each_;
    std::vector<Seen> seen_;
    QTimer timer_;
    // A QPointer becomes null when the box is deleted, so a new box allocated at the same address
    // is not mistaken for the one already answered.
    QPointer<QMessageBox> last_;
};

}  // namespace

class MainWindowTest final : public WindowTestBase {
    Q_OBJECT

private slots:
    void initTestCase() { InstallApplicationLook(*qApp); }

    // One row per control: its parent, geometry, visibility within the form, whether enabled, and
    // its hint.
    void controlTable_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("hint");
        const QString panel2 = QStringLiteral("Panel2");
        const QString left_hint = Utf8("Левый канал стерео входа");
        const QString right_hint = Utf8("Правый канал стерео входа");
        // The row's name doubles as the control's object name.
        const auto row = [](const char* name, const QString& parent, QRect geometry, bool visible,
                            bool enabled, const QString& hint) {
            QTest::newRow(name) << QString::fromLatin1(name) << parent << geometry << visible
                                << enabled << hint;
        };
        row("Panel2", QStringLiteral("Form1"), QRect(0, 4, 249, 93), true, true, {});
        row("Shape1", panel2, QRect(170, 78, 10, 10), true, true,
            Utf8("Измерение идет непрерывно"));
        row("SpeedButton2", panel2, QRect(170, 10, 23, 22), true, true,
            Utf8("Настройка по входам ЗК"));
        row("SpeedButton1", panel2, QRect(216, 10, 23, 22), true, true, Utf8("Помощь (F1)"));
        row("SpeedButton3", panel2, QRect(168, 52, 15, 19), true, true,
            Utf8("Изменить частоту дискретизации"));
        row("SpeedButton4", panel2, QRect(193, 10, 23, 22), true, true, Utf8("Коррекция"));
        row("Panel4", panel2, QRect(8, 4, 137, 39), true, true, left_hint);
        row("Panel1", panel2, QRect(8, 44, 137, 39), true, true, right_hint);
        // The rate list starts disabled; SpeedButton3 unlocks it.
        row("ComboBox1", panel2, QRect(184, 52, 57, 19), true, false,
            Utf8("Частота дискретизации"));
        row("TrackBar1", panel2, QRect(146, 1, 16, 89), true, true, Utf8("Чувствительность"));
        // Panel3 takes Panel1's place exactly and starts hidden, so its three controls are hidden
        // within the form too.
        row("Panel3", panel2, QRect(8, 44, 137, 39), false, true, {});
        row("SpeedButton5", QStringLiteral("Panel3"), QRect(115, 2, 17, 20), false, true,
            Utf8("Закрыть (Esc)"));
        row("SpeedButton6", QStringLiteral("Panel3"), QRect(84, 2, 25, 20), false, true,
            Utf8("Подтверждаю"));
        row("Edit1", QStringLiteral("Panel3"), QRect(8, 8, 69, 21), false, true,
            Utf8("Фактически, Гц"));
    }
    void controlTable() {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(bool, visible);
        QFETCH(bool, enabled);
        QFETCH(QString, hint);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        QWidget* control = Control(meter.form, name);
        QVERIFY(control != nullptr);
        // A parent's name is compared, so "Form1" rows also check that the control hangs directly
        // off the form.
        QCOMPARE(control->parentWidget()->objectName(), parent);
        QCOMPARE(control->geometry(), geometry);
        // Relative to the form, so a control inside the hidden Panel3 counts as hidden though its
        // own flag is set.
        QCOMPARE(control->isVisibleTo(&meter.form), visible);
        QCOMPARE(control->isEnabled(), enabled);
        QCOMPARE(control->toolTip(), hint);
        if (!hint.isEmpty()) {
            // The show duration is only checked on controls that have a hint.
            QCOMPARE(control->toolTipDuration(), kHintDurationMs);
        }
    }

    // Labels keep their left and top and take the size of their text, inside their panel.
    void labels_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QPoint>("place");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("hint");
        const QColor green(0, 128, 0);
        const QColor maroon(128, 0, 0);
        const QColor grey(128, 128, 128);
        const QString arial = QStringLiteral("Arial");
        const QString small = QStringLiteral("Small Fonts");
        const QString left_hint = Utf8("Левый канал стерео входа");
        const QString right_hint = Utf8("Правый канал стерео входа");
        QTest::newRow("Label2") << "Label2" << QPoint(4, 12) << "L2" << arial << 21 << true << green
                                << left_hint;
        QTest::newRow("Label4") << "Label4" << QPoint(76, 1) << "L4" << arial << 11 << false
                                << green << left_hint;
        QTest::newRow("Label1") << "Label1" << QPoint(4, 12) << "L1" << arial << 21 << true
                                << maroon << right_hint;
        QTest::newRow("Label9") << "Label9" << QPoint(76, 1) << "L9" << arial << 11 << false
                                << maroon << right_hint;
        // Label5 is the version, written in the grey small font.
        QTest::newRow("Label5") << "Label5" << QPoint(212, 81) << Utf8("Вер. 1.1") << small << 8
                                << false << grey << QString();
        // Label3's text is left empty in the row: it is the notice line, whose text depends on the
        // feed, so only its being non-empty is checked.
        QTest::newRow("Label3") << "Label3" << QPoint(10, 81) << QString() << small << 8 << false
                                << grey << QString();
    }
    void labels() {
        QFETCH(QString, name);
        QFETCH(QPoint, place);
        QFETCH(QString, text);
        QFETCH(QString, family);
        QFETCH(int, pixels);
        QFETCH(bool, bold);
        QFETCH(QColor, colour);
        QFETCH(QString, hint);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        auto* label = qobject_cast<QLabel*>(Control(meter.form, name));
        QVERIFY(label != nullptr);
        QCOMPARE(label->pos(), place);
        // An empty expected text stands for "any non-empty text", for the notice line.
        if (!text.isEmpty()) {
            QCOMPARE(label->text(), text);
        } else {
            QVERIFY(!label->text().isEmpty());
        }
        QCOMPARE(label->font().family(), family);
        QCOMPARE(label->font().pixelSize(), pixels);
        QCOMPARE(label->font().bold(), bold);
        QCOMPARE(label->palette().color(QPalette::WindowText), colour);
        // The label paints its parent's face behind its text, so a label that shrinks or grows
        // leaves no stale pixels.
        QVERIFY(label->autoFillBackground());
        QCOMPARE(label->palette().color(QPalette::Window),
                 label->parentWidget()->palette().color(QPalette::Window));
        QCOMPARE(label->toolTip(), hint);
        // The label is exactly as large as its text.
        QCOMPARE(label->size(), label->sizeHint());
        QVERIFY2(label->parentWidget()->rect().contains(label->geometry()),
                 qPrintable(name + QStringLiteral(" leaves its panel")));
    }

    void buttonAndFieldTexts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QColor>("colour");
        const QColor maroon(128, 0, 0);
        const QColor navy(0, 0, 128);
        const QString sans = QStringLiteral("MS Sans Serif");
        // "?" is the help button, ">" the rate button, "X" and "ok" those of the calibration
        // panel.
        QTest::newRow("SpeedButton1") << "SpeedButton1"
                                      << "?" << sans << 13 << true << maroon;
        QTest::newRow("SpeedButton3") << "SpeedButton3"
                                      << ">" << sans << 13 << true << navy;
        QTest::newRow("SpeedButton5") << "SpeedButton5"
                                      << "X" << sans << 13 << false << navy;
        QTest::newRow("SpeedButton6") << "SpeedButton6"
                                      << "ok" << sans << 11 << false << maroon;
        // With no settings file the list and the edit box keep their layout texts, which equal
        // their object names.
        QTest::newRow("ComboBox1") << "ComboBox1"
                                   << "ComboBox1"
                                   << "Small Fonts" << 9 << false << navy;
        QTest::newRow("Edit1") << "Edit1"
                               << "Edit1" << sans << 11 << false << navy;
    }
    void buttonAndFieldTexts() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QString, family);
        QFETCH(int, pixels);
        QFETCH(bool, bold);
        QFETCH(QColor, colour);
        Meter meter;  // no settings file: the list keeps its layout text
        meter.Start();
        QWidget* control = Control(meter.form, name);
        QVERIFY(control != nullptr);
        QCOMPARE(control->font().family(), family);
        QCOMPARE(control->font().pixelSize(), pixels);
        QCOMPARE(control->font().bold(), bold);
        // Speed buttons are tool buttons that never take the focus; their colour is checked in the
        // active group, where it is drawn while the window has the keys.
        if (auto* button = qobject_cast<QToolButton*>(control)) {
            QCOMPARE(button->text(), text);
            QCOMPARE(button->palette().color(QPalette::Active, QPalette::ButtonText), colour);
            QCOMPARE(button->focusPolicy(), Qt::NoFocus);
        } else if (auto* list = qobject_cast<QComboBox*>(control)) {
            QCOMPARE(list->currentText(), text);
            QCOMPARE(list->palette().color(QPalette::Active, QPalette::Text), colour);
        } else {
            auto* edit = qobject_cast<QLineEdit*>(control);
            QVERIFY(edit != nullptr);
            QCOMPARE(edit->text(), text);
            QCOMPARE(edit->palette().color(QPalette::Active, QPalette::Text), colour);
        }
    }

    void window() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        QCOMPARE(form.windowTitle(), Utf8("Тимбралон"));
        // A fixed size: the minimum and maximum below are equal, so the user cannot resize it.
        QCOMPARE(form.size(), QSize(250, 97));
        QCOMPARE(form.minimumSize(), form.maximumSize());
        // The default place, the same as the meter frame of the help placement rows.
        QCOMPARE(form.frameGeometry().topLeft(), QPoint(463, 0));
        const Qt::WindowFlags flags = form.windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(form.testAttribute(Qt::WA_AlwaysShowToolTips));
        // The delay before a hint shows, set in the style.
        QCOMPARE(form.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), kHintWakeUpMs);

        // The three panels of a channel or the calibration never take the focus, nor do the
        // buttons; the focus chain runs list, slider, edit box.
        QList<QWidget*> tab_order;
        // One full turn of the focus chain, from the form back to it.
        for (QWidget* link = form.nextInFocusChain(); link != &form;
             link = link->nextInFocusChain()) {
            // The list's text field takes the focus for the list.
            QWidget* widget = form.ComboBox1->isAncestorOf(link) ? form.ComboBox1 : link;
            // Only widgets that accept Tab are kept, each once; the list's line edit has already
            // been mapped to the list.
            if ((widget->focusPolicy() & Qt::TabFocus) != 0 && !tab_order.contains(widget)) {
                tab_order << widget;
            }
        }
        QCOMPARE(tab_order, (QList<QWidget*>{form.ComboBox1, form.TrackBar1, form.Edit1}));
        for (QFrame* panel : {form.Panel2, form.Panel4, form.Panel1, form.Panel3}) {
            QCOMPARE(panel->focusPolicy(), Qt::NoFocus);
            QCOMPARE(panel->frameStyle(), QFrame::Box | QFrame::Sunken);
            QCOMPARE(panel->lineWidth(), 1);
            QCOMPARE(panel->midLineWidth(), 0);
        }
        // After start the slider holds the focus.
        QCOMPARE(form.focusWidget(), form.TrackBar1);

        // Bright green fill, dark green outline.
        QCOMPARE(form.Shape1->BrushColor(), QColor(0, 255, 0));
        QCOMPARE(form.Shape1->PenColor(), QColor(0, 128, 0));
        QSlider* slider = form.TrackBar1;
        QCOMPARE(slider->orientation(), Qt::Vertical);
        QCOMPARE(slider->minimum(), 0);
        QCOMPARE(slider->maximum(), 100);
        QCOMPARE(slider->tickPosition(), QSlider::TicksRight);
        QCOMPARE(slider->tickInterval(), 5);
        // Inverted, so 0 is at the top and 100 at the bottom, which sliderKeys relies on.
        QVERIFY(slider->invertedAppearance());
        QStringList items;
        for (int row = 0; row < form.ComboBox1->count(); ++row) {
            items << form.ComboBox1->itemText(row);
        }
        QCOMPARE(items, QStringList({"48000", "96000", "192000"}));
        // An 11-pixel row, matching the list's small font.
        QCOMPARE(form.ComboBox1->view()->sizeHintForRow(0), 11);
        // Typed text is never added as an item; typingIntoTheList checks the count stays 3.
        QCOMPARE(form.ComboBox1->insertPolicy(), QComboBox::NoInsert);
        // The notice keeps to the box drawn for it, and the version to the panel's inside.
        QVERIFY2(
            form.Label3->width() <= 120 && form.Label3->height() <= 10,
            qPrintable(
                QStringLiteral("%1 x %2").arg(form.Label3->width()).arg(form.Label3->height())));
        // The version label sits inside the panel's frame, not over its border.
        QVERIFY(form.Panel2->contentsRect().contains(form.Label5->geometry()));
    }

    // A sound server or an input that is absent or goes away: said on the notice line at once,
    // the readings stay, the device is reopened at the rate in use by itself, and the usual
    // notice returns with the first buffer.
    void serverAwayIsNoticedAndTheDeviceReopened_data() {
        // FeedState travels as an int, a type QtTest columns take without registration.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("notice");
        // The two server states share one notice, the two input states the other.
        const QString no_server = Utf8("Нет звукового сервера");
        const QString no_input = Utf8("Нет источника звука");
        QTest::newRow("no server") << static_cast<int>(FeedState::NoServer) << no_server;
        QTest::newRow("server lost") << static_cast<int>(FeedState::ServerLost) << no_server;
        QTest::newRow("no source") << static_cast<int>(FeedState::NoSource) << no_input;
        QTest::newRow("input lost") << static_cast<int>(FeedState::InputLost) << no_input;
    }
    void serverAwayIsNoticedAndTheDeviceReopened() {
        QFETCH(int, state);
        QFETCH(QString, notice);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        // A first buffer, so the readings hold values that must survive the report.
        QVERIFY(meter.FeedBuffer());
        // Re-counts on every call, so QTRY can poll it.
        const auto opens = [&] { return Opens(meter); };
        // Cleared so that the reopen below is counted from zero.
        meter.source.ClearCalls();
        meter.source.Report(static_cast<FeedState>(state));
        // The report reaches the form through posted events; they are delivered before the notice
        // is read.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(form.Label3->text(), notice);
        QVERIFY(form.Label3->width() <= 120);
        // The readings from the buffer before the report stay shown.
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
        QCOMPARE(form.Label1->text(), Utf8("1000.0 Гц"));
        // The meter reopens the device by itself within 2 s, at the 48000 from the settings.
        QTRY_COMPARE_WITH_TIMEOUT(opens(), 1, 2000);
        QCOMPARE(meter.source.LastFormat().SamplesPerSec, 48000u);
        // The problem notice stays until audio actually flows.
        QCOMPARE(form.Label3->text(), notice);
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label3->text(), Utf8("Частотомер звуковой карты"));
        // Audio flows again: no more reopening.
        QTest::qWait(1300);
        // Still the single reopen from above, 1.3 s later.
        QCOMPARE(opens(), 1);
    }

    // A source that the server resamples from a lower rate, or a mono one, is said on the notice
    // line while audio flows, in full in its tooltip; one at the meter's rate or above, in
    // stereo, leaves the usual text. A problem notice goes first, and the source's returns after.
    void sourceFormatIsNoticed_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("source_rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("tooltip");
        const QString usual = Utf8("Частотомер звуковой карты");
        // A source at or above the meter's rate, in stereo, leaves the usual text.
        QTest::newRow("same rate, stereo") << 48000 << 48000 << 2 << usual << QString();
        QTest::newRow("higher source rate") << 48000 << 192000 << 2 << usual << QString();
        // At 192000 the server resamples a 48000 source; anything above half of that, 24000 Hz, is
        // lost, as the tooltip says.
        QTest::newRow("lower source rate")
            << 192000 << 48000 << 2 << Utf8("Вход 48000 Гц, пересчёт")
            << Utf8("сигналы выше 24000 Гц теряются");
        QTest::newRow("mono") << 48000 << 48000 << 1 << Utf8("Моно-вход")
                              << Utf8("оба канала показывают один и тот же сигнал");
        // Both apply: the rate notice takes the line, and the tooltip also mentions the mono
        // input.
        QTest::newRow("mono at a lower rate")
            << 96000 << 44100 << 1 << Utf8("Вход 44100 Гц, пересчёт")
            << Utf8("Вход монофонический");
    }
    void sourceFormatIsNoticed() {
        QFETCH(int, rate);
        QFETCH(int, source_rate);
        QFETCH(int, channels);
        QFETCH(QString, notice);
        QFETCH(QString, tooltip);
        std::vector<std::string> settings = kValidSettings;
        settings[0] = std::to_string(rate);
        WriteSettingsFile(settings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        // Reported before the buffer, so that buffer is the one that brings the source's notice.
        meter.source.ReportSource({.RateHz = static_cast<std::uint32_t>(source_rate),
                                   .Channels = static_cast<std::uint32_t>(channels)});
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label3->text(), notice);
        QVERIFY2(form.Label3->width() <= 120, qPrintable(QString::number(form.Label3->width())));
        QVERIFY2(form.Label3->toolTip().contains(tooltip), qPrintable(form.Label3->toolTip()));
        // A problem notice displaces the source's notice.
        meter.source.Report(FeedState::InputLost);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(form.Label3->text(), Utf8("Нет источника звука"));
        // The next buffer restores the source's notice, not the usual text.
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label3->text(), notice);
    }

    // A device that stays up but brings nothing (a suspended source) is said on the notice line
    // after 3 s; the first buffer brings the usual notice back.
    void silentInputIsNoticed() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        QVERIFY(meter.FeedBuffer());
        // Two seconds in, short of the 3-second limit, the usual notice still stands.
        QTest::qWait(2000);
        QCOMPARE(form.Label3->text(), Utf8("Частотомер звуковой карты"));
        // By 4 s at most the silence is noticed.
        QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), Utf8("Нет источника звука"), 2000);
        // The readings from the one buffer stay shown.
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label3->text(), Utf8("Частотомер звуковой карты"));
    }

    // Without a server the feed records from ALSA's default device: the notice line says so
    // from the start and keeps saying it while that device brings buffers; a device opened
    // afterwards that records from the server brings the usual notice back.
    void alsaFallbackIsNoticedWhileItRecords() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        // The feed reports that it records from ALSA's default device instead of the server.
        meter.source.Report(FeedState::RecordingFallback);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(form.Label3->text(), Utf8("ALSA: default"));
        QVERIFY2(form.Label3->width() <= 120, qPrintable(QString::number(form.Label3->width())));
        // Buffers from that device keep the ALSA notice instead of restoring the usual one.
        for (int buffer = 0; buffer < 2; ++buffer) {
            QVERIFY(meter.FeedBuffer());
            QCOMPARE(form.Label3->text(), Utf8("ALSA: default"));
        }
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));

        meter.Click(form.SpeedButton3);
        // Row 1 is 96000; the new device records from the server again.
        PickRate(form.ComboBox1, 1);
        meter.source.Report(FeedState::Recording);
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label3->text(), Utf8("Частотомер звуковой карты"));
    }

    // A rate the server refuses is said on the notice line and clears the readings, which
    // would otherwise look live; it is not tried again. A rate it takes brings both back.
    void refusedRateIsNoticedAndNotReopened() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        QVERIFY(meter.FeedBuffer());
        // Every open from now on fails.
        meter.source.RefuseOpens(true);
        meter.Click(form.SpeedButton3);
        // Row 2 is 192000.
        PickRate(form.ComboBox1, 2);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(meter.source.State(), FeedState::Refused);
        QCOMPARE(form.Label3->text(), Utf8("Частота 192000 Гц недоступна"));
        QVERIFY2(form.Label3->width() <= 120, qPrintable(QString::number(form.Label3->width())));
        // All four readings are emptied, so none looks live.
        for (const TLabel* reading : {form.Label4, form.Label2, form.Label9, form.Label1}) {
            QCOMPARE(reading->text(), QString());
        }
        // Counted from here, so only a retry would show up.
        meter.source.ClearCalls();
        QTest::qWait(1300);
        // No retry within 1.3 s.
        QCOMPARE(Opens(meter), 0);
        QCOMPARE(form.Label3->text(), Utf8("Частота 192000 Гц недоступна"));

        meter.source.RefuseOpens(false);
        meter.Click(form.SpeedButton3);
        // Row 0 is 48000, which the source now accepts.
        PickRate(form.ComboBox1, 0);
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label3->text(), Utf8("Частотомер звуковой карты"));
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
    }

    // A stored rate the device refuses is said at start, before anything is measured.
    void refusedStoredRateIsNoticedAtStart() {
        std::vector<std::string> settings = kValidSettings;
        // A rate that is not among the list's items.
        settings[0] = "480001";
        WriteSettingsFile(settings);
        Meter meter;
        // Set before Start, so the first open at start-up already fails.
        meter.source.RefuseOpens(true);
        meter.Start();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(meter.form.Label3->text(), Utf8("Частота 480001 Гц недоступна"));
        // Empty rather than the layout text "L2".
        QCOMPARE(meter.form.Label2->text(), QString());
    }

    void startWithValidFile() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        QVERIFY(errors_.empty());
        QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("48000"));
        QVERIFY(!form.ComboBox1->isEnabled());
        QCOMPARE(form.TrackBar1->value(), 35);
        QCOMPARE(meter.state.Sensitivity, 35);
        // round(35 / 100 × 32168) = round(11258.8) = 11259.
        QCOMPARE(meter.state.AmplitudeThreshold, 11259);
        QCOMPARE(meter.state.StartupDir, QDir::currentPath().toStdString());
        QCOMPARE(meter.state.FramesPerBuffer, 12000);
        QVERIFY(form.Ring().IsOpen());
        QCOMPARE(meter.source.LastFormat().SamplesPerSec, 48000u);
        // The layout text stays until the first buffer is measured.
        QCOMPARE(form.Label2->text(), QStringLiteral("L2"));
        // The rate that the file puts into the list is no change by the user: no restart.
        QCoreApplication::processEvents();
        // One open at start and no close.
        QCOMPARE(std::count(meter.source.Calls().begin(), meter.source.Calls().end(), "Open"), 1);
        QCOMPARE(std::count(meter.source.Calls().begin(), meter.source.Calls().end(), "Close"), 0);

        QVERIFY(meter.FeedBuffer());
        // 2500.0 µs is the period of the 400 Hz reading, 1000.0 µs that of 1000 Hz.
        QCOMPARE(form.Label4->text(), Utf8("2500.0 мкс"));
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
        QCOMPARE(form.Label9->text(), Utf8("1000.0 мкс"));
        QCOMPARE(form.Label1->text(), Utf8("1000.0 Гц"));
        // The reading grows with its text and stays inside its channel's panel.
        QCOMPARE(form.Label2->size(), form.Label2->sizeHint());
        QVERIFY(form.Panel4->rect().contains(form.Label2->geometry()));
        QVERIFY(form.Panel4->rect().contains(form.Label4->geometry()));
        // After one, two and three buffers the indicator reads bright, dark, bright.
        QCOMPARE(form.Shape1->BrushColor(), QColor(0, 255, 0));
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Shape1->BrushColor(), QColor(0, 128, 0));
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Shape1->BrushColor(), QColor(0, 255, 0));
    }

    void startWithoutFile() {
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        // The reporter recorded the start's only error.
        QCOMPARE(errors_, std::vector<std::string>{"File not found."});
        for (TLabel* label : {form.Label2, form.Label4, form.Label1, form.Label9}) {
            // Each reading keeps its layout text: "Label2" without "abel" is "L2".
            QCOMPARE(label->text(), label->objectName().replace(QStringLiteral("abel"), QString()));
        }
        QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("ComboBox1"));
        // The cursor at 0, so the field shows the start of its text.
        QCOMPARE(form.ComboBox1->lineEdit()->cursorPosition(), 0);
        QVERIFY(!form.ComboBox1->isEnabled());
        QCOMPARE(form.TrackBar1->value(), 0);
        QVERIFY(!form.Ring().IsOpen());
        // No device is open, so there is nothing to feed.
        QVERIFY(!meter.FeedBuffer());
        QCOMPARE(form.Shape1->BrushColor(), QColor(0, 255, 0));

        meter.Click(form.SpeedButton3);
        QVERIFY(form.ComboBox1->isEnabled());
        PickRate(form.ComboBox1, 0);
        // Still the one error from start: the pick raised none.
        QCOMPARE(errors_.size(), 1u);
        QVERIFY(!form.ComboBox1->isEnabled());
        // The picked rate replaces the rate the failed start left.
        QCOMPARE(meter.state.SampleRate, 48000);
        QCOMPARE(meter.source.LastFormat().SamplesPerSec, 48000u);
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
    }

    void pickingAnotherRateRestarts() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        meter.Click(form.SpeedButton3);
        QVERIFY(form.ComboBox1->isEnabled());
        meter.Click(form.SpeedButton3);  // a second click changes nothing
        QVERIFY(form.ComboBox1->isEnabled());
        // Clicking the button enables the list but does not move the focus to it.
        QVERIFY(!form.ComboBox1->hasFocus());
        PickRate(form.ComboBox1, 1);
        QVERIFY(errors_.empty());
        QCOMPARE(form.ComboBox1->currentText(), QStringLiteral("96000"));
        QVERIFY(!form.ComboBox1->isEnabled());
        QCOMPARE(meter.state.SampleRate, 96000);
        QCOMPARE(meter.source.LastFormat().SamplesPerSec, 96000u);
        // 96000 frames × 2 channels × 2 bytes = 384000 bytes per second.
        QCOMPARE(meter.source.LastFormat().AvgBytesPerSec, 384000u);
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
    }

    // Typing into the list's field: the text after each key restarts the device at once.
    void typingIntoTheList_data() {
        QTest::addColumn<bool>("select_all");
        QTest::addColumn<char>("character");
        QTest::addColumn<int>("key");  // when no character is typed
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("error");
        // With the field's text selected, the digit replaces it and the list completes it to the
        // first item starting with it.
        QTest::newRow("1 over the selection completes to 192000")
            << true << '1' << 0 << "192000" << 192000 << QString();
        QTest::newRow("9 over the selection completes to 96000")
            << true << '9' << 0 << "96000" << 96000 << QString();
        // Down in the field steps to the next item, 48000 to 96000.
        QTest::newRow("Down in the field picks the next item")
            << false << char{0} << int(Qt::Key_Down) << "96000" << 96000 << QString();
        // With the cursor at the end the letter is appended; the rate stays 48000 and the error
        // names the field's text.
        QTest::newRow("a letter behind the digits fails")
            << false << 'x' << 0 << "48000x" << 48000 << "'48000x' is not a valid integer value.";
        // Delete over the whole selection empties the field, which is also a change.
        QTest::newRow("a deletion restarts too, and fails on the empty field")
            << true << char{0} << int(Qt::Key_Delete) << "" << 48000
            << "'' is not a valid integer value.";
    }
    void typingIntoTheList() {
        QFETCH(bool, select_all);
        QFETCH(char, character);
        QFETCH(int, key);
        QFETCH(QString, text);
        QFETCH(int, rate);
        QFETCH(QString, error);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        meter.Click(form.SpeedButton3);
        // A mouse reason, as when the user clicks into the field.
        form.ComboBox1->setFocus(Qt::MouseFocusReason);
        if (select_all) {
            form.ComboBox1->lineEdit()->selectAll();
        } else {
            // Moves the cursor to the end without selecting, so a typed character is appended.
            form.ComboBox1->lineEdit()->end(false);
        }
        if (character != 0) {
            meter.Type(character);
        } else {
            meter.Key(static_cast<Qt::Key>(key));
        }
        QCOMPARE(form.ComboBox1->currentText(), text);
        QCOMPARE(meter.state.SampleRate, rate);
        if (error.isEmpty()) {
            QVERIFY(errors_.empty());
            QVERIFY(!form.ComboBox1->isEnabled());
            QVERIFY(form.Ring().IsOpen());
            QCOMPARE(meter.source.LastFormat().SamplesPerSec, static_cast<unsigned>(rate));
            // After a change the list is disabled, so the focus passes to the window itself.
            QCOMPARE(form.focusWidget(), static_cast<QWidget*>(&form));
            QVERIFY(form.ComboBox1->findText(text) >= 0);
            // Still the three items; typed text never becomes a fourth.
            QCOMPARE(form.ComboBox1->count(), 3);
        } else {
            QCOMPARE(errors_, std::vector<std::string>{error.toStdString()});
            // After a failed change the list stays enabled for another try, and no device is open.
            QVERIFY(form.ComboBox1->isEnabled());
            QVERIFY(!form.Ring().IsOpen());
            // Picking a rate then measures again.
            PickRate(form.ComboBox1, 0);
            QVERIFY(form.Ring().IsOpen());
            QVERIFY(!form.ComboBox1->isEnabled());
        }
    }

    // Opening the drop-down or passing through the list with Tab is no change, whichever rate
    // the file put into it; a pick after that is one.
    void rateListWithoutAChange_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("way");
        // Six rows: each rate the file can hold, with each way through the list.
        for (const int rate : {48000, 96000, 192000}) {
            for (const char* way : {"drop-down", "Tab through"}) {
                QTest::addRow("%d, %s", rate, way) << rate << QString::fromLatin1(way);
            }
        }
    }
    void rateListWithoutAChange() {
        QFETCH(int, rate);
        QFETCH(QString, way);
        WriteSettingsAt(rate);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        QCOMPARE(form.ComboBox1->currentText(), QString::number(rate));
        // The file's rate shows with the cursor at its start.
        QCOMPARE(form.ComboBox1->lineEdit()->cursorPosition(), 0);
        meter.Click(form.SpeedButton3);
        if (way == QStringLiteral("drop-down")) {
            // A click on the arrow, as the user opens the list.
            const QRect field = form.ComboBox1->rect();
            // 3 pixels in from the right edge, where the arrow is.
            QTest::mouseClick(form.ComboBox1, Qt::LeftButton, {},
                              QPoint(field.right() - 3, field.center().y()));
            QCoreApplication::processEvents();
            QTRY_VERIFY(form.ComboBox1->view()->isVisible());
            // A release this soon after the press that opened it would not count as a pick.
            QTest::qWait(QApplication::doubleClickInterval() + 50);
        } else {
            // The first Tab enters the list, the second leaves it for the slider, following the
            // focus chain.
            meter.Key(Qt::Key_Tab);
            QVERIFY(form.ComboBox1->hasFocus());
            meter.Key(Qt::Key_Tab);
            QCOMPARE(form.focusWidget(), form.TrackBar1);
        }
        QCoreApplication::processEvents();
        QVERIFY(errors_.empty());
        // Still only the open from start: neither way counted as a change.
        QCOMPARE(Opens(meter), 1);
        QVERIFY(form.ComboBox1->isEnabled());
        QCOMPARE(form.ComboBox1->currentText(), QString::number(rate));

        // Row 2 (192000), or row 0 when the file already holds 192000.
        const int other = rate == 192000 ? 0 : 2;
        PickRate(form.ComboBox1, other);
        QCOMPARE(Opens(meter), 2);
        QVERIFY(!form.ComboBox1->isEnabled());
        QCOMPARE(meter.state.SampleRate, form.ComboBox1->itemText(other).toInt());
    }

    // Each typed character is one change: one restart, after which the list is disabled.
    void oneRestartPerTypedDigit_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<char>("digit");
        QTest::addColumn<int>("rate");
        QTest::newRow("9 from 48000") << 48000 << '9' << 96000;
        QTest::newRow("1 from 96000") << 96000 << '1' << 192000;
        // '4' over the selection completes to 48000.
        QTest::newRow("4 from 192000") << 192000 << '4' << 48000;
        // The same rate typed again still counts as a change and restarts.
        QTest::newRow("9 from 96000, the same rate again") << 96000 << '9' << 96000;
    }
    void oneRestartPerTypedDigit() {
        QFETCH(int, start);
        QFETCH(char, digit);
        QFETCH(int, rate);
        WriteSettingsAt(start);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        meter.Click(form.SpeedButton3);
        form.ComboBox1->setFocus(Qt::MouseFocusReason);
        form.ComboBox1->lineEdit()->selectAll();
        meter.Type(digit);
        // Gives anything the key queued time to run before the counts are read.
        QTest::qWait(20);
        QVERIFY(errors_.empty());
        QCOMPARE(Opens(meter), 2);
        QCOMPARE(meter.state.SampleRate, rate);
        QVERIFY(!form.ComboBox1->isEnabled());
    }

    // Keys queued behind a change find the list disabled: the first one ends the choice.
    void keysQueuedBehindAChange_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("rate");
        // '9' completes to 96000 and disables the list, so 'x' finds it disabled and raises no
        // error.
        QTest::newRow("9x") << "9x" << 96000;
        // '1' completes to 192000; the '9' behind it is ignored.
        QTest::newRow("19") << "19" << 192000;
    }
    void keysQueuedBehindAChange() {
        QFETCH(QString, typed);
        QFETCH(int, rate);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        meter.Click(form.SpeedButton3);
        form.ComboBox1->setFocus(Qt::MouseFocusReason);
        form.ComboBox1->lineEdit()->selectAll();
        PostKeys(form.windowHandle(), typed);
        QTest::qWait(20);
        // Shows the first error on failure.
        QVERIFY2(errors_.empty(), errors_.empty() ? "" : errors_.front().c_str());
        QCOMPARE(Opens(meter), 2);
        QCOMPARE(meter.state.SampleRate, rate);
        QCOMPARE(form.ComboBox1->currentText(), QString::number(rate));
        QVERIFY(!form.ComboBox1->isEnabled());
    }

    // The error box belongs to the main window: its child, kept above it like the window, centred
    // on it, and wide enough for its whole title; also before the window is first shown.
    void errorBoxBelongsToTheWindow_data() {
        QTest::addColumn<QString>("when");
        QTest::newRow("at start-up") << "start-up";
        QTest::newRow("from a handler") << "handler";
        QTest::newRow("with the window over the screen's centre") << "centre";
    }
    void errorBoxBelongsToTheWindow() {
        QFETCH(QString, when);
        // With no reporter set, errors come up as real boxes, which this test reads.
        SetErrorReporter({});
        const bool at_start = when == QStringLiteral("start-up");
        if (!at_start) {
            WriteSettingsFile(kValidSettings);
        }
        Meter meter;
        struct Seen {
            QWidget* parent = nullptr;
            bool on_top = false;
            QPoint centre;
            QPoint owner_centre;
            int width = 0;
            int title_width = 0;
        } seen;
        // Runs from a zero-delay timer inside the box's modal loop, since the call that raised the
        // box does not return until it is closed.
        const auto read_the_box = [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            seen.parent = box->parentWidget();
            seen.on_top = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            seen.centre = box->frameGeometry().center();
            seen.owner_centre = meter.form.frameGeometry().center();
            seen.width = box->width();
            QFont bold = box->font();
            bold.setBold(true);
            // The title's width in the box's font made bold.
            seen.title_width = QFontMetrics(bold).horizontalAdvance(box->windowTitle());
            // Closes the box, so the blocked call can return.
            box->accept();
        };
        if (at_start) {
            // With no settings file, Start raises its error before the window has been shown.
            QTimer::singleShot(0, read_the_box);
            meter.Start();  // no settings file
        } else {
            meter.Start();
            if (when == QStringLiteral("centre")) {
                const QRect screen = meter.form.screen()->availableGeometry();
                // Puts the window's centre on the screen's centre.
                meter.form.move(screen.center() - meter.form.rect().center());
                QCoreApplication::processEvents();
            }
            meter.Click(meter.form.SpeedButton3);
            meter.form.ComboBox1->setFocus(Qt::MouseFocusReason);
            // The cursor at the end, so 'x' is appended and the rate fails to parse.
            meter.form.ComboBox1->lineEdit()->end(false);
            QTimer::singleShot(0, read_the_box);
            meter.Type('x');
        }
        QCOMPARE(seen.parent, static_cast<QWidget*>(&meter.form));
        QVERIFY(seen.on_top);
        // Within 2 pixels, to allow for rounding of odd sizes.
        QVERIFY2((seen.centre - seen.owner_centre).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("box centre (%1, %2), window centre (%3, %4)")
                                .arg(seen.centre.x())
                                .arg(seen.centre.y())
                                .arg(seen.owner_centre.x())
                                .arg(seen.owner_centre.y())));
        // Room for the title beside a title bar's icon and buttons.
        QVERIFY2(seen.width >= seen.title_width + 100,
                 qPrintable(QStringLiteral("%1 px for a title of %2 px")
                                .arg(seen.width)
                                .arg(seen.title_width)));
    }

    // The window keeps its classic look and light colours whatever the desktop's palette: a
    // plain track bar with an 8-pixel thumb and black ticks, raised speed buttons, and readings
    // at the same contrast to the face as on a light desktop.
    void lookOnEveryTheme_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << "light";
        QTest::newRow("dark, set before the window") << "dark before";
        QTest::newRow("dark, set while the window is open") << "dark after";
    }
    void lookOnEveryTheme() {
        QFETCH(QString, theme);
        // The style's own standard palette stands for a light desktop.
        const QPalette desktop = theme == QStringLiteral("light")
                                     ? QApplication::style()->standardPalette()
                                     : DarkDesktopPalette();
        // Each palette lives in an optional, so it can be set before or after the window; `after`
        // is declared after `meter` and so restores the palette before the meter is destroyed.
        std::optional<DesktopPalette> before;
        if (theme != QStringLiteral("dark after")) {
            before.emplace(desktop);
        }
        WriteSettingsAt(48000);
        Meter meter;
        meter.Start();
        std::optional<DesktopPalette> after;
        if (theme == QStringLiteral("dark after")) {
            after.emplace(desktop);
            // Lets the palette change reach the open window.
            QCoreApplication::processEvents();
        }
        TForm1& form = meter.form;
        QVERIFY(meter.FeedBuffer());
        // The face the window keeps whatever the desktop.
        const QColor face = ClassicPalette().color(QPalette::Window);

        // The readings and the face as drawn.
        const QImage panels = form.Panel2->grab().toImage();
        for (TLabel* label : {form.Label2, form.Label4, form.Label1, form.Label9}) {
            // The label's top-left corner in Panel2's coordinates; each label fills its
            // background, so the pixel there is the face behind the text.
            const QPoint corner = label->mapTo(form.Panel2, QPoint(0, 0));
            const QColor drawn_face = panels.pixelColor(corner);
            QCOMPARE(drawn_face, face);
            const QColor text = label->palette().color(QPalette::WindowText);
            const double contrast = Contrast(text, drawn_face);
            // At least 3:1 between each reading and the face as drawn.
            QVERIFY2(contrast >= 3.0,
                     qPrintable(QStringLiteral("%1: %2:1").arg(label->objectName()).arg(contrast)));
            QVERIFY(text == QColor(0, 128, 0) || text == QColor(128, 0, 0));
        }

        // The track bar: an 8-pixel thumb, black ticks, and nothing in the selection colour.
        QSlider* slider = form.TrackBar1;
        QVERIFY(slider->hasFocus());
        // Filled as the slider fills its own, so the style returns the same handle rectangle it
        // draws.
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.tickPosition = slider->tickPosition();
        option.tickInterval = slider->tickInterval();
        option.sliderPosition = slider->sliderPosition();
        option.upsideDown = slider->invertedAppearance();
        const QRect thumb = slider->style()->subControlRect(QStyle::CC_Slider, &option,
                                                            QStyle::SC_SliderHandle, slider);
        QCOMPARE(thumb.width(), kSliderThumbPixels);
        const QImage track = slider->grab().toImage();
        int black_rows = 0;
        for (int y = 0; y < track.height(); ++y) {
            bool black = false;
            for (int x = 0; x < track.width(); ++x) {
                const QColor pixel = track.pixelColor(x, y);
                // No pixel of the slider may be in the form's highlight colour.
                QVERIFY2(pixel != form.palette().color(QPalette::Highlight),
                         qPrintable(QStringLiteral("selection colour at (%1, %2)").arg(x).arg(y)));
                // Black is only counted right of the thumb, where the ticks are drawn.
                black = black || (x >= thumb.right() + 1 && pixel == QColor(Qt::black));
            }
            black_rows += black ? 1 : 0;
        }
        // Ticks every 5 over 0..100 make 100 / 5 + 1 = 21 marks, so at least 21 rows hold black.
        QVERIFY2(black_rows >= 21, qPrintable(QString::number(black_rows)));

        // A raised button: light top-left edge, dark bottom-right edge, the face inside.
        for (QToolButton* button : {form.SpeedButton1, form.SpeedButton2, form.SpeedButton3}) {
            const QImage drawn = button->grab().toImage();
            // A raised edge: lighter than the face at top-left, darker at bottom-right.
            const QColor top_left = drawn.pixelColor(0, 0);
            const QColor bottom_right = drawn.pixelColor(drawn.width() - 1, drawn.height() - 1);
            QVERIFY2(top_left.lightness() > face.lightness() &&
                         bottom_right.lightness() < face.lightness(),
                     qPrintable(button->objectName()));
            // Two pixels in, past the edges, the button shows the face.
            QCOMPARE(drawn.pixelColor(2, 2), face);
        }
    }

    void sliderKeys_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("position");
        // Down and Right move by 1 towards 100, Up and Left towards 0; the pages move by 2.
        QTest::newRow("Down moves towards 100 by 1") << 10 << int(Qt::Key_Down) << 11;
        QTest::newRow("Up moves towards 0 by 1") << 10 << int(Qt::Key_Up) << 9;
        QTest::newRow("Right moves towards 100 by 1") << 10 << int(Qt::Key_Right) << 11;
        QTest::newRow("Left moves towards 0 by 1") << 10 << int(Qt::Key_Left) << 9;
        QTest::newRow("Page Down by 2") << 10 << int(Qt::Key_PageDown) << 12;
        QTest::newRow("Page Up by 2") << 10 << int(Qt::Key_PageUp) << 8;
        QTest::newRow("End to the bottom") << 10 << int(Qt::Key_End) << 100;
        QTest::newRow("Home to the top") << 10 << int(Qt::Key_Home) << 0;
        QTest::newRow("Up at the top stays") << 0 << int(Qt::Key_Up) << 0;
        QTest::newRow("Page Down near the bottom stops at 100")
            << 99 << int(Qt::Key_PageDown) << 100;
    }
    void sliderKeys() {
        QFETCH(int, start);
        QFETCH(int, key);
        QFETCH(int, position);
        WriteSettingsFile({"48000", std::to_string(start), "0", "1"});
        Meter meter;
        meter.Start();
        QCOMPARE(meter.form.TrackBar1->value(), start);
        QCOMPARE(meter.form.focusWidget(), meter.form.TrackBar1);
        meter.Key(static_cast<Qt::Key>(key));
        QCOMPARE(meter.form.TrackBar1->value(), position);
        QCOMPARE(meter.state.Sensitivity, position);
        // For position 11: round(0.11 × 32168) = round(3538.5) = 3539.
        const auto threshold = static_cast<std::int32_t>(std::lround(position / 100.0 * 32168));
        QCOMPARE(meter.state.AmplitudeThreshold, threshold);
    }

    // A stored sensitivity below 0 leaves the slider at the top; the first key on it, even one
    // that cannot move it, applies the slider's position.
    void sliderActionAtItsEndStillApplies() {
        // -5 lies below the slider's range, which clamps it to 0.
        WriteSettingsFile({"48000", "-5", "0", "1"});
        Meter meter;
        meter.Start();
        // round(-0.05 × 32168) = round(-1608.4) = -1608: the threshold follows the stored value,
        // not the clamped slider.
        QCOMPARE(meter.state.AmplitudeThreshold, -1608);
        // Up at 0 cannot move the slider, yet the action still applies its position.
        meter.Key(Qt::Key_Up);
        QCOMPARE(meter.form.TrackBar1->value(), 0);
        QCOMPARE(meter.state.Sensitivity, 0);
        QCOMPARE(meter.state.AmplitudeThreshold, 0);
    }

    // Ways out of the calibration panel: which apply the typed frequency.
    void calibrationPanel_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("applies");
        QTest::newRow("Esc") << "Esc" << false;
        QTest::newRow("X") << "X" << false;
        QTest::newRow("ok") << "ok" << true;
        QTest::newRow("Enter") << "Enter" << true;
        QTest::newRow("keypad Enter") << "keypad Enter" << true;
    }
    void calibrationPanel() {
        QFETCH(QString, way);
        QFETCH(bool, applies);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        QVERIFY(meter.FeedBuffer());
        // The raw period of the 400 Hz left channel: 1 / 400 = 0.0025 s.
        QCOMPARE(meter.state.RawPeriod, 0.0025);

        // SpeedButton4 opens the calibration panel in the right channel's place.
        meter.Click(form.SpeedButton4);
        QVERIFY(!form.Panel1->isVisible());
        QVERIFY(form.Panel3->isVisible());
        // The field is filled and wholly selected, so typing replaces it.
        QCOMPARE(form.Edit1->text(), QStringLiteral(" 1000.000"));
        QCOMPARE(form.Edit1->selectedText(), form.Edit1->text());
        QCOMPARE(form.focusWidget(), static_cast<QWidget*>(form.Edit1));

        // A second click while the panel is open fills the box afresh.
        meter.Type('9');
        meter.Click(form.SpeedButton4);
        QCOMPARE(form.Edit1->text(), QStringLiteral(" 1000.000"));
        QCOMPARE(form.Edit1->selectedText(), form.Edit1->text());

        // Typing replaces the selection; the left channel goes on being measured, and so does
        // the hidden right one.
        meter.Type('5');
        meter.Type('0');
        meter.Type('0');
        QCOMPARE(form.Edit1->text(), QStringLiteral("500"));
        // Both readings are overwritten, so only a new measurement can restore them, the hidden
        // one included.
        form.Label2->SetText(QStringLiteral("-"));
        form.Label1->SetText(QStringLiteral("-"));
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
        QCOMPARE(form.Label1->text(), Utf8("1000.0 Гц"));

        if (way == QStringLiteral("Esc")) {
            meter.Key(Qt::Key_Escape);
        } else if (way == QStringLiteral("X")) {
            meter.Click(form.SpeedButton5);
        } else if (way == QStringLiteral("ok")) {
            meter.Click(form.SpeedButton6);
        } else if (way == QStringLiteral("Enter")) {
            meter.Key(Qt::Key_Return);
        } else {
            meter.Key(Qt::Key_Enter, Qt::KeypadModifier);
        }
        QVERIFY(errors_.empty());
        QVERIFY(form.Panel1->isVisible());
        QVERIFY(!form.Panel3->isVisible());
        QVERIFY(form.Label1->isVisible());
        // The right reading is shown again once the panel closes.
        QCOMPARE(form.Label1->text(), Utf8("1000.0 Гц"));
        // The typed text stays in the field whichever way the panel closed.
        QCOMPARE(form.Edit1->text(), QStringLiteral("500"));
        QCOMPARE(meter.state.ReferenceHz, applies ? 500.0 : 1000.0);
        // 0.8 matches 1 / (500 × 0.0025), the typed frequency times the raw period checked above.
        QCOMPARE(meter.state.CorrectionFactor, applies ? 0.8 : 1.0);
        // The edit box had the focus; the window itself takes it over.
        QCOMPARE(form.focusWidget(), static_cast<QWidget*>(&form));
    }

    void calibrationErrorKeepsThePanelOpen_data() {
        QTest::addColumn<bool>("with_enter");
        QTest::addColumn<bool>("feed_first");
        // A typed 0 makes the product zero.
        QTest::newRow("zero with Enter") << true << true;
        QTest::newRow("zero with ok") << false << true;
        // Before the first buffer there is no raw period yet, and the same error comes without
        // typing anything.
        QTest::newRow("before the first buffer") << true << false;
    }
    void calibrationErrorKeepsThePanelOpen() {
        QFETCH(bool, with_enter);
        QFETCH(bool, feed_first);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        if (feed_first) {
            QVERIFY(meter.FeedBuffer());
        }
        meter.Click(form.SpeedButton4);
        if (feed_first) {
            meter.Type('0');
        }
        if (with_enter) {
            meter.Key(Qt::Key_Return);
        } else {
            meter.Click(form.SpeedButton6);
        }
        QCOMPARE(errors_, std::vector<std::string>{"Floating point division by zero."});
        // After the error the panel stays open with the typed text.
        QVERIFY(form.Panel3->isVisible());
        QVERIFY(!form.Panel1->isVisible());
        QCOMPARE(meter.state.CorrectionFactor, 1.0);
        const QString typed = feed_first ? QStringLiteral("0") : QStringLiteral(" 1000.000");
        QCOMPARE(form.Edit1->text(), typed);
        // Esc still closes the panel, and raises no second error.
        meter.Key(Qt::Key_Escape);
        QVERIFY(form.Panel1->isVisible());
        QCOMPARE(errors_.size(), 1u);
    }

    void escapeWithThePanelClosedChangesNothing() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        // Esc with the panel closed leaves the panels and the focus as they were.
        meter.Key(Qt::Key_Escape);
        QVERIFY(meter.form.Panel1->isVisible());
        QVERIFY(!meter.form.Panel3->isVisible());
        QCOMPARE(meter.form.focusWidget(), meter.form.TrackBar1);
        QVERIFY(errors_.empty());
    }

    // The settings a first start gets show "<<" for an idle input, silent, dithered or hissing,
    // rather than reading its noise as a tone; a tone at -44 dBFS, which sensitivity 2 would hide,
    // still reads.
    void defaultSettingsOnAnIdleInput_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        const QString hidden = QStringLiteral("<<");
        QTest::newRow("silence") << "silence" << hidden << hidden;
        QTest::newRow("dither of one step") << "dither" << hidden << hidden;
        QTest::newRow("hiss at -60 dBFS") << "hiss" << hidden << hidden;
        QTest::newRow("a tone at -44 dBFS") << "tone" << Utf8("400.00 Гц") << Utf8("1000.0 Гц");
    }
    void defaultSettingsOnAnIdleInput() {
        QFETCH(QString, input);
        QFETCH(QString, left);
        QFETCH(QString, right);
        // The settings file the installed program ships, copied into the working folder.
        QVERIFY(
            QFile::copy(QStringLiteral(TIMBRALON_DEFAULT_SETTINGS), QStringLiteral("velk.dat")));
        Meter meter;
        // A small hash of the frame, the same in every run: -1, 0 or 1 a channel.
        const auto step = [](std::uint64_t frame, unsigned channel) {
            // Multiplied, shifted, taken modulo 3 and lowered by 1: always -1, 0 or 1.
            return static_cast<int>(((frame * 2654435761u + channel * 40503u) >> 13) % 3) - 1;
        };
        if (input == QStringLiteral("silence")) {
            meter.input = [](std::uint64_t) { return StereoFrame{0, 0}; };
        } else if (input == QStringLiteral("dither")) {
            meter.input = [step](std::uint64_t frame) {
                return StereoFrame{static_cast<std::int16_t>(step(frame, 0)),
                                   static_cast<std::int16_t>(step(frame, 1))};
            };
        } else if (input == QStringLiteral("hiss")) {
            meter.input = [](std::uint64_t frame) {
                const auto hiss = [frame](unsigned salt) {
                    // Modulo 67 then minus 33 gives -33..33, about -60 dBFS of 32768 (32768 ×
                    // 10^(-60/20) ≈ 32.8).
                    return static_cast<std::int16_t>(
                        static_cast<int>(((frame + salt) * 2654435761u >> 9) % 67) - 33);
                };
                // A different salt per channel, so the two channels differ.
                return StereoFrame{hiss(0), hiss(7919)};
            };
        } else {
            // Amplitude 200 is 20 · log10(200 / 32768) ≈ -44 dBFS; sensitivity 2 would set the
            // threshold at round(0.02 × 32168) = 643, above it.
            meter.input = SineFrames(kLeftHz, kRightHz, 48000, 200);
        }
        meter.Start();
        QVERIFY(errors_.empty());
        // Two buffers before the readings are compared.
        QVERIFY(meter.FeedBuffer());
        QVERIFY(meter.FeedBuffer());
        QCOMPARE(meter.form.Label2->text(), left);
        QCOMPARE(meter.form.Label1->text(), right);
    }

    void closeSavesTheSettings() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        meter.Key(Qt::Key_Down);
        QVERIFY(meter.FeedBuffer());
        meter.Click(meter.form.SpeedButton4);
        meter.Type('7');  // typed but never applied
        QVERIFY(meter.form.close());
        QVERIFY(errors_.empty());
        QVERIFY(!meter.form.Ring().IsOpen());
        // Lines end in CR LF; the floating values are written with a leading blank, 14 decimals
        // and a four-digit exponent.
        QCOMPARE(
            ReadFile(QStringLiteral("velk.dat")),
            QByteArray("48000\r\n36\r\n 1.00000000000000E+0003\r\n 1.00000000000000E+0000\r\n"));
    }

    void closeWithAnUnwritableFile() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        // A folder in the file's place cannot be written over, whoever runs the test.
        QVERIFY(QFile::remove(QStringLiteral("velk.dat")));
        // A folder in the file's place, with an entry inside.
        QVERIFY(QDir().mkpath(QStringLiteral("velk.dat/kept")));
        // The close is refused and the window stays.
        QVERIFY(!meter.form.close());
        QCOMPARE(errors_.size(), 1u);
        QVERIFY(meter.form.isVisible());
        // The device is closed even though the close failed.
        QVERIFY(!meter.form.Ring().IsOpen());
        const QColor still = meter.form.Shape1->BrushColor();
        // With no device no buffer is taken, and the indicator stays as it was.
        QVERIFY(!meter.FeedBuffer());
        QCOMPARE(meter.form.Shape1->BrushColor(), still);

        // A second try fails the same way with the same message.
        QVERIFY(!meter.form.close());
        QCOMPARE(errors_.size(), 2u);
        QCOMPARE(errors_[1], errors_[0]);
        QVERIFY(meter.form.isVisible());

        QVERIFY(QDir(QStringLiteral("velk.dat")).removeRecursively());
        // Once the folder is gone the close succeeds and adds no error.
        QVERIFY(meter.form.close());
        QCOMPARE(errors_.size(), 2u);
        // The saved file keeps the rate and sensitivity of the settings the test wrote.
        QVERIFY(ReadFile(QStringLiteral("velk.dat")).startsWith("48000\r\n35\r\n"));
    }

    // A close that cannot save shows the error with three choices; Enter and Esc stay, as every
    // close that could not save did before, and nothing is lost.
    void failedCloseChoices_data() {
        QTest::addColumn<QStringList>("answers");
        // When set, the answers' callback removes the folder while the box is up.
        QTest::addColumn<bool>("mended");  // the folder in the file's place is gone before a try
        QTest::addColumn<bool>("closed");
        QTest::addColumn<bool>("saved");
        const auto row = [](const char* name, QStringList answers, bool mended, bool closed,
                            bool saved) {
            QTest::newRow(name) << answers << mended << closed << saved;
        };
        row("Enter stays", {"Enter"}, false, false, false);
        row("Esc stays", {"Esc"}, false, false, false);
        row("stay", {Utf8("&Остаться")}, false, false, false);
        row("try again after the cause is gone", {Utf8("&Повторить")}, true, true, true);
        // Two boxes: the retry fails again and its box is answered with Enter.
        row("try again in vain, then stay", {Utf8("&Повторить"), "Enter"}, false, false, false);
        row("close without saving", {Utf8("&Закрыть без сохранения")}, false, true, false);
    }
    void failedCloseChoices() {
        QFETCH(QStringList, answers);
        QFETCH(bool, mended);
        QFETCH(bool, closed);
        QFETCH(bool, saved);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        // Set after Start, so from here errors come up as real boxes.
        SetErrorReporter({});
        QVERIFY(QFile::remove(QStringLiteral("velk.dat")));
        QVERIFY(QDir().mkpath(QStringLiteral("velk.dat/kept")));
        const auto mend = [] { QDir(QStringLiteral("velk.dat")).removeRecursively(); };
        // The user mends the cause while the box is up, or does not.
        BoxAnswers box_answers(answers, mended ? std::function<void()>(mend) : nullptr);
        QCOMPARE(meter.form.close(), closed);
        QCOMPARE(!meter.form.isVisible(), closed);
        // One box per answer given.
        QCOMPARE(box_answers.Boxes().size(), static_cast<std::size_t>(answers.size()));
        for (const BoxAnswers::Seen& box : box_answers.Boxes()) {
            QCOMPARE(box.title, Utf8("Тимбралон"));
            QCOMPARE(box.text, QStringLiteral("File access denied."));
            QCOMPARE(box.below, Utf8("Настройки не сохранены."));
            QCOMPARE(box.icon, QMessageBox::Critical);
            QCOMPARE(box.format, Qt::PlainText);
            QCOMPARE(box.buttons.size(), 3);
            // Stay is both the default and the focused button, so Enter and Esc alike keep the
            // window.
            QCOMPARE(box.default_button, Utf8("&Остаться"));
            QCOMPARE(box.focused_button, Utf8("&Остаться"));
        }
        QVERIFY(!meter.form.Ring().IsOpen());
        QCOMPARE(QFileInfo(QStringLiteral("velk.dat")).isFile(), saved);
        // The folder is gone only in the row that mends it before the retry.
        QCOMPARE(QFileInfo(QStringLiteral("velk.dat")).isDir(), !mended);
        if (saved) {
            QVERIFY(ReadFile(QStringLiteral("velk.dat")).startsWith("48000\r\n35\r\n"));
        }
        if (!closed) {
            // Staying leaves the window as a failed close always did: a later close that can
            // save ends it.
            mend();
            QVERIFY(meter.form.close());
            QVERIFY(ReadFile(QStringLiteral("velk.dat")).startsWith("48000\r\n35\r\n"));
        }
    }

    // Every box shows its text as plain text; a long one is broken into lines within the box,
    // and one too long for the screen keeps its start and its end, the box on the screen.
    void errorBoxText_data() {
        QTest::addColumn<QByteArray>("line1");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("cut");
        QTest::newRow("markup and a picture from the file")
            << QByteArray("<font color=red size=7>HUGE</font><img src=\"/some/picture.png\">")
            << QStringLiteral("'<font color=red size=7>HUGE</font><img src=")
            << QStringLiteral("is not a valid integer value.") << false;
        // One MiB of NUL bytes: far too long for the screen, so the text is cut with an ellipsis
        // and shows its escaped start and end.
        QTest::newRow("a file of NUL bytes")
            << QByteArray(1 << 20, '\0') << QStringLiteral("'\\x00\\x00\\x00")
            << QStringLiteral("\\x00' is not a valid integer value.") << true;
        QTest::newRow("a long line of words")
            << QByteArray("a b c d e f g h i j k l m n o p q r s t u v w x y z ").repeated(4)
            << QStringLiteral("'a b c d e f")
            << QStringLiteral("x y z' is not a valid integer value.") << false;
    }
    void errorBoxText() {
        QFETCH(QByteArray, line1);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(bool, cut);
        {
            QFile file(QStringLiteral("velk.dat"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(line1);
        }
        SetErrorReporter({});
        // The one error at start is answered with Enter.
        BoxAnswers box_answers({QStringLiteral("Enter")});
        Meter meter;
        meter.Start();
        QCOMPARE(box_answers.Boxes().size(), 1u);
        const BoxAnswers::Seen& box = box_answers.Boxes().front();
        QCOMPARE(box.format, Qt::PlainText);
        // Lines may break anywhere: compared without the blanks and the breaks.
        const auto unbroken = [](QString text) {
            return text.remove(QLatin1Char('\n')).remove(QLatin1Char(' '));
        };
        QVERIFY2(unbroken(box.text).startsWith(unbroken(start)), qPrintable(box.text));
        QVERIFY2(unbroken(box.text).endsWith(unbroken(end)), qPrintable(box.text));
        // The ellipsis appears only when the text was cut.
        QCOMPARE(box.text.contains(QStringLiteral("…")), cut);
        QVERIFY2(box.screen.contains(box.frame),
                 qPrintable(QStringLiteral("box %1 x %2 at (%3, %4)")
                                .arg(box.frame.width())
                                .arg(box.frame.height())
                                .arg(box.frame.x())
                                .arg(box.frame.y())));
        // The text's preferred width fits the width its label was given.
        QVERIFY2(box.text_width <= box.text_room,
                 qPrintable(
                     QStringLiteral("text %1 px in %2 px").arg(box.text_width).arg(box.text_room)));
    }

    // What a screen reader finds in the accessibility tree: each control named after its hint (a
    // label keeps its reading as its name and has the hint as its description; on Linux Qt names
    // the rate list by its text, and its field by the hint), the hint or the key as the
    // description, and the keys of the buttons that take no focus among their press action's
    // keys.
    void accessibleNames_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("key");
        const auto row = [](const char* control, const char* name, const char* description,
                            const char* key) {
            QTest::newRow(control) << QString::fromLatin1(control) << Utf8(name)
                                   << Utf8(description) << QString::fromLatin1(key);
        };
        // Buttons that take no focus list their key in the press action, F5, F6 and F3.
        row("SpeedButton2", "Настройка по входам ЗК", "Клавиша F5", "F5");
        row("SpeedButton4", "Коррекция", "Клавиша F6", "F6");
        row("SpeedButton3", "Изменить частоту дискретизации", "Клавиша F3", "F3");
        row("SpeedButton1", "Помощь (F1)", "Помощь (F1)", "");
        row("SpeedButton5", "Закрыть (Esc)", "Закрыть (Esc)", "");
        row("SpeedButton6", "Подтверждаю", "Подтверждаю", "");
        // The list itself is named by its current text, 48000 from the settings.
        row("ComboBox1", "48000", "Частота дискретизации", "");
        row("ComboBox1 field", "Частота дискретизации", "", "");
        row("TrackBar1", "Чувствительность", "Чувствительность", "");
        row("Edit1", "Фактически, Гц", "Фактически, Гц", "");
        row("Panel4", "Левый канал стерео входа", "Левый канал стерео входа", "");
        row("Panel1", "Правый канал стерео входа", "Правый канал стерео входа", "");
        row("Panel3", "Панель коррекции", "", "");
        row("Shape1", "Измерение идет непрерывно", "Измерение идет непрерывно", "");
        // Readings are named by their text after one buffer, with their panel's hint as
        // description.
        row("Label2", "400.00 Гц", "Левый канал стерео входа", "");
        row("Label4", "2500.0 мкс", "Левый канал стерео входа", "");
        row("Label1", "1000.0 Гц", "Правый канал стерео входа", "");
        row("Label9", "1000.0 мкс", "Правый канал стерео входа", "");
    }
    void accessibleNames() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, key);
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        QVERIFY(meter.FeedBuffer());
        // The list's line edit has no object name of its own, so it is looked up through the list.
        QWidget* widget = control == QStringLiteral("ComboBox1 field")
                              ? meter.form.ComboBox1->lineEdit()
                              : meter.form.findChild<QWidget*>(control);
        QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(shown != nullptr);
        QCOMPARE(shown->text(QAccessible::Name), name);
        QCOMPARE(shown->text(QAccessible::Description), description);
        if (!key.isEmpty()) {
            QAccessibleActionInterface* actions = shown->actionInterface();
            QVERIFY(actions != nullptr);
            QCOMPARE(actions->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
                     QStringList{key});
        }
    }

    // Nothing in the window's accessibility tree that the user can act on or read goes without
    // a name, the calibration panel's controls and the rate list's field included.
    void accessibilityTreeHasNoNamelessControl() {
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        // Opening the calibration panel and unlocking the list puts their controls in the tree.
        meter.Click(meter.form.SpeedButton4);
        meter.Click(meter.form.SpeedButton3);
        QStringList nameless;
        int controls = 0;
        // A std::function, so the lambda can call itself for the children.
        const std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* node) {
            if (node == nullptr) {
                return;
            }
            switch (node->role()) {
            case QAccessible::PushButton:
            case QAccessible::Slider:
            case QAccessible::ComboBox:
            case QAccessible::EditableText:
            case QAccessible::StaticText:
                ++controls;
                if (node->text(QAccessible::Name).isEmpty()) {
                    nameless.append(node->object() != nullptr ? node->object()->objectName()
                                                              : QStringLiteral("?"));
                }
                break;
            default:
                break;
            }
            // Only the line edit is visited below the list.
            if (node->role() == QAccessible::ComboBox) {
                // Its other child is the drop-down list, whose rows name themselves.
                visit(QAccessible::queryAccessibleInterface(meter.form.ComboBox1->lineEdit()));
                return;
            }
            for (int i = 0; i < node->childCount(); ++i) {
                visit(node->child(i));
            }
        };
        visit(QAccessible::queryAccessibleInterface(&meter.form));
        QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(QStringLiteral(", "))));
        // The six buttons, the slider, the list and its field, the edit box and the six labels.
        QVERIFY2(controls >= 16, qPrintable(QString::number(controls)));
    }

    // The keyboard alone reaches every action: F6 opens the calibration panel with the focus in
    // its field, F3 unlocks the rate list and hands it the keys, F5 starts the mixer; none of
    // them changes where Tab goes.
    void keysForTheButtons_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("F6 calibrates") << "calibration";
        QTest::newRow("F3 then a digit picks a rate") << "rate";
        QTest::newRow("F5 opens the mixer") << "mixer";
    }
    void keysForTheButtons() {
        QFETCH(QString, action);
        // The fake mixer writes its arguments to this file.
        const QString record = Directory() + QStringLiteral("/mixer-arguments");
        const QByteArray path = qgetenv("PATH");
        if (action == QStringLiteral("mixer")) {
            const QString bin = Directory() + QStringLiteral("/bin");
            QVERIFY(QDir().mkpath(bin));
            QFile mixer(bin + QStringLiteral("/pavucontrol"));
            QVERIFY(mixer.open(QIODevice::WriteOnly));
            // A script that records its arguments, standing in for the mixer.
            mixer.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(record).toUtf8());
            mixer.close();
            QVERIFY(mixer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            // PATH holds only this folder, so the script is the mixer found by name.
            qputenv("PATH", bin.toUtf8());
        }
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        TForm1& form = meter.form;
        if (action == QStringLiteral("calibration")) {
            meter.Key(Qt::Key_F6);
            QTRY_VERIFY(form.Panel3->isVisible());
            QVERIFY(!form.Panel1->isVisible());
            QCOMPARE(form.focusWidget(), form.Edit1);
            QCOMPARE(form.Edit1->selectedText(), form.Edit1->text());
            meter.Key(Qt::Key_Escape);
            QVERIFY(!form.Panel3->isVisible());
        } else if (action == QStringLiteral("rate")) {
            meter.Key(Qt::Key_F3);
            QVERIFY(form.ComboBox1->isEnabled());
            // F3 also hands the list the keys.
            QVERIFY(form.ComboBox1->hasFocus());
            QCOMPARE(Opens(meter), 1);
            // The field's text is selected, so the first digit completes a rate.
            meter.Type('9');
            QCOMPARE(Opens(meter), 2);
            QCOMPARE(meter.state.SampleRate, 96000);
            QVERIFY(!form.ComboBox1->isEnabled());
        } else {
            meter.Key(Qt::Key_F5);
            // The mixer is started with "--tab=4"; the script runs on its own, so the file is
            // polled.
            QTRY_COMPARE(ReadFile(record), QByteArray("--tab=4\n"));
            // PATH is put back only in this branch, the only one that changed it.
            qputenv("PATH", path);
        }
        QVERIFY(errors_.empty());
        QVERIFY(!meter.help.isVisible());
        // Tab goes round the focusable controls as before: the slider, and the field when open.
        form.TrackBar1->setFocus();
        meter.Key(Qt::Key_Tab);
        QCOMPARE(form.focusWidget(),
                 form.Panel3->isVisible() ? static_cast<QWidget*>(form.Edit1) : form.TrackBar1);
    }

    // The mixer button starts the recording mixer by name through PATH, without waiting, and a
    // mixer that cannot be started goes unnoticed.
    void mixerButton_data() {
        QTest::addColumn<bool>("installed");
        QTest::newRow("mixer installed") << true;
        QTest::newRow("mixer missing") << false;
    }
    void mixerButton() {
        QFETCH(bool, installed);
        const QString bin = Directory() + QStringLiteral("/bin");
        const QString record = Directory() + QStringLiteral("/mixer-arguments");
        QVERIFY(QDir().mkpath(bin));
        if (installed) {
            QFile mixer(bin + QStringLiteral("/pavucontrol"));
            QVERIFY(mixer.open(QIODevice::WriteOnly));
            mixer.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(record).toUtf8());
            mixer.close();
            QVERIFY(mixer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray path = qgetenv("PATH");
        // Set before the click and restored right after it, since the mixer is looked up by name
        // when it is started.
        qputenv("PATH", bin.toUtf8());
        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        meter.Click(meter.form.SpeedButton2);
        // The click returns before the mixer finishes, so the result is polled below.
        qputenv("PATH", path);
        QVERIFY(errors_.empty());
        if (installed) {
            QTRY_COMPARE(ReadFile(record), QByteArray("--tab=4\n"));
        } else {
            // Time for any started process to have written its file.
            QTest::qWait(100);
            QVERIFY(!QFileInfo::exists(record));
        }
    }

    // The real error box: stop icon, the application title, one OK button, and the message with
    // the full stop rule.
    void errorBox_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // A message without a final stop gets one.
        QTest::newRow("a stop is added") << "File not found"
                                         << "File not found.";
        // The stop goes after the closing quote.
        QTest::newRow("a closing quote sorts after the stop")
            << "'x' is not a valid integer value"
            << "'x' is not a valid integer value.";
        QTest::newRow("an ending stop stays single") << "Done."
                                                     << "Done.";
        QTest::newRow("markup is shown as it stands") << "<b>bold</b> & <i>x</i>"
                                                      << "<b>bold</b> & <i>x</i>.";
    }
    void errorBox() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        SetErrorReporter({});
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        Qt::TextFormat format = Qt::AutoText;
        // Reads the box from inside its modal loop, then closes it so RunGuarded can return.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            title = box->windowTitle();
            text = box->text();
            format = box->textFormat();
            icon = box->icon();
            buttons = box->standardButtons();
            box->accept();
        });
        // The callable throws, so RunGuarded returns false after the box has been shown.
        const bool ran = RunGuarded([&] { throw MeterError(message.toStdString()); });
        QVERIFY(!ran);
        QCOMPARE(title, Utf8("Тимбралон"));
        QCOMPARE(text, shown);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    // What the close writes as line 1, so that the next start accepts it.
    void savedRateText_data() {
        QTest::addColumn<QString>("list_text");
        QTest::addColumn<int>("sample_rate");
        QTest::addColumn<QString>("saved");
        // Text that reads as an integer is saved as it stands, not the rate in use.
        QTest::newRow("a rate from the list") << "96000" << 48000 << "96000";
        QTest::newRow("a leading blank is kept") << " 48000" << 48000 << " 48000";
        // "$BB80" counts as an integer in hexadecimal and is kept as typed.
        QTest::newRow("hexadecimal is an integer too") << "$BB80" << 48000 << "$BB80";
        // Text that does not parse gives way to the rate in use.
        QTest::newRow("a failed choice keeps the rate in use") << "48000x" << 96000 << "96000";
        // With rate 0, as after a failed start, 48000 is saved.
        QTest::newRow("the layout text after a failed start") << "ComboBox1" << 0 << "48000";
        QTest::newRow("an emptied field") << "" << 192000 << "192000";
    }
    void savedRateText() {
        QFETCH(QString, list_text);
        QFETCH(int, sample_rate);
        QFETCH(QString, saved);
        QCOMPARE(QString::fromStdString(SavedRateText(list_text.toStdString(), sample_rate)),
                 saved);
    }

    // After a start without a readable file the close writes a file that the next start takes;
    // a file that could not be read is kept beside it.
    void closeAfterAFailedStart_data() {
        QTest::addColumn<bool>("file_exists");
        QTest::addColumn<QString>("error");
        QTest::newRow("no file") << false << "File not found.";
        QTest::newRow("a bad line 2") << true << "'abc' is not a valid integer value.";
    }
    void closeAfterAFailedStart() {
        QFETCH(bool, file_exists);
        QFETCH(QString, error);
        const QByteArray bad(
            "96000\r\nabc\r\n 4.40000000000000E+0002\r\n 1.00100000000000E+0000\r\n");
        if (file_exists) {
            QFile file(QStringLiteral("velk.dat"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bad);
            file.close();
            // An older backup is in place, so the test shows it is replaced.
            WriteSettingsFile({"an older backup"}, QStringLiteral("velk.dat.bak"));
        }
        {
            // Scoped, so this meter is gone before the next one starts.
            Meter meter;
            meter.Start();
            QCOMPARE(errors_, std::vector<std::string>{error.toStdString()});
            QVERIFY(meter.form.close());
            QCOMPARE(errors_.size(), 1u);
        }
        // A backup exists only when a file was there to keep.
        QCOMPARE(QFileInfo::exists(QStringLiteral("velk.dat.bak")), file_exists);
        if (file_exists) {
            // The unreadable file is kept byte for byte.
            QCOMPARE(ReadFile(QStringLiteral("velk.dat.bak")), bad);
        }
        // Cleared, so the next start must add no error of its own.
        errors_.clear();
        Meter next;
        next.Start();
        QVERIFY(errors_.empty());
        // 96000 after the bad file, the rate on its first line; 48000 when there was none.
        QCOMPARE(next.state.SampleRate, file_exists ? 96000 : 48000);
        QVERIFY(next.form.Ring().IsOpen());
    }
};

}  // namespace timbralon::test

// QTEST_MAIN builds the QApplication and runs the slots in the order declared; the moc include
// after it is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(timbralon::test::MainWindowTest)
#include "main_window_test.moc"
