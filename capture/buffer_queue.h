// The one implementation of the audio source contract: the queue of buffers that a frame feed
// fills, the identity of each opened device, the header flags, the counters and the close rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio_source.h"
#include "frame_feed.h"

namespace timbralon {

// What the queue drops of a stream whose feed asks for it (StreamGuard): after a start-up that
// begins with exact zeros, this much more past the first frame of sound (the longest resampler
// ringing seen lasted under 3 ms); and the shortest run of exact zeros on both channels that
// counts as a missed graph cycle (a sound card's input is never exactly zero that long).
inline constexpr double kSettleSeconds = 0.005;
inline constexpr double kSilentCycleSeconds = 0.002;

// The contract's calls, for a subclass that keeps a journal of them (see Called).
enum class SourceCall { Open, Prepare, Unprepare, Add, Start, Reset, Close };

// Every AudioSource member runs on the consumer thread; the feed writes from its own thread.
// Both sides take the queue's lock, and notifications are posted while it is held, so they reach
// the receiver in fill order. The lock is never held while the feed starts or stops.
//
// A device is recorded into only between Start and Reset; frames that arrive then while no
// buffer is queued are dropped and counted, and a gap discards the part-filled buffer's frames
// (counted as lost) so that no buffer is reported with a seam in it. For a feed that asks for it
// (StreamGuard), the start-up transient of a new stream is dropped before the first buffer, and
// a buffer that holds a missed graph cycle is refilled instead of reported (counted as lost).
class BufferQueue : public AudioSource, private FrameSink {
public:
    explicit BufferQueue(std::unique_ptr<FrameFeed> feed);
    ~BufferQueue() override;
    BufferQueue(const BufferQueue&) = delete;
    BufferQueue& operator=(const BufferQueue&) = delete;

    DeviceId Open(const CaptureFormat& format, NotificationSink& receiver) final;
    void PrepareHeader(DeviceId device, BufferHeader& header) final;
    void UnprepareHeader(DeviceId device, BufferHeader& header) final;
    AddResult AddBuffer(DeviceId device, BufferHeader& header) final;
    void Start(DeviceId device) final;
    void Reset(DeviceId device) final;
    void Close(DeviceId device) final;
    // Raises the consumer thread's priority as far as the user's rights allow.
    void RaiseConsumerPriority() override;

    // Consumer thread, about the open device (kNoDevice, Stopped and zero when none is open).
    DeviceId OpenDevice() const { return Read(device_); }
    FeedState State() const { return Read(state_); }
    bool IsRecording() const {
        const FeedState state = State();
        return state == FeedState::Recording || state == FeedState::RecordingFallback;
    }
    // The format of the source the stream records from, once the feed has told it.
    std::optional<SourceFormat> Source() const { return Read(source_); }
    // Frames in buffers reported full.
    std::uint64_t DeliveredFrames() const { return Read(delivered_frames_); }
    // Frames that found no buffer queued.
    std::uint64_t DroppedFrames() const { return Read(dropped_frames_); }
    // Frames of gaps, and the frames a gap or a missed graph cycle cut off.
    std::uint64_t LostFrames() const { return Read(lost_frames_); }
    // Frames dropped as the stream's start-up transient.
    std::uint64_t StartupFrames() const { return Read(startup_frames_); }
    // Frames the buffer being filled still lacks; 0 when nothing is queued.
    std::size_t FramesUntilReport() const;
    // Headers in queue order, the one being filled first.
    std::vector<const BufferHeader*> Queued() const;

protected:
    FrameFeed& Feed() { return *feed_; }
    const FrameFeed& Feed() const { return *feed_; }
    // Runs after every call of the contract, whichever device it names, with the header and the
    // result of Add; the test source keeps its journal here. Does nothing by default.
    virtual void Called(SourceCall, const BufferHeader*, AddResult) {}

private:
    // FrameSink, on the feed's thread.
    void Frames(const StereoFrame* frames, std::size_t count) override;
    void Gap(std::size_t lost_frames) override;
    void StateChanged(FeedState state) override;
    void SourceFound(SourceFormat source) override;

    template <typename Field>
    Field Read(const Field& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    bool IsCurrent(DeviceId device) const { return device != kNoDevice && device == device_; }
    // With the lock held: how many of these frames, the next of the stream, belong to its
    // start-up transient.
    std::size_t StartupSkip(const StereoFrame* frames, std::size_t count);
    // With the lock held: notes exact-zero runs and sound in frames just put into a buffer.
    void ScanForSilentCycles(const StereoFrame* frames, std::size_t count);
    void ForgetFill();

    std::unique_ptr<FrameFeed> feed_;
    mutable std::mutex mutex_;
    DeviceId device_ = kNoDevice;
    NotificationSink* receiver_ = nullptr;
    std::vector<BufferHeader*> prepared_;
    std::vector<BufferHeader*> queue_;  // capacity reserved at Prepare: Add never allocates
    std::size_t fill_frames_ = 0;       // frames already in queue_.front()
    bool started_ = false;
    FeedState state_ = FeedState::Stopped;
    std::optional<SourceFormat> source_;
    std::uint64_t delivered_frames_ = 0;
    std::uint64_t dropped_frames_ = 0;
    std::uint64_t lost_frames_ = 0;

    // The stream guard of the open device.
    enum class Startup { Leading, Settling, Done };
    StreamGuard guard_;
    std::uint32_t rate_ = 0;
    Startup startup_ = Startup::Done;
    std::uint64_t stream_frames_ = 0;  // frames of the stream so far, dropped ones included
    std::uint64_t startup_end_ = 0;    // the stream's first frame after the transient
    std::uint64_t startup_frames_ = 0;
    std::size_t zero_run_ = 0;  // exact-zero frames on both channels in a row, up to now
    bool fill_has_sound_ = false;
    bool fill_has_silent_cycle_ = false;
};

}  // namespace timbralon
