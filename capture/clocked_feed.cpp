/*
 * Drives a FrameSink from a generator on its own thread, paced by the steady clock instead of a
 * sound card. Start asks the factory for a producer and reports Refused when there is none.
 * Otherwise it launches Run, which reports Recording and then, on each tick, writes to the sink
 * the frames due so far. Stop sets a flag under the mutex, wakes the thread and joins it; Start
 * and the destructor call Stop first, so at most one thread runs.
 */
#include "clocked_feed.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "thread_priority.h"

namespace timbralon {

namespace {

constexpr auto kTick = std::chrono::milliseconds(10);

}  // namespace

// The captured position carries across calls, so each call continues where the last stopped: two
// calls of 3 frames ask for frames 0..2, then 3..5.
FrameProducer ProducerFromFunction(FrameFunction frames) {
    return [frames = std::move(frames), position = std::uint64_t{0}](StereoFrame* out,
                                                                     std::size_t count) mutable {
        for (std::size_t i = 0; i < count; ++i) out[i] = frames(position++);
    };
}

ClockedFeed::ClockedFeed(ProducerFactory factory) : factory_(std::move(factory)) {}

ClockedFeed::~ClockedFeed() { Stop(); }

void ClockedFeed::Start(const CaptureFormat& format, FrameSink& sink) {
    Stop();
    // A format that is not 16-bit stereo never reaches the factory; it and an empty producer both
    // end in Refused with no thread.
    FrameProducer producer = IsStereo16(format) ? factory_(format) : FrameProducer();
    if (!producer) {
        sink.StateChanged(FeedState::Refused);
        return;
    }
    // Stop has joined any earlier thread, so the flag can be cleared before the new thread first
    // reads it.
    stopping_ = false;
    thread_ = std::thread([this, producer = std::move(producer), rate = format.SamplesPerSec,
                           &sink]() mutable { Run(std::move(producer), rate, sink); });
}

void ClockedFeed::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_requested_.notify_all();
    thread_.join();
}

void ClockedFeed::Run(FrameProducer producer, std::uint32_t rate, FrameSink& sink) {
    RaiseThreadPriority();
    sink.StateChanged(FeedState::Recording);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::uint64_t produced = 0;
    // Sized for a tick and a half, so that a late wake-up rarely needs two rounds.
    std::vector<StereoFrame> chunk(rate / 100 + rate / 200 + 1);
    // Deadlines advance 10 ms from start, not from each wake-up, and `due` comes from the total
    // elapsed time, so a late wake-up is caught up rather than drifting.
    Clock::time_point next = start;
    for (;;) {
        next += kTick;
        {
            std::unique_lock lock(mutex_);
            // True only once stopping_ is set, which ends the thread; a timeout with the flag
            // clear goes on to produce.
            if (stop_requested_.wait_until(lock, next, [this] { return stopping_; })) return;
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        // Taken in long double so nanoseconds times rate cannot overflow an integer: at 48000 Hz,
        // 10 ms gives 480 frames, and the chunk holds 721.
        const auto due = static_cast<std::uint64_t>(static_cast<long double>(elapsed.count()) *
                                                    rate / 1'000'000'000);
        while (produced < due) {
            const std::size_t frames =
                static_cast<std::size_t>(std::min<std::uint64_t>(due - produced, chunk.size()));
            producer(chunk.data(), frames);
            sink.Frames(chunk.data(), frames);
            produced += frames;
        }
    }
}

}  // namespace timbralon
