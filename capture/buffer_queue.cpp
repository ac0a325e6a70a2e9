/*
 * Implements the queue side of the audio source contract. The consumer-thread calls (Open,
 * PrepareHeader, AddBuffer, Start, Reset, Close) edit the device identity, the prepared list and
 * the queue under mutex_. The feed's thread pushes frames through Frames, FineFrames and Gap into
 * Put, which copies them into the front header and posts a BufferDone once it is full. Before
 * frames reach a buffer, Put weighs the stream's delivery and drops a start-up transient. A full
 * buffer holding a missed graph cycle (exact zeros, a resampled hush or a seam) is refilled
 * instead of posted.
 */
#include "buffer_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "thread_priority.h"

namespace timbralon {

namespace {

// A frame counts as silent only when both channels are exactly zero, so any nonzero sample,
// however small, ends the leading silence in StartupSkip.
bool IsSilent(const StereoFrame& frame) { return frame.left == 0 && frame.right == 0; }

// Channel 0 is left, and any other index reads right.
constexpr std::int16_t Sample(const StereoFrame& frame, std::size_t channel) {
    return channel == 0 ? frame.left : frame.right;
}

// Arrivals this close together are one burst.
constexpr std::chrono::milliseconds kBurstTime{20};

// Rounds to the nearest frame: 0.005 s at 44100 Hz is 220.5, plus 0.5 truncates to 221; at 48000
// Hz it gives 240.
std::uint64_t FramesOf(double seconds, std::uint32_t rate) {
    return static_cast<std::uint64_t>(seconds * rate + 0.5);
}

}  // namespace

// True only for PCM (tag 1), two channels, 16 bits, 4-byte frames and a nonzero rate; a rate of 0
// fails even when every other field matches.
bool IsStereo16(const CaptureFormat& format) {
    return format.FormatTag == 1 && format.Channels == 2 && format.BitsPerSample == 16 &&
           format.BlockAlign == 4 && format.SamplesPerSec > 0;
}

BufferQueue::BufferQueue(std::unique_ptr<FrameFeed> feed) : feed_(std::move(feed)) {}

BufferQueue::~BufferQueue() {
    // Not Close: a subclass's journal is gone by now.
    if (OpenDevice() != kNoDevice) feed_->Stop();
}

// The new device's stream state is reset under the lock before the feed starts, because the feed
// may call back as soon as Start runs. The delivered, dropped and lost counters are not touched
// here; Close clears them.
DeviceId BufferQueue::Open(const CaptureFormat& format, NotificationSink& receiver,
                           FineSamples fine) {
    // Close takes the lock itself and stops the feed, so it must run before this method takes
    // mutex_.
    if (const DeviceId open = OpenDevice(); open != kNoDevice) Close(open);
    const DeviceId device = NewDeviceId();
    {
        std::lock_guard lock(mutex_);
        device_ = device;
        receiver_ = &receiver;
        fine_ = fine == FineSamples::On;
        state_ = FeedState::Connecting;
        source_ = {};
        // The guard is taken afresh from the feed at each open and decides the settling, the
        // delivery check and the gap checks for this stream.
        guard_ = feed_->Guard();
        rate_ = format.SamplesPerSec;
        startup_ = guard_.settle_at_start ? Startup::Leading : Startup::Done;
        stream_frames_ = 0;
        startup_end_ = 0;
        startup_frames_ = 0;
        zero_run_ = {};
        ForgetFill();
        // With check_delivery the stream starts Counting: its frames count as start-up frames and
        // reach no buffer until a window is weighed Whole.
        weighing_ = guard_.check_delivery;
        delivery_ = weighing_ ? Delivery::Counting : Delivery::Whole;
        window_open_ = false;
        closing_ = false;
        delivered_share_ = 1;
        feed_state_ = FeedState::Connecting;
    }
    // Started without the lock, since the feed's thread takes mutex_ in its callbacks.
    feed_->Start(format, *this);
    // Like every contract call here, the journal hook runs after the lock is released, whether or
    // not the call took effect.
    Called(SourceCall::Open, nullptr, AddResult::Accepted);
    return device;
}

// Refused silently for another device, a null Data or a buffer shorter than one frame; a header
// prepared twice is listed once.
void BufferQueue::PrepareHeader(DeviceId device, BufferHeader& header) {
    {
        std::lock_guard lock(mutex_);
        if (IsCurrent(device) && header.Data != nullptr &&
            header.BufferLength >= sizeof(StereoFrame)) {
            if (std::find(prepared_.begin(), prepared_.end(), &header) == prepared_.end())
                prepared_.push_back(&header);
            // The queue never holds more than the prepared headers, because AddBuffer needs a
            // prepared one that is not yet queued, so this reserve keeps AddBuffer's push_back
            // from allocating.
            queue_.reserve(prepared_.size());
            // Re-preparing clears the done and queued bits and keeps the ring's other bits, such
            // as kHeaderBeginLoop.
            header.Flags = (header.Flags & ~(kHeaderDone | kHeaderInQueue)) | kHeaderPrepared;
        }
    }
    Called(SourceCall::Prepare, &header, AddResult::Accepted);
}

// A header still in the queue, or not prepared for this device, stays prepared, so a queued header
// needs a Reset first.
void BufferQueue::UnprepareHeader(DeviceId device, BufferHeader& header) {
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find(prepared_.begin(), prepared_.end(), &header);
        if (IsCurrent(device) && found != prepared_.end() &&
            std::find(queue_.begin(), queue_.end(), &header) == queue_.end()) {
            prepared_.erase(found);
            header.Flags &= ~kHeaderPrepared;
        }
    }
    Called(SourceCall::Unprepare, &header, AddResult::Accepted);
}

