// An audio source without a sound server or a thread, for driving the ring step by step: the
// buffer queue over a feed that produces frames from a function only when a test asks, with a
// journal of every call the ring makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "buffer_queue.h"
#include "frame_feed.h"

namespace timbralon {

// A frame function: a sine of left_hz on the left and right_hz on the right at `sample_rate`
// frames per second, `amplitude` sample units peak, both starting at `phase` radians (half a
// radian keeps every sample off the zero line at common rates).
FrameFunction SineFrames(double left_hz, double right_hz, std::int32_t sample_rate,
                         double amplitude = 16000, double phase = 0.5);

// Produces frames on the calling thread, only in Record.
class ScriptedFeed final : public FrameFeed {
public:
    explicit ScriptedFeed(FrameFunction frames);

    // When refusing, Start reports the format refused, as a server does for one it rejects;
    // Record then produces nothing.
    void RefuseStarts(bool refuse) { refuse_starts_ = refuse; }

    void Start(const CaptureFormat& format, FrameSink& sink) override;
    void Stop() override { sink_ = nullptr; }
    StreamGuard Guard() const override { return guard_; }
    void SetGuard(StreamGuard guard) { guard_ = guard; }
    // Reports a state change, as a server's feed does when the server goes away.
    // Tells the format of the source, as a server's feed does once its stream is up.
    void ReportSource(SourceFormat source) {
        if (sink_ != nullptr) sink_->SourceFound(source);
    }
    void Report(FeedState state) {
        if (sink_ != nullptr) sink_->StateChanged(state);
    }

    // Writes the next `frames` frames of the function, counted from the last Start.
    void Record(std::uint64_t frames);
    bool Recording() const { return sink_ != nullptr; }
    const CaptureFormat& LastFormat() const { return format_; }

private:
    FrameFunction frames_;
    FrameSink* sink_ = nullptr;
    CaptureFormat format_;
    bool refuse_starts_ = false;
    StreamGuard guard_;
    std::uint64_t position_ = 0;
    std::vector<StereoFrame> chunk_;
};

// Everything runs on the calling thread: notifications are posted inside Record, FillNext and
// Reset.
class ScriptedSource final : public BufferQueue {
public:
    explicit ScriptedSource(FrameFunction frames);

    // When refusing, Open returns a device that never records, as a real source does for a
    // format its server rejects; Record and FillNext then fill nothing.
    void RefuseOpens(bool refuse) { feed().RefuseStarts(refuse); }
    // What the queue guards against, as a server's feed asks (none by default).
    void SetGuard(StreamGuard guard) { feed().SetGuard(guard); }
    void Report(FeedState state) { feed().Report(state); }
    void ReportSource(SourceFormat source) { feed().ReportSource(source); }

    // The test thread's priority stays as it is; the raise is only counted.
    void RaiseConsumerPriority() override { ++priority_raises_; }

    // Records `frames` more frames of the open device into its queue (posting every buffer that
    // fills up), as a device does while time passes; frames without a buffer are dropped.
    void Record(std::uint64_t frames);
    // Records exactly what the buffer being filled still lacks; false when nothing is queued or
    // the device does not record.
    bool FillNext();

    const CaptureFormat& LastFormat() const { return feed().LastFormat(); }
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

protected:
    void Called(SourceCall call, const BufferHeader* header, AddResult result) override;

private:
    ScriptedFeed& feed() { return static_cast<ScriptedFeed&>(Feed()); }
    const ScriptedFeed& feed() const { return static_cast<const ScriptedFeed&>(Feed()); }

    int priority_raises_ = 0;
    std::vector<std::string> calls_;
    std::vector<AddRecord> adds_;
};

}  // namespace timbralon
