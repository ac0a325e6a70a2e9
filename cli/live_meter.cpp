#include "live_meter.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "alsa_feed.h"
#include "buffer_queue.h"
#include "capture_ring.h"
#include "fallback_feed.h"
#include "measure_session.h"
#include "meter_error.h"
#include "metrics_server.h"
#include "notification_queue.h"
#include "output_formats.h"
#include "pulse_feed.h"
#include "pulse_sources.h"

namespace timbralon {
namespace {

constexpr std::int32_t kDefaultLiveRate = 48000;
// How often the loop looks at the stop flag while no buffer arrives.
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
constexpr auto kSilentServerNotice = std::chrono::seconds(5);
// How long a run that lost its input keeps serving its metrics for a scrape to read why.
constexpr auto kFinalStateWait = std::chrono::seconds(60);

// The signal that ended the run, 0 while it goes on.
volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int signal_number) { stop_requested = signal_number; }

// The time stamp and the TAB that ends it.
std::string Timestamp(std::chrono::system_clock::time_point when) {
    return LocalTimestamp(when) + '\t';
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
    struct sigaction old_[std::size(kStopSignals)]{};
};

// Ends the process as a closed pipe ends a filter, so that the shell sees the cause.
[[noreturn]] void DieOfClosedPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

constexpr const char* kNoServer = "cannot reach the sound server";

// A stream that brings only part of its frames, said with what the user can do about it.
std::string ShortDeliveryEnd(const BufferQueue& source, std::int32_t rate) {
    const int percent = static_cast<int>(std::lround(source.DeliveredShare() * 100));
    std::string why = "the sound server brings only " + std::to_string(percent) +
                      " % of the frames at " + std::to_string(rate) + " Hz";
    const std::optional<SourceFormat> found = source.Source();
    if (found && found->RateHz != 0 && found->RateHz < static_cast<std::uint32_t>(rate)) {
        why += " (it resamples from " + std::to_string(found->RateHz) +
               " Hz and caps each cycle of the stream, as PipeWire does above its "
               "clock.quantum-limit): record at " +
               std::to_string(found->RateHz) +
               " Hz, use a smaller quantum, or let the server run at " + std::to_string(rate) +
               " Hz";
    }
    return why;
}

// Why the feed will bring no more frames, or nothing while it may.
std::optional<std::string> FeedEnd(const BufferQueue& source, std::int32_t rate,
                                   const std::optional<std::string>& device) {
    const FeedState state = source.State();
    switch (state) {
    case FeedState::ShortDelivery:
        return ShortDeliveryEnd(source, rate);
    case FeedState::NoServer:
        return kNoServer;
    case FeedState::ServerLost:
        return "the sound server went away";
    case FeedState::Refused:
        // A rate that no server takes is refused before any server is asked; without a server
        // that is not what failed.
        if (!ListPulseSources()) {
            return kNoServer;
        }
        return "the sound server refused recording" +
               (device ? " from '" + EscapedText(*device) + "'" : std::string()) + " at " +
               std::to_string(rate) + " Hz";
    case FeedState::NoSource:
        return "the sound server has no source named '" + EscapedText(device.value_or("")) + "'";
    case FeedState::InputLost:
        return device ? "the source '" + EscapedText(*device) +
                            "' went away, or the sound server ended its recording"
                      : "the recording ended: its source went away, or the sound server ended it";
    default:
        return std::nullopt;
    }
}

// What the server does to the source's audio before the meter sees it, one notice a line: a
// source at another rate is resampled (from a lower one, the band above its half is empty), and a
// mono source reads the same on both channels.
void NoticeSource(const SourceFormat& source, std::int32_t rate, const std::string& source_name) {
    if (source.RateHz != 0 && source.RateHz != static_cast<std::uint32_t>(rate)) {
        std::string notice = "timbralon-measure: the sound server records at " +
                             std::to_string(source.RateHz) + " Hz and resamples to " +
                             std::to_string(rate) + " Hz";
        if (source.RateHz < static_cast<std::uint32_t>(rate)) {
            notice += ": tones above " + std::to_string(source.RateHz / 2) + " Hz are lost";
        }
        Notice(notice);
    }
    if (source.Channels == 1) {
        Notice("timbralon-measure: " + source_name +
               " is a mono device: both channels read the same signal");
    }
}

// A --device that the server does not have; nothing to say when no server answers, which the
// run itself then reports.
void CheckDevice(const std::string& device) {
    const auto sources = ListPulseSources();
    if (!sources) return;
    for (const SourceDescription& source : *sources) {
        if (source.name == device) return;
    }
    throw InputError("timbralon-measure: --device: the sound server has no source named '" +
                     EscapedText(device) + "' (see --list-devices)");
}

// The feed of a run, and the ALSA part of it that the messages speak of.
struct LiveInput {
    std::unique_ptr<FrameFeed> feed;
    const AlsaFeed* alsa = nullptr;          // an alsa: device, or the fallback's
    const FallbackFeed* fallback = nullptr;  // when nothing is named: the server, else ALSA

