#include "buffer_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "thread_priority.h"

namespace timbralon {

namespace {

bool IsSilent(const StereoFrame& frame) { return frame.left == 0 && frame.right == 0; }

std::uint64_t FramesOf(double seconds, std::uint32_t rate) {
    return static_cast<std::uint64_t>(seconds * rate + 0.5);
}

}  // namespace

bool IsStereo16(const CaptureFormat& format) {
    return format.FormatTag == 1 && format.Channels == 2 && format.BitsPerSample == 16 &&
           format.BlockAlign == 4 && format.SamplesPerSec > 0;
}

BufferQueue::BufferQueue(std::unique_ptr<FrameFeed> feed) : feed_(std::move(feed)) {}

BufferQueue::~BufferQueue() {
    // Not Close: a subclass's journal is gone by now.
    if (OpenDevice() != kNoDevice) feed_->Stop();
}

DeviceId BufferQueue::Open(const CaptureFormat& format, NotificationSink& receiver) {
    if (const DeviceId open = OpenDevice(); open != kNoDevice) Close(open);
    const DeviceId device = NewDeviceId();
    {
        std::lock_guard lock(mutex_);
        device_ = device;
        receiver_ = &receiver;
        state_ = FeedState::Connecting;
        source_ = {};
        guard_ = feed_->Guard();
        rate_ = format.SamplesPerSec;
        startup_ = guard_.settle_at_start ? Startup::Leading : Startup::Done;
        stream_frames_ = 0;
        startup_end_ = 0;
        startup_frames_ = 0;
        zero_run_ = 0;
        ForgetFill();
    }
    feed_->Start(format, *this);
    Called(SourceCall::Open, nullptr, AddResult::Accepted);
    return device;
}

void BufferQueue::PrepareHeader(DeviceId device, BufferHeader& header) {
    {
        std::lock_guard lock(mutex_);
        if (IsCurrent(device) && header.Data != nullptr &&
            header.BufferLength >= sizeof(StereoFrame)) {
            if (std::find(prepared_.begin(), prepared_.end(), &header) == prepared_.end())
                prepared_.push_back(&header);
            queue_.reserve(prepared_.size());
            header.Flags = (header.Flags & ~(kHeaderDone | kHeaderInQueue)) | kHeaderPrepared;
        }
    }
    Called(SourceCall::Prepare, &header, AddResult::Accepted);
}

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
        if (!IsCurrent(device) ||
            std::find(prepared_.begin(), prepared_.end(), &header) == prepared_.end()) {
            result = AddResult::NotAccepted;
        } else if (std::find(queue_.begin(), queue_.end(), &header) != queue_.end()) {
            result = AddResult::StillQueued;
        } else {
            header.Flags = (header.Flags & ~kHeaderDone) | kHeaderInQueue;
            header.BytesRecorded = 0;
            queue_.push_back(&header);
        }
    }
    Called(SourceCall::Add, &header, result);
    return result;
}

void BufferQueue::Start(DeviceId device) {
    {
        std::lock_guard lock(mutex_);
        if (IsCurrent(device)) started_ = true;
    }
    Called(SourceCall::Start, nullptr, AddResult::Accepted);
}

void BufferQueue::Reset(DeviceId device) {
    {
        std::lock_guard lock(mutex_);
        if (IsCurrent(device)) {
            started_ = false;
            for (BufferHeader* header : queue_) {
                header->BytesRecorded = static_cast<std::uint32_t>(
                    header == queue_.front() ? fill_frames_ * sizeof(StereoFrame) : 0);
                header->Flags = (header->Flags & ~kHeaderInQueue) | kHeaderDone;
                receiver_->Post(BufferDone{device_, header, header->BytesRecorded});
            }
            queue_.clear();
            ForgetFill();
        }
    }
    Called(SourceCall::Reset, nullptr, AddResult::Accepted);
}

