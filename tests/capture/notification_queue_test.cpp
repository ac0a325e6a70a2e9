// The notification queue that plain loops wait on, and the device-side queue behind every source.
#include "notification_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "device_queue.h"

namespace timbralon {
namespace {

using namespace std::chrono_literals;

TEST(NotificationQueueTest, KeepsOrderWhenItGrows) {
    NotificationQueue queue;
    std::vector<BufferHeader> headers(200);
    // Taking a few first moves the start of the circle, so the growth has to unwrap it.
    for (std::size_t i = 0; i < 10; ++i) queue.Post(BufferDone{1, &headers[0], 0});
    for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(queue.TryTake());
    for (std::size_t i = 0; i < headers.size(); ++i)
        queue.Post(BufferDone{i + 1, &headers[i], static_cast<std::uint32_t>(i)});
    EXPECT_EQ(queue.Pending(), headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto done = queue.TryTake();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->Device, i + 1);
        EXPECT_EQ(done->Header, &headers[i]);
        EXPECT_EQ(done->BytesRecorded, i);
    }
    EXPECT_FALSE(queue.TryTake());
}

TEST(NotificationQueueTest, WaitReturnsWhatAnotherThreadPosts) {
    NotificationQueue queue;
    BufferHeader header;
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        queue.Post(BufferDone{7, &header, 4});
    });
    const auto done = queue.WaitFor(30s);
    poster.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Device, 7u);
}

TEST(NotificationQueueTest, WaitEndsEmptyOnTimeoutAndOnWake) {
    NotificationQueue queue;
    EXPECT_FALSE(queue.WaitFor(10ms));
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        queue.Wake();
    });
    EXPECT_FALSE(queue.WaitFor(30s));
    waker.join();
    // A wake is used up by the wait it ended.
    queue.Post(BufferDone{1, nullptr, 0});
    EXPECT_TRUE(queue.WaitFor(30s));
}

class DeviceQueueTest : public ::testing::Test {
protected:
    DeviceQueueTest() {
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            memory_[i].resize(kFrames);
            headers_[i].Data = memory_[i].data();
            headers_[i].BufferLength = kFrames * sizeof(StereoFrame);
        }
        queue_.Begin(device_, sink_);
        for (BufferHeader& header : headers_) queue_.Prepare(device_, header);
    }

    // Frames numbered from `first` on, the number in both channels.
    void Write(std::int16_t first, std::size_t count) {
        std::vector<StereoFrame> frames(count);
        for (std::size_t i = 0; i < count; ++i)
            frames[i] = {static_cast<std::int16_t>(first + static_cast<std::int16_t>(i)),
                         static_cast<std::int16_t>(first + static_cast<std::int16_t>(i))};
        queue_.Write(frames.data(), frames.size());
    }

    static constexpr std::size_t kFrames = 10;
    DeviceId device_ = NewDeviceId();
    NotificationQueue sink_;
    std::array<BufferHeader, 3> headers_{};
    std::array<std::vector<StereoFrame>, 3> memory_;
    DeviceQueue queue_;
};

TEST_F(DeviceQueueTest, RefusesWhatIsQueuedUnpreparedOrOfAnotherDevice) {
    BufferHeader stranger;
    EXPECT_EQ(queue_.Add(device_, headers_[0]), AddResult::Accepted);
    EXPECT_EQ(queue_.Add(device_, headers_[0]), AddResult::StillQueued);
    EXPECT_EQ(queue_.Add(device_, stranger), AddResult::NotAccepted);
    EXPECT_EQ(queue_.Add(NewDeviceId(), headers_[1]), AddResult::NotAccepted);
    EXPECT_EQ(queue_.Queued(), (std::vector<const BufferHeader*>{&headers_[0]}));
    // A queued header stays registered.
    queue_.Unprepare(device_, headers_[0]);
    EXPECT_TRUE(headers_[0].Flags & kHeaderPrepared);
}

TEST_F(DeviceQueueTest, GapRestartsTheBufferBeingFilled) {
    queue_.Add(device_, headers_[0]);
    queue_.Start(device_);
    Write(100, 4);
    queue_.Discontinuity(6);
    Write(200, kFrames);
    const auto done = sink_.TryTake();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->BytesRecorded, kFrames * sizeof(StereoFrame));
    for (std::size_t i = 0; i < kFrames; ++i) EXPECT_EQ(memory_[0][i].left, 200 + static_cast<int>(i));
    EXPECT_EQ(queue_.LostFrames(), 4u + 6u);
    EXPECT_EQ(queue_.DroppedFrames(), 0u);
    EXPECT_EQ(queue_.DeliveredFrames(), kFrames);
}

TEST_F(DeviceQueueTest, ResetReturnsTheQueueInOrderWithOnlyTheNewBytes) {
    for (BufferHeader& header : headers_) queue_.Add(device_, header);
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

}  // namespace
}  // namespace timbralon
