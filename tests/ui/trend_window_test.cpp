// The trend window on a virtual X screen with a window manager, over the real private sound
// server (once per server kind) and its tone, 400 Hz left and 1000 Hz right: F2 and the context
// menu open it beside the meter; its statistics match the tones; a silent channel is a gap in
// the line; "Сохранить…" writes the command-line meter's CSV columns, and a file that cannot be
// written is an error that loses nothing; a closed window collects nothing; the window stays
// legible on a dark desktop.
#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "buffer_queue.h"
#include "controls.h"
#include "meter_fixture.h"
#include "pulse_feed.h"
#include "trend_window.h"

namespace timbralon::test {
namespace {

// tests/sound_server.sh COMMAND for the server the environment names; true when it succeeded.
bool SoundServer(const std::string& command) {
    const std::string line =
        std::string("bash '") + TIMBRALON_SOUND_SERVER_SCRIPT + "' " + command + " >/dev/null";
    return std::system(line.c_str()) == 0;
}

// The usual tone again when a test that changed it ends, also when it fails.
struct ToneRestorer {
    ~ToneRestorer() { SoundServer("tone 400 1000"); }
};

// The meter over the server's default source, shown and active as the program starts it,
// counting its analysed buffers.
struct ServerMeter {
    explicit ServerMeter(const char* rate = "48000") {
        WriteSettingsFile({rate, "35", " 0.00000000000000E+0000", " 1.00000000000000E+0000"});
        form.SetReadingObserver([this](ReadingTarget target, const QString&) {
            if (target == ReadingTarget::Label1) ++buffers;
        });
        form.Create();
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
    }

    // F2 on the meter, as the user presses it.
    // The key works in the active meter, as a user presses it; a busy window manager activates
    // a new window late.
    TrendWindow* OpenWithKey() {
        form.activateWindow();
        if (!QTest::qWaitForWindowActive(&form, 5000)) return nullptr;
        QTest::keyClick(form.windowHandle(), Qt::Key_F2);
        return QTest::qWaitFor([&] { return form.Trend() != nullptr; }, 2000) ? form.Trend()
                                                                              : nullptr;
    }

    // Waits for `count` more analysed buffers.
    bool WaitBuffers(int count, int timeout_ms = 10000) {
        const int until = buffers + count;
        return QTest::qWaitFor([&] { return buffers >= until; }, timeout_ms);
    }

    MeterState state;
    BufferQueue source{std::make_unique<PulseFeed>("Timbralon test")};
    TForm1 form{state, source};
    int buffers = 0;
};

// The runs of the channel's line: the gaps between them are its gaps.
int Runs(const TrendWindow& trend, Channel channel) {
    return static_cast<int>(trend.LineRuns(channel).size());
}

double Number(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? value : -1;
}

// Runs `answer` on popup or modal windows as they show, from inside their own event loop, until
// it returns true for one (the window it was waiting for) or 10 s have passed.
template <typename Answer>
void AnswerWhenShown(Answer answer) {
    auto* poll = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, answer] {
        // Another window may be modal or active for a moment first (a busy machine shows the
        // dialog late): every shown window is offered, and only the one asked for is answered.
        QWidgetList shown = QApplication::topLevelWidgets();
        if (QWidget* popup = QApplication::activePopupWidget()) shown.prepend(popup);
        for (QWidget* window : shown) {
            if (window->isVisible() && answer(window)) {
                poll->stop();
                poll->deleteLater();
                return;
            }
        }
        if (++*tries > 200) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(50);
}

// Answers the next modal file dialog with `path`.
void AnswerFileDialog(const QString& path) {
    AnswerWhenShown([path](QWidget* shown) {
        auto* dialog = qobject_cast<QFileDialog*>(shown);
        if (dialog == nullptr) return false;
        // Typed into the name field, as a user does: selectFile does not take a whole path
        // while the dialog still reads its folder.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (name == nullptr) return false;
        name->setText(path);
        static_cast<QDialog*>(dialog)->accept();
        return true;
    });
}

QPushButton* Button(const TrendWindow& trend, const char* text) {
    for (QPushButton* button : trend.findChildren<QPushButton*>()) {
        if (button->text() == Utf8(text)) return button;
    }
    return nullptr;
}

}  // namespace

class TrendWindowTest final : public WindowTestBase {
    Q_OBJECT

private slots:
    void initTestCase() { InstallApplicationLook(*qApp); }

