#include "buffer_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "thread_priority.h"

namespace timbralon {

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
            fill_frames_ = 0;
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
        fill_frames_ = 0;
        started_ = false;
        state_ = FeedState::Stopped;
        delivered_frames_ = 0;
        dropped_frames_ = 0;
        lost_frames_ = 0;
    }
    Called(SourceCall::Close, nullptr, AddResult::Accepted);
}

void BufferQueue::RaiseConsumerPriority() { RaiseThreadPriority(); }

void BufferQueue::Frames(const StereoFrame* frames, std::size_t count) {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    while (count > 0) {
        if (queue_.empty()) {
            dropped_frames_ += count;
            return;
        }
        BufferHeader* header = queue_.front();
        const std::size_t capacity = header->BufferLength / sizeof(StereoFrame);
        const std::size_t take = std::min(count, capacity - fill_frames_);
        std::memcpy(header->Data + fill_frames_, frames, take * sizeof(StereoFrame));
        fill_frames_ += take;
        frames += take;
        count -= take;
        if (fill_frames_ == capacity) {
            header->BytesRecorded = static_cast<std::uint32_t>(capacity * sizeof(StereoFrame));
            header->Flags = (header->Flags & ~kHeaderInQueue) | kHeaderDone;
            queue_.erase(queue_.begin());
            fill_frames_ = 0;
            delivered_frames_ += capacity;
            receiver_->Post(BufferDone{device_, header, header->BytesRecorded});
        }
    }
}

void BufferQueue::Gap(std::size_t lost_frames) {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    lost_frames_ += lost_frames + fill_frames_;
    fill_frames_ = 0;
}

void BufferQueue::StateChanged(FeedState state) {
    std::lock_guard lock(mutex_);
    if (device_ != kNoDevice) state_ = state;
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
