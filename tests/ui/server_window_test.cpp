// The window over the real private sound server (once per server kind): the server killed, or the
// input lost, under a measuring window, the notice line, and the readings again once it is back;
// a rate the server refuses.
#include <QElapsedTimer>
#include <QTest>
#include <cstdio>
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

// The window over the server's default source, created and shown from the settings file in the
// working folder, counting the left frequency's readings.
struct ServerMeter {
    ServerMeter() {
        form.SetReadingObserver([this](ReadingTarget target, const QString&) {
            if (target == ReadingTarget::Label2) ++readings;
        });
        form.Create();
        form.show();
    }

    MeterState state;
    BufferQueue source{std::make_unique<PulseFeed>("Timbralon test")};
    TForm1 form{state, source};
    int readings = 0;
};

}  // namespace

class ServerWindowTest final : public WindowTestBase {
    Q_OBJECT

private slots:
    void initTestCase() { InstallApplicationLook(*qApp); }

    void killedServerIsNoticedAndFoundAgain() {
        // 192000 frames per second: a buffer every 62.5 ms, so the times below are the server's
        // and the meter's, not the buffer's.
        WriteSettingsFile({"192000", "35", " 0.00000000000000E+0000", " 1.00000000000000E+0000"});
        ServerMeter meter;
        TForm1& form = meter.form;
        int& readings = meter.readings;
        // PipeWire's graph runs at 48000 Hz and resamples the stream: said while audio flows.
        const char* kind = std::getenv("TIMBRALON_SOUND_SERVER");
        const QString usual = kind != nullptr && std::string(kind) == "pipewire"
                                  ? Utf8("Вход 48000 Гц, пересчёт")
                                  : Utf8("Частотомер звуковой карты");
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
        QCOMPARE(meter.state.SampleRate, 192000);
    }

    // The input goes away with the server still there, in each way a user meets: the notice
    // line says so within 3 s (a stream that stays up but brings nothing, after 3 s without
    // audio), and the readings come back within 5 s of the input's return. The source is named
    // by PULSE_SOURCE, as a user keeps the meter on one card; a window that follows the
    // server's choice is moved to another source by the server instead.
    void lostInputIsNoticedAndFoundAgain_data() {
        QTest::addColumn<QString>("lose");
        QTest::addColumn<QString>("restore");
        QTest::addColumn<int>("notice_ms");
        QTest::addColumn<QString>("only_on");
        QTest::newRow("source unloaded") << "source off"
                                         << "source on" << 3000 << QString();
        // PipeWire's pulse server sometimes answers a kill and leaves the stream running: there
        // the node is destroyed instead.
        QTest::newRow("stream killed")
            << "kill-recording 'Timbralon test'" << QString() << 3000 << "pulseaudio";
        QTest::newRow("node destroyed")
            << "destroy-node 'Timbralon test'" << QString() << 3000 << "pipewire";
        QTest::newRow("source suspended") << "suspend on"
                                          << "suspend off" << 4500 << "pulseaudio";
    }
    void lostInputIsNoticedAndFoundAgain() {
        QFETCH(QString, lose);
        QFETCH(QString, restore);
        QFETCH(int, notice_ms);
        QFETCH(QString, only_on);
        const char* kind = std::getenv("TIMBRALON_SOUND_SERVER");
        if (!only_on.isEmpty() && (kind == nullptr || only_on != kind))
            QSKIP("a way of losing the input that only the other server has");
        const QByteArray default_source = DefaultSource();
        QVERIFY(!default_source.isEmpty());
        qputenv("PULSE_SOURCE", default_source);
        WriteSettingsFile({"48000", "35", " 0.00000000000000E+0000", " 1.00000000000000E+0000"});
        ServerMeter meter;
        TForm1& form = meter.form;
        int& readings = meter.readings;
        const QString usual = Utf8("Частотомер звуковой карты");
        const QString lost = Utf8("Нет источника звука");
        QTRY_VERIFY_WITH_TIMEOUT(readings > 0, 5000);
        QCOMPARE(form.Label2->text(), Utf8("400.00 Гц"));

        QVERIFY(SoundServer(lose.toUtf8().constData()));
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), lost, notice_ms);
        qInfo("notice %lld ms after the loss", static_cast<long long>(clock.elapsed()));

        if (!restore.isEmpty()) {
            // Gone for a while: the meter's tries to reopen find nothing and say so.
            QTest::qWait(2500);
            QCOMPARE(form.Label3->text(), lost);
            QVERIFY(SoundServer(restore.toUtf8().constData()));
        }
        clock.restart();
        readings = 0;
        QTRY_VERIFY_WITH_TIMEOUT(readings > 0 && form.Label3->text() == usual, 5000);
        qInfo("readings again %lld ms after the input was back",
              static_cast<long long>(clock.elapsed()));
        QTRY_COMPARE_WITH_TIMEOUT(form.Label2->text(), Utf8("400.00 Гц"), 2000);
        qunsetenv("PULSE_SOURCE");
    }

    // A stored rate beyond what the server takes is said on the notice line at start.
    void refusedRateIsNoticed() {
        WriteSettingsFile({"480001", "35", " 0.00000000000000E+0000", " 1.00000000000000E+0000"});
        ServerMeter meter;
        TForm1& form = meter.form;
        QTRY_COMPARE_WITH_TIMEOUT(form.Label3->text(), Utf8("Частота 480001 Гц недоступна"), 3000);
    }

private:
    // The server's default source, as pactl names it.
    static QByteArray DefaultSource() {
        FILE* pipe = popen("pactl get-default-source 2>/dev/null", "r");
        if (pipe == nullptr) return {};
        char line[256] = {};
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        pclose(pipe);
        return read ? QByteArray(line).trimmed() : QByteArray();
    }
};

}  // namespace timbralon::test

QTEST_MAIN(timbralon::test::ServerWindowTest)
#include "server_window_test.moc"
