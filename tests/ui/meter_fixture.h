// A meter window driven by a scripted audio source, in a scratch working directory, with the
// error boxes recorded instead of shown: what the window tests start from.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error_box.h"
#include "help_window.h"
#include "main_window.h"
#include "meter_state.h"
#include "scripted_source.h"

namespace timbralon::test {

// 400 Hz on the left and 1000 Hz on the right at whatever rate the meter runs.
inline constexpr double kLeftHz = 400;
inline constexpr double kRightHz = 1000;

// A settings file with CR LF line ends.
inline void WriteSettingsFile(const std::vector<std::string>& lines,
                              const QString& name = QStringLiteral("velk.dat")) {
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const std::string& line : lines) {
        file.write(line.data(), static_cast<qint64>(line.size()));
        file.write("\r\n");
    }
}

inline const std::vector<std::string> kValidSettings = {"48000", "35", " 1.00000000000000E+0003",
                                                        " 1.00000000000000E+0000"};

inline QByteArray ReadFile(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString Utf8(const char* text) { return QString::fromUtf8(text); }

class Meter {
public:
    Meter()
        : source([this](std::uint64_t frame) { return Frame(frame); }),
          form(state, source),
          help(form) {
        form.SetHelpWindow(&help);
        form.SetHelpFallbacks({});
    }

    // FormCreate, then the window shown and active at (463, 0), as the program starts.
    void Start() {
        form.Create();
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
    }

    // One full buffer from the source, handled by the window as the event loop would.
    bool FeedBuffer() {
        const bool filled = source.FillNext();
        QCoreApplication::sendPostedEvents();
        return filled;
    }

    // Keys go to the window's native handle, as the user's do, so that key preview sees them.
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(form.windowHandle(), key, modifiers);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    void Type(char character) {
        QTest::keyClick(form.windowHandle(), character);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    void Click(QWidget* control) {
        QTest::mouseClick(control, Qt::LeftButton);
        QCoreApplication::processEvents();
    }

    MeterState state;
    ScriptedSource source;
    TForm1 form;
    TForm2 help;
    // When set, what the input carries instead of the tone.
    FrameFunction input;

private:
    // The tone at the rate the meter runs now.
    StereoFrame Frame(std::uint64_t frame) {
        if (input) {
            return input(frame);
        }
        if (!tone_ || tone_rate_ != state.SampleRate) {
            tone_rate_ = state.SampleRate;
            tone_ = SineFrames(kLeftHz, kRightHz, tone_rate_, 16000, 0);
        }
        return tone_(frame);
    }

    std::int32_t tone_rate_ = 0;
    FrameFunction tone_;
};

// Each test in its own empty working directory, with its error boxes recorded.
class WindowTestBase : public QObject {
    Q_OBJECT

protected:
    std::vector<std::string> errors_;

protected slots:
    void init() {
        directory_ = std::make_unique<QTemporaryDir>();
        QVERIFY(directory_->isValid());
        QVERIFY(QDir::setCurrent(directory_->path()));
        errors_.clear();
        SetErrorReporter([this](const std::string& text) { errors_.push_back(text); });
    }
    void cleanup() {
        SetErrorReporter({});
        QDir::setCurrent(QDir::tempPath());
        directory_.reset();
    }

protected:
    QString Directory() const { return directory_->path(); }

private:
    std::unique_ptr<QTemporaryDir> directory_;
};

}  // namespace timbralon::test
