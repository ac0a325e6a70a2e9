// The buffer queue behind every audio source: what it accepts, how it fills and returns buffers,
// and what a feed's gaps, states and the close do to it.
#include "buffer_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "notification_queue.h"

namespace timbralon {
namespace {

// A feed that the test writes through by hand.
class HandFeed final : public FrameFeed {
public:
    void Start(const CaptureFormat&, FrameSink& sink) override { sink_ = &sink; }
    void Stop() override {
        sink_ = nullptr;
        ++stops_;
    }
    FrameSink* sink_ = nullptr;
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
    DeviceId device_ = queue_.Open(MakeCaptureFormat(48000), sink_);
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
    for (std::size_t i = 0; i < kFrames; ++i) EXPECT_EQ(memory_[0][i].left, 200 + static_cast<int>(i));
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
    const DeviceId next = queue_.Open(MakeCaptureFormat(96000), sink_);
    EXPECT_NE(next, device_);
    EXPECT_NE(feed_.sink_, nullptr);
    EXPECT_EQ(queue_.DroppedFrames(), 0u);
}

}  // namespace
}  // namespace timbralon
