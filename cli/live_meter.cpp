#include "live_meter.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include "capture_ring.h"
#include "measure_session.h"
#include "notification_queue.h"
#include "buffer_queue.h"
#include "pulse_feed.h"

namespace timbralon {
namespace {

constexpr std::int32_t kDefaultLiveRate = 48000;
// How often the loop looks at the stop flag while no buffer arrives.
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
constexpr auto kSilentServerNotice = std::chrono::seconds(5);

// The signal that ended the run, 0 while it goes on.
volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int signal_number) { stop_requested = signal_number; }

// "2026-12-16T23:45:01.123+01:00": local time with milliseconds and the UTC offset.
std::string Timestamp(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    const std::time_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date_time[32];
    std::strftime(date_time, sizeof date_time, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // "+0100"
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03lld%.3s:%.2s\t", date_time,
                  static_cast<long long>(millis), zone, zone + 3);
    return text;
}

// The signals that end a live run with the settings saved: an interrupt, a termination, a
// closed terminal, and a closed output pipe (whose writes then fail with EPIPE instead of
// ending the process at once).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Restores the previous handlers of the stop signals when the run ends.
class StopSignals {
public:
    StopSignals() {
        stop_requested = 0;
        struct sigaction action {};
        action.sa_handler = RequestStop;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
            sigaction(kStopSignals[i], &action, &old_[i]);
        }
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
            sigaction(kStopSignals[i], &old_[i], nullptr);
        }
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction old_[std::size(kStopSignals)] {};
};

// Ends the process as a closed pipe ends a filter, so that the shell sees the cause.
[[noreturn]] void DieOfClosedPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

}  // namespace

int MeasureLive(const MeasureOptions& options) {
    MeasureSession session(options, stdout, true);
    session.Prepare(options.live_rate.value_or(kDefaultLiveRate));

    StopSignals signals;
    BufferQueue source(std::make_unique<PulseFeed>("timbralon-measure"));
    NotificationQueue queue;
    CaptureRing ring(session.state(), source, queue, session.Deliver(), [](IndicatorColour) {});
    ring.OpenCapture();

    bool noticed_silence = false;
    auto last_buffer = std::chrono::steady_clock::now();
    while (stop_requested == 0 &&
           (!options.live_blocks || session.blocks() < *options.live_blocks)) {
        const std::optional<BufferDone> done = queue.WaitFor(kStopPollInterval);
        if (!done) {
            if (!noticed_silence &&
                std::chrono::steady_clock::now() - last_buffer > kSilentServerNotice) {
                std::fprintf(stderr,
                             "timbralon-measure: no audio from the sound server yet; "
                             "still waiting (Ctrl-C ends)\n");
                noticed_silence = true;
            }
            continue;
        }
        last_buffer = std::chrono::steady_clock::now();
        session.BeginLine(options.timestamps ? Timestamp(std::chrono::system_clock::now())
                                             : std::string());
        ring.OnBufferDone(*done);
        bool printed = false;
        try {
            printed = session.EndLine(ring.CurrentSamples());
        } catch (const OutputError& error) {
            if (error.errno_value() != EPIPE) {
                throw;
            }
            stop_requested = SIGPIPE;
        }
        if (printed) {
            session.BufferArrived(last_buffer);
        }
        if (printed && session.blocks() == 1) {
            session.Calibrate();
        }
    }
    ring.CloseCapture();
    session.Finish();
    if (stop_requested == SIGPIPE) {
        DieOfClosedPipe();
    }
    return 0;
}

}  // namespace timbralon
