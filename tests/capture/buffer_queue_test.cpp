// The buffer queue behind every audio source: what it accepts, how it fills and returns buffers,
// and what a feed's gaps, states and the close do to it.
#include "buffer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "notification_queue.h"

namespace timbralon {
namespace {

// A feed that the test writes through by hand.
class HandFeed final : public FrameFeed {
public:
    StreamGuard Guard() const override { return guard_; }
    StreamGuard guard_;
    void Start(const CaptureFormat&, FrameSink& sink) override {
        sink_ = &sink;
        wants_fine_ = sink.WantsFine();
    }
    void Stop() override {
        sink_ = nullptr;
        ++stops_;
    }
    FrameSink* sink_ = nullptr;
    bool wants_fine_ = false;  // what the sink asked for at the latest Start
    int stops_ = 0;
};

class BufferQueueTest : public ::testing::Test {
protected:
    BufferQueueTest() {
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            memory_[i].resize(kFrames);
            headers_[i].Data = memory_[i].data();
            headers_[i].BufferLength = kFrames * sizeof(StereoFrame);
        }
        for (BufferHeader& header : headers_) queue_.PrepareHeader(device_, header);
    }

    // Frames numbered from `first` on, the number in both channels.
    void Write(std::int16_t first, std::size_t count) {
        std::vector<StereoFrame> frames(count);
        for (std::size_t i = 0; i < count; ++i)
            frames[i] = {static_cast<std::int16_t>(first + static_cast<std::int16_t>(i)),
                         static_cast<std::int16_t>(first + static_cast<std::int16_t>(i))};
        feed_.sink_->Frames(frames.data(), frames.size());
    }

    static constexpr std::size_t kFrames = 10;
    std::unique_ptr<HandFeed> owned_feed_ = std::make_unique<HandFeed>();
    HandFeed& feed_ = *owned_feed_;
    BufferQueue queue_{std::move(owned_feed_)};
    NotificationQueue sink_;
    DeviceId device_ = queue_.Open(MakeCaptureFormat(48000), sink_, FineSamples::Off);
    std::array<BufferHeader, 3> headers_{};
    std::array<std::vector<StereoFrame>, 3> memory_;
};

TEST_F(BufferQueueTest, RefusesWhatIsQueuedUnpreparedOrOfAnotherDevice) {
    BufferHeader stranger;
    EXPECT_EQ(queue_.AddBuffer(device_, headers_[0]), AddResult::Accepted);
    EXPECT_EQ(queue_.AddBuffer(device_, headers_[0]), AddResult::StillQueued);
    EXPECT_EQ(queue_.AddBuffer(device_, stranger), AddResult::NotAccepted);
    EXPECT_EQ(queue_.AddBuffer(NewDeviceId(), headers_[1]), AddResult::NotAccepted);
    EXPECT_EQ(queue_.Queued(), (std::vector<const BufferHeader*>{&headers_[0]}));
    // A queued header stays registered.
    queue_.UnprepareHeader(device_, headers_[0]);
    EXPECT_TRUE(headers_[0].Flags & kHeaderPrepared);
}

TEST_F(BufferQueueTest, GapRestartsTheBufferBeingFilled) {
    queue_.AddBuffer(device_, headers_[0]);
    queue_.Start(device_);
    Write(100, 4);
    feed_.sink_->Gap(6);
    Write(200, kFrames);
    const auto done = sink_.TryTake();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->BytesRecorded, kFrames * sizeof(StereoFrame));
    for (std::size_t i = 0; i < kFrames; ++i)
        EXPECT_EQ(memory_[0][i].left, 200 + static_cast<int>(i));
    EXPECT_EQ(queue_.LostFrames(), 4u + 6u);
    EXPECT_EQ(queue_.DroppedFrames(), 0u);
    EXPECT_EQ(queue_.DeliveredFrames(), kFrames);
}