    // Beside the meter on its right, top edges level, under the window manager's frames, or on
    // its left where the screen ends on its right; the meter stays where it was, uncovered.
    void opensBesideTheMeter_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("at_right_edge");
        QTest::newRow("F2") << "key" << false;
        QTest::newRow("context menu") << "menu" << false;
        QTest::newRow("F2, meter at the screen's right edge") << "key" << true;
    }
    void opensBesideTheMeter() {
        QFETCH(QString, how);
        QFETCH(bool, at_right_edge);
        ServerMeter meter;
        QVERIFY(meter.form.Trend() == nullptr);
        if (at_right_edge) {
            const QRect screen = meter.form.screen()->availableGeometry();
            meter.form.move(screen.right() + 1 - meter.form.frameGeometry().width(), 100);
            QTRY_COMPARE(meter.form.frameGeometry().right(), screen.right());
        }
        const QRect meter_frame = meter.form.frameGeometry();
        TrendWindow* trend = nullptr;
        if (how == QStringLiteral("key")) {
            trend = meter.OpenWithKey();
        } else {
            QStringList entries;
            AnswerWhenShown([&entries](QWidget* shown) {
                auto* menu = qobject_cast<QMenu*>(shown);
                if (menu == nullptr) return false;
                for (QAction* action : menu->actions()) {
                    entries << action->text();
                    if (action->text() == Utf8("Тренд")) menu->setActiveAction(action);
                }
                QTest::keyClick(menu, Qt::Key_Return);
                return true;
            });
            const QPoint on_readings = meter.form.Label2->mapTo(&meter.form, QPoint(5, 5));
            QTest::mouseClick(meter.form.windowHandle(), Qt::RightButton, {}, on_readings);
            QTRY_VERIFY(meter.form.Trend() != nullptr);
            QCOMPARE(entries, QStringList{Utf8("Тренд")});
            trend = meter.form.Trend();
        }
        QVERIFY(trend != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(trend));
        QCOMPARE(trend->windowTitle(), Utf8("Тренд"));
        // The window manager has framed it by the time it is exposed; its place follows.
        if (at_right_edge) {
            QTRY_COMPARE(trend->frameGeometry().topRight(),
                         QPoint(meter_frame.left() - 1, meter_frame.top()));
        } else {
            QTRY_COMPARE(trend->frameGeometry().topLeft(),
                         QPoint(meter_frame.left() + meter_frame.width(), meter_frame.top()));
        }
        QVERIFY(!trend->frameGeometry().intersects(meter.form.frameGeometry()));
        QCOMPARE(meter.form.frameGeometry(), meter_frame);
        QVERIFY(errors_.empty());
    }