AddResult BufferQueue::AddBuffer(DeviceId device, BufferHeader& header) {
    AddResult result = AddResult::Accepted;
    {
        std::lock_guard lock(mutex_);
        // An unprepared header or another device gives NotAccepted; only a prepared header already
        // in the queue gives StillQueued, and it keeps its place and flags.
        if (!IsCurrent(device) ||
            std::find(prepared_.begin(), prepared_.end(), &header) == prepared_.end()) {
            result = AddResult::NotAccepted;
        } else if (std::find(queue_.begin(), queue_.end(), &header) != queue_.end()) {
            result = AddResult::StillQueued;
        } else {
            // BytesRecorded is zeroed so a header taken back after an earlier fill reports nothing
            // until Put or Reset writes it again.
            header.Flags = (header.Flags & ~kHeaderDone) | kHeaderInQueue;
            header.BytesRecorded = 0;
            queue_.push_back(&header);
        }
    }
    Called(SourceCall::Add, &header, result);
    return result;
}

// Until started_ is set, Put ignores frames entirely: they count neither as dropped nor as lost.
void BufferQueue::Start(DeviceId device) {
    {
        std::lock_guard lock(mutex_);
        if (IsCurrent(device)) started_ = true;
    }
    Called(SourceCall::Start, nullptr, AddResult::Accepted);
}

// Posting under the lock keeps these notifications after every BufferDone Put already posted, in
// queue order. Only the front header holds frames: with 300 filled it reports 1200 bytes and the
// coarsest fine step seen, while every header behind it reports 0 bytes and step 0. With started_
// false, later frames are ignored until the next Start.
void BufferQueue::Reset(DeviceId device) {
    {
        std::lock_guard lock(mutex_);
        if (IsCurrent(device)) {
            started_ = false;
            for (BufferHeader* header : queue_) {
                header->BytesRecorded = static_cast<std::uint32_t>(
                    header == queue_.front() ? fill_frames_ * sizeof(StereoFrame) : 0);
                header->FineStep = header == queue_.front() ? fill_step_ : 0;
                header->Flags = (header->Flags & ~kHeaderInQueue) | kHeaderDone;
                receiver_->Post(BufferDone{device_, header, header->BytesRecorded});
            }
            queue_.clear();
            ForgetFill();
        }
    }
    Called(SourceCall::Reset, nullptr, AddResult::Accepted);
}

