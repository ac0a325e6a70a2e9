// Runs the ring on the sound server's default source and prints figures for the benchmark
// scripts in bench/: CPU time, memory, frames delivered against the clock, dropped frames, and
// with --steps the delay from a step of the input tone to the changed reading.
//
//   capture_live_driver [--rate HZ] [--seconds S] [--report S] [--steps N]
//
// With --steps the driver plays its own tone into the default sink (the server must run without
// its test tone) and switches the left channel between 400 Hz and 500 Hz N times.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "buffer_queue.h"
#include "capture_ring.h"
#include "cpu_time.h"
#include "notification_queue.h"
#include "pulse_feed.h"

namespace timbralon {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Resident and peak resident memory in kB, from /proc/self/status.
std::pair<long, long> MemoryKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long rss = 0, peak = 0;
    while (status >> key) {
        if (key == "VmRSS:") status >> rss;
        if (key == "VmHWM:") status >> peak;
        status.ignore(1 << 16, '\n');
    }
    return {rss, peak};
}

struct Options {
    std::int32_t rate = 192000;
    double seconds = 60;
    double report = 10;
    int steps = 0;
};

Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s [--rate HZ] [--seconds S] [--report S] [--steps N]\n",
                         argv[0]);
            std::exit(2);
        }
        const char* value = argv[++i];
        if (arg == "--rate")
            options.rate = std::atoi(value);
        else if (arg == "--seconds")
            options.seconds = std::atof(value);
        else if (arg == "--report")
            options.report = std::atof(value);
        else if (arg == "--steps")
            options.steps = std::atoi(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return options;
}

// A stereo tone played into the default sink in 5 ms pieces, whose left frequency can be
// switched phase-continuously. The moment the first switched frame will be heard is recorded
// as the moment the piece is written plus the stream's latency at that point.
class TonePlayer {
public:
    explicit TonePlayer(std::int32_t rate) : rate_(rate) {
        pa_sample_spec sample_format{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate), 2};
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // 100 ms ahead: with less, a busy machine lets the stream run dry now and then, the sink
        // plays exact silence into the recording, and the meter rightly leaves out the buffer
        // holding it. The switch moment allows for whatever is queued.
        attributes.tlength = static_cast<std::uint32_t>(rate / 10 * 4);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        stream_ = pa_simple_new(nullptr, "capture_live_driver", PA_STREAM_PLAYBACK, nullptr,
                                "step tone", &sample_format, nullptr, &attributes, &error);
        if (stream_ == nullptr) {
            std::fprintf(stderr, "cannot play the step tone: %s\n", pa_strerror(error));
            std::exit(1);
        }
        thread_ = std::thread([this] { Play(); });
    }
    ~TonePlayer() {
        running_ = false;
        thread_.join();
        pa_simple_free(stream_);
    }

    // Asks for a switch of the left channel to `hz`; returns when it has been written, with the
    // moment it reaches the sink.
    Clock::time_point Switch(double hz) {
        switched_ = false;
        left_hz_ = hz;
        while (!switched_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Clock::time_point(Clock::duration(heard_at_.load()));
    }

private:
    void Play() {
        const int frames = rate_ / 200;
        std::vector<std::int16_t> piece(static_cast<std::size_t>(frames) * 2);
        double left_phase = 0.5, right_phase = 0.5, playing_hz = left_hz_;
        while (running_) {
            const double wanted = left_hz_;
            const bool switching = wanted != playing_hz;
            playing_hz = wanted;
            for (int i = 0; i < frames; ++i) {
                piece[2 * i] = static_cast<std::int16_t>(std::lround(12000 * std::sin(left_phase)));
                piece[2 * i + 1] =
                    static_cast<std::int16_t>(std::lround(12000 * std::sin(right_phase)));
                left_phase = std::fmod(left_phase + 2 * std::numbers::pi * playing_hz / rate_,
                                       2 * std::numbers::pi);
                right_phase = std::fmod(right_phase + 2 * std::numbers::pi * 1000.0 / rate_,
                                        2 * std::numbers::pi);
            }
            if (switching) {
                const pa_usec_t latency = pa_simple_get_latency(stream_, nullptr);
                heard_at_ =
                    (Clock::now() + std::chrono::microseconds(latency)).time_since_epoch().count();
            }
            pa_simple_write(stream_, piece.data(), piece.size() * sizeof(std::int16_t), nullptr);
            if (switching) switched_ = true;
        }
    }

    std::int32_t rate_;
    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{true};
    std::atomic<double> left_hz_{400};
    std::atomic<bool> switched_{false};
    std::atomic<Clock::rep> heard_at_{0};
};

