// What a sound backend has to be to serve as an audio source: a feed that, once started with a
// format, writes frames into a sink until it is stopped. The buffer queue does everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "audio_source.h"
#include "meter_state.h"

namespace timbralon {

// How a feed stands, as it reports it to its sink.
enum class FeedState {
    Stopped,     // not started, or stopped
    Connecting,  // started; waiting for the server to take the stream
    Recording,   // the stream is up and frames come
    Refused,     // the format or the stream was refused: no frames will come
    NoServer,    // no server answered: no frames will come
    ServerLost,  // the server went away after the stream was up: no more frames
};

// Where a feed writes. Called on the feed's own thread (or the consumer thread for a feed that
// has none), never concurrently for one feed; the calls only copy and queue and may take a lock
// of the receiver's, so a feed must not hold a lock that Stop waits for while calling them.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // `count` frames that follow the previous ones without a gap.
    virtual void Frames(const StereoFrame* frames, std::size_t count) = 0;
    // The input has a gap of `lost_frames` frames: what follows does not join what came before.
    virtual void Gap(std::size_t lost_frames) = 0;
    // The feed's state changed.
    virtual void StateChanged(FeedState state) = 0;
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
};

// The frame at a position counted from the device's start, for feeds that generate frames.
using FrameFunction = std::function<StereoFrame(std::uint64_t frame_index)>;

// Whether `format` is what every feed records: 2 channels of 16-bit PCM, 4 bytes a frame, at a
// rate above 0.
bool IsStereo16(const CaptureFormat& format);

}  // namespace timbralon