// Only the open device is closed; any other id still reaches the journal hook. The counters and
// both header lists are cleared, so a later Open starts from zero.
void BufferQueue::Close(DeviceId device) {
    if (device != kNoDevice && device == OpenDevice()) {
        // Without the lock: the feed's thread may be waiting for it inside a callback, and Stop
        // joins that thread.
        feed_->Stop();
        std::lock_guard lock(mutex_);
        device_ = kNoDevice;
        receiver_ = nullptr;
        fine_ = false;
        prepared_.clear();
        queue_.clear();
        ForgetFill();
        started_ = false;
        state_ = FeedState::Stopped;
        source_ = {};
        delivered_frames_ = 0;
        dropped_frames_ = 0;
        lost_frames_ = 0;
    }
    Called(SourceCall::Close, nullptr, AddResult::Accepted);
}

void BufferQueue::RaiseConsumerPriority() { RaiseThreadPriority(); }

// zero_run_ survives this, so a zero run straddling two buffers still counts in the next; only Gap
// and Open clear it.
void BufferQueue::ForgetFill() {
    fill_frames_ = 0;
    fill_step_ = 0;
    fill_has_sound_ = {};
    fill_has_silent_cycle_ = {};
}

// In Leading, a chunk of zeros is skipped whole until the stream reaches one buffer's frames; once
// sound appears the transient's end is set and this same call goes on as Settling. Example: first
// sound at stream frame 1000, 48000 Hz, 256-frame fragments, 4096-frame buffers: 1000 + 240 =
// 1240, rounded up to 1280, so frames below 1280 are skipped.
std::size_t BufferQueue::StartupSkip(const StereoFrame* frames, std::size_t count) {
    std::size_t skip = 0;
    if (startup_ == Startup::Leading) {
        // Never more than one buffer: a truly silent input still reads.
        const std::uint64_t limit = prepared_.empty()
                                        ? static_cast<std::uint64_t>(kFramesPerBuffer)
                                        : prepared_.front()->BufferLength / sizeof(StereoFrame);
        std::size_t zeros = 0;
        while (zeros < count && IsSilent(frames[zeros])) ++zeros;
        if (zeros < count) {
            const std::uint64_t first_sound = stream_frames_ + zeros;
            if (first_sound == 0) {
                // A stream that starts with sound has no transient to drop.
                startup_ = Startup::Done;
                return 0;
            }
            // A fragment size of 0 is taken as 1, so the rounding below never divides by zero.
            const std::uint64_t fragment = std::max<std::uint64_t>(guard_.fragment_frames, 1);
            const std::uint64_t settled = first_sound + FramesOf(kSettleSeconds, rate_);
            startup_end_ = std::min((settled + fragment - 1) / fragment * fragment, limit);
            startup_ = Startup::Settling;
        } else if (stream_frames_ + count >= limit) {
            startup_end_ = limit;
            startup_ = Startup::Settling;
        } else {
            skip = count;
        }
    }
    if (startup_ == Startup::Settling) {
        // The min keeps left at 0 when the stream is already past the end, as after a Gap advanced
        // stream_frames_.
        const std::uint64_t left = startup_end_ - std::min(startup_end_, stream_frames_);
        skip = static_cast<std::size_t>(std::min<std::uint64_t>(left, count));
        if (skip == left) startup_ = Startup::Done;
    }
    // Both totals include the skipped frames; Put adds the kept ones to stream_frames_ afterwards.
    stream_frames_ += skip;
    startup_frames_ += skip;
    return skip;
}

