#include "pulse_feed.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "thread_priority.h"

namespace timbralon {

namespace {

constexpr pa_usec_t kConnectTimeoutUsec = 5 * PA_USEC_PER_SEC;
// No sound card records below this; PulseAudio 16 accepts a stream at 1 Hz and then stops
// serving every other recording client, so such rates are refused here.
constexpr std::uint32_t kMinRateHz = 4000;

// The quantisation step of a source's samples in units of the 16-bit sample; a 16-bit one's for
// a format not listed.
double SampleStep(pa_sample_format_t format) {
    switch (format) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
        return 256;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
        return 1.0 / 256;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
        return 1.0 / 65536;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
        return 0;
    default:
        return 1;
    }
}

}  // namespace

// Everything but construction and TearDown runs on the main loop's thread.
struct PulseFeed::Stream {
    FrameSink* sink = nullptr;
    const char* source_name = nullptr;  // null for the default source
    // A source the user named is kept: the server must not move the stream to another one when
    // the source goes away or the default changes.
    bool stay_on_source = false;
    pa_sample_spec sample_format{};
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* connect_timer = nullptr;
    bool connected = false;  // the server answered
    bool recording = false;  // the stream came up
    // The sink wants the samples at full resolution: the stream records FLOAT32LE, and the
    // server converts to it from the source's own format; the source's quantisation step (see
    // BufferHeader::FineStep), asked before the stream starts, and a 16-bit one's while the
    // stream's source is in doubt.
    bool fine = false;
    double fine_step = 1;
    std::string asked_source;  // the source asked for before the stream started; its step is set
    std::size_t frame_bytes = sizeof(StereoFrame);
    std::vector<StereoFrame> frames;  // with `fine`, the converted frames of one read
    std::vector<float> fine_samples;
    // The bytes of a frame that a fragment split.
    std::array<std::uint8_t, 2 * sizeof(float)> carry{};
    std::size_t carry_bytes = 0;
    bool capture_thread_raised = false;
    SourceFormat told{};  // the source's format as last told to the sink

    static void OnContextState(pa_context* context, void* userdata);
    static void OnStreamState(pa_stream* stream, void* userdata);
    static void OnStreamRead(pa_stream* stream, std::size_t bytes, void* userdata);
    static void OnSourceInfo(pa_context* context, const pa_source_info* info, int eol,
                             void* userdata);
    static void OnServerEvent(pa_context* context, pa_subscription_event_type_t event,
                              std::uint32_t index, void* userdata);
    static void OnConnectTimeout(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                 void* userdata);
    void AskSourceThenConnect();
    static void OnSourceBeforeStream(pa_context* context, const pa_source_info* info, int eol,
                                     void* userdata);
    void ConnectStream();
    void CancelConnectTimer();
    void QuerySource();
    void Take(const std::uint8_t* bytes, std::size_t count);
    // Hands whole frames of the stream's format to the sink.
    void Deliver(const std::uint8_t* bytes, std::size_t frame_count);
    bool Begin(const char* application_name);
    void TearDown();
};

void PulseFeed::Stream::OnContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        self->connected = true;
        if (self->fine) {
            self->AskSourceThenConnect();
        } else {
            self->ConnectStream();
        }
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self->recording = false;
        self->sink->StateChanged(self->connected ? FeedState::ServerLost : FeedState::NoServer);
        break;
    default:
        break;
    }
}

// The source the stream is to record from, asked before the stream starts, so that its very first
// frames carry the source's quantisation step rather than a 16-bit one's until the answer to
// QuerySource comes. The stream starts with the answer, whatever it is: a source the server does
// not have is the stream's to report.
void PulseFeed::Stream::AskSourceThenConnect() {
    pa_operation* query = pa_context_get_source_info_by_name(
        context, source_name != nullptr ? source_name : "@DEFAULT_SOURCE@",
        &Stream::OnSourceBeforeStream, this);
    if (query == nullptr) {
        ConnectStream();
        return;
    }
    pa_operation_unref(query);
}

void PulseFeed::Stream::OnSourceBeforeStream(pa_context*, const pa_source_info* info, int eol,
                                             void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    if (eol == 0 && info != nullptr) {
        self->fine_step = SampleStep(info->sample_spec.format);
        self->asked_source = info->name != nullptr ? info->name : "";
        return;
    }
    if (self->stream == nullptr) self->ConnectStream();
}

