/*
 * Keeps the buffer headers a consumer prepared and, in order, the ones it queued. Write fills the
 * front queued header and posts a BufferDone to the receiver when that header becomes full; Reset
 * posts every queued header early. Each consumer call names a device and does nothing unless that
 * device matches the one given to Begin. Add accepts only prepared headers, and Unprepare leaves a
 * queued header alone. Write and Discontinuity act only between Start and Reset. One mutex guards
 * all of this state.
 */
#include "device_queue.h"

#include <algorithm>
#include <cstring>

namespace timbralon {

// The delivered, dropped and lost counters are reset here but not in End, so after End they still
// hold the last device's totals.
void DeviceQueue::Begin(DeviceId device, NotificationSink& receiver) {
    std::lock_guard lock(mutex_);
    device_ = device;
    receiver_ = &receiver;
    prepared_.clear();
    queue_.clear();
    fill_frames_ = 0;
    started_ = false;
    delivered_frames_ = 0;
    dropped_frames_ = 0;
    lost_frames_ = 0;
}

void DeviceQueue::End() {
    std::lock_guard lock(mutex_);
    device_ = kNoDevice;
    receiver_ = nullptr;
    prepared_.clear();
    queue_.clear();
    fill_frames_ = 0;
    started_ = false;
}

void DeviceQueue::Prepare(DeviceId device, BufferHeader& header) {
    std::lock_guard lock(mutex_);
    // Refusing a buffer too small for one whole frame keeps the capacity in Write at 1 or more, so
    // its fill loop always moves forward.
    if (!IsCurrent(device) || header.Data == nullptr || header.BufferLength < sizeof(StereoFrame))
        return;
    // Preparing the same header twice keeps one entry, but its flags are still reset below.
    if (std::find(prepared_.begin(), prepared_.end(), &header) == prepared_.end())
        prepared_.push_back(&header);
    queue_.reserve(prepared_.size());
    header.Flags = (header.Flags & ~(kHeaderDone | kHeaderInQueue)) | kHeaderPrepared;
}

void DeviceQueue::Unprepare(DeviceId device, BufferHeader& header) {
    std::lock_guard lock(mutex_);
    if (!IsCurrent(device)) return;
    // A queued header stays prepared, because Write may still be copying into it through the
    // queue.
    if (std::find(queue_.begin(), queue_.end(), &header) != queue_.end()) return;
    const auto found = std::find(prepared_.begin(), prepared_.end(), &header);
    if (found == prepared_.end()) return;
    prepared_.erase(found);
    header.Flags &= ~kHeaderPrepared;
}

AddResult DeviceQueue::Add(DeviceId device, BufferHeader& header) {
    std::lock_guard lock(mutex_);
    if (!IsCurrent(device)) return AddResult::NotAccepted;
    if (std::find(prepared_.begin(), prepared_.end(), &header) == prepared_.end())
        return AddResult::NotAccepted;
    // Adding a header that is already queued leaves its place in line and its fill unchanged.
    if (std::find(queue_.begin(), queue_.end(), &header) != queue_.end())
        return AddResult::StillQueued;
    header.Flags = (header.Flags & ~kHeaderDone) | kHeaderInQueue;
    header.BytesRecorded = 0;
    queue_.push_back(&header);
    return AddResult::Accepted;
}

void DeviceQueue::Start(DeviceId device) {
    std::lock_guard lock(mutex_);
    if (IsCurrent(device)) started_ = true;
}

void DeviceQueue::Reset(DeviceId device) {
    std::lock_guard lock(mutex_);
    if (!IsCurrent(device)) return;
    started_ = false;
    // Every queued header is handed back at once, in queue order. Only the front one holds frames,
    // so it reports fill_frames_ times 4 bytes (300 frames filled gives 1200) and the rest report
    // 0.
    for (BufferHeader* header : queue_) {
        header->BytesRecorded = static_cast<std::uint32_t>(
            header == queue_.front() ? fill_frames_ * sizeof(StereoFrame) : 0);
        header->Flags = (header->Flags & ~kHeaderInQueue) | kHeaderDone;
        receiver_->Post(BufferDone{device_, header, header->BytesRecorded});
    }
    queue_.clear();
    fill_frames_ = 0;
}

void DeviceQueue::Write(const StereoFrame* frames, std::size_t count) {
    std::lock_guard lock(mutex_);
    // Frames that arrive before Start or after Reset are discarded without being counted as
    // dropped.
    if (!started_) return;
    while (count > 0) {
        if (queue_.empty()) {
            // Once no buffer is queued, all remaining frames of this call count as dropped, even
            // if some of them were already copied.
            dropped_frames_ += count;
            return;
        }
        BufferHeader* header = queue_.front();
        const std::size_t capacity = header->BufferLength / sizeof(StereoFrame);
        // Example: a 4096-byte buffer holds 1024 frames. With 1000 already filled and 100
        // arriving, 24 complete it, and the loop puts the other 76 into the next queued header.
        const std::size_t take = std::min(count, capacity - fill_frames_);
        std::memcpy(header->Data + fill_frames_, frames, take * sizeof(StereoFrame));
        fill_frames_ += take;
        frames += take;
        count -= take;
        if (fill_frames_ == capacity) {
            header->BytesRecorded = static_cast<std::uint32_t>(capacity * sizeof(StereoFrame));
            header->Flags = (header->Flags & ~kHeaderInQueue) | kHeaderDone;
            // Erasing the front moves the next header up in fill order, and the reset fill count
            // starts it from its first frame.
            queue_.erase(queue_.begin());
            fill_frames_ = 0;
            delivered_frames_ += capacity;
            receiver_->Post(BufferDone{device_, header, header->BytesRecorded});
        }
    }
}

void DeviceQueue::Discontinuity(std::size_t lost_frames) {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    // The partly filled buffer stays at the front and is refilled from its start, so the frames
    // already in it join the lost count.
    lost_frames_ += lost_frames + fill_frames_;
    fill_frames_ = 0;
}

bool DeviceQueue::Started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::uint64_t DeviceQueue::DeliveredFrames() const {
    std::lock_guard lock(mutex_);
    return delivered_frames_;
}

std::uint64_t DeviceQueue::DroppedFrames() const {
    std::lock_guard lock(mutex_);
    return dropped_frames_;
}

std::uint64_t DeviceQueue::LostFrames() const {
    std::lock_guard lock(mutex_);
    return lost_frames_;
}

std::size_t DeviceQueue::QueuedCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t DeviceQueue::FramesUntilReport() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return 0;
    return queue_.front()->BufferLength / sizeof(StereoFrame) - fill_frames_;
}

std::vector<const BufferHeader*> DeviceQueue::Queued() const {
    std::lock_guard lock(mutex_);
    return {queue_.begin(), queue_.end()};
}

}  // namespace timbralon