TEST_F(BufferQueueTest, ResetReturnsTheQueueInOrderWithOnlyTheNewBytes) {
    for (BufferHeader& header : headers_) queue_.AddBuffer(device_, header);
    queue_.Start(device_);
    Write(0, kFrames + 3);
    ASSERT_TRUE(sink_.TryTake());
    queue_.Reset(device_);
    const std::vector<std::uint32_t> expected_bytes = {3 * sizeof(StereoFrame), 0};
    for (std::size_t i = 1; i < headers_.size(); ++i) {
        const auto done = sink_.TryTake();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->Header, &headers_[i]);
        EXPECT_EQ(done->BytesRecorded, expected_bytes[i - 1]);
    }
    EXPECT_FALSE(sink_.TryTake());
    // After the reset the buffers are the ring's again: nothing more is written.
    Write(50, 2 * kFrames);
    EXPECT_EQ(memory_[1][3].left, 0);
    EXPECT_FALSE(sink_.TryTake());
}

// A reset returns the part-filled buffer's fine samples with its frames; frames that come without
// fine samples fill the fine array with their 16-bit values, and the coarsest step counts.
TEST_F(BufferQueueTest, FineSamplesFollowTheFramesThroughAReset) {
    queue_.Close(device_);
    device_ = queue_.Open(MakeCaptureFormat(48000), sink_, FineSamples::On);
    std::array<std::vector<float>, 3> fine;
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        fine[i].assign(2 * kFrames, -1);
        headers_[i].Fine = fine[i].data();
        queue_.PrepareHeader(device_, headers_[i]);
        queue_.AddBuffer(device_, headers_[i]);
    }
    queue_.Start(device_);
    std::vector<StereoFrame> frames(kFrames + 2);
    std::vector<float> samples(2 * frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto at = static_cast<std::int16_t>(i);
        frames[i] = {at, static_cast<std::int16_t>(-at)};
        samples[2 * i] = static_cast<float>(i) + 0.5f;
        samples[2 * i + 1] = -static_cast<float>(i) - 0.5f;
    }
    feed_.sink_->FineFrames(frames.data(), samples.data(), 0, frames.size());
    const auto full = sink_.TryTake();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Header->FineStep, 0);
    EXPECT_EQ(fine[0][2 * (kFrames - 1)], kFrames - 0.5f);
    Write(40, 1);
    queue_.Reset(device_);
    const auto part = sink_.TryTake();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->BytesRecorded, 3 * sizeof(StereoFrame));
    EXPECT_EQ(fine[1][0], kFrames + 0.5f);
    EXPECT_EQ(fine[1][3], -(kFrames + 1.5f));
    EXPECT_EQ(fine[1][4], 40);  // a frame without fine samples, as its 16 bits say
    EXPECT_EQ(fine[1][6], -1);  // beyond the new frames: untouched
    EXPECT_EQ(part->Header->FineStep, 1);
}

TEST_F(BufferQueueTest, KeepsTheFeedsLastStateUntilTheClose) {
    EXPECT_EQ(queue_.State(), FeedState::Connecting);
    feed_.sink_->StateChanged(FeedState::Recording);
    EXPECT_TRUE(queue_.IsRecording());
    feed_.sink_->StateChanged(FeedState::ServerLost);
    EXPECT_EQ(queue_.State(), FeedState::ServerLost);
    queue_.Close(device_);
    EXPECT_EQ(queue_.State(), FeedState::Stopped);
    EXPECT_EQ(queue_.OpenDevice(), kNoDevice);
}

// Only the open device's close stops the feed; after it nothing of that device is accepted.
TEST_F(BufferQueueTest, CloseStopsTheFeedOnceAndForgetsTheDevice) {
    queue_.AddBuffer(device_, headers_[0]);
    queue_.Start(device_);
    queue_.Close(NewDeviceId());
    queue_.Close(kNoDevice);
    EXPECT_EQ(feed_.stops_, 0);
    Write(0, 2);
    queue_.Close(device_);
    queue_.Close(device_);
    EXPECT_EQ(feed_.stops_, 1);
    EXPECT_EQ(queue_.AddBuffer(device_, headers_[1]), AddResult::NotAccepted);
    EXPECT_TRUE(queue_.Queued().empty());
    EXPECT_EQ(queue_.FramesUntilReport(), 0u);

    // A new open is a new device with fresh counters, and the feed starts again.
    const DeviceId next = queue_.Open(MakeCaptureFormat(96000), sink_, FineSamples::Off);
    EXPECT_NE(next, device_);
    EXPECT_NE(feed_.sink_, nullptr);
    EXPECT_EQ(queue_.DroppedFrames(), 0u);
}

