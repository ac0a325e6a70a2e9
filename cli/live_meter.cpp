#include "live_meter.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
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

volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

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

// Restores the previous handlers of SIGINT and SIGTERM when the run ends.
class StopSignals {
public:
    StopSignals() {
        stop_requested = 0;
        struct sigaction action {};
        action.sa_handler = RequestStop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

}  // namespace

int MeasureLive(const MeasureOptions& options) {
    MeasureSession session(options, stdout);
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
        if (session.EndLine()) {
            std::fflush(stdout);
        }
    }
    ring.CloseCapture();
    session.Finish();
    return 0;
}

}  // namespace timbralon