class Meter {
public:
    explicit Meter(std::int32_t rate)
        : ring_(
              state_, source_, queue_,
              [this](const BufferReading& reading) {
                  DeliverTexts(reading, [this](ReadingTarget target, std::string_view text) {
                      if (target != ReadingTarget::Label2) return;
                      left_frequency_ = text;
                      reading_at_ = Clock::now();
                      ++buffers_;
                  });
              },
              [](IndicatorColour) {}) {
        state_.SampleRate = rate;
    }

    void Open() { ring_.OpenCapture(); }
    void Close() { ring_.CloseCapture(); }

    // Hands notifications to the ring until `until` or until `done` holds.
    template <typename Done>
    bool PumpUntil(Clock::time_point until, Done done) {
        while (!done()) {
            const auto now = Clock::now();
            if (now >= until) return false;
            if (const auto notification = queue_.WaitFor(until - now)) {
                most_waiting_ = std::max(most_waiting_, queue_.Pending() + 1);
                ring_.OnBufferDone(*notification);
            }
        }
        return true;
    }

    long buffers() const { return buffers_; }
    // The most notifications that were waiting at once: 1 while the loop keeps up.
    std::size_t most_waiting() const { return most_waiting_; }
    const std::string& left_frequency() const { return left_frequency_; }
    Clock::time_point reading_at() const { return reading_at_; }
    const BufferQueue& source() const { return source_; }

private:
    MeterState state_;
    BufferQueue source_{std::make_unique<PulseFeed>("capture_live_driver")};
    NotificationQueue queue_;
    std::string left_frequency_;
    Clock::time_point reading_at_{};
    long buffers_ = 0;
    std::size_t most_waiting_ = 0;
    CaptureRing ring_;
};

int Figures(const Options& options) {
    Meter meter(options.rate);
    meter.Open();
    if (!meter.PumpUntil(Clock::now() + std::chrono::seconds(15),
                         [&] { return meter.buffers() > 0; })) {
        std::fprintf(stderr, "no audio from the sound server\n");
        return 1;
    }
    const Clock::time_point first = meter.reading_at();
    const double cpu_first = ProcessCpuSeconds();
    const long rss_first = MemoryKb().first;
    const double buffer_frames = kFramesPerBuffer;
    std::printf("rate=%d seconds=%.0f\n", options.rate, options.seconds);
    double next_report = options.report;
    for (;;) {
        const double elapsed_target = std::min(next_report, options.seconds);
        meter.PumpUntil(first + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(elapsed_target)),
                        [] { return false; });
        const double elapsed = Seconds(Clock::now() - first);
        const auto [rss, peak] = MemoryKb();
        // Buffers after the first one against the clock's count from its arrival to the latest
        // one's. Counted at any other moment, the buffer still being recorded would show as up
        // to a whole buffer behind, since the server hands over a buffer's worth at once.
        const double expected = Seconds(meter.reading_at() - first) * options.rate / buffer_frames;
        const long delivered = meter.buffers() - 1;
        std::printf(
            "t=%.1f buffers=%ld expected=%.1f behind_frames=%.0f dropped_frames=%llu "
            "lost_frames=%llu most_waiting=%zu rss_kb=%ld peak_rss_kb=%ld cpu_s=%.3f\n",
            elapsed, delivered, expected,
            (expected - static_cast<double>(delivered)) * buffer_frames,
            static_cast<unsigned long long>(meter.source().DroppedFrames()),
            static_cast<unsigned long long>(meter.source().LostFrames()), meter.most_waiting(), rss,
            peak, ProcessCpuSeconds() - cpu_first);
        std::fflush(stdout);
        if (elapsed_target >= options.seconds) break;
        next_report += options.report;
    }
    const double cpu = ProcessCpuSeconds() - cpu_first;
    const double audio_seconds =
        static_cast<double>(meter.buffers() - 1) * buffer_frames / options.rate;
    const auto [rss, peak] = MemoryKb();
    std::printf(
        "summary audio_s=%.1f cpu_s=%.3f cpu_per_audio_s_percent=%.3f rss_first_kb=%ld "
        "rss_last_kb=%ld peak_rss_kb=%ld dropped_frames=%llu lost_frames=%llu\n",
        audio_seconds, cpu, 100 * cpu / audio_seconds, rss_first, rss, peak,
        static_cast<unsigned long long>(meter.source().DroppedFrames()),
        static_cast<unsigned long long>(meter.source().LostFrames()));
    meter.Close();
    return 0;
}

