// The audio source that records from the sound server's default source through libpulse
// (PulseAudio, or PipeWire's pulse service), with its own capture thread per open device.
#pragma once

#include <cstdint>
#include <memory>

#include "audio_source.h"

namespace timbralon {

// Each Open starts a libpulse threaded main loop (the capture thread), connects to the server
// named by PULSE_SERVER or libpulse's usual lookup, and records 2 channels of S16LE at the
// format's rate from the default source in fragments of about 20 ms. Rates below 4000 Hz or above
// the server's limit are refused: the device opens but never records. Nothing here waits for the
// server: a server that is absent, does not answer within 5 s, refuses the rate or dies simply
// leaves the device without notifications. The capture thread only copies audio into queued
// buffers and posts notifications. Close stops and joins the capture thread.
class PulseSource final : public AudioSource {
public:
    // `application_name` is what the server's volume control shows for the stream.
    explicit PulseSource(const char* application_name = "Timbralon");
    ~PulseSource() override;
    PulseSource(const PulseSource&) = delete;
    PulseSource& operator=(const PulseSource&) = delete;

    DeviceId Open(const CaptureFormat& format, NotificationSink& receiver) override;
    void PrepareHeader(DeviceId device, BufferHeader& header) override;
    void UnprepareHeader(DeviceId device, BufferHeader& header) override;
    AddResult AddBuffer(DeviceId device, BufferHeader& header) override;
    void Start(DeviceId device) override;
    void Reset(DeviceId device) override;
    void Close(DeviceId device) override;
    void RaiseConsumerPriority() override;

    // Consumer thread, about the open device (false and zero when none is open).
    bool IsRecording() const;               // the server stream is up
    std::uint64_t DeliveredFrames() const;  // frames in buffers reported full
    std::uint64_t DroppedFrames() const;    // frames that found no buffer queued
    std::uint64_t LostFrames() const;       // frames the server lost, and those a loss cut off

private:
    struct Device;
    const char* application_name_;
    std::unique_ptr<Device> device_;
};

}  // namespace timbralon
