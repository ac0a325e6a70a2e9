// An audio source without a sound server or a thread: it fills its queued buffers only when
// asked, from a function of the frame number, so that the ring can be driven step by step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio_source.h"
#include "device_queue.h"

namespace timbralon {

// The frame at a position counted from the device's start.
using FrameFunction = std::function<StereoFrame(std::uint64_t frame_index)>;

// A frame function: a sine of left_hz on the left and right_hz on the right at `sample_rate`
// frames per second, `amplitude` sample units peak, both starting at a phase of 0.5 radian.
FrameFunction SineFrames(double left_hz, double right_hz, std::int32_t sample_rate,
                         double amplitude = 16000);

// Everything runs on the calling thread: notifications are posted inside Fill and Reset.
class ScriptedSource final : public AudioSource {
public:
    explicit ScriptedSource(FrameFunction frames);

    // When refusing, Open returns a device that never records, as a real source does for a
    // format its server rejects; Fill then fills nothing.
    void RefuseOpens(bool refuse) { refuse_opens_ = refuse; }

    DeviceId Open(const CaptureFormat& format, NotificationSink& receiver) override;
    void PrepareHeader(DeviceId device, BufferHeader& header) override;
    void UnprepareHeader(DeviceId device, BufferHeader& header) override;
    AddResult AddBuffer(DeviceId device, BufferHeader& header) override;
    void Start(DeviceId device) override;
    void Reset(DeviceId device) override;
    void Close(DeviceId device) override;
    void RaiseConsumerPriority() override { ++priority_raises_; }

    // Records `frames` more frames of the open device into its queue (posting every buffer that
    // fills up), as a device does while time passes; frames without a buffer are dropped.
    void Record(std::uint64_t frames);
    // Records exactly what the buffer being filled still lacks; false when nothing is queued.
    bool FillNext();

    DeviceId OpenDevice() const { return device_; }
    const CaptureFormat& LastFormat() const { return format_; }
    std::vector<const BufferHeader*> Queued() const { return queue_.Queued(); }
    std::uint64_t DroppedFrames() const { return queue_.DroppedFrames(); }
    int PriorityRaises() const { return priority_raises_; }
    // Every call in order, as "Open", "Prepare", "Unprepare", "Add", "Start", "Reset", "Close".
    const std::vector<std::string>& Calls() const { return calls_; }
    // Every AddBuffer with its header and result, in order.
    struct AddRecord {
        const BufferHeader* header;
        AddResult result;
    };
    const std::vector<AddRecord>& Adds() const { return adds_; }
    void ClearCalls() {
        calls_.clear();
        adds_.clear();
    }

private:
    FrameFunction frames_;
    DeviceQueue queue_;
    DeviceId device_ = kNoDevice;
    CaptureFormat format_;
    bool refuse_opens_ = false;
    bool recording_ = false;
    std::uint64_t position_ = 0;
    std::vector<StereoFrame> chunk_;
    int priority_raises_ = 0;
    std::vector<std::string> calls_;
    std::vector<AddRecord> adds_;
};

}  // namespace timbralon