    // Whether the run records, or tried to, through ALSA.
    bool OnAlsa() const {
        return alsa != nullptr && (fallback == nullptr || fallback->UsesFallback());
    }
    // "'alsa:hw:1,0'", or ALSA's default device for the fallback.
    std::string AlsaName() const {
        return fallback != nullptr
                   ? std::string("ALSA's default capture device")
                   : "'" + std::string(kAlsaDevicePrefix) + EscapedText(alsa->PcmName()) + "'";
    }
};

// --device alsa:PCM records from ALSA's PCM; another name from the server's source; with none
// named (by --device or PULSE_SOURCE), the server's default source, or ALSA's default capture
// device when no server answers.
LiveInput ChooseInput(const std::optional<std::string>& device,
                      const std::optional<std::string>& named_source) {
    LiveInput input;
    if (device && device->starts_with(kAlsaDevicePrefix)) {
        auto alsa = std::make_unique<AlsaFeed>(device->substr(kAlsaDevicePrefix.size()));
        input.alsa = alsa.get();
        input.feed = std::move(alsa);
    } else if (named_source) {
        input.feed = std::make_unique<PulseFeed>("timbralon-measure", device.value_or(""));
    } else {
        auto alsa = std::make_unique<AlsaFeed>("default");
        input.alsa = alsa.get();
        auto fallback = std::make_unique<FallbackFeed>(
            std::make_unique<PulseFeed>("timbralon-measure"), std::move(alsa));
        input.fallback = fallback.get();
        input.feed = std::move(fallback);
    }
    return input;
}

// Why an ALSA recording brings no more frames, or nothing while it may.
std::optional<std::string> AlsaFeedEnd(const BufferQueue& source, std::int32_t rate,
                                       const LiveInput& input) {
    switch (source.State()) {
    case FeedState::ShortDelivery:
        return ShortDeliveryEnd(source, rate);
    case FeedState::NoServer:
        return "cannot reach the sound server, and ALSA has no default capture device";
    case FeedState::Refused:
        return input.AlsaName() + " refused recording at " + std::to_string(rate) +
               " Hz (or is busy)";
    case FeedState::NoSource:
        return "ALSA has no capture device " + input.AlsaName();
    case FeedState::InputLost:
        return input.AlsaName() + " went away";
    default:
        return std::nullopt;
    }
}

// Said once, before the first line: that no server answered.
void SayAlsaInput(const LiveInput& input) {
    if (!input.OnAlsa()) {
        return;
    }
    if (input.fallback != nullptr) {
        Notice(
            "timbralon-measure: no sound server answers; recording from ALSA's default capture "
            "device (alsa:default)");
    }
}

// An alsa: --device that ALSA cannot open, said before the run as a --device the server does
// not have is.
void CheckAlsaDevice(const std::string& device) {
    const std::string pcm = device.substr(kAlsaDevicePrefix.size());
    const std::optional<std::string> error =
        pcm.empty() ? std::optional<std::string>("the PCM name is empty") : AlsaOpenError(pcm);
    if (error) {
        throw InputError("timbralon-measure: --device: ALSA cannot record from '" +
                         EscapedText(pcm) + "': " + *error + " (see --list-devices)");
    }
}

// ALSA's capture PCMs after the server's sources, named as --device takes them; without a
// server, ALSA's default device is the default.
std::string AlsaDeviceList(bool server_answered) {
    std::string list;
    for (const AlsaDeviceDescription& device : ListAlsaCaptureDevices()) {
        list += std::string(!server_answered && device.name == "default" ? "*" : " ") + " " +
                std::string(kAlsaDevicePrefix) + EscapedText(device.name) + "\t" +
                EscapedText(device.description) + "\n";
    }
    return list;
}

// The input's state as the metrics tell it; none while the stream starts.
std::optional<InputState> MetricsState(FeedState state) {
    switch (state) {
    case FeedState::Recording:
    case FeedState::RecordingFallback:
        return InputState::Recording;
    case FeedState::InputLost:
        return InputState::LostInput;
    case FeedState::NoServer:
    case FeedState::ServerLost:
        return InputState::NoServer;
    case FeedState::Refused:
    case FeedState::NoSource:
        return InputState::Refused;
    default:
        return std::nullopt;
    }
}

// The crossing count's readings of the block at `frames` as numbers, present where the line
// shows numbers: the analysis again (a few microseconds), since the ring hands on only texts.
void PlainReadings(const MeterState& state, const StereoFrame* frames, MetricsSnapshot& snapshot) {
    CrossingScan scan;
    for (const Channel channel : {Channel::Left, Channel::Right}) {
        const ChannelReading reading = AnalyzeChannel(state, frames, channel, scan);
        const bool shown = ShowsNumbers(state, reading) && std::isfinite(reading.Frequency) &&
                           std::isfinite(reading.Period) && reading.Period > 0;
        ChannelMetrics& metrics = snapshot.channels[static_cast<std::size_t>(channel)];
        metrics.frequency_hz = shown ? std::optional(reading.Frequency) : std::nullopt;
        metrics.period_seconds = shown ? std::optional(reading.Period) : std::nullopt;
    }
}

void FineReadings(const ReferenceReadings& readings, MetricsSnapshot& snapshot) {
    const std::optional<PreciseReading>* channels[] = {&readings.left, &readings.right};
    for (std::size_t channel = 0; channel < 2; ++channel) {
        const std::optional<PreciseReading>& reading = *channels[channel];
        snapshot.channels[channel].fine_hz =
            reading ? std::optional(reading->Frequency) : std::nullopt;
        snapshot.channels[channel].fine_sigma_hz =
            reading ? std::optional(reading->Uncertainty) : std::nullopt;
    }
    snapshot.clock_offset_ppm =
        readings.offset ? std::optional(readings.offset->Ppm) : std::nullopt;
}

// A monitoring system learns why a run ended only from a scrape: the metrics stay served until
// one has read the final state, for at most kFinalStateWait, or until a stop signal.
void AwaitFinalScrape(const MetricsServer& metrics) {
    const auto deadline = std::chrono::steady_clock::now() + kFinalStateWait;
    while (!metrics.ServedLatest() && stop_requested == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStopPollInterval);
    }
}

}  // namespace

