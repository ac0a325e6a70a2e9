// The queue side of an audio source, shared by every source: which headers are prepared and
// queued, the in-order filling from a capture thread, the reports and the dropped-frame count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audio_source.h"

namespace timbralon {

// Thread-safe: the consumer-thread calls and Write from the capture thread may interleave.
// Notifications are posted while the lock is held, so they reach the sink in fill order.
class DeviceQueue {
public:
    // Consumer thread. Begin and End bracket one device: Begin forgets the previous one's
    // headers and counters.
    void Begin(DeviceId device, NotificationSink& receiver);
    void End();

    void Prepare(DeviceId device, BufferHeader& header);
    void Unprepare(DeviceId device, BufferHeader& header);
    AddResult Add(DeviceId device, BufferHeader& header);
    void Start(DeviceId device);
    void Reset(DeviceId device);

    // Capture thread. Copies `frames` into the queued buffers in order, posting each one that
    // becomes full; frames that find no buffer queued are dropped and counted. Ignored before
    // Start and after Reset.
    void Write(const StereoFrame* frames, std::size_t count);

    // Capture thread: the audio has a gap (the server lost data). The frames already in the
    // buffer being filled are discarded, so that no buffer is reported with a seam in it; the
    // buffer starts again from its beginning. Both the gap and the discarded frames count as
    // lost, not as dropped.
    void Discontinuity(std::size_t lost_frames);

    bool Started() const;
    std::uint64_t DeliveredFrames() const;  // frames in buffers reported full
    std::uint64_t DroppedFrames() const;    // frames that found no buffer queued
    std::uint64_t LostFrames() const;       // frames of gaps, and the frames a gap cut off
    std::size_t QueuedCount() const;
    // Frames the buffer being filled still lacks; 0 when nothing is queued.
    std::size_t FramesUntilReport() const;
    // Headers in queue order, the one being filled first.
    std::vector<const BufferHeader*> Queued() const;

private:
    bool IsCurrent(DeviceId device) const { return device != kNoDevice && device == device_; }

    mutable std::mutex mutex_;
    DeviceId device_ = kNoDevice;
    NotificationSink* receiver_ = nullptr;
    std::vector<BufferHeader*> prepared_;
    std::vector<BufferHeader*> queue_;  // capacity reserved at Prepare: Add never allocates
    std::size_t fill_frames_ = 0;  // frames already in queue_.front()
    bool started_ = false;
    std::uint64_t delivered_frames_ = 0;
    std::uint64_t dropped_frames_ = 0;
    std::uint64_t lost_frames_ = 0;
};

}  // namespace timbralon
