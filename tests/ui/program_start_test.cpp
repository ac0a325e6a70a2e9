// The start of the window program: which command lines answer without a window, where the
// settings folder of a desktop start lies and what is in it, and which platform Qt is asked for.
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <optional>

#include "meter_error.h"
#include "program_start.h"

// Declared as metatypes so QTest::addColumn and QFETCH can carry them in data rows.
Q_DECLARE_METATYPE(timbralon::StartRequest)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace timbralon::test {

namespace {

namespace fs = std::filesystem;

// What a first start gets: 48000 frames per second and sensitivity 1, the lowest that shows "<<"
// for a silent input.
const QByteArray kDefaultSettings =
    "48000\r\n1\r\n 0.00000000000000E+0000\r\n 1.00000000000000E+0000\r\n";

// Gives the marker "(unreadable)" when the file cannot be opened, so a missing file never compares
// equal to expected contents, even empty ones.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

void Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Maps the rows' "(unset)" marker to a null pointer, the form the functions under test take for an
// absent environment variable; an empty QByteArray still yields a non-null pointer, a variable set
// to nothing.
const char* NullIfAbsent(const QByteArray& value) {
    return value == "(unset)" ? nullptr : value.constData();
}

}  // namespace

class ProgramStartTest final : public QObject {
    Q_OBJECT

private slots:
    // The rows show that the earliest of --help, -h or --version decides, that other options and
    // their values are passed over, and that nothing after "--" counts.
    void firstRequest_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<StartRequest>("request");
        QTest::newRow("no arguments") << QStringList{} << StartRequest::Run;
        QTest::newRow("desktop") << QStringList{"--desktop"} << StartRequest::Run;
        QTest::newRow("Qt's options") << QStringList{"-platform", "xcb"} << StartRequest::Run;
        QTest::newRow("--help") << QStringList{"--help"} << StartRequest::Help;
        QTest::newRow("-h") << QStringList{"-h"} << StartRequest::Help;
        QTest::newRow("--version") << QStringList{"--version"} << StartRequest::Version;
        QTest::newRow("after another option")
            << QStringList{"--desktop", "--help"} << StartRequest::Help;
        QTest::newRow("the first one wins")
            << QStringList{"--version", "--help"} << StartRequest::Version;
        QTest::newRow("after --") << QStringList{"--", "--help"} << StartRequest::Run;
        QTest::newRow("a Qt option's value")
            << QStringList{"-style", "fusion"} << StartRequest::Run;
    }
    void firstRequest() {
        QFETCH(QStringList, arguments);
        QFETCH(StartRequest, request);
        // Prepended so each row has the shape of a full command line, with the program name at
        // index 0.
        arguments.prepend(QStringLiteral("timbralon"));
        QCOMPARE(FirstRequest(arguments), request);
    }

    void usageNamesEveryOption() {
        const QString usage = QString::fromStdString(UsageText());
        // kDesktopOption is checked alongside the literal options, so the usage text has to name
        // it too.
        for (const char* option : {kDesktopOption, "--help", "-h", "--version"}) {
            QVERIFY2(usage.contains(QString::fromLatin1(option)), option);
        }
    }

    // With a fixed home, only an absolute XDG_CONFIG_HOME replaces ~/.config: "/srv/conf" gives
    // /srv/conf/timbralon, while unset, "" and "conf" all give the home's .config/timbralon.
    void settingsFolder_data() {
        QTest::addColumn<QByteArray>("xdg_config_home");
        QTest::addColumn<QString>("folder");
        QTest::newRow("unset") << QByteArray("(unset)") << "/home/ann/.config/timbralon";
        QTest::newRow("empty") << QByteArray("") << "/home/ann/.config/timbralon";
        QTest::newRow("relative, ignored") << QByteArray("conf") << "/home/ann/.config/timbralon";
        QTest::newRow("absolute") << QByteArray("/srv/conf") << "/srv/conf/timbralon";
    }
    void settingsFolder() {
        QFETCH(QByteArray, xdg_config_home);
        QFETCH(QString, folder);
        QCOMPARE(QString::fromStdString(
                     SettingsFolder(NullIfAbsent(xdg_config_home), "/home/ann").string()),
                 folder);
    }

    // Never a folder relative to wherever the program was started.
    void settingsFolderWithoutHome_data() {
        QTest::addColumn<QByteArray>("home");
        QTest::newRow("unset") << QByteArray("(unset)");
        QTest::newRow("empty") << QByteArray("");
    }
    void settingsFolderWithoutHome() {
        QFETCH(QByteArray, home);
        // With HOME unset or empty, the expected folder comes from the password entry of the
        // current user, so the result is still an absolute path under that account's home.
        const passwd* user = ::getpwuid(::getuid());
        QVERIFY(user != nullptr);
        QCOMPARE(SettingsFolder(nullptr, NullIfAbsent(home)),
                 fs::path(user->pw_dir) / ".config/timbralon");
    }

    // Each row prepares the scratch folder, enters <scratch>/config/timbralon and checks what it
    // holds; the current folder is the settings folder afterwards.
    void enterSettingsFolder_data() {
        // prepared is empty for nothing made, "folder" for a bare folder, and "settings" for a
        // folder already holding velk.dat with the row's bytes; settings is what velk.dat must
        // hold afterwards.
        QTest::addColumn<QString>("prepared");
        QTest::addColumn<QByteArray>("settings");
        QTest::newRow("first start: parents made, default settings")
            << QString() << kDefaultSettings;
        QTest::newRow("earlier settings kept")
            << QStringLiteral("settings") << QByteArray("96000\r\n35\r\n1000\r\n1.0001\r\n");
        // Malformed contents are left untouched by entering the folder, so the later start can
        // still report them.
        QTest::newRow("unreadable settings kept for the start to report")
            << QStringLiteral("settings") << QByteArray("96000x\r\n");
        QTest::newRow("folder there without settings")
            << QStringLiteral("folder") << kDefaultSettings;
    }
    void enterSettingsFolder() {
        QFETCH(QString, prepared);
        QFETCH(QByteArray, settings);
        QTemporaryDir scratch;
        const QString folder = scratch.path() + QStringLiteral("/config/timbralon");
        if (!prepared.isEmpty()) {
            QVERIFY(QDir().mkpath(folder));
        }
        if (prepared == QStringLiteral("settings")) {
            Write(folder + QStringLiteral("/velk.dat"), settings);
        }
        // The working folder is read and restored right after the call and before any check,
        // because a failing QCOMPARE returns at once and would leave the process in the scratch
        // folder.
        const QString before = QDir::currentPath();
        EnterSettingsFolder(folder.toStdString());
        const QString entered = QDir::currentPath();
        QDir::setCurrent(before);
        QCOMPARE(entered, folder);
        QCOMPARE(ReadAll(folder + QStringLiteral("/velk.dat")), settings);
        // Only when the call had to create them, config and config/timbralon must carry exactly
        // the owner's read, write and execute bits; masking with fs::perms::all drops set-id and
        // sticky bits from the comparison.
        if (prepared.isEmpty()) {
            for (const QString& made : {scratch.path() + QStringLiteral("/config"), folder}) {
                QCOMPARE(fs::status(made.toStdString()).permissions() & fs::perms::all,
                         fs::perms::owner_all);
            }
        }
    }

    // `make run` copies the file that the desktop start writes.
    void defaultSettingsFileIsTheDesktopStartsOne() {
        // The path comes from a compile-time macro; the file there must match kDefaultSettings
        // byte for byte, CR LF ends included.
        QCOMPARE(ReadAll(QStringLiteral(TIMBRALON_DEFAULT_SETTINGS)), kDefaultSettings);
    }

    void danglingSettingsLinkLeftAlone() {
        QTemporaryDir scratch;
        const QString link = scratch.path() + QStringLiteral("/velk.dat");
        // velk.dat is made a symbolic link to a file in a folder that does not exist.
        QVERIFY(QFile::link(scratch.path() + QStringLiteral("/elsewhere/velk.dat"), link));
        const QString before = QDir::currentPath();
        EnterSettingsFolder(scratch.path().toStdString());
        QDir::setCurrent(before);
        // After entering the folder the link must still be a link and still dangle, so no default
        // settings were written through it.
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(!QFileInfo::exists(link));
    }

    // A file where the folder or one of its parents should be: the error names the path, and
    // the current folder stays.
    void folderBlockedByAFile_data() {
        QTest::addColumn<QString>("blocked");
        QTest::newRow("the folder itself") << QStringLiteral("config/timbralon");
        QTest::newRow("a parent") << QStringLiteral("config");
    }
    void folderBlockedByAFile() {
        QFETCH(QString, blocked);
        QTemporaryDir scratch;
        // In the "a parent" row the file is scratch/config itself, so nothing can be made beneath
        // it; in the other row config is a real folder and config/timbralon is the file.
        const QString file = scratch.path() + QLatin1Char('/') + blocked;
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        Write(file, "not a folder");
        const QString before = QDir::currentPath();
        // The call must throw MeterError, since returning normally reaches QFAIL; for both rows
        // the blocked path starts with scratch/config, so the message must start there too.
        try {
            EnterSettingsFolder(
                (scratch.path() + QStringLiteral("/config/timbralon")).toStdString());
            QFAIL("no error");
        } catch (const MeterError& error) {
            QVERIFY2(QString::fromUtf8(error.what())
                         .startsWith(scratch.path() + QStringLiteral("/config")),
                     error.what());
        }
        // A failure must leave the working folder as it was before the call.
        QCOMPARE(QDir::currentPath(), before);
    }

    // No value means Qt's own choice stays: a non-empty QT_QPA_PLATFORM, a -platform or --platform
    // argument, or no display variable at all; otherwise a non-empty DISPLAY gives "xcb;wayland"
    // even beside a compositor, and WAYLAND_DISPLAY alone gives "wayland".
    void chosenPlatform_data() {
        QTest::addColumn<QByteArray>("qt_qpa_platform");
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("wayland_display");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<std::optional<QString>>("platform");
        const QByteArray unset("(unset)");
        const std::optional<QString> theirs;
        const std::optional<QString> x11(QStringLiteral("xcb;wayland"));
        const std::optional<QString> wayland(QStringLiteral("wayland"));
        QTest::newRow("X server") << unset << QByteArray(":0") << unset << QStringList{} << x11;
        QTest::newRow("X server and compositor")
            << unset << QByteArray(":0") << QByteArray("wayland-0") << QStringList{} << x11;
        QTest::newRow("compositor only")
            << unset << unset << QByteArray("wayland-0") << QStringList{} << wayland;
        QTest::newRow("compositor, empty DISPLAY")
            << unset << QByteArray("") << QByteArray("wayland-0") << QStringList{} << wayland;
        QTest::newRow("user's QT_QPA_PLATFORM")
            << QByteArray("wayland") << QByteArray(":0") << QByteArray("wayland-0") << QStringList{}
            << theirs;
        // An empty QT_QPA_PLATFORM counts as unset, so DISPLAY decides and the result is
        // "xcb;wayland".
        QTest::newRow("empty QT_QPA_PLATFORM is no choice")
            << QByteArray("") << QByteArray(":0") << QByteArray("wayland-0") << QStringList{}
            << x11;
        QTest::newRow("user's -platform")
            << unset << QByteArray(":0") << QByteArray("wayland-0")
            << QStringList{"timbralon", "-platform", "wayland"} << theirs;
        QTest::newRow("user's --platform")
            << unset << QByteArray(":0") << unset
            << QStringList{"timbralon", "--platform", "offscreen"} << theirs;
        QTest::newRow("no display at all") << unset << unset << unset << QStringList{} << theirs;
    }
    void chosenPlatform() {
        QFETCH(QByteArray, qt_qpa_platform);
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, wayland_display);
        QFETCH(QStringList, arguments);
        QFETCH(std::optional<QString>, platform);
        QCOMPARE(ChosenPlatform(NullIfAbsent(qt_qpa_platform), NullIfAbsent(display),
                                NullIfAbsent(wayland_display), arguments),
                 platform);
    }
};

}  // namespace timbralon::test

// Only a QCoreApplication is made, so these checks of plain functions need no display.
QTEST_GUILESS_MAIN(timbralon::test::ProgramStartTest)
#include "program_start_test.moc"
