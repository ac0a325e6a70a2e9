// A frame feed that records from the sound server and, when no server answers, from a fallback
// device instead: the programs' way to measure on a machine that runs no sound server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "frame_feed.h"

namespace timbralon {

// Every Start tries the server's feed first. When it reports NoServer, the fallback feed is
// started at the same format, and its Recording is reported as RecordingFallback; a fallback that
// has no device to record from (NoSource) is reported as the NoServer it stands in for, its other
// states as they come. Use it as
// `BufferQueue source(std::make_unique<FallbackFeed>(std::make_unique<PulseFeed>(...),
// std::make_unique<AlsaFeed>("default")));`.
class FallbackFeed final : public FrameFeed {
public:
    FallbackFeed(std::unique_ptr<FrameFeed> server, std::unique_ptr<FrameFeed> fallback);
    ~FallbackFeed() override;

    void Start(const CaptureFormat& format, FrameSink& sink) override;
    void Stop() override;
    // The server's, for the fallback's streams too: the guard is taken before it is known which
    // of the two will record, and a card's input meets the server's guard unharmed.
    StreamGuard Guard() const override { return server_->Guard(); }

    // Any thread: whether no server answered since the latest Start, so that the fallback feed
    // was started.
    bool UsesFallback() const { return uses_fallback_; }

private:
    // Pass the feeds' calls on to the sink of the latest Start, on the feeds' threads; each feed's
    // states are told in its own way.
    class ForwardingSink : public FrameSink {
    public:
        explicit ForwardingSink(FallbackFeed& owner) : owner_(owner) {}
        void Frames(const StereoFrame* frames, std::size_t count) final;
        void FineFrames(const StereoFrame* frames, const float* fine, double step,
                        std::size_t count) final;
        bool WantsFine() const final;
        void Gap(std::size_t lost_frames) final;
        void SourceFound(SourceFormat source) final;

    protected:
        FallbackFeed& owner_;
    };
    class ServerSink final : public ForwardingSink {
    public:
        using ForwardingSink::ForwardingSink;
        void StateChanged(FeedState state) override;
    };
    class FallbackSink final : public ForwardingSink {
    public:
        using ForwardingSink::ForwardingSink;
        void StateChanged(FeedState state) override;
    };

    std::unique_ptr<FrameFeed> server_;
    std::unique_ptr<FrameFeed> fallback_;
    ServerSink server_sink_{*this};
    FallbackSink fallback_sink_{*this};
    // Starting the fallback from the server feed's thread and stopping it from the consumer's
    // are ordered by this lock; the sink is never called with it held, but for a refusal by the
    // fallback's Start itself.
    std::mutex mutex_;
    bool stopping_ = true;
    CaptureFormat format_;
    FrameSink* sink_ = nullptr;
    std::atomic<bool> uses_fallback_ = false;
};

}  // namespace timbralon
