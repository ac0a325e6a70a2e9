/*
 * Implements the scripted feed and source. SineFrames turns two tones into a frame function, and
 * ScriptedFeed evaluates that function in chunks for the sink that Start set. ScriptedSource
 * forwards recording to the feed only while a device is open, and it journals each ring call. The
 * feed's position restarts at every Start.
 */
#include "scripted_source.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "signals.h"

namespace timbralon {

FrameFunction SineFrames(double left_hz, double right_hz, std::int32_t sample_rate,
                         double amplitude, double phase) {
    return [=](std::uint64_t frame_index) {
        const auto i = static_cast<std::int64_t>(frame_index);
        return StereoFrame{signals::ToneSample(left_hz, sample_rate, amplitude, phase, i),
                           signals::ToneSample(right_hz, sample_rate, amplitude, phase, i)};
    };
}

ScriptedFeed::ScriptedFeed(FrameFunction frames) : frames_(std::move(frames)) {}

void ScriptedFeed::Start(const CaptureFormat& format, FrameSink& sink) {
    format_ = format;
    position_ = 0;
    // A refused start leaves no sink, so Record produces nothing and Recording is false until the
    // next accepted Start.
    sink_ = refuse_starts_ ? nullptr : &sink;
    sink.StateChanged(refuse_starts_ ? FeedState::Refused : FeedState::Recording);
}

void ScriptedFeed::Record(std::uint64_t frames) {
    if (sink_ == nullptr) return;
    constexpr std::uint64_t kChunkFrames = 4096;
    while (frames > 0) {
        // At most 4096 frames at a time, reusing chunk_: a call for 10000 frames makes sink calls
        // of 4096, 4096 and 1808.
        const std::uint64_t take = std::min(frames, kChunkFrames);
        chunk_.resize(take);
        for (std::uint64_t i = 0; i < take; ++i) chunk_[i] = frames_(position_ + i);
        position_ += take;
        frames -= take;
        sink_->Frames(chunk_.data(), chunk_.size());
    }
}

ScriptedSource::ScriptedSource(FrameFunction frames)
    : BufferQueue(std::make_unique<ScriptedFeed>(std::move(frames))) {}

void ScriptedSource::Record(std::uint64_t frames) {
    if (OpenDevice() != kNoDevice) feed().Record(frames);
}

bool ScriptedSource::FillNext() {
    if (OpenDevice() == kNoDevice || !feed().Recording()) return false;
    const std::size_t frames = FramesUntilReport();
    // Zero means no buffer is waiting to be filled, so nothing is recorded.
    if (frames == 0) return false;
    feed().Record(frames);
    return true;
}

void ScriptedSource::Called(SourceCall call, const BufferHeader* header, AddResult result) {
    static constexpr const char* kNames[] = {"Open",  "Prepare", "Unprepare", "Add",
                                             "Start", "Reset",   "Close"};
    // kNames must follow SourceCall's order, because the enumerator's value indexes it directly.
    calls_.push_back(kNames[static_cast<int>(call)]);
    if (call == SourceCall::Add) adds_.push_back({header, result});
}

}  // namespace timbralon