int ListDevices() {
    const auto sources = ListPulseSources();
    if (!sources && ListAlsaCaptureDevices().empty()) {
        throw MeterError(std::string("timbralon-measure: ") + kNoServer +
                         ", and ALSA knows no capture device");
    }
    if (!sources) {
        Notice(std::string("timbralon-measure: ") + kNoServer + "; ALSA's capture devices follow");
    }
    std::string list;
    for (const SourceDescription& source : sources.value_or(std::vector<SourceDescription>())) {
        list += std::string(source.is_default ? "*" : " ") + " " + EscapedText(source.name) + "\t" +
                EscapedText(source.description) + "\n";
    }
    list += AlsaDeviceList(sources.has_value());
    WriteStandardOutput(list, "the list of sources");
    return 0;
}

int MeasureLive(const MeasureOptions& options) {
    // From the very start, so that a stop during the settings' load or the --device check ends
    // the run as any other stop does: no line, the summary and the save.
    StopSignals signals;
    const std::int32_t rate = options.live_rate.value_or(kDefaultLiveRate);
    // The source the run records from by name, as the feed takes it.
    std::optional<std::string> named_source = options.device;
    if (const char* from_environment = std::getenv("PULSE_SOURCE");
        !named_source && from_environment != nullptr && *from_environment != '\0') {
        named_source = from_environment;
    }
    // Before anything is printed or recorded, so that an address that cannot be served ends the
    // run as a usage error with nothing done.
    std::optional<MetricsServer> metrics;
    if (options.metrics) {
        metrics.emplace(*options.metrics, MetricsInfo{.device = named_source.value_or("default"),
                                                      .rate_hz = rate,
                                                      .precise = options.precise,
                                                      .reference = options.reference.has_value()});
        Notice("timbralon-measure: serving metrics at http://" + metrics->Bound().Text() +
               "/metrics");
    }
    MetricsSnapshot snapshot;
    // Publishes the snapshot with the feed's state and counters, when a block came or they
    // changed.
    const auto publish = [&](BufferQueue& source, bool block_measured) {
        if (!metrics) return;
        const std::optional<InputState> state = MetricsState(source.State());
        const std::uint64_t lost_frames = source.LostFrames() + source.DroppedFrames();
        if (block_measured || state != snapshot.state || lost_frames != snapshot.lost_frames) {
            snapshot.state = state;
            snapshot.lost_frames = lost_frames;
            metrics->Publish(snapshot);
        }
    };
    MeasureSession session(options, stdout, true);
    session.Prepare(rate);
    if (options.device && stop_requested == 0) {
        if (options.device->starts_with(kAlsaDevicePrefix)) {
            CheckAlsaDevice(*options.device);
        } else {
            CheckDevice(*options.device);
        }
    }

    LiveInput input = ChooseInput(options.device, named_source);
    BufferQueue source(std::move(input.feed));
    NotificationQueue queue;
    CaptureRing ring(session.state(), source, queue, session.Deliver(), [](IndicatorColour) {});
    // The fine readings take the samples at the resolution the input records; the plain analysis
    // and the guards keep to the 16-bit frames.
    ring.RecordFine(options.precise);
    if (stop_requested == 0) {
        ring.OpenCapture();
    }

    bool noticed_silence = false;
    std::optional<SourceFormat> noticed_source;
    bool said_input = false;
    std::optional<std::string> ended;
    auto last_buffer = std::chrono::steady_clock::now();
    std::uint64_t lost_frames = 0;
    while (stop_requested == 0 &&
           (!options.live_blocks || session.blocks() < *options.live_blocks)) {
        const std::optional<BufferDone> done = queue.WaitFor(kStopPollInterval);
        // Said before the line it concerns: a graph that switches to the stream's rate tells
        // its new format only once the stream runs.
        if (const std::optional<SourceFormat> found = source.Source();
            done && found && found != noticed_source) {
            NoticeSource(*found, rate,
                         input.OnAlsa() ? input.AlsaName()
                         : named_source ? "'" + EscapedText(*named_source) + "'"
                                        : std::string("the source"));
            noticed_source = found;
        }
        if (!done) {
            publish(source, false);
            // Every buffer the feed brought is handled by now.
            ended = input.OnAlsa() ? AlsaFeedEnd(source, rate, input)
                                   : FeedEnd(source, rate, named_source);
            if (ended) {
                break;
            }
            if (!noticed_silence &&
                std::chrono::steady_clock::now() - last_buffer > kSilentServerNotice) {
                Notice("timbralon-measure: no audio from " +
                       (input.OnAlsa() ? input.AlsaName() : std::string("the sound server")) +
                       " yet; still waiting (Ctrl-C ends)");
                noticed_silence = true;
            }
            continue;
        }
        last_buffer = std::chrono::steady_clock::now();
        if (session.blocks() == 0 && !said_input) {
            SayAlsaInput(input);
            said_input = true;
            if (metrics && input.OnAlsa() && input.fallback != nullptr) {
                metrics->SetDevice("alsa:default");
            }
        }
        // Frames the server dropped or lost since the last buffer: the loss lies before this
        // buffer or before one of those the ring still held, and the one after them.
        if (const std::uint64_t lost = source.LostFrames() + source.DroppedFrames();
            lost != lost_frames) {
            // Frames dropped before the first buffer are no gap in what is measured.
            if (session.blocks() > 0) session.MarkGap(kCaptureBufferCount + 1);
            lost_frames = lost;
        }
        session.BeginLine(options.timestamps ? Timestamp(std::chrono::system_clock::now())
                                             : std::string());
        ring.OnBufferDone(*done);
        bool printed = false;
        try {
            const std::optional<PreciseSamples> fine = ring.CurrentFine();
            printed = session.EndLine(ring.CurrentSamples(), fine ? &*fine : nullptr);
        } catch (const OutputError& error) {
            if (error.errno_value() != EPIPE) {
                throw;
            }
            stop_requested = SIGPIPE;
        }
        if (printed) {
            session.BufferArrived(last_buffer);
        }
        if (printed && metrics) {
            PlainReadings(session.state(), ring.CurrentSamples(), snapshot);
            FineReadings(session.precise().LastPrecise(), snapshot);
            snapshot.blocks = static_cast<std::uint64_t>(session.blocks());
            snapshot.last_block_unix_seconds =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
        }
        publish(source, printed);
        if (printed && session.blocks() == 1) {
            session.Calibrate();
        }
    }
    if (ended) {
        publish(source, false);
    }
    ring.CloseCapture();
    session.Finish();
    if (stop_requested == SIGPIPE) {
        DieOfClosedPipe();
    }
    if (ended) {
        Notice(WithFullStop("timbralon-measure: " + *ended));
        if (metrics) {
            AwaitFinalScrape(*metrics);
        }
        return 1;
    }
    return 0;
}

}  // namespace timbralon