// Arrivals within kBurstTime of each other at the start restart the window uncounted, so the
// backlog a server hands a new stream does not inflate the share. A window is due after
// kDeliveryCheckSeconds while Counting and kDeliveryWindowSeconds after that, but is weighed only
// at the first arrival more than kBurstTime after the previous one, so a catch-up burst at its end
// is included.
bool BufferQueue::WeighDelivery(std::size_t count) {
    const std::chrono::steady_clock::time_point now = Now();
    if (!window_open_ || (starting_ && now - last_arrival_ <= kBurstTime)) {
        // What the server kept for the new stream comes as a burst first: the first window
        // begins after it.
        window_open_ = true;
        starting_ = true;
        window_start_ = now;
        last_arrival_ = now;
        window_frames_ = 0;
        return delivery_ == Delivery::Whole;
    }
    starting_ = false;
    // Example: 12000 frames over a 0.5 s window at 48000 Hz give 12000 / 24000 = 0.5, below 0.75,
    // so the stream turns Short.
    if (closing_ && now - last_arrival_ > kBurstTime) {
        // The window is weighed once the arrivals at its end are all in: after a stall the server
        // hands over what it kept in one burst.
        delivered_share_ =
            static_cast<double>(window_frames_) /
            (std::chrono::duration<double>(closing_time_ - window_start_).count() * rate_);
        closing_ = false;
        // The next window starts at the burst's last arrival, and this arrival's frames are its
        // first.
        window_start_ = last_arrival_;
        window_frames_ = 0;
        const Delivery was = delivery_;
        delivery_ = delivered_share_ >= kMinDeliveredShare ? Delivery::Whole : Delivery::Short;
        if (delivery_ != was) {
            // What was collected of a short stream is no reading, nor a seam with what follows.
            lost_frames_ += fill_frames_;
            ForgetFill();
            // Counting turning Whole is not reported: the receiver hears only ShortDelivery and,
            // when it ends, the feed's own state again.
            if (delivery_ == Delivery::Short) {
                ReportState(FeedState::ShortDelivery);
            } else if (was == Delivery::Short) {
                ReportState(feed_state_);
            }
        }
    }
    // Added after any weighing, so this arrival belongs to the new window and is judged by the new
    // delivery_.
    window_frames_ += count;
    if (!closing_ &&
        now - window_start_ >= std::chrono::duration<double>(delivery_ == Delivery::Counting
                                                                 ? kDeliveryCheckSeconds
                                                                 : kDeliveryWindowSeconds)) {
        closing_ = true;
        closing_time_ = now;
    }
    last_arrival_ = now;
    return delivery_ == Delivery::Whole;
}

// Each channel's zero run carries over between calls through zero_run_; a sample of magnitude
// kSoundLevel (256) or more counts as sound, and any nonzero sample ends the run.
void BufferQueue::ScanForSilentCycles(const StereoFrame* frames, std::size_t count) {
    for (std::size_t channel = 0; channel < 2; ++channel) {
        std::size_t run = zero_run_[channel];
        bool silent_cycle = fill_has_silent_cycle_[channel];
        bool sound = fill_has_sound_[channel];
        for (std::size_t i = 0; i < count; ++i) {
            const std::int16_t sample = Sample(frames[i], channel);
            if (sample == 0) {
                if (++run >= kSilentCycleFrames) silent_cycle = true;
            } else {
                run = 0;
                if (std::abs(sample) >= kSoundLevel) sound = true;
            }
        }
        zero_run_[channel] = run;
        fill_has_silent_cycle_[channel] = silent_cycle;
        fill_has_sound_[channel] = sound;
    }
}

// Both conditions must hold on the same channel, in any order within the buffer: a channel silent
// throughout never counts, however long its zeros.
bool BufferQueue::FillHasSilentCycle() const {
    return (fill_has_silent_cycle_[0] && fill_has_sound_[0]) ||
           (fill_has_silent_cycle_[1] && fill_has_sound_[1]);
}

// An unknown source, or one reporting rate 0, counts as not resampled.
bool BufferQueue::IsResampled() const {
    return source_ && source_->RateHz != 0 && source_->RateHz != rate_;
}

