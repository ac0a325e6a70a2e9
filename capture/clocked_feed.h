// A frame feed without a sound card: a capture thread produces frames in real time, at the
// format's rate, from a generator. For demonstrations and tests without a server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "frame_feed.h"

namespace timbralon {

// Writes the next `frames` frames to `out`. Called on the capture thread only.
using FrameProducer = std::function<void(StereoFrame* out, std::size_t frames)>;

// Makes the producer for a device at `format`; an empty producer refuses the format. Called on
// the consumer thread at each Start.
using ProducerFactory = std::function<FrameProducer(const CaptureFormat& format)>;

// A producer that plays a frame function from frame 0 on.
FrameProducer ProducerFromFunction(FrameFunction frames);

// Each Start starts a capture thread that, every 10 ms, produces the frames that the clock says
// are due and writes them to the sink; Stop stops and joins it.
class ClockedFeed final : public FrameFeed {
public:
    explicit ClockedFeed(ProducerFactory factory);
    ~ClockedFeed() override;

    void Start(const CaptureFormat& format, FrameSink& sink) override;
    void Stop() override;

private:
    void Run(FrameProducer producer, std::uint32_t rate, FrameSink& sink);

    ProducerFactory factory_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stop_requested_;
    bool stopping_ = false;
};

}  // namespace timbralon
