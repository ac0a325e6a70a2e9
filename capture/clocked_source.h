// An audio source without a sound card: a capture thread produces frames in real time, at the
// format's rate, from a recording or a generator. For demonstrations and tests without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio_source.h"
#include "scripted_source.h"

namespace timbralon {

// Writes the next `frames` frames to `out`. Called on the capture thread only.
using FrameProducer = std::function<void(StereoFrame* out, std::size_t frames)>;

// Makes the producer for a device at `format`; an empty producer refuses the format, and the
// device then never records. Called on the consumer thread at each Open.
using ProducerFactory = std::function<FrameProducer(const CaptureFormat& format)>;

// A producer that plays a frame function from frame 0 on.
FrameProducer ProducerFromFunction(FrameFunction frames);

// Each Open starts a capture thread that, every 10 ms, produces the frames that the clock says
// are due and copies them into the queued buffers; Close stops and joins it.
class ClockedSource final : public AudioSource {
public:
    explicit ClockedSource(ProducerFactory factory);
    ~ClockedSource() override;
    ClockedSource(const ClockedSource&) = delete;
    ClockedSource& operator=(const ClockedSource&) = delete;

    DeviceId Open(const CaptureFormat& format, NotificationSink& receiver) override;
    void PrepareHeader(DeviceId device, BufferHeader& header) override;
    void UnprepareHeader(DeviceId device, BufferHeader& header) override;
    AddResult AddBuffer(DeviceId device, BufferHeader& header) override;
    void Start(DeviceId device) override;
    void Reset(DeviceId device) override;
    void Close(DeviceId device) override;
    void RaiseConsumerPriority() override;

    // Consumer thread, about the open device (zero when none is open).
    std::uint64_t DeliveredFrames() const;
    std::uint64_t DroppedFrames() const;

private:
    struct Device;
    ProducerFactory factory_;
    std::unique_ptr<Device> device_;
};

}  // namespace timbralon