// A channel whose peak is below kSoundLevel is not judged. Example: peak 10000 gives a hush level
// of 39, and a run of 20 to 256 frames at or below 39 between two louder frames is a hushed cycle.
// A hush at the very start or end of the buffer never counts, since a run is checked only when a
// louder frame ends it.
bool HasResampledCycle(const StereoFrame* frames, std::size_t count) {
    for (std::size_t channel = 0; channel < 2; ++channel) {
        int peak = 0;
        for (std::size_t i = 0; i < count; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(Sample(frames[i], channel))));
        if (peak < kSoundLevel) continue;
        const int hush = peak / kHushRatio;
        std::size_t run = 0;
        bool after_sound = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (std::abs(static_cast<int>(Sample(frames[i], channel))) <= hush) {
                ++run;
                continue;
            }
            // A hush that began after sound and ends in it, as long as a missed cycle leaves one.
            if (after_sound && run >= kHushedCycleFrames.first &&
                run <= kHushedCycleFrames.second) {
                return true;
            }
            run = 0;
            after_sound = true;
        }
    }
    return false;
}

namespace {

// The periods between one channel's rising crossings of its midline, each crossing placed
// between the two frames around it; a crossing counts once the channel has been below the
// midline by a quarter of its half swing, so that noise on a slow slope makes no extra one.
template <std::int16_t StereoFrame::*kChannel>
void RisingPeriods(const StereoFrame* frames, std::size_t count, std::vector<double>& periods) {
    // periods is left empty for fewer than two frames or a swing below 2 * kSoundLevel (512).
    periods.clear();
    if (count < 2) return;
    int low = frames[0].*kChannel;
    int high = low;
    for (std::size_t i = 1; i < count; ++i) {
        const int sample = frames[i].*kChannel;
        low = std::min(low, sample);
        high = std::max(high, sample);
    }
    if (high - low < 2 * kSoundLevel) return;
    // In whole sample units, doubled, so that the scan compares integers.
    const int midline2 = low + high;
    // Example: low -1000, high 1000 give midline2 0 and arm below -500 doubled, -250 in samples: a
    // quarter of the half swing.
    const int armed_below2 = midline2 - (high - low) / 4;
    bool armed = false;
    double last = -1;
    int before2 = 2 * (frames[0].*kChannel);
    for (std::size_t i = 1; i < count; ++i) {
        const int sample2 = 2 * (frames[i].*kChannel);
        armed = armed || sample2 < armed_below2;
        if (armed && before2 < midline2 && sample2 >= midline2) {
            armed = false;
            // Linear interpolation: before2 -100 and sample2 300 around midline2 0 place the
            // crossing a quarter of the way, at i - 1 + 0.25; the divisor is positive because
            // sample2 >= midline2 > before2.
            const double at = static_cast<double>(i - 1) +
                              static_cast<double>(midline2 - before2) / (sample2 - before2);
            // The first crossing only sets the start, so n crossings give n - 1 periods.
            if (last >= 0) periods.push_back(at - last);
            last = at;
        }
        before2 = sample2;
    }
}

}  // namespace