    // Mean, minimum and maximum within 0.01 % of the tones, a fine reading and the Allan
    // deviation at the shortest averaging time; "Сброс" starts the statistics again. At the
    // lowest and the highest rate.
    void statisticsMatchTheTones_data() {
        QTest::addColumn<QString>("rate");
        QTest::newRow("48000") << "48000";
        QTest::newRow("192000") << "192000";
    }
    void statisticsMatchTheTones() {
        QFETCH(QString, rate);
        ServerMeter meter(rate.toLatin1().constData());
        QVERIFY(meter.WaitBuffers(2));
        TrendWindow* trend = meter.OpenWithKey();
        QVERIFY(trend != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(trend->Model().Statistics(Channel::Left).Count() >= 8, 10000);
        trend->Refresh();
        for (const auto& [channel, hz] :
             {std::pair{Channel::Left, kLeftHz}, std::pair{Channel::Right, kRightHz}}) {
            for (const int row : {TrendWindow::Mean, TrendWindow::Minimum, TrendWindow::Maximum}) {
                const double value = Number(trend->StatisticText(row, channel));
                QVERIFY2(std::abs(value - hz) <= hz * 1e-4,
                         qPrintable(trend->StatisticText(row, channel)));
            }
            QVERIFY(Number(trend->StatisticText(TrendWindow::Count, channel)) >= 8);
            const QString fine = trend->StatisticText(TrendWindow::Precise, channel);
            QVERIFY2(std::abs(Number(fine.section(QChar(' '), 0, 0)) - hz) <= hz * 1e-4,
                     qPrintable(fine));
            QVERIFY2(fine.contains(Utf8("±")), qPrintable(fine));
            QVERIFY(trend->StatisticText(TrendWindow::FirstAllan, channel) != Utf8("—"));
            QCOMPARE(Runs(*trend, channel), 1);
        }
        Button(*trend, "Сброс")->click();
        QCOMPARE(trend->StatisticText(TrendWindow::Count, Channel::Left), QStringLiteral("0"));
        QCOMPARE(trend->StatisticText(TrendWindow::Mean, Channel::Left), Utf8("—"));
        QCOMPARE(Runs(*trend, Channel::Left), 1);  // the chart keeps its readings
        QVERIFY(errors_.empty());
    }

    // The right channel silent for a while: no statistics from it, and a gap in its line between
    // two runs, while the left line goes on in one.
    void silentChannelIsAGap() {
        ToneRestorer restore;
        ServerMeter meter;
        QVERIFY(meter.WaitBuffers(2));
        TrendWindow* trend = meter.OpenWithKey();
        QVERIFY(trend != nullptr);
        QVERIFY(meter.WaitBuffers(4));
        QVERIFY(SoundServer("tone 400 0"));
        QTRY_COMPARE_WITH_TIMEOUT(meter.form.Label1->text(), QStringLiteral("<<"), 5000);
        const std::int64_t before = trend->Model().Statistics(Channel::Right).Count();
        QVERIFY(meter.WaitBuffers(4));
        trend->Refresh();
        QCOMPARE(trend->Model().Statistics(Channel::Right).Count(), before);
        QCOMPARE(Runs(*trend, Channel::Right), 1);
        QVERIFY(SoundServer("tone 400 1000"));
        QTRY_COMPARE_WITH_TIMEOUT(meter.form.Label1->text(), Utf8("1000.0 Гц"), 5000);
        QVERIFY(meter.WaitBuffers(3));
        trend->Refresh();
        QCOMPARE(Runs(*trend, Channel::Right), 2);
        QCOMPARE(Runs(*trend, Channel::Left), 1);
        // No reading of the silence is drawn, at 0 Hz or anywhere else.
        for (const TrendSegment& run : trend->LineRuns(Channel::Right)) {
            for (const TrendPoint& point : run) {
                QVERIFY2(std::abs(point.hz - kRightHz) < 1, qPrintable(QString::number(point.hz)));
            }
        }
    }

    // "Сохранить…" through its file dialog: the command-line meter's CSV columns with the time,
    // a line per block of the span. A file that cannot be written is said, and the readings stay.
    void savesTheCommandLineCsv() {
        ServerMeter meter;
        TrendWindow* trend = meter.OpenWithKey();
        QVERIFY(trend != nullptr);
        QVERIFY(meter.WaitBuffers(6));
        const QString path = Directory() + QStringLiteral("/readings.csv");
        AnswerFileDialog(path);
        Button(*trend, "Сохранить…")->click();
        QVERIFY(errors_.empty());
        const QList<QByteArray> lines = ReadFile(path).trimmed().split('\n');
        QCOMPARE(lines.first(), QByteArray("time,left_period_us,left_frequency_hz,right_period_us,"
                                           "right_frequency_hz"));
        QVERIFY2(lines.size() >= 7, qPrintable(QString::number(lines.size())));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].split(',');
            QCOMPARE(fields.size(), 5);
            QVERIFY2(
                QDateTime::fromString(QString::fromLatin1(fields[0]), Qt::ISODateWithMs).isValid(),
                fields[0].constData());
            QVERIFY(std::abs(fields[1].toDouble() - 2500) < 0.25);
            QVERIFY(std::abs(fields[2].toDouble() - kLeftHz) < 0.04);
            QVERIFY(std::abs(fields[4].toDouble() - kRightHz) < 0.1);
        }

