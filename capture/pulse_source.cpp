/*
 * Records stereo 16-bit audio from a PulseAudio-protocol server on a libpulse threaded main loop
 * and hands it to a DeviceQueue, which fills the consumer's buffers. Open builds one Device
 * holding the loop, context, stream and queue, checks the format, connects without autospawn, arms
 * a connect timer and starts the loop. From then on, work happens in callbacks on the loop's
 * thread: a ready context leads to ConnectStream, a ready stream sets the recording flag, and
 * readable data goes through OnStreamRead and Take into the queue. Close tears the loop down
 * before ending the queue, so no callback can write into an ended queue.
 */
#include "pulse_source.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <array>
#include <atomic>
#include <cstring>

#include "device_queue.h"
#include "thread_priority.h"

namespace timbralon {

namespace {

// Five seconds in libpulse's microsecond units, added to pa_rtclock_now when Open arms the connect
// timer.
constexpr pa_usec_t kConnectTimeoutUsec = 5 * PA_USEC_PER_SEC;
// Sets the requested fragment size: at 48000 Hz a fragment is 48000 / 50 + 1 = 961 frames, or 3844
// bytes.
constexpr std::uint32_t kFragmentsPerSecond = 50;  // 20 ms: cheap, and a full buffer is reported soon
// No sound card records below this; PulseAudio 16 accepts a stream at 1 Hz and then stops
// serving every other recording client, so such rates are refused here.
constexpr std::uint32_t kMinRateHz = 4000;

}  // namespace

// The state of the one open device, shared by the consumer thread (Open, Close, IsRecording) and
// the capture thread (every callback); the libpulse objects it points to are released only by
// TearDown.
struct PulseSource::Device {
    DeviceId id = kNoDevice;
    DeviceQueue queue;
    // Filled in by Open before the loop starts; ConnectStream builds the stream from it.
    pa_sample_spec sample_format{};
    const char* application_name = nullptr;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Nulled when the timer fires and when TearDown frees it, so the event is freed only once.
    pa_time_event* connect_timer = nullptr;
    // Written by callbacks on the capture thread and read by IsRecording on the consumer thread,
    // hence atomic.
    std::atomic<bool> recording{false};
    // Capture thread only: the bytes of a frame that a fragment split.
    std::array<std::uint8_t, sizeof(StereoFrame)> carry{};
    // Between calls to Take this is always below sizeof(StereoFrame).
    std::size_t carry_bytes = 0;
    // Makes the priority call run at most once per Device, even if the stream reports READY again.
    bool capture_thread_raised = false;

    static void OnContextState(pa_context* context, void* userdata);
    static void OnStreamState(pa_stream* stream, void* userdata);
    static void OnStreamRead(pa_stream* stream, std::size_t bytes, void* userdata);
    static void OnConnectTimeout(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                 void* userdata);
    void ConnectStream();
    void Take(const std::uint8_t* bytes, std::size_t count);
    void TearDown();
};

// Runs on the capture thread. FAILED or TERMINATED also covers the disconnect made by
// OnConnectTimeout, so IsRecording turns false then too.
void PulseSource::Device::OnContextState(pa_context* context, void* userdata) {
    auto* device = static_cast<Device*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        device->ConnectStream();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        device->recording = false;
        break;
    default:
        break;
    }
}

// If pa_stream_new fails, stream stays null and the device never records or notifies. A null
// device name records from the server's default source.
void PulseSource::Device::ConnectStream() {
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream = pa_stream_new(context, "Frequency meter input", &sample_format, &map);
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, &Device::OnStreamState, this);
    pa_stream_set_read_callback(stream, &Device::OnStreamRead, this);
    pa_buffer_attr attributes;
    // -1 leaves each of these fields to the server; only fragsize is chosen, and
    // PA_STREAM_ADJUST_LATENCY asks the server to size its latency to it.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    // For S16LE stereo this is 2 bytes times 2 channels, so 4.
    const std::size_t frame_bytes = pa_frame_size(&sample_format);
    const std::size_t fragment_frames = sample_format.rate / kFragmentsPerSecond + 1;
    attributes.fragsize = static_cast<std::uint32_t>(fragment_frames * frame_bytes);
    pa_stream_connect_record(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY);
}