bool HasSeam(const StereoFrame* frames, std::size_t count) {
    // thread_local keeps both vectors' storage between calls on the feed's thread, so each buffer
    // reuses it.
    thread_local std::vector<double> periods;
    thread_local std::vector<double> sorted;
    for (int channel = 0; channel < 2; ++channel) {
        if (channel == 0) {
            RisingPeriods<&StereoFrame::left>(frames, count, periods);
        } else {
            RisingPeriods<&StereoFrame::right>(frames, count, periods);
        }
        if (periods.size() < kFewestSeamPeriods) continue;
        sorted = periods;
        // For an even count, nth_element picks the upper of the two middle periods.
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::nth_element(sorted.begin(), middle, sorted.end());
        const double median = *middle;
        // Example: a median of 100 frames gives tolerance 0.5 and a seam limit of 2; a period of
        // 150 is half a turn, 50 frames past whole, a seam, while 200 is exactly two periods and
        // is not.
        const double tolerance = std::max(kSteadyTolerance.first, kSteadyTolerance.second * median);
        std::size_t steady = 0;
        bool seam = false;
        for (const double period : periods) {
            const double off = std::abs(period - median);
            if (off <= tolerance) ++steady;
            // A crossing the noise hid makes a period of two: whole periods are no seam, and
            // a seam of whole periods changes no reading.
            const double turns = (period - median) / median;
            const double past_whole = std::abs(turns - std::round(turns)) * median;
            if (past_whole > std::max(kSeamFrames, 4 * tolerance)) seam = true;
        }
        // A seam counts only in a channel that is otherwise steady; the first such channel
        // decides.
        if (seam &&
            static_cast<double>(steady) >= kSteadyShare * static_cast<double>(periods.size()))
            return true;
    }
    return false;
}

void BufferQueue::Frames(const StereoFrame* frames, std::size_t count) {
    std::lock_guard lock(mutex_);
    Put(frames, nullptr, 1, count);
}

void BufferQueue::FineFrames(const StereoFrame* frames, const float* fine, double step,
                             std::size_t count) {
    std::lock_guard lock(mutex_);
    Put(frames, fine, step, count);
}

// Weighing comes before the start-up skip, so frames the skip drops still count as arrivals in
// time; the fine pointer moves two floats per frame, in step with frames.
void BufferQueue::Put(const StereoFrame* frames, const float* fine, double step,
                      std::size_t count) {
    if (!started_) return;
    const bool whole = !weighing_ || WeighDelivery(count);
    if (startup_ != Startup::Done) {
        const std::size_t skip = StartupSkip(frames, count);
        frames += skip;
        if (fine != nullptr) fine += 2 * skip;
        count -= skip;
    }
    stream_frames_ += count;
    if (!whole) {
        // Counted while the stream's delivery is being checked; lost while it is short.
        (delivery_ == Delivery::Counting ? startup_frames_ : lost_frames_) += count;
        return;
    }
    // Frames left after the front buffer fills go to the next queued one; a buffer rejected below
    // is refilled from the rest of this chunk.
    while (count > 0) {
        if (queue_.empty()) {
            dropped_frames_ += count;
            return;
        }
        BufferHeader* header = queue_.front();
        const std::size_t capacity = header->BufferLength / sizeof(StereoFrame);
        const std::size_t take = std::min(count, capacity - fill_frames_);
        std::memcpy(header->Data + fill_frames_, frames, take * sizeof(StereoFrame));
        if (header->Fine != nullptr) {
            float* to = header->Fine + 2 * fill_frames_;
            if (fine != nullptr) {
                std::memcpy(to, fine, 2 * take * sizeof(float));
            } else {
                // Without finer samples the 16-bit values are widened to floats, which is exact.
                for (std::size_t i = 0; i < take; ++i) {
                    to[2 * i] = frames[i].left;
                    to[2 * i + 1] = frames[i].right;
                }
            }
            // A buffer's step is the coarsest of its parts: a 16-bit chunk (1) beside float ones
            // (0) gives 1.
            fill_step_ = std::max(fill_step_, fine != nullptr ? step : 1.0);
        }
        // Zeros are scanned as they land, so a run spanning chunks is seen; the hush and seam
        // checks look only at the full buffer.
        if (guard_.silent_cycles_are_gaps) ScanForSilentCycles(frames, take);
        fill_frames_ += take;
        frames += take;
        if (fine != nullptr) fine += 2 * take;
        count -= take;
        if (fill_frames_ == capacity) {
            // All three checks apply only when the guard sets silent_cycles_are_gaps, and the hush
            // check only on a stream known to be resampled. A rejected buffer stays at the front,
            // emptied, so the frames after the bad stretch fill it again.
            if ((guard_.silent_cycles_are_gaps && FillHasSilentCycle()) ||
                (guard_.silent_cycles_are_gaps && IsResampled() &&
                 HasResampledCycle(header->Data, capacity)) ||
                (guard_.silent_cycles_are_gaps && HasSeam(header->Data, capacity))) {
                // Sound with a hole of digital silence in it: no true reading. The buffer is
                // filled again from the frames that follow, as after a gap.
                lost_frames_ += capacity;
                ForgetFill();
                continue;
            }
            // Written even for a header without Fine, where fill_step_ stays 0.
            header->FineStep = fill_step_;
            ForgetFill();
            header->BytesRecorded = static_cast<std::uint32_t>(capacity * sizeof(StereoFrame));
            header->Flags = (header->Flags & ~kHeaderInQueue) | kHeaderDone;
            queue_.erase(queue_.begin());
            delivered_frames_ += capacity;
            receiver_->Post(BufferDone{device_, header, header->BytesRecorded});
        }
    }
}