// A receiver that keeps the state changes it is told of, besides the buffers.
class StateJournal final : public NotificationSink {
public:
    void Post(const BufferDone& done) override { buffers_.push_back(done); }
    void StateChanged(DeviceId device, FeedState state) override {
        states_.emplace_back(device, state);
    }
    std::vector<BufferDone> buffers_;
    std::vector<std::pair<DeviceId, FeedState>> states_;
};

TEST(BufferQueueStateTest, TellsTheReceiverOfEveryStateOfTheOpenDevice) {
    auto owned = std::make_unique<HandFeed>();
    HandFeed& feed = *owned;
    BufferQueue queue(std::move(owned));
    StateJournal journal;
    const DeviceId device = queue.Open(MakeCaptureFormat(48000), journal, FineSamples::Off);
    feed.sink_->StateChanged(FeedState::Recording);
    feed.sink_->StateChanged(FeedState::ServerLost);
    queue.Close(device);
    const std::vector<std::pair<DeviceId, FeedState>> expected = {{device, FeedState::Recording},
                                                                  {device, FeedState::ServerLost}};
    EXPECT_EQ(journal.states_, expected);
}

// A server's stream as the queue guards it: a start-up transient of exact zeros, and graph
// cycles of exact zeros inside the sound. Buffers of 1200 frames at 48000 Hz, fragments of 600:
// 240 frames settle after the first sound, 16 zero frames in a row make a missed cycle.
constexpr std::size_t kSilentStart = std::numeric_limits<std::size_t>::max();

struct GuardCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> silent;  // [begin, end) of exact zeros
    std::size_t frames;                                       // frames the stream delivers
    std::vector<std::size_t> gaps = {};  // a gap of kGapFrames comes before each of these frames
    std::vector<std::size_t> reported;   // stream position of each reported buffer's first frame,
                                         // kSilentStart for a buffer that begins silent
    std::uint64_t startup_frames;
    std::uint64_t lost_frames;
    bool left_only = false;  // the silent spans silence the left channel only
};

void PrintTo(const GuardCase& row, std::ostream* out) { *out << row.name; }

class GuardedStreamTest : public ::testing::TestWithParam<GuardCase> {};

constexpr std::size_t kGapFrames = 10;

