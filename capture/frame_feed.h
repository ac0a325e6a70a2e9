// What a sound backend has to be to serve as an audio source: a feed that, once started with a
// format, writes frames into a sink until it is stopped. The buffer queue does everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "audio_source.h"
#include "meter_state.h"

namespace timbralon {

// How a feed's stream may misbehave at its edges, and what the queue does about it.
struct StreamGuard {
    // A new stream that begins with exact digital silence on both channels is a sound server
    // filling its first graph cycle, often followed by a resampler's ringing: its frames up to
    // the first non-zero frame plus kSettleSeconds are dropped, rounded up to whole fragments,
    // and never more than one buffer.
    bool settle_at_start = false;
    // A run of at least kSilentCycleFrames of exact zeros on both channels inside a buffer that
    // also holds sound (a sample of kSoundLevel or more) is a graph cycle the server missed, or
    // one a player missed on a monitored sink: that buffer is not reported. So is one whose
    // stream is resampled and holds a missed cycle's hush (see kHushRatio).
    bool silent_cycles_are_gaps = false;
    // The frames of one fragment the feed asks the server for; the start-up drop is rounded up
    // to whole fragments, so that buffers keep ending where fragments do.
    std::size_t fragment_frames = 1;
    // A stream must bring its rate's frames. A server that caps each graph cycle of a stream
    // (PipeWire's clock.quantum-limit) sends only a half or a quarter of them, without a seam,
    // when the stream is resampled up from a slower graph at a large quantum. So the frames that
    // arrive are weighed against the time they take, for a stream resampled up (or whose source
    // is not known yet): it is only counted for its first kDeliveryCheckSeconds after the first
    // burst of arrivals; later, every window of kDeliveryWindowSeconds is checked. A stream short
    // of kMinDeliveredShare is reported as FeedState::ShortDelivery and its buffers are refilled,
    // not reported, until a window brings the frames in full again.
    bool check_delivery = false;
};

// Where a feed writes. Called on the feed's own thread (or the consumer thread for a feed that
// has none), never concurrently for one feed; the calls only copy and queue and may take a lock
// of the receiver's, so a feed must not hold a lock that Stop waits for while calling them.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // `count` frames that follow the previous ones without a gap.
    virtual void Frames(const StereoFrame* frames, std::size_t count) = 0;
    // As Frames, with the same frames at the resolution the feed records them: `fine` holds two
    // floats a frame (left, right) in units of the 16-bit sample, quantised in steps of `step`
    // (see BufferHeader::Fine). Only for a sink that WantsFine; `frames` are the same 16-bit
    // frames the feed brings through Frames otherwise.
    virtual void FineFrames(const StereoFrame* frames, const float* fine, double step,
                            std::size_t count) {
        static_cast<void>(fine);
        static_cast<void>(step);
        Frames(frames, count);
    }
    // Whether the feed is to record a format wider than 16 bits where it can and write through
    // FineFrames; asked at Start, on the thread that starts the feed.
    virtual bool WantsFine() const { return false; }
    // The input has a gap of `lost_frames` frames: what follows does not join what came before.
    virtual void Gap(std::size_t lost_frames) = 0;
    // The feed's state changed.
    virtual void StateChanged(FeedState state) = 0;
    // The stream records from a source of this format (see SourceFormat); once a stream, where
    // the feed can tell.
    virtual void SourceFound(SourceFormat /*source*/) {}
};

// A producer of frames for one device at a time. Start and Stop are called on the consumer
// thread, in turn: Start, Stop, Start, Stop.
class FrameFeed {
public:
    FrameFeed() = default;
    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;
    virtual ~FrameFeed() = default;
    // Begins producing frames of `format` into `sink`, which outlives the feed's use of it. Returns
    // at once and never waits for a sound server. A format the feed cannot produce is reported as
    // FeedState::Refused; then nothing else comes.
    virtual void Start(const CaptureFormat& format, FrameSink& sink) = 0;
    // When Stop returns, the feed no longer calls the sink. Does nothing when not started.
    virtual void Stop() = 0;
    // What the queue guards against in this feed's streams; nothing by default.
    virtual StreamGuard Guard() const { return {}; }
};

// The frame at a position counted from the device's start, for feeds that generate frames.
using FrameFunction = std::function<StereoFrame(std::uint64_t frame_index)>;

// Whether `format` is what every feed records: 2 channels of 16-bit PCM, 4 bytes a frame, at a
// rate above 0.
bool IsStereo16(const CaptureFormat& format);

}  // namespace timbralon
