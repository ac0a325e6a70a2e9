/*
 * Emulates a capture device without hardware, one device at a time; opening again closes the
 * previous one. Open creates a Device with a fresh id and a DeviceQueue begun on the receiver.
 * When the format is 16-bit stereo PCM and the factory returns a producer, Open also starts a
 * thread that writes clock-paced frames into that queue. The header, add, start and reset calls
 * forward to the queue. Close stops and joins the thread before it ends the queue and frees the
 * Device.
 */
#include "clocked_source.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "device_queue.h"
#include "thread_priority.h"

namespace timbralon {

namespace {

constexpr auto kTick = std::chrono::milliseconds(10);

}  // namespace

// The capture thread holds a raw pointer to this record, so the record may be freed only after
// Stop has joined the thread.
struct ClockedSource::Device {
    DeviceId id = kNoDevice;
    DeviceQueue queue;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable stop_requested;
    bool stopping = false;

    // Deadlines advance 10 ms from start, and each wake writes all the frames the elapsed time
    // makes due: 441 after 10 ms at 44100 Hz, in chunks of at most 662.
    void Run(FrameProducer producer, std::uint32_t rate) {
        RaiseThreadPriority();
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        std::uint64_t produced = 0;
        // Sized for a tick and a half, so that a late wake-up rarely needs two rounds.
        std::vector<StereoFrame> chunk(rate / 100 + rate / 200 + 1);
        Clock::time_point next = start;
        for (;;) {
            next += kTick;
            {
                std::unique_lock lock(mutex);
                // Returns true only when stopping is set; a plain timeout falls through to produce
                // frames.
                if (stop_requested.wait_until(lock, next, [this] { return stopping; })) return;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                Clock::now() - start);
            const auto due = static_cast<std::uint64_t>(
                static_cast<long double>(elapsed.count()) * rate / 1'000'000'000);
            while (produced < due) {
                const std::size_t frames =
                    static_cast<std::size_t>(std::min<std::uint64_t>(due - produced, chunk.size()));
                producer(chunk.data(), frames);
                queue.Write(chunk.data(), frames);
                produced += frames;
            }
        }
    }

    void Stop() {
        // No thread exists for a refused format, so there is nothing to stop.
        if (!thread.joinable()) return;
        {
            // Set under the mutex so that the wait's predicate cannot miss it between its check
            // and its sleep.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        stop_requested.notify_all();
        thread.join();
    }
};

// Position counts frames across calls, so each call resumes the function where the previous one
// stopped.
FrameProducer ProducerFromFunction(FrameFunction frames) {
    return [frames = std::move(frames), position = std::uint64_t{0}](StereoFrame* out,
                                                                      std::size_t count) mutable {
        for (std::size_t i = 0; i < count; ++i) out[i] = frames(position++);
    };
}

ClockedSource::ClockedSource(ProducerFactory factory) : factory_(std::move(factory)) {}

ClockedSource::~ClockedSource() {
    if (device_) Close(device_->id);
}

DeviceId ClockedSource::Open(const CaptureFormat& format, NotificationSink& receiver) {
    // A single Device slot: a second Open first closes the device already open.
    if (device_) Close(device_->id);
    device_ = std::make_unique<Device>();
    device_->id = NewDeviceId();
    device_->queue.Begin(device_->id, receiver);
    // Only 16-bit stereo PCM at four bytes a frame and a positive rate is offered to the factory.
    const bool supported = format.FormatTag == 1 && format.Channels == 2 &&
                           format.BitsPerSample == 16 && format.BlockAlign == 4 &&
                           format.SamplesPerSec > 0;
    FrameProducer producer = supported ? factory_(format) : FrameProducer();
    // Without a producer no thread runs, but the queue is still begun and the id returned, so the
    // device never delivers frames.
    if (producer) {
        Device* device = device_.get();
        device->thread = std::thread([device, producer = std::move(producer),
                                      rate = format.SamplesPerSec]() mutable {
            device->Run(std::move(producer), rate);
        });
    }
    return device_->id;
}

void ClockedSource::PrepareHeader(DeviceId device, BufferHeader& header) {
    if (device_) device_->queue.Prepare(device, header);
}

void ClockedSource::UnprepareHeader(DeviceId device, BufferHeader& header) {
    if (device_) device_->queue.Unprepare(device, header);
}

AddResult ClockedSource::AddBuffer(DeviceId device, BufferHeader& header) {
    // With no device open, adding is refused, and the other forwarding calls do nothing.
    if (!device_) return AddResult::NotAccepted;
    return device_->queue.Add(device, header);
}

void ClockedSource::Start(DeviceId device) {
    if (device_) device_->queue.Start(device);
}

void ClockedSource::Reset(DeviceId device) {
    if (device_) device_->queue.Reset(device);
}

void ClockedSource::Close(DeviceId device) {
    // Stale or empty ids are ignored, so closing an already replaced device leaves the current one
    // running.
    if (!device_ || device == kNoDevice || device != device_->id) return;
    // The thread is joined before End, so no Write reaches an ended queue, and before reset, so
    // its Device pointer never dangles.
    device_->Stop();
    device_->queue.End();
    device_.reset();
}

void ClockedSource::RaiseConsumerPriority() { RaiseThreadPriority(); }

// Counts come from the open device's queue; they are zero when none is open.
std::uint64_t ClockedSource::DeliveredFrames() const {
    return device_ ? device_->queue.DeliveredFrames() : 0;
}

std::uint64_t ClockedSource::DroppedFrames() const {
    return device_ ? device_->queue.DroppedFrames() : 0;
}

}  // namespace timbralon
