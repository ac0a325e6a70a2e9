// The window over the real private sound server (once per server kind): the server killed under
// a measuring window, the notice line, and the readings again once it is started anew.
#include <QElapsedTimer>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>

#include "buffer_queue.h"
#include "controls.h"
#include "meter_fixture.h"
#include "pulse_feed.h"

namespace timbralon::test {
namespace {

// tests/sound_server.sh COMMAND for the server the environment names; true when it succeeded.
bool SoundServer(const char* command) {
    const std::string line =
        std::string("bash '") + TIMBRALON_SOUND_SERVER_SCRIPT + "' " + command + " >/dev/null";
    return std::system(line.c_str()) == 0;
}

}  // namespace

class ServerWindowTest final : public WindowTestBase {
    Q_OBJECT

private slots:
    void initTestCase() { InstallApplicationLook(*qApp); }

    void killedServerIsNoticedAndFoundAgain() {
        // 192000 frames per second: a buffer every 62.5 ms, so the times below are the server's
        // and the meter's, not the buffer's.
        WriteSettingsFile({"192000", "35", " 0.00000000000000E+0000", " 1.00000000000000E+0000"});
        MeterState state;
        BufferQueue source(std::make_unique<PulseFeed>("Timbralon test"));
        TForm1 form(state, source);
        int readings = 0;
        form.SetReadingObserver([&](ReadingTarget target, const QString&) {
            if (target == ReadingTarget::Label2) ++readings;
        });
        form.Create();
        form.show();
        const QString usual = Utf8("Частотомер звуковой карты");
        const QString away = Utf8("Нет звукового сервера");
        QTRY_VERIFY_WITH_TIMEOUT(readings > 0, 5000);
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
        QCOMPARE(form.Label3->text(), usual);

        QVERIFY(SoundServer("kill"));
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), away, 2000);
        qInfo("notice %lld ms after the kill", static_cast<long long>(clock.elapsed()));
        // The readings stay while the server is away, through the meter's tries to reopen.
        QTest::qWait(2500);
        QCOMPARE(form.Label3->text(), away);
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
        QCOMPARE(form.Label1->text(), Utf8("1000.0 Гц"));

        QVERIFY(SoundServer("start"));
        clock.restart();
        readings = 0;
        QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), usual, 4000);
        qInfo("readings again %lld ms after the server was back",
              static_cast<long long>(clock.elapsed()));
        QTRY_VERIFY_WITH_TIMEOUT(readings > 0, 1000);
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));
        QCOMPARE(form.Label1->text(), Utf8("1000.0 Гц"));
        QCOMPARE(state.SampleRate, 192000);
    }
};

}  // namespace timbralon::test

QTEST_MAIN(timbralon::test::ServerWindowTest)
#include "server_window_test.moc"
