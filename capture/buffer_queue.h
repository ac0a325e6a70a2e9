// The one implementation of the audio source contract: the queue of buffers that a frame feed
// fills, the identity of each opened device, the header flags, the counters and the close rules.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "audio_source.h"
#include "frame_feed.h"

namespace timbralon {

// What the queue drops of a stream whose feed asks for it (StreamGuard): after a start-up that
// begins with exact zeros, this much more past the first frame of sound (the longest resampler
// ringing seen lasted under 3 ms).
inline constexpr double kSettleSeconds = 0.005;
// The shortest run of exact zeros on a channel with sound in the same buffer that counts as a
// missed graph cycle: below PipeWire's smallest quantum (32 frames), and what a resampler's
// ringing leaves of one at 96000 Hz. A sound card's input is never exactly zero that long; a
// synthesized tone of kSoundLevel or more is only for tones below 4 Hz, which no block reads.
// Each channel is watched on its own: where the server resamples, the two channels' traces of
// one missed cycle can lie a cycle apart, each while the other channel sounds.
inline constexpr std::size_t kSilentCycleFrames = 16;
inline constexpr std::int16_t kSoundLevel = 256;
// A resampler smears a missed cycle of PipeWire's smallest quanta (32 frames at 48000 Hz: 64 at
// 96000, 128 at 192000) into a hush with no exact zeros left: on a resampled stream, a run of
// this many frames of a channel within 1/kHushRatio of that channel's peak in the buffer, between
// its sounds, is one too. A pure tone the block can read (at least two periods) is that quiet for
// under 16 frames at every rate; a pulse train's baseline lasts far longer.
inline constexpr int kHushRatio = 256;
inline constexpr std::pair<std::size_t, std::size_t> kHushedCycleFrames{20, 256};

// Whether these frames of a resampled stream hold a hushed missed cycle (see kHushRatio).
bool HasResampledCycle(const StereoFrame* frames, std::size_t count);
// A graph cycle can also go missing without a trace of silence: the server dropped its frames
// (a busy machine at the smallest quanta). What is left of a steady tone then is a seam, one
// period between rising crossings that is off by a part of a cycle. A channel counts as steady
// when at least kSteadyShare of its periods (kFewestSeamPeriods or more) lie within
// kSteadyTolerance of their median, in frames or as a share of the period, whichever is larger;
// a period more than kSeamFrames (or four tolerances) from a whole number of median periods in
// such a channel is a seam. Signals whose periods vary more (noise, chords, sweeps) are never
// judged, nor tones of fewer than four frames a period.
inline constexpr std::size_t kFewestSeamPeriods = 8;
inline constexpr double kSteadyShare = 0.9;
inline constexpr std::pair<double, double> kSteadyTolerance{0.5, 0.005};
inline constexpr double kSeamFrames = 2.0;
bool HasSeam(const StereoFrame* frames, std::size_t count);
// The delivery check: how long a stream resampled up is only counted, the windows it is weighed
// in later, and the share of its rate's frames below which it is short. A capped stream brings
// a half or a quarter; a whole one brings its share within a fragment or two of jitter.
inline constexpr double kDeliveryCheckSeconds = 0.5;
inline constexpr double kDeliveryWindowSeconds = 1.0;
inline constexpr double kMinDeliveredShare = 0.75;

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

    DeviceId Open(const CaptureFormat& format, NotificationSink& receiver, FineSamples fine) final;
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
    // Frames dropped as the stream's start-up transient, or counted while its delivery is
    // checked.
    std::uint64_t StartupFrames() const { return Read(startup_frames_); }
    // The share of its rate's frames the stream brought in the last window weighed (see
    // StreamGuard::check_delivery); 1 until one is.
    double DeliveredShare() const { return Read(delivered_share_); }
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
    // The time frames arrive at, for the delivery check; on the feed's thread.
    virtual std::chrono::steady_clock::time_point Now() const {
        return std::chrono::steady_clock::now();
    }

private:
    // FrameSink, on the feed's thread.
    void Frames(const StereoFrame* frames, std::size_t count) override;
    void FineFrames(const StereoFrame* frames, const float* fine, double step,
                    std::size_t count) override;
    bool WantsFine() const override { return Read(fine_); }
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
    // With the lock held: weighs `count` frames (or lost ones) arriving now against the time
    // since the window began; false while they are only counted.
    bool WeighDelivery(std::size_t count);
    // With the lock held: the feed's state, or the queue's own ShortDelivery, told to the
    // receiver.
    void ReportState(FeedState state);
    // With the lock held: whether the source is known to run at another rate than the stream.
    bool IsResampled() const;
    // With the lock held: notes exact-zero runs and sound in frames just put into a buffer.
    void ScanForSilentCycles(const StereoFrame* frames, std::size_t count);
    // With the lock held: whether the buffer being filled holds a missed cycle's zeros on a
    // channel that sounds.
    bool FillHasSilentCycle() const;
    void ForgetFill();
    // With the lock held: Frames and FineFrames; `fine` is null for frames that have no finer
    // samples than their 16 bits.
    void Put(const StereoFrame* frames, const float* fine, double step, std::size_t count);

    std::unique_ptr<FrameFeed> feed_;
    mutable std::mutex mutex_;
    DeviceId device_ = kNoDevice;
    NotificationSink* receiver_ = nullptr;
    std::vector<BufferHeader*> prepared_;
    std::vector<BufferHeader*> queue_;  // capacity reserved at Prepare: Add never allocates
    std::size_t fill_frames_ = 0;       // frames already in queue_.front()
    double fill_step_ = 0;              // the coarsest fine step among them
    bool fine_ = false;                 // the open device fills the headers' Fine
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
    // Per channel, left then right: exact-zero frames in a row up to now, and whether the buffer
    // being filled has sound and a run of kSilentCycleFrames zeros.
    std::array<std::size_t, 2> zero_run_{};
    std::array<bool, 2> fill_has_sound_{};
    std::array<bool, 2> fill_has_silent_cycle_{};

    // The delivery check of the open device's stream.
    enum class Delivery { Counting, Whole, Short };
    Delivery delivery_ = Delivery::Whole;
    bool weighing_ = false;     // the stream may be short: its source is slower, or not known
    bool window_open_ = false;  // an arrival began the window
    bool starting_ = false;     // the arrivals so far are the stream's first burst
    std::chrono::steady_clock::time_point window_start_;
    std::chrono::steady_clock::time_point last_arrival_;
    std::uint64_t window_frames_ = 0;  // frames and lost frames arrived in the window
    bool closing_ = false;             // the window is due; the arrivals of its end come in
    std::chrono::steady_clock::time_point closing_time_;
    double delivered_share_ = 1;
    FeedState feed_state_ = FeedState::Stopped;  // the feed's own, under a ShortDelivery
};

}  // namespace timbralon
