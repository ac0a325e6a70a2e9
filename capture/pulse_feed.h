// The frame feed that records from the sound server's default source through libpulse
// (PulseAudio, or PipeWire's pulse service), with its own capture thread per start.
#pragma once

#include <memory>
#include <string>

#include "frame_feed.h"

namespace timbralon {

// Each Start starts a libpulse threaded main loop (the capture thread), connects to the server
// named by PULSE_SERVER or libpulse's usual lookup, and records 2 channels of S16LE at the
// format's rate (FLOAT32LE for a sink that WantsFine, taken to 16 bits by SampleFromFloat) from
// the named source (the constructor's, else PULSE_SOURCE's), or the server's default source when
// none is named. A named source is kept: when it goes away the stream ends instead of moving to
// another source. Rates below 4000 Hz or above the server's limit are refused. Nothing here waits
// for the server: one that is absent or does not answer within 5 s is reported as NoServer, one
// that dies as ServerLost; a source it does not have as NoSource; a stream that recorded and then
// ended with the server still there (its source went away, it was killed) as InputLost; after any
// of these no more frames come. Stop stops and joins the capture thread. Use it as
// `BufferQueue source(std::make_unique<PulseFeed>("name"));`.
class PulseFeed final : public FrameFeed {
public:
    // `application_name` is what the server's volume control shows for the stream; it must
    // outlive the feed.
    // `source_name` names the server's source to record from; empty for its default source.
    explicit PulseFeed(const char* application_name = "Timbralon", std::string source_name = {});
    ~PulseFeed() override;

    void Start(const CaptureFormat& format, FrameSink& sink) override;
    void Stop() override;
    // A server's stream can begin with a graph cycle of zeros and a resampler's ringing, and a
    // busy server can miss graph cycles: both guarded, with fragments of one buffer.
    StreamGuard Guard() const override;

private:
    struct Stream;
    const char* application_name_;
    std::string source_name_;
    std::string named_source_;  // source_name_, else PULSE_SOURCE, at the latest start
    std::unique_ptr<Stream> stream_;
};

}  // namespace timbralon