int Steps(const Options& options) {
    TonePlayer player(options.rate);
    Meter meter(options.rate);
    meter.Open();
    const std::string low = "400.00 Гц", high = "500.00 Гц";
    if (!meter.PumpUntil(Clock::now() + std::chrono::seconds(15),
                         [&] { return meter.buffers() > 3 && meter.left_frequency() == low; })) {
        std::fprintf(stderr, "the step tone is not recorded (is the server's own tone off?)\n");
        return 1;
    }
    const double buffer_ms = 1000.0 * kFramesPerBuffer / options.rate;
    std::printf("rate=%d buffer_ms=%.1f target_ms=%.1f\n", options.rate, buffer_ms, buffer_ms + 20);
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> pause_ms(300, 800);
    std::vector<double> delays_ms;
    for (int step = 0; step < options.steps; ++step) {
        const std::string& from = step % 2 == 0 ? low : high;
        const std::string& to = step % 2 == 0 ? high : low;
        meter.PumpUntil(
            Clock::now() + std::chrono::microseconds(static_cast<long>(1000 * pause_ms(random))),
            [] { return false; });
        const Clock::time_point heard = player.Switch(step % 2 == 0 ? 500 : 400);
        if (!meter.PumpUntil(heard + std::chrono::seconds(5), [&] {
                return meter.reading_at() > heard && meter.left_frequency() != from;
            })) {
            std::fprintf(stderr, "step %d: the reading did not change\n", step);
            return 1;
        }
        const double delay_ms = 1000 * Seconds(meter.reading_at() - heard);
        delays_ms.push_back(delay_ms);
        std::printf("step=%d delay_ms=%.1f first_changed_reading=\"%s\"\n", step, delay_ms,
                    meter.left_frequency().c_str());
        meter.PumpUntil(Clock::now() + std::chrono::seconds(5),
                        [&] { return meter.left_frequency() == to; });
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    // Lost frames: buffers the queue filled again (a gap, or a missed cycle of exact silence);
    // each delays a reading by one buffer.
    std::printf(
        "summary steps=%zu min_ms=%.1f median_ms=%.1f max_ms=%.1f target_ms=%.1f "
        "lost_frames=%llu\n",
        delays_ms.size(), delays_ms.front(), delays_ms[delays_ms.size() / 2], delays_ms.back(),
        buffer_ms + 20, static_cast<unsigned long long>(meter.source().LostFrames()));
    meter.Close();
    return 0;
}

}  // namespace
}  // namespace timbralon

int main(int argc, char** argv) {
    const timbralon::Options options = timbralon::Parse(argc, argv);
    return options.steps > 0 ? timbralon::Steps(options) : timbralon::Figures(options);
}