// Callbacks on the capture thread. FAILED and TERMINATED clear the flag, so IsRecording turns
// false when the source or server goes away.
void PulseSource::Device::OnStreamState(pa_stream* stream, void* userdata) {
    auto* device = static_cast<Device*>(userdata);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        device->recording = true;
        if (!device->capture_thread_raised) {
            device->capture_thread_raised = true;
            // A raised nice value rather than real-time scheduling: the ring leaves the thread
            // two buffers of slack, and round-robin scheduling cost this thread four to eight
            // times the CPU time in measurements.
            RaiseThreadPriority();
        }
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        device->recording = false;
        break;
    default:
        break;
    }
}

// Every successful peek, hole or data, is followed by pa_stream_drop, which libpulse requires
// before the next peek can advance.
void PulseSource::Device::OnStreamRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* device = static_cast<Device*>(userdata);
    // Peeking until nothing is left, without asking for the readable size first: every libpulse
    // call checks for a fork with a system call, and this runs fifty times a second.
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (data == nullptr) {
            // A hole: the server lost audio. Whatever was collected before it must not be glued
            // to what follows.
            device->carry_bytes = 0;
            // The hole's byte count becomes a frame count: a 400-byte hole with 4-byte frames
            // counts 100 lost frames.
            device->queue.Discontinuity(bytes / sizeof(StereoFrame));
        } else {
            device->Take(static_cast<const std::uint8_t*>(data), bytes);
        }
        pa_stream_drop(stream);
    }
}

// Reassembles frames across fragment boundaries. With 4-byte frames, 3 carried bytes and a 10-byte
// fragment: 1 byte completes the carried frame, the other 9 give 2 whole frames, and 1 byte is
// carried again.
void PulseSource::Device::Take(const std::uint8_t* bytes, std::size_t count) {
    if (carry_bytes > 0) {
        const std::size_t missing = std::min(sizeof(StereoFrame) - carry_bytes, count);
        std::memcpy(carry.data() + carry_bytes, bytes, missing);
        carry_bytes += missing;
        bytes += missing;
        count -= missing;
        // The fragment ran out before the frame was whole; the partial frame waits for the next
        // fragment.
        if (carry_bytes < sizeof(StereoFrame)) return;
        StereoFrame frame;
        std::memcpy(&frame, carry.data(), sizeof frame);
        queue.Write(&frame, 1);
        carry_bytes = 0;
    }
    const std::size_t frames = count / sizeof(StereoFrame);
    if (frames > 0) {
        // An aligned run goes to the queue in one Write. Otherwise each frame is copied out with
        // memcpy, because reading a StereoFrame through a misaligned pointer is undefined.
        if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(StereoFrame) == 0) {
            queue.Write(reinterpret_cast<const StereoFrame*>(bytes), frames);
        } else {
            for (std::size_t i = 0; i < frames; ++i) {
                StereoFrame frame;
                std::memcpy(&frame, bytes + i * sizeof frame, sizeof frame);
                queue.Write(&frame, 1);
            }
        }
    }
    // The tail that is shorter than a frame is kept for the next call.
    carry_bytes = count - frames * sizeof(StereoFrame);
    std::memcpy(carry.data(), bytes + frames * sizeof(StereoFrame), carry_bytes);
}

// Fires once on the capture thread. The event is freed here and the pointer cleared, so TearDown
// does not free it a second time.
void PulseSource::Device::OnConnectTimeout(pa_mainloop_api* api, pa_time_event* event,
                                           const timeval*, void* userdata) {
    auto* device = static_cast<Device*>(userdata);
    api->time_free(event);
    device->connect_timer = nullptr;
    // A server that accepted the connection but never answered: give up on it rather than
    // wait forever. A later open tries again.
    if (!device->recording) pa_context_disconnect(device->context);
}

// Safe to call twice, because it returns once mainloop is null. The open failure paths call it
// with context or stream still null. Callbacks are cleared under the loop lock before
// disconnecting, so no state change reaches this Device while it is being dismantled. The lock is
// released before pa_threaded_mainloop_stop, which joins the thread.
void PulseSource::Device::TearDown() {
    if (mainloop == nullptr) return;
    pa_threaded_mainloop_lock(mainloop);
    if (connect_timer != nullptr) {
        pa_threaded_mainloop_get_api(mainloop)->time_free(connect_timer);
        connect_timer = nullptr;
    }
    if (stream != nullptr) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    if (context != nullptr) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    mainloop = nullptr;
    recording = false;
}

