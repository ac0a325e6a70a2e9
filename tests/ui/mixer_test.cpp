// The mixer button against a PATH of stub mixers: which one it starts, with which arguments, and
// that a missing mixer leaves the window quiet.
#include <QFile>
#include <QTest>

#include "meter_fixture.h"
#include "mixer.h"

namespace timbralon::test {

namespace {

// A stub that records its name and arguments, one a line, in `record`.
void WriteStub(const QString& path, const QString& record, bool executable) {
    QFile stub(path);
    QVERIFY(stub.open(QIODevice::WriteOnly));
    stub.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > '%1'\n")
                   .arg(record)
                   .toUtf8());
    stub.close();
    // Owner read and write are always set and execute only on request, so a stub without it still
    // sits on the PATH but cannot be started.
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable) {
        permissions |= QFile::ExeOwner;
    }
    QVERIFY(stub.setPermissions(permissions));
}

// Appended to a stub's path in a data row and chopped off again in firstMixerFound before the file
// is written.
const QString kNotExecutable = QStringLiteral(" (not executable)");

}  // namespace

class MixerTest final : public WindowTestBase {
    Q_OBJECT

private slots:
    // The PATH is saved per test and put back in cleanup, because firstMixerFound replaces it for
    // the whole process.
    void init() {
        WindowTestBase::init();
        path_ = qgetenv("PATH");
    }
    void cleanup() {
        qputenv("PATH", path_);
        WindowTestBase::cleanup();
    }

    // The PATH holds the folders first/ and then second/; a stub marked kNotExecutable is there
    // but cannot run.
    void firstMixerFound_data() {
        QTest::addColumn<QStringList>("stubs");
        QTest::addColumn<QStringList>("started");
        const QStringList none;
        const QStringList gtk{"pavucontrol", "--tab=4"};
        const QStringList qt{"pavucontrol-qt", "--tab=4"};
        const QStringList pipewire{"pwvucontrol"};
        // Each row lists stub files under the test's directory and the lines the started stub must
        // record: its name, then its arguments.
        QTest::newRow("PulseAudio's GTK mixer") << QStringList{"first/pavucontrol"} << gtk;
        QTest::newRow("PulseAudio's Qt mixer") << QStringList{"first/pavucontrol-qt"} << qt;
        QTest::newRow("PipeWire's mixer") << QStringList{"second/pwvucontrol"} << pipewire;
        // The GTK mixer wins although it lies in the later folder, so the choice goes by mixer
        // first and by PATH order only within one mixer.
        QTest::newRow("all three")
            << QStringList{"first/pwvucontrol", "first/pavucontrol-qt", "second/pavucontrol"}
            << gtk;
        QTest::newRow("Qt before PipeWire, whatever the PATH order")
            << QStringList{"first/pwvucontrol", "second/pavucontrol-qt"} << qt;
        // The GTK stub cannot run, so the search goes on to the PipeWire mixer in second/.
        QTest::newRow("one that cannot run is passed over")
            << QStringList{"first/pavucontrol" + kNotExecutable, "second/pwvucontrol"} << pipewire;
        QTest::newRow("none") << QStringList{} << none;
        QTest::newRow("none that can run")
            << QStringList{"first/pavucontrol" + kNotExecutable} << none;
    }
    void firstMixerFound() {
        QFETCH(QStringList, stubs);
        QFETCH(QStringList, started);
        const QString record = Directory() + QStringLiteral("/started");
        for (const QString& folder : {QStringLiteral("first"), QStringLiteral("second")}) {
            QVERIFY(QDir(Directory()).mkdir(folder));
        }
        for (QString stub : stubs) {
            const bool executable = !stub.endsWith(kNotExecutable);
            if (!executable) {
                stub.chop(kNotExecutable.size());
            }
            WriteStub(Directory() + QLatin1Char('/') + stub, record, executable);
        }
        // Only the two scratch folders are on the PATH, so no mixer installed on the machine can
        // answer.
        qputenv("PATH",
                (Directory() + QStringLiteral("/first:") + Directory() + QStringLiteral("/second"))
                    .toUtf8());

        WriteSettingsFile(kValidSettings);
        Meter meter;
        meter.Start();
        meter.Click(meter.form.SpeedButton2);
        // With nothing to start, a 300 ms wait must leave no record; otherwise polling up to 5 s
        // waits for a non-empty file, since the shell creates the record before printf writes it.
        if (started.isEmpty()) {
            QTest::qWait(300);
            QVERIFY(!QFile::exists(record));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record) && QFileInfo(record).size() > 0, 5000);
            QFile file(record);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                     started);
        }
        QCOMPARE(errors_, std::vector<std::string>{});
    }

    // An empty PATH entry means the current folder; a mixer there is never started.
    void currentFolderNotSearched() {
        WriteStub(Directory() + QStringLiteral("/pavucontrol"),
                  Directory() + QStringLiteral("/started"), true);
        // ":" is a PATH of two empty entries and QString() has none; the working folder holds an
        // executable pavucontrol, yet neither call finds it.
        QVERIFY(!FindMixer(QStringLiteral(":")).has_value());
        QVERIFY(!FindMixer(QString()).has_value());
    }

private:
    QByteArray path_;
};

}  // namespace timbralon::test

QTEST_MAIN(timbralon::test::MixerTest)
#include "mixer_test.moc"
