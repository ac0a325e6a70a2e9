// Program entry: the application, the main window and the help window, then the message loop.
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QTextBrowser>
#include <QUrl>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alsa_feed.h"
#include "buffer_queue.h"
#include "controls.h"
#include "error_box.h"
#include "fallback_feed.h"
#include "help_window.h"
#include "main_window.h"
#include "meter_error.h"
#include "program_start.h"
#include "pulse_feed.h"

namespace {

using timbralon::ReadingTarget;

long long MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* TargetName(ReadingTarget target) {
    switch (target) {
    case ReadingTarget::Label4:
        return "Label4";
    case ReadingTarget::Label2:
        return "Label2";
    case ReadingTarget::Label9:
        return "Label9";
    case ReadingTarget::Label1:
        return "Label1";
    }
    return "?";
}

// With TIMBRALON_TRACE set, the end-to-end tests and the start-up timing read the window's
// progress from standard output: "platform <name>" once, "shown <ms>" at the first exposure,
// "<label> <ms> <text>" for every reading, "buffer <ms>" as each filled buffer comes to the
// window (before the readings it brings), with milliseconds of the monotonic clock, and
// "help <path>" for each page the help window loads. The window behaves the same.
class ShownTrace final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && !reported_) {
            auto* window = static_cast<QWindow*>(watched);
            if (window->isExposed()) {
                reported_ = true;
                std::printf("shown %lld\n", MonotonicMs());
                std::fflush(stdout);
            }
        }
        return false;
    }

private:
    bool reported_ = false;
};

void TraceReading(ReadingTarget target, const QString& text) {
    std::printf("%s %lld %s\n", TargetName(target), MonotonicMs(), text.toUtf8().constData());
    std::fflush(stdout);
}

void TraceBuffer() {
    std::printf("buffer %lld\n", MonotonicMs());
    std::fflush(stdout);
}

void TraceHelpPage(const QUrl& page) {
    std::printf("help %s\n", page.toLocalFile().toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    switch (timbralon::FirstRequest(arguments)) {
    case timbralon::StartRequest::Help:
        std::fputs(timbralon::UsageText().c_str(), stdout);
        return 0;
    case timbralon::StartRequest::Version:
        std::printf("timbralon %s\n", TIMBRALON_VERSION);
        return 0;
    case timbralon::StartRequest::Run:
        break;
    }

    // Qt reads the rest of the command line; the platform goes in as an argument rather than an
    // environment variable, which the mixer would inherit.
    bool desktop = false;
    std::vector<char*> qt_argv{argv[0]};
    const std::optional<QString> platform =
        timbralon::ChosenPlatform(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                  std::getenv("WAYLAND_DISPLAY"), arguments);
    std::string platform_option = "-platform";
    std::string platform_name = platform ? platform->toStdString() : std::string();
    if (platform) {
        qt_argv.push_back(platform_option.data());
        qt_argv.push_back(platform_name.data());
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], timbralon::kDesktopOption) == 0) {
            desktop = true;
        } else {
            qt_argv.push_back(argv[i]);
        }
    }
    int qt_argc = static_cast<int>(qt_argv.size());
    qt_argv.push_back(nullptr);

    QApplication application(qt_argc, qt_argv.data());
    if (qt_argc > 1) {
        std::fprintf(stderr,
                     "timbralon: unknown argument '%s'\n"
                     "Try 'timbralon --help' for more information.\n",
                     qt_argv[1]);
        return 2;
    }
    QApplication::setApplicationName(QStringLiteral("timbralon"));
    QApplication::setApplicationVersion(QStringLiteral(TIMBRALON_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.timbralon.Timbralon"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/timbralon-16.png")));
    timbralon::InstallApplicationLook(application);

    if (desktop) {
        try {
            timbralon::EnterSettingsFolder(
                timbralon::SettingsFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
        } catch (const timbralon::MeterError& error) {
            // Measuring on in the start folder would leave velk.dat there, in the home folder.
            timbralon::ShowErrorBox(timbralon::WithFullStop(error.what()));
            return 1;
        }
    }

    // Without a sound server the window records from ALSA's default capture device.
    timbralon::BufferQueue source(std::make_unique<timbralon::FallbackFeed>(
        std::make_unique<timbralon::PulseFeed>(timbralon::kApplicationTitle),
        std::make_unique<timbralon::AlsaFeed>("default")));
    auto form1 = std::make_unique<timbralon::TForm1>(timbralon::ProgramMeterState, source);
    const bool trace = std::getenv("TIMBRALON_TRACE") != nullptr;
    if (trace) {
        std::printf("platform %s\n", QGuiApplication::platformName().toUtf8().constData());
        std::fflush(stdout);
        form1->SetReadingObserver(TraceReading);
        form1->SetBufferObserver(TraceBuffer);
    }
    form1->Create();

    timbralon::TForm2 form2(*form1);
    form1->SetHelpWindow(&form2);
    form1->SetHelpFallbacks(timbralon::InstalledHelpPages());
    if (trace) {
        QObject::connect(form2.WebBrowser1, &QTextBrowser::sourceChanged, TraceHelpPage);
    }

    ShownTrace shown_trace;
    form1->show();
    if (trace && form1->windowHandle() != nullptr) {
        form1->windowHandle()->installEventFilter(&shown_trace);
    }
    return application.exec();
}