        const std::size_t kept = trend->Model().BlockCount();
        // The file dialog itself refuses a folder that is not there; a folder that goes away
        // meanwhile is what remains, and the button's handler runs the save through the guard.
        RunGuarded([&] { trend->SaveCsv(Directory() + QStringLiteral("/gone/readings.csv")); });
        QCOMPARE(errors_.size(), std::size_t{1});
        QCOMPARE(QString::fromStdString(errors_.front()), Utf8("File not found."));
        QVERIFY(trend->Model().BlockCount() >= kept);
    }

    // Closed, the window takes no blocks; opened again, it starts afresh.
    void closedWindowCollectsNothing() {
        ServerMeter meter;
        TrendWindow* trend = meter.OpenWithKey();
        QVERIFY(meter.WaitBuffers(3));
        trend->close();
        QVERIFY(!trend->isVisible());
        const std::size_t kept = trend->Model().BlockCount();
        QVERIFY(kept >= 3);
        QVERIFY(meter.WaitBuffers(3));
        QCOMPARE(trend->Model().BlockCount(), kept);
        QCOMPARE(meter.OpenWithKey(), trend);
        QVERIFY(trend->Model().BlockCount() <= 1);
    }

    // The window keeps its light look on a dark desktop as the meter does: every text, the
    // channels' colours included, stands out from the face it is on; the controls are named for
    // a screen reader.
    void legibleOnLightAndDarkDesktops_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light desktop") << false;
        QTest::newRow("dark desktop") << true;
    }
    void legibleOnLightAndDarkDesktops() {
        QFETCH(bool, dark);
        const QPalette before = QApplication::palette();
        if (dark) {
            QApplication::setPalette(QPalette(Qt::white, QColor(0x42, 0x42, 0x45),
                                              QColor(0x97, 0x97, 0x97), Qt::black, Qt::gray,
                                              Qt::white, QColor(0x2a, 0x2a, 0x2d)));
        }
        ServerMeter meter;
        TrendWindow* trend = meter.OpenWithKey();
        QVERIFY(meter.WaitBuffers(2));
        trend->Refresh();
        int labels = 0;
        for (const QLabel* label : trend->findChildren<QLabel*>()) {
            const QColor text = label->palette().color(QPalette::WindowText);
            const QColor face = trend->palette().color(QPalette::Window);
            QVERIFY2(std::abs(face.lightness() - text.lightness()) > 100,
                     qPrintable(label->text()));
            ++labels;
        }
        QVERIFY(labels > 20);
        std::vector<QWidget*> controls;
        for (QWidget* control : trend->findChildren<QWidget*>()) {
            if (control->focusPolicy() != Qt::NoFocus && control->isVisibleTo(trend) &&
                control->parentWidget() == trend) {
                controls.push_back(control);  // the span list and the two buttons
            }
            if (dynamic_cast<TrendChart*>(control) != nullptr ||
                dynamic_cast<TrendHistogramPlot*>(control) != nullptr) {
                controls.push_back(control);
            }
        }
        QCOMPARE(controls.size(), std::size_t{6});
        for (int row = TrendWindow::Count; row < TrendWindow::FirstAllan + TrendWindow::kAllanRows;
             ++row) {
            for (const Channel channel : {Channel::Left, Channel::Right}) {
                const QString text = trend->StatisticText(row, channel);
                for (QLabel* label : trend->findChildren<QLabel*>()) {
                    if (label->text() == text) controls.push_back(label);
                }
            }
        }
        for (QWidget* control : controls) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
            QVERIFY2(accessible != nullptr && !accessible->text(QAccessible::Name).isEmpty(),
                     control->metaObject()->className());
        }
        QApplication::setPalette(before);
    }
};

}  // namespace timbralon::test

QTEST_MAIN(timbralon::test::TrendWindowTest)
#include "trend_window_test.moc"