// Each row runs twice: with 16-bit frames only, and with fine samples besides, which must follow
// every skip, drop and refill of the frames exactly.
TEST_P(GuardedStreamTest, ReportsOnlyBuffersOfSettledUnbrokenSound) {
    const GuardCase& row = GetParam();
    constexpr std::size_t kBufferFrames = 1200;
    // The fine left sample is the frame's stream position plus a quarter, in silent spans too,
    // so that where each fine sample came from can be read off; the right one is constant.
    constexpr float kFineFraction = 0.25f;
    constexpr float kFineRight = 7.375f;
    constexpr double kStep = 1.0 / 256;
    for (const bool with_fine : {false, true}) {
        SCOPED_TRACE(with_fine ? "with fine samples" : "16-bit frames only");
        auto owned = std::make_unique<HandFeed>();
        HandFeed& feed = *owned;
        feed.guard_ = {
            .settle_at_start = true, .silent_cycles_are_gaps = true, .fragment_frames = 600};
        BufferQueue queue(std::move(owned));
        NotificationQueue sink;
        const DeviceId device = queue.Open(MakeCaptureFormat(48000), sink,
                                           with_fine ? FineSamples::On : FineSamples::Off);
        EXPECT_EQ(feed.wants_fine_, with_fine);
        std::array<BufferHeader, 4> headers{};
        std::array<std::vector<StereoFrame>, 4> memory;
        std::array<std::vector<float>, 4> fine_memory;
        for (std::size_t i = 0; i < headers.size(); ++i) {
            memory[i].resize(kBufferFrames);
            headers[i].Data = memory[i].data();
            if (with_fine) {
                fine_memory[i].resize(2 * kBufferFrames);
                headers[i].Fine = fine_memory[i].data();
            }
            headers[i].BufferLength = kBufferFrames * sizeof(StereoFrame);
            queue.PrepareHeader(device, headers[i]);
            queue.AddBuffer(device, headers[i]);
        }
        queue.Start(device);

        // The left channel carries the frame's position + 1, the right a constant: never zero
        // outside the silent spans.
        std::vector<std::size_t> reported;
        std::vector<StereoFrame> chunk;
        std::vector<float> fine;
        for (std::size_t first = 0; first < row.frames; first += chunk.size()) {
            if (std::find(row.gaps.begin(), row.gaps.end(), first) != row.gaps.end())
                feed.sink_->Gap(kGapFrames);
            std::size_t end = std::min<std::size_t>(first + 250, row.frames);
            for (const std::size_t gap : row.gaps)
                if (gap > first) end = std::min(end, gap);
            chunk.resize(end - first);
            fine.resize(2 * chunk.size());
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                const std::size_t at = first + i;
                const bool silent =
                    std::any_of(row.silent.begin(), row.silent.end(),
                                [&](auto span) { return at >= span.first && at < span.second; });
                if (!silent) {
                    chunk[i] = StereoFrame{static_cast<std::int16_t>(at + 1), 7};
                } else {
                    chunk[i] = StereoFrame{0, static_cast<std::int16_t>(row.left_only ? 7 : 0)};
                }
                fine[2 * i] = static_cast<float>(at) + kFineFraction;
                fine[2 * i + 1] = kFineRight;
            }
            if (with_fine) {
                feed.sink_->FineFrames(chunk.data(), fine.data(), kStep, chunk.size());
            } else {
                feed.sink_->Frames(chunk.data(), chunk.size());
            }
            while (const auto done = sink.TryTake()) {
                const BufferHeader& header = *done->Header;
                const StereoFrame front = header.Data[0];
                reported.push_back(front.left == 0 ? kSilentStart
                                                   : static_cast<std::size_t>(front.left - 1));
                if (with_fine) {
                    // Contiguous fine samples, each of the frame beside it.
                    EXPECT_EQ(header.FineStep, kStep);
                    const float start = header.Fine[0];
                    for (std::size_t i = 0; i < kBufferFrames; ++i) {
                        ASSERT_EQ(header.Fine[2 * i], start + static_cast<float>(i)) << i;
                        ASSERT_EQ(header.Fine[2 * i + 1], kFineRight) << i;
                        if (header.Data[i].left != 0) {
                            ASSERT_EQ(header.Data[i].left - 1 + kFineFraction, header.Fine[2 * i])
                                << i;
                        }
                    }
                }
                queue.AddBuffer(device, *done->Header);  // as the ring hands buffers back
            }
        }
        EXPECT_EQ(reported, row.reported);
        EXPECT_EQ(queue.StartupFrames(), row.startup_frames);
        EXPECT_EQ(queue.LostFrames(), row.lost_frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, GuardedStreamTest,
                         ::testing::Values(GuardCase{.name = "sound_from_the_first_frame",
                                                     .silent = {},
                                                     .frames = 2400,
                                                     .reported = {0, 1200},
                                                     .startup_frames = 0,
                                                     .lost_frames = 0},
                                           GuardCase{.name = "a_cycle_of_zeros_first",
                                                     .silent = {{0, 100}},
                                                     .frames = 3000,
                                                     .reported = {600, 1800},
                                                     .startup_frames = 600,
                                                     .lost_frames = 0},
                                           GuardCase{.name = "zeros_and_settling_past_a_fragment",
                                                     .silent = {{0, 500}},
                                                     .frames = 3600,
                                                     .reported = {1200, 2400},
                                                     .startup_frames = 1200,
                                                     .lost_frames = 0},
                                           // The first sound 100 frames before the buffer ends:
                                           // its settling would end past the buffer, rounded up
                                           // to the next fragment at 1800; one buffer at most.
                                           GuardCase{.name = "zeros_and_settling_past_a_buffer",
                                                     .silent = {{0, 1100}},
                                                     .frames = 3600,
                                                     .reported = {1200, 2400},
                                                     .startup_frames = 1200,
                                                     .lost_frames = 0},
                                           GuardCase{.name = "silence_reads_one_buffer_late",
                                                     .silent = {{0, 5000}},
                                                     .frames = 3600,
                                                     .reported = {kSilentStart, kSilentStart},
                                                     .startup_frames = 1200,
                                                     .lost_frames = 0},
                                           GuardCase{.name = "a_missed_cycle_inside_sound",
                                                     .silent = {{1500, 1700}},
                                                     .frames = 4800,
                                                     .reported = {0, 2400, 3600},
                                                     .startup_frames = 0,
                                                     .lost_frames = 1200},
                                           GuardCase{.name = "a_cycle_of_the_smallest_quanta",
                                                     .silent = {{1500, 1532}},
                                                     .frames = 4800,
                                                     .reported = {0, 2400, 3600},
                                                     .startup_frames = 0,
                                                     .lost_frames = 1200},
                                           GuardCase{.name = "a_cycle_missed_on_one_channel",
                                                     .silent = {{1500, 1532}},
                                                     .frames = 4800,
                                                     .reported = {0, 2400, 3600},
                                                     .startup_frames = 0,
                                                     .lost_frames = 1200,
                                                     .left_only = true},
                                           GuardCase{.name = "a_short_zero_run_is_sound",
                                                     .silent = {{1500, 1515}},
                                                     .frames = 3600,
                                                     .reported = {0, 1200, 2400},
                                                     .startup_frames = 0,
                                                     .lost_frames = 0},
                                           GuardCase{.name = "sound_that_stops_reads_silence",
                                                     .silent = {{1200, 9000}},
                                                     .frames = 3600,
                                                     .reported = {0, kSilentStart, kSilentStart},
                                                     .startup_frames = 0,
                                                     .lost_frames = 0},
                                           // 10 zeros either side of a gap: two runs, each
                                           // shorter than a cycle, not one run of 20.
                                           GuardCase{.name = "a_gap_ends_a_run_of_zeros",
                                                     .silent = {{1190, 1210}},
                                                     .frames = 3600,
                                                     .gaps = {1200},
                                                     .reported = {0, kSilentStart, 2400},
                                                     .startup_frames = 0,
                                                     .lost_frames = kGapFrames},
                                           GuardCase{.name = "a_missed_cycle_across_two_buffers",
                                                     .silent = {{1190, 1300}},
                                                     .frames = 4800,
                                                     .reported = {0, 2400, 3600},
                                                     .startup_frames = 0,
                                                     .lost_frames = 1200}),
                         [](const auto& row) { return std::string(row.param.name); });

// A queue whose clock the test moves.
class ClockedQueue final : public BufferQueue {
public:
    using BufferQueue::BufferQueue;
    void Advance(std::chrono::microseconds step) { now_ += step; }

protected:
    std::chrono::steady_clock::time_point Now() const override { return now_; }

private:
    std::chrono::steady_clock::time_point now_{};
};

// The buffers and states a queue tells, in order.
class Journal final : public NotificationSink {
public:
    void Post(const BufferDone& done) override { buffers.push_back(done); }
    void StateChanged(DeviceId, FeedState state) override { states.push_back(state); }
    std::vector<BufferDone> buffers;
    std::vector<FeedState> states;
};

// A stream at 192000 Hz arriving in fragments of 12000 frames, a buffer each, at a share of the
// rate's pace for a while, then another.
struct DeliveryCase {
    const char* name;
    std::uint32_t source_rate;  // what the feed tells of its source; 0: nothing
    struct Stretch {
        int arrivals;
        double share;
    };
    std::vector<Stretch> stretches;
    std::size_t reported;
    std::vector<FeedState> states;  // after the feed's Recording
    double delivered_share;
};

void PrintTo(const DeliveryCase& row, std::ostream* out) { *out << row.name; }

class DeliveryTest : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryTest, ReportsBuffersOnlyOfAStreamThatBringsItsRate) {
    const DeliveryCase& row = GetParam();
    constexpr std::size_t kFragment = 12000;
    auto owned = std::make_unique<HandFeed>();
    HandFeed& feed = *owned;
    feed.guard_ = {.fragment_frames = kFragment, .check_delivery = true};
    ClockedQueue queue(std::move(owned));
    Journal journal;
    const DeviceId device = queue.Open(MakeCaptureFormat(192000), journal, FineSamples::Off);
    std::array<BufferHeader, 4> headers{};
    std::array<std::vector<StereoFrame>, 4> memory;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        memory[i].resize(kFragment);
        headers[i].Data = memory[i].data();
        headers[i].BufferLength = kFragment * sizeof(StereoFrame);
        queue.PrepareHeader(device, headers[i]);
        queue.AddBuffer(device, headers[i]);
    }
    queue.Start(device);
    feed.sink_->StateChanged(FeedState::Recording);
    if (row.source_rate != 0) feed.sink_->SourceFound({.RateHz = row.source_rate, .Channels = 2});

    const std::vector<StereoFrame> fragment(kFragment, StereoFrame{1000, -1000});
    std::size_t reported = 0;
    bool first = true;
    for (const auto& stretch : row.stretches) {
        const auto pace = std::chrono::microseconds(
            static_cast<std::int64_t>(kFragment * 1e6 / (192000 * stretch.share) + 0.5));
        for (int i = 0; i < stretch.arrivals; ++i) {
            if (!std::exchange(first, false)) queue.Advance(pace);
            feed.sink_->Frames(fragment.data(), fragment.size());
            for (const BufferDone& done : journal.buffers) queue.AddBuffer(device, *done.Header);
            reported += journal.buffers.size();
            journal.buffers.clear();
        }
    }
    EXPECT_EQ(reported, row.reported);
    std::vector<FeedState> expected_states{FeedState::Recording};
    expected_states.insert(expected_states.end(), row.states.begin(), row.states.end());
    EXPECT_EQ(journal.states, expected_states);
    EXPECT_NEAR(queue.DeliveredShare(), row.delivered_share, 0.01);
}