void BufferQueue::Close(DeviceId device) {
    if (device != kNoDevice && device == OpenDevice()) {
        // Without the lock: the feed's thread may be waiting for it inside a callback, and Stop
        // joins that thread.
        feed_->Stop();
        std::lock_guard lock(mutex_);
        device_ = kNoDevice;
        receiver_ = nullptr;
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

void BufferQueue::ForgetFill() {
    fill_frames_ = 0;
    fill_has_sound_ = false;
    fill_has_silent_cycle_ = false;
}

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
        const std::uint64_t left = startup_end_ - std::min(startup_end_, stream_frames_);
        skip = static_cast<std::size_t>(std::min<std::uint64_t>(left, count));
        if (skip == left) startup_ = Startup::Done;
    }
    stream_frames_ += skip;
    startup_frames_ += skip;
    return skip;
}

void BufferQueue::ScanForSilentCycles(const StereoFrame* frames, std::size_t count) {
    const std::uint64_t cycle = std::max<std::uint64_t>(FramesOf(kSilentCycleSeconds, rate_), 1);
    for (std::size_t i = 0; i < count; ++i) {
        if (IsSilent(frames[i])) {
            if (++zero_run_ >= cycle) fill_has_silent_cycle_ = true;
        } else {
            zero_run_ = 0;
            fill_has_sound_ = true;
        }
    }
}

void BufferQueue::Frames(const StereoFrame* frames, std::size_t count) {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    if (startup_ != Startup::Done) {
        const std::size_t skip = StartupSkip(frames, count);
        frames += skip;
        count -= skip;
    }
    stream_frames_ += count;
    while (count > 0) {
        if (queue_.empty()) {
            dropped_frames_ += count;
            return;
        }
        BufferHeader* header = queue_.front();
        const std::size_t capacity = header->BufferLength / sizeof(StereoFrame);
        const std::size_t take = std::min(count, capacity - fill_frames_);
        std::memcpy(header->Data + fill_frames_, frames, take * sizeof(StereoFrame));
        if (guard_.silent_cycles_are_gaps) ScanForSilentCycles(frames, take);
        fill_frames_ += take;
        frames += take;
        count -= take;
        if (fill_frames_ == capacity) {
            if (fill_has_silent_cycle_ && fill_has_sound_) {
                // Sound with a hole of digital silence in it: no true reading. The buffer is
                // filled again from the frames that follow, as after a gap.
                lost_frames_ += capacity;
                ForgetFill();
                continue;
            }
            ForgetFill();
            header->BytesRecorded = static_cast<std::uint32_t>(capacity * sizeof(StereoFrame));
            header->Flags = (header->Flags & ~kHeaderInQueue) | kHeaderDone;
            queue_.erase(queue_.begin());
            delivered_frames_ += capacity;
            receiver_->Post(BufferDone{device_, header, header->BytesRecorded});
        }
    }
}

void BufferQueue::Gap(std::size_t lost_frames) {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    lost_frames_ += lost_frames + fill_frames_;
    // The hole keeps its place in the stream, so later fragments still end where buffers do.
    stream_frames_ += lost_frames;
    zero_run_ = 0;
    ForgetFill();
}

void BufferQueue::StateChanged(FeedState state) {
    std::lock_guard lock(mutex_);
    if (device_ == kNoDevice) return;
    state_ = state;
    if (receiver_ != nullptr) receiver_->StateChanged(device_, state);
}

void BufferQueue::SourceFound(SourceFormat source) {
    std::lock_guard lock(mutex_);
    if (device_ == kNoDevice) return;
    source_ = source;
    if (receiver_ != nullptr) receiver_->SourceFound(device_, source);
}

std::size_t BufferQueue::FramesUntilReport() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return 0;
    return queue_.front()->BufferLength / sizeof(StereoFrame) - fill_frames_;
}

std::vector<const BufferHeader*> BufferQueue::Queued() const {
    std::lock_guard lock(mutex_);
    return {queue_.begin(), queue_.end()};
}

}  // namespace timbralon