PulseSource::PulseSource(const char* application_name) : application_name_(application_name) {}

// Closes the open device, if any, so the capture thread is joined before the Device is destroyed.
PulseSource::~PulseSource() {
    if (device_) Close(device_->id);
}

// Any earlier device is closed first, so at most one exists. An unsupported format still returns a
// fresh id with a begun queue but no main loop: the device exists and never delivers.
DeviceId PulseSource::Open(const CaptureFormat& format, NotificationSink& receiver) {
    if (device_) Close(device_->id);
    device_ = std::make_unique<Device>();
    Device& device = *device_;
    device.id = NewDeviceId();
    device.application_name = application_name_;
    device.queue.Begin(device.id, receiver);

    device.sample_format.format = PA_SAMPLE_S16LE;
    device.sample_format.channels = 2;
    device.sample_format.rate = format.SamplesPerSec;
    // pa_sample_spec_valid rejects rates above libpulse's maximum; kMinRateHz rejects the low
    // ones.
    const bool supported = format.FormatTag == 1 && format.Channels == 2 &&
                           format.BitsPerSample == 16 && format.BlockAlign == 4 &&
                           device.sample_format.rate >= kMinRateHz &&
                           pa_sample_spec_valid(&device.sample_format) != 0;
    if (!supported) return device.id;

    device.mainloop = pa_threaded_mainloop_new();
    if (device.mainloop == nullptr) return device.id;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(device.mainloop);
    device.context = pa_context_new(api, application_name_);
    if (device.context == nullptr) {
        device.TearDown();
        return device.id;
    }
    pa_context_set_state_callback(device.context, &Device::OnContextState, &device);
    // Never start a server of our own: without one the meter simply shows nothing.
    if (pa_context_connect(device.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        device.TearDown();
        return device.id;
    }
    // Registered before the loop thread starts, so no loop lock is needed here yet.
    device.connect_timer = pa_context_rttime_new(
        device.context, pa_rtclock_now() + kConnectTimeoutUsec, &Device::OnConnectTimeout, &device);
    // If the thread cannot start, everything is released, but the id and its begun queue remain
    // until Close.
    if (pa_threaded_mainloop_start(device.mainloop) < 0) device.TearDown();
    return device.id;
}

// These calls forward to the queue only while a device exists; with none, AddBuffer reports
// NotAccepted and the others do nothing.
void PulseSource::PrepareHeader(DeviceId device, BufferHeader& header) {
    if (device_) device_->queue.Prepare(device, header);
}

void PulseSource::UnprepareHeader(DeviceId device, BufferHeader& header) {
    if (device_) device_->queue.Unprepare(device, header);
}

AddResult PulseSource::AddBuffer(DeviceId device, BufferHeader& header) {
    if (!device_) return AddResult::NotAccepted;
    return device_->queue.Add(device, header);
}

void PulseSource::Start(DeviceId device) {
    if (device_) device_->queue.Start(device);
}

void PulseSource::Reset(DeviceId device) {
    if (device_) device_->queue.Reset(device);
}

// Stale or unknown ids are ignored. TearDown joins the capture thread before queue.End, so no
// Write follows End.
void PulseSource::Close(DeviceId device) {
    if (!device_ || device == kNoDevice || device != device_->id) return;
    device_->TearDown();
    device_->queue.End();
    device_.reset();
}

void PulseSource::RaiseConsumerPriority() { RaiseThreadPriority(); }

bool PulseSource::IsRecording() const { return device_ && device_->recording; }

std::uint64_t PulseSource::DeliveredFrames() const {
    return device_ ? device_->queue.DeliveredFrames() : 0;
}

std::uint64_t PulseSource::DroppedFrames() const {
    return device_ ? device_->queue.DroppedFrames() : 0;
}

std::uint64_t PulseSource::LostFrames() const { return device_ ? device_->queue.LostFrames() : 0; }

}  // namespace timbralon