// Arrivals every 62.5 ms for a whole stream: the check's window, from the first arrival on,
// closes with the ninth, at 0.5 s, and is weighed at the tenth, whose frames are the first
// reported.
INSTANTIATE_TEST_SUITE_P(
    Streams, DeliveryTest,
    ::testing::Values(
        DeliveryCase{.name = "at_the_source_rate_nothing_waits",
                     .source_rate = 192000,
                     .stretches = {{32, 1.0}},
                     .reported = 32,
                     .states = {},
                     .delivered_share = 1.0},
        // Not weighed at all: a stream at its source's rate cannot be capped.
        DeliveryCase{.name = "at_the_source_rate_half_is_not_judged",
                     .source_rate = 192000,
                     .stretches = {{24, 0.5}},
                     .reported = 24,
                     .states = {},
                     .delivered_share = 1.0},
        DeliveryCase{.name = "resampled_up_and_whole_after_the_check",
                     .source_rate = 48000,
                     .stretches = {{32, 1.0}},
                     .reported = 23,
                     .states = {},
                     .delivered_share = 1.0},
        DeliveryCase{.name = "a_source_not_told_is_checked",
                     .source_rate = 0,
                     .stretches = {{32, 1.0}},
                     .reported = 23,
                     .states = {},
                     .delivered_share = 1.0},
        DeliveryCase{.name = "half_the_frames_never_read",
                     .source_rate = 48000,
                     .stretches = {{24, 0.5}},
                     .reported = 0,
                     .states = {FeedState::ShortDelivery},
                     .delivered_share = 0.5},
        DeliveryCase{.name = "a_quarter_never_reads",
                     .source_rate = 48000,
                     .stretches = {{12, 0.25}},
                     .reported = 0,
                     .states = {FeedState::ShortDelivery},
                     .delivered_share = 0.25},
        // What the server kept for the new stream, handed over at once, is not counted.
        DeliveryCase{.name = "a_first_burst_hides_no_short_stream",
                     .source_rate = 48000,
                     .stretches = {{4, 1000.0}, {24, 0.5}},
                     .reported = 0,
                     .states = {FeedState::ShortDelivery},
                     .delivered_share = 0.5},
        // Short until 1.5 s; the window from there closes at 2.5 s with 13 arrivals, weighed
        // at the next: whole.
        DeliveryCase{.name = "short_then_whole_again",
                     .source_rate = 48000,
                     .stretches = {{16, 0.5}, {40, 1.0}},
                     .reported = 40 - 10,
                     .states = {FeedState::ShortDelivery, FeedState::Recording},
                     .delivered_share = 1.0},
        // A whole stream whose server stalls for a second, then catches up: no window is
        // short, since the late frames arrive together.
        DeliveryCase{.name = "a_stall_then_a_burst_is_whole",
                     .source_rate = 48000,
                     .stretches = {{16, 1.0}, {1, 0.0625}, {15, 1000.0}, {20, 1.0}},
                     .reported = 43,
                     .states = {},
                     .delivered_share = 1.0}),
    [](const auto& row) { return std::string(row.param.name); });

