// Program entry: the application, the main window and the help window, then the message loop.
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QString>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "controls.h"
#include "error_box.h"
#include "help_window.h"
#include "main_window.h"
#include "buffer_queue.h"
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
// progress from standard output: "shown <ms>" at the first exposure and "<label> <ms> <text>"
// for every reading, with milliseconds of the monotonic clock. The window behaves the same.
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

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("timbralon"));
    QApplication::setApplicationVersion(QStringLiteral(TIMBRALON_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.timbralon.Timbralon"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/timbralon-16.png")));
    timbralon::InstallApplicationLook(application);

    timbralon::BufferQueue source(std::make_unique<timbralon::PulseFeed>(timbralon::kApplicationTitle));
    auto form1 = std::make_unique<timbralon::TForm1>(timbralon::ProgramMeterState, source);
    const bool trace = std::getenv("TIMBRALON_TRACE") != nullptr;
    if (trace) {
        form1->SetReadingObserver(TraceReading);
    }
    form1->Create();

    timbralon::TForm2 form2(*form1);
    form1->SetHelpWindow(&form2);
    form1->SetHelpFallbacks(timbralon::InstalledHelpPages());

    ShownTrace shown_trace;
    form1->show();
    if (trace && form1->windowHandle() != nullptr) {
        form1->windowHandle()->installEventFilter(&shown_trace);
    }
    return application.exec();
}