// Ignored before Start. The lost frames are weighed as arrivals because they took their time, and
// the part-filled buffer is discarded so the next reported one holds contiguous audio: a 100-frame
// gap with 500 frames filled adds 600 to the lost count.
void BufferQueue::Gap(std::size_t lost_frames) {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    // Lost frames took their time too.
    if (weighing_) WeighDelivery(lost_frames);
    lost_frames_ += lost_frames + fill_frames_;
    // The hole keeps its place in the stream, so later fragments still end where buffers do.
    stream_frames_ += lost_frames;
    // Clearing the zero runs keeps zeros on either side of the hole from joining into one silent
    // cycle.
    zero_run_ = {};
    ForgetFill();
}

void BufferQueue::StateChanged(FeedState state) {
    std::lock_guard lock(mutex_);
    if (device_ == kNoDevice) return;
    // The feed's state is always remembered so that leaving ShortDelivery can report it; Recording
    // states are held back while short, any other state is told at once.
    feed_state_ = state;
    // A short stream stays short while the feed still records; an end of the feed is told.
    const bool recording = state == FeedState::Recording || state == FeedState::RecordingFallback;
    if (delivery_ == Delivery::Short && recording) return;
    ReportState(state);
}

// state_ is what State() returns, so it can show ShortDelivery while feed_state_ keeps the feed's
// own.
void BufferQueue::ReportState(FeedState state) {
    state_ = state;
    if (receiver_ != nullptr) receiver_->StateChanged(device_, state);
}

void BufferQueue::SourceFound(SourceFormat source) {
    std::lock_guard lock(mutex_);
    if (device_ == kNoDevice) return;
    source_ = source;
    // Only a stream resampled up is capped: a source at the stream's rate or above needs no
    // weighing, and a stream moved to a slower source is weighed from now on.
    const bool weigh = guard_.check_delivery && source.RateHz < rate_;
    // Example: for a 48000 Hz stream, a 44100 Hz source turns weighing on and a 48000 Hz one turns
    // it off. A change restarts the window with delivery Whole, so frames keep filling buffers
    // while the first window is measured, unlike the Counting start of Open.
    if (weigh != weighing_) {
        weighing_ = weigh;
        window_open_ = false;
        closing_ = false;
        if (!weigh && delivery_ == Delivery::Short) ReportState(feed_state_);
        delivery_ = Delivery::Whole;
    }
    if (receiver_ != nullptr) receiver_->SourceFound(device_, source);
}

// Example: a 4096-frame front buffer holding 1000 frames lacks 3096.
std::size_t BufferQueue::FramesUntilReport() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return 0;
    return queue_.front()->BufferLength / sizeof(StereoFrame) - fill_frames_;
}

// Copies the pointers under the lock; the headers themselves belong to the ring.
std::vector<const BufferHeader*> BufferQueue::Queued() const {
    std::lock_guard lock(mutex_);
    return {queue_.begin(), queue_.end()};
}

}  // namespace timbralon