// One buffer of a resampled stream: a tone with a missed cycle's hush, and what has quiet
// stretches of its own without one.
struct HushCase {
    const char* name;
    int rate;
    double left_hz;
    double right_hz;
    double amplitude;
    std::size_t hush_at;  // the hush's first frame, 0 for none
    std::size_t hush_frames;
    bool pulses;  // 1 ms pulses 10 times a second instead of a tone, baseline at 0
    bool cycle;
    // Where the right channel's hush begins after the left's; kNoHush for a right channel that
    // goes on sounding.
    std::size_t right_after;
};

constexpr std::size_t kNoHush = std::numeric_limits<std::size_t>::max();

void PrintTo(const HushCase& row, std::ostream* out) { *out << row.name; }

class HushTest : public ::testing::TestWithParam<HushCase> {};

TEST_P(HushTest, FindsAMissedCycleOnlyWhereSoundHushes) {
    const HushCase& row = GetParam();
    std::vector<StereoFrame> frames(12000);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double t = static_cast<double>(i) / row.rate;
        double left = row.amplitude * std::sin(2 * M_PI * row.left_hz * t + 0.5);
        double right = row.amplitude * std::sin(2 * M_PI * row.right_hz * t + 0.5);
        if (row.pulses) {
            const bool high = std::fmod(t, 0.1) < 0.001;
            left = right = high ? row.amplitude : (i % 3 == 0 ? 1.0 : 0.0);
        }
        const double hushed = i % 2 == 0 ? 0.0 : 0.4;
        if (i >= row.hush_at && i < row.hush_at + row.hush_frames) left = hushed;
        if (row.right_after != kNoHush && i >= row.hush_at + row.right_after &&
            i < row.hush_at + row.right_after + row.hush_frames) {
            right = hushed;
        }
        frames[i] = {static_cast<std::int16_t>(std::lround(left)),
                     static_cast<std::int16_t>(std::lround(right))};
    }
    EXPECT_EQ(HasResampledCycle(frames.data(), frames.size()), row.cycle);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, HushTest,
    ::testing::Values(
        HushCase{"a_hush_in_a_tone", 96000, 400, 1000, 16000, 5000, 23, false, true, 0},
        HushCase{"a_longer_hush_in_a_quiet_tone", 192000, 1234, 567, 1000, 7000, 120, false, true,
                 0},
        HushCase{"a_tone_alone", 96000, 400, 1000, 16000, 0, 0, false, false, 0},
        HushCase{"a_hush_shorter_than_a_cycle_leaves", 96000, 400, 1000, 16000, 5000, 12, false,
                 false, 0},
        HushCase{"the_lowest_mono_tone_at_48000", 48000, 4, 4, 30000, 0, 0, false, false, 0},
        HushCase{"the_lowest_mono_tone_at_96000", 96000, 16, 16, 30000, 0, 0, false, false, 0},
        HushCase{"the_lowest_mono_tone_at_192000", 192000, 32, 32, 30000, 0, 0, false, false, 0},
        HushCase{"a_pulse_train_baseline", 96000, 0, 0, 16000, 0, 0, true, false, 0},
        HushCase{"a_whisper_has_no_cycle_to_miss", 96000, 400, 1000, 200, 5000, 60, false, false,
                 0},
        HushCase{"a_hush_at_the_start_is_the_previous_buffers", 96000, 400, 1000, 16000, 0, 60,
                 false, false, 0},
        // The two channels' traces of one missed cycle a cycle apart (64 frames at 48000 Hz
        // resampled to 192000), and a hush on one channel while the other sounds on.
        HushCase{"hushes_a_cycle_apart", 192000, 400, 1000, 16000, 5000, 120, false, true, 256},
        HushCase{"a_hush_on_the_left_only", 192000, 400, 1000, 16000, 5000, 120, false, true,
                 kNoHush}),
    [](const auto& row) { return std::string(row.param.name); });