void PulseFeed::Stream::ConnectStream() {
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    // PipeWire runs its graph at the rate a stream asks for when the graph is idle and the rate
    // is among its allowed rates (default.clock.allowed-rates): then nothing is resampled.
    // PulseAudio ignores the property.
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_setf(properties, "node.rate", "1/%u", sample_format.rate);
    stream = pa_stream_new_with_proplist(context, "Frequency meter input", &sample_format, &map,
                                         properties);
    pa_proplist_free(properties);
    if (stream == nullptr) {
        sink->StateChanged(FeedState::Refused);
        return;
    }
    pa_stream_set_state_callback(stream, &Stream::OnStreamState, this);
    pa_stream_set_read_callback(stream, &Stream::OnStreamRead, this);
    // A stream that follows the server's choice may be moved to a source of another format: a
    // 16-bit step until its format is known.
    pa_stream_set_moved_callback(
        stream,
        [](pa_stream*, void* userdata) {
            auto* self = static_cast<Stream*>(userdata);
            self->fine_step = 1;
            self->QuerySource();
        },
        this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    // The server sends one ring buffer's worth at a time. Its fragments tile the stream from the
    // first frame on, as the ring's buffers do, so a buffer is complete the moment its fragment
    // arrives and a reading comes as soon as with 20 ms fragments, while the capture thread
    // wakes 4 to 16 times a second instead of 50 to 100 (bench/window_figures.sh,
    // bench/live_latency.sh).
    attributes.fragsize =
        static_cast<std::uint32_t>(kFramesPerBuffer * pa_frame_size(&sample_format));
    pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
    if (stay_on_source) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    pa_stream_connect_record(stream, source_name, &attributes, flags);
}

void PulseFeed::Stream::CancelConnectTimer() {
    if (connect_timer == nullptr) return;
    pa_threaded_mainloop_get_api(mainloop)->time_free(connect_timer);
    connect_timer = nullptr;
}

void PulseFeed::Stream::OnStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY: {
        self->recording = true;
        // The server may have placed the stream on another source than the one asked for (the
        // default changed, a routing rule): its step is a 16-bit one's, wide rather than narrow,
        // until QuerySource tells.
        const char* device = pa_stream_get_device_name(stream);
        if (device == nullptr || self->asked_source != device) self->fine_step = 1;
        // The server answered for good; a stream that ends from now on ends for its own reason.
        self->CancelConnectTimer();
        if (!self->capture_thread_raised) {
            self->capture_thread_raised = true;
            // A raised nice value rather than real-time scheduling: the ring leaves the thread
            // two buffers of slack, and round-robin scheduling cost this thread four to eight
            // times the CPU time in measurements.
            RaiseThreadPriority();
        }
        self->sink->StateChanged(FeedState::Recording);
        self->QuerySource();
        // A source can change its rate under the stream: PipeWire switches an idle graph to the
        // rate a new stream asks for only once the stream runs.
        pa_context_set_subscribe_callback(self->context, &Stream::OnServerEvent, self);
        if (pa_operation* subscribe =
                pa_context_subscribe(self->context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
            subscribe != nullptr) {
            pa_operation_unref(subscribe);
        }
        break;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
        // A dying context reports itself. With the context still up, a stream that never came
        // up was refused (or named a source the server does not have); one that recorded was
        // ended: its source went away (a card unplugged, a module unloaded) or somebody killed
        // the stream.
        const bool was_recording = std::exchange(self->recording, false);
        self->CancelConnectTimer();
        if (pa_context_get_state(self->context) != PA_CONTEXT_READY) break;
        if (was_recording)
            self->sink->StateChanged(FeedState::InputLost);
        else if (pa_context_errno(self->context) == PA_ERR_NOENTITY)
            self->sink->StateChanged(FeedState::NoSource);
        else
            self->sink->StateChanged(FeedState::Refused);
        break;
    }
    default:
        break;
    }
}

// What the server converts from: the source's own rate and channels, told to the sink.
void PulseFeed::Stream::QuerySource() {
    pa_operation* query = pa_context_get_source_info_by_index(
        context, pa_stream_get_device_index(stream), &Stream::OnSourceInfo, this);
    if (query != nullptr) pa_operation_unref(query);
}

void PulseFeed::Stream::OnSourceInfo(pa_context*, const pa_source_info* info, int eol,
                                     void* userdata) {
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<Stream*>(userdata);
    const SourceFormat source{.RateHz = info->sample_spec.rate,
                              .Channels = info->sample_spec.channels};
    self->fine_step = SampleStep(info->sample_spec.format);
    // A source changes for its volume and state too; only a new format is news.
    if (source == self->told) return;
    self->told = source;
    self->sink->SourceFound(source);
}

void PulseFeed::Stream::OnServerEvent(pa_context*, pa_subscription_event_type_t event,
                                      std::uint32_t index, void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (self->stream == nullptr || type != PA_SUBSCRIPTION_EVENT_CHANGE ||
        index != pa_stream_get_device_index(self->stream)) {
        return;
    }
    self->QuerySource();
}

void PulseFeed::Stream::OnStreamRead(pa_stream* stream, std::size_t readable, void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    // Peeking just what the callback announces, without a last peek that finds nothing: every
    // libpulse call checks for a fork with a system call.
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        readable -= std::min(readable, bytes);
        if (data == nullptr) {
            // A hole: the server lost audio. Whatever was collected before it must not be glued
            // to what follows.
            self->carry_bytes = 0;
            self->sink->Gap(bytes / self->frame_bytes);
        } else {
            self->Take(static_cast<const std::uint8_t*>(data), bytes);
        }
        pa_stream_drop(stream);
    }
}

