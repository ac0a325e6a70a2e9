/*
 * Wraps two frame feeds. It starts the server feed first and, when that feed reports NoServer,
 * starts the fallback feed from inside that callback with the saved format. Two sinks pass frames,
 * gaps and source formats straight to the sink of the latest Start; they differ only in how they
 * translate states. A mutex and the stopping_ flag order that fallback start against Stop, so once
 * Stop has set the flag, the fallback is not started.
 */
#include "fallback_feed.h"

#include <utility>

namespace timbralon {

FallbackFeed::FallbackFeed(std::unique_ptr<FrameFeed> server, std::unique_ptr<FrameFeed> fallback)
    : server_(std::move(server)), fallback_(std::move(fallback)) {}

FallbackFeed::~FallbackFeed() { Stop(); }

void FallbackFeed::Start(const CaptureFormat& format, FrameSink& sink) {
    // Stopping first quiets any feed left from an earlier Start before sink_, the format and the
    // flags change under it.
    Stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        format_ = format;
        sink_ = &sink;
        uses_fallback_ = false;
    }
    server_->Start(format, server_sink_);
}

void FallbackFeed::Stop() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ starts as true, so a Stop before any Start, or a second Stop (as from the
        // destructor), returns at once.
        if (stopping_) return;
        stopping_ = true;
    }
    // Without the lock: the server feed's thread may be waiting for it, and Stop joins that
    // thread. Once it is joined, the fallback is either started or never will be.
    server_->Stop();
    fallback_->Stop();
}

void FallbackFeed::ForwardingSink::Frames(const StereoFrame* frames, std::size_t count) {
    owner_.sink_->Frames(frames, count);
}

void FallbackFeed::ForwardingSink::FineFrames(const StereoFrame* frames, const float* fine,
                                              double step, std::size_t count) {
    owner_.sink_->FineFrames(frames, fine, step, count);
}

bool FallbackFeed::ForwardingSink::WantsFine() const { return owner_.sink_->WantsFine(); }

void FallbackFeed::ForwardingSink::Gap(std::size_t lost_frames) { owner_.sink_->Gap(lost_frames); }

void FallbackFeed::ForwardingSink::SourceFound(SourceFormat source) {
    owner_.sink_->SourceFound(source);
}

void FallbackFeed::ServerSink::StateChanged(FeedState state) {
    // Any state other than NoServer from the server feed reaches the sink unchanged. NoServer
    // itself is never passed on; it starts the fallback instead.
    if (state != FeedState::NoServer) {
        owner_.sink_->StateChanged(state);
        return;
    }
    std::lock_guard lock(owner_.mutex_);
    // Only the first NoServer after a Start starts the fallback; a later one, or one that arrives
    // while stopping, is dropped.
    if (owner_.stopping_ || owner_.uses_fallback_) return;
    owner_.uses_fallback_ = true;
    owner_.fallback_->Start(owner_.format_, owner_.fallback_sink_);
}

void FallbackFeed::FallbackSink::StateChanged(FeedState state) {
    switch (state) {
    case FeedState::Recording:
        state = FeedState::RecordingFallback;
        break;
    case FeedState::NoSource:
        state = FeedState::NoServer;
        break;
    default:
        break;
    }
    owner_.sink_->StateChanged(state);
}

}  // namespace timbralon