// One buffer of a server's stream: a steady tone with a cycle's frames gone and no silence left
// (a seam), and what is not steady enough to judge or has no seam.
struct SeamCase {
    const char* name;
    int rate;
    double left_hz;
    double right_hz;
    std::size_t seam_at;      // the first frame after the seam on the left, 0 for none
    std::size_t seam_frames;  // frames the server dropped there
    double noise;             // the standard deviation of white noise on both channels
    double sweep;             // Hz a second by which the left tone rises
    bool seam;
};

void PrintTo(const SeamCase& row, std::ostream* out) { *out << row.name; }

class SeamTest : public ::testing::TestWithParam<SeamCase> {};

TEST_P(SeamTest, FindsACycleGoneFromASteadyTone) {
    const SeamCase& row = GetParam();
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, row.noise);
    std::vector<StereoFrame> frames(12000);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The left channel's time skips the dropped frames; the right one goes on.
        const std::size_t played = row.seam_at != 0 && i >= row.seam_at ? i + row.seam_frames : i;
        const double t_left = static_cast<double>(played) / row.rate;
        const double t = static_cast<double>(i) / row.rate;
        const double left =
            16000 * std::sin(2 * M_PI * (row.left_hz + 0.5 * row.sweep * t_left) * t_left + 0.5);
        const double right = 16000 * std::sin(2 * M_PI * row.right_hz * t + 0.5);
        const auto sample = [](double value) {
            return static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
        };
        frames[i] = {sample(left + noise(random)), sample(right + noise(random))};
    }
    EXPECT_EQ(HasSeam(frames.data(), frames.size()), row.seam);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, SeamTest,
    ::testing::Values(
        // Seen at quantum 64: 402.17 Hz read for 400 at 48000.
        SeamCase{"a_quantum_gone_at_48000", 48000, 400, 1000, 5000, 64, 0, 0, true},
        SeamCase{"a_resampled_cycle_gone_at_192000", 192000, 400, 1000, 7000, 256, 0, 0, true},
        SeamCase{"a_seam_in_a_noisy_tone", 48000, 1000, 400, 3000, 64, 160, 0, true},
        SeamCase{"a_seam_in_a_low_tone", 96000, 100, 1000, 6000, 256, 0, 0, true},
        // Two and a half periods a block are too few to tell a steady tone.
        SeamCase{"too_few_periods_to_judge", 96000, 20, 1000, 6000, 256, 0, 0, false},
        SeamCase{"whole_periods_gone_change_nothing", 48000, 400, 1000, 5000, 240, 0, 0, false},
        SeamCase{"steady_tones", 48000, 400, 1000, 0, 0, 0, 0, false},
        SeamCase{"steady_tones_at_20_dB", 96000, 1000, 4000, 0, 0, 1100, 0, false},
        SeamCase{"a_tone_under_the_noise", 48000, 1000, 400, 0, 0, 16000, 0, false},
        SeamCase{"a_fast_sweep_is_not_judged", 48000, 400, 1000, 0, 0, 0, 2000, false},
        SeamCase{"a_slow_sweep_has_no_seam", 48000, 400, 1000, 0, 0, 0, 8, false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace timbralon