void PulseFeed::Stream::Take(const std::uint8_t* bytes, std::size_t count) {
    if (carry_bytes > 0) {
        const std::size_t missing = std::min(frame_bytes - carry_bytes, count);
        std::memcpy(carry.data() + carry_bytes, bytes, missing);
        carry_bytes += missing;
        bytes += missing;
        count -= missing;
        if (carry_bytes < frame_bytes) return;
        Deliver(carry.data(), 1);
        carry_bytes = 0;
    }
    const std::size_t whole = count / frame_bytes;
    if (whole > 0) Deliver(bytes, whole);
    carry_bytes = count - whole * frame_bytes;
    std::memcpy(carry.data(), bytes + whole * frame_bytes, carry_bytes);
}

void PulseFeed::Stream::Deliver(const std::uint8_t* bytes, std::size_t frame_count) {
    if (!fine) {
        if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(StereoFrame) == 0) {
            sink->Frames(reinterpret_cast<const StereoFrame*>(bytes), frame_count);
        } else {
            for (std::size_t i = 0; i < frame_count; ++i) {
                StereoFrame frame;
                std::memcpy(&frame, bytes + i * sizeof frame, sizeof frame);
                sink->Frames(&frame, 1);
            }
        }
        return;
    }
    // Taken to 16 bits by the rule for every floating-point input, so that a 16-bit source's
    // frames come out exactly as they went in.
    frames.resize(frame_count);
    fine_samples.resize(2 * frame_count);
    std::memcpy(fine_samples.data(), bytes, frame_count * frame_bytes);
    for (std::size_t i = 0; i < frame_count; ++i) {
        float& left = fine_samples[2 * i];
        float& right = fine_samples[2 * i + 1];
        // The server never sends a sample that is no number; a zero stands in for one as it
        // does for the 16-bit frame.
        if (!std::isfinite(left)) left = 0;
        if (!std::isfinite(right)) right = 0;
        frames[i] = {SampleFromFloat(left), SampleFromFloat(right)};
        left *= 32768.0f;
        right *= 32768.0f;
    }
    sink->FineFrames(frames.data(), fine_samples.data(), fine_step, frame_count);
}

void PulseFeed::Stream::OnConnectTimeout(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                         void* userdata) {
    auto* self = static_cast<Stream*>(userdata);
    api->time_free(event);
    self->connect_timer = nullptr;
    // A server that accepted the connection but never answered: give up on it rather than
    // wait forever. A later open tries again.
    if (!self->recording) pa_context_disconnect(self->context);
}

bool PulseFeed::Stream::Begin(const char* application_name) {
    mainloop = pa_threaded_mainloop_new();
    if (mainloop == nullptr) return false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    context = pa_context_new(api, application_name);
    if (context == nullptr) return false;
    pa_context_set_state_callback(context, &Stream::OnContextState, this);
    // Never start a server of our own: without one the meter simply shows nothing.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    connect_timer = pa_context_rttime_new(context, pa_rtclock_now() + kConnectTimeoutUsec,
                                          &Stream::OnConnectTimeout, this);
    return pa_threaded_mainloop_start(mainloop) >= 0;
}

void PulseFeed::Stream::TearDown() {
    if (mainloop == nullptr) return;
    pa_threaded_mainloop_lock(mainloop);
    CancelConnectTimer();
    if (stream != nullptr) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    if (context != nullptr) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    mainloop = nullptr;
}

PulseFeed::PulseFeed(const char* application_name, std::string source_name)
    : application_name_(application_name), source_name_(std::move(source_name)) {}

StreamGuard PulseFeed::Guard() const {
    return {.settle_at_start = true,
            .silent_cycles_are_gaps = true,
            .fragment_frames = static_cast<std::size_t>(kFramesPerBuffer),
            .check_delivery = true};
}

PulseFeed::~PulseFeed() { Stop(); }

void PulseFeed::Start(const CaptureFormat& format, FrameSink& sink) {
    Stop();
    stream_ = std::make_unique<Stream>();
    stream_->sink = &sink;
    // PULSE_SOURCE names a source as --device does; libpulse would take it for a default.
    named_source_ = source_name_;
    if (named_source_.empty()) {
        const char* from_environment = std::getenv("PULSE_SOURCE");
        if (from_environment != nullptr) named_source_ = from_environment;
    }
    stream_->source_name = named_source_.empty() ? nullptr : named_source_.c_str();
    stream_->stay_on_source = !named_source_.empty();
    stream_->fine = sink.WantsFine();
    stream_->sample_format.format = stream_->fine ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    stream_->frame_bytes = stream_->fine ? 2 * sizeof(float) : sizeof(StereoFrame);
    stream_->sample_format.channels = 2;
    stream_->sample_format.rate = format.SamplesPerSec;
    if (!IsStereo16(format) || format.SamplesPerSec < kMinRateHz ||
        pa_sample_spec_valid(&stream_->sample_format) == 0) {
        stream_.reset();
        sink.StateChanged(FeedState::Refused);
        return;
    }
    if (!stream_->Begin(application_name_)) {
        stream_->TearDown();
        stream_.reset();
        sink.StateChanged(FeedState::NoServer);
    }
}

void PulseFeed::Stop() {
    if (!stream_) return;
    stream_->TearDown();
    stream_.reset();
}

}  // namespace timbralon
