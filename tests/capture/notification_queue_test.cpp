// The notification queue that plain loops wait on.
#include "notification_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace timbralon {
namespace {

using namespace std::chrono_literals;

TEST(NotificationQueueTest, KeepsOrderWhenItGrows) {
    NotificationQueue queue;
    std::vector<BufferHeader> headers(200);
    // Taking a few first moves the start of the circle, so the growth has to unwrap it.
    for (std::size_t i = 0; i < 10; ++i) queue.Post(BufferDone{1, &headers[0], 0});
    for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(queue.TryTake());
    // Each notification carries its index in all three fields (device i+1, header i, bytes i), so
    // any reordering or loss while the queue grows shows up in the checks below.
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
    // After all 200 are taken the queue is empty again, so TryTake gives no value.
    EXPECT_FALSE(queue.TryTake());
}

TEST(NotificationQueueTest, WaitReturnsWhatAnotherThreadPosts) {
    NotificationQueue queue;
    BufferHeader header;
    // The poster sleeps 20 ms so WaitFor is likely already blocking when the post arrives; the 30
    // s limit only bounds a failing run.
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        queue.Post(BufferDone{7, &header, 4});
    });
    const auto done = queue.WaitFor(30s);
    // Joined before the asserts, so the thread never outlives the queue and header when an ASSERT
    // returns early.
    poster.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Device, 7u);
}

TEST(NotificationQueueTest, WaitEndsEmptyOnTimeout) {
    NotificationQueue queue;
    // An empty queue makes WaitFor give an empty result once the 10 ms pass; after a post it
    // returns the item.
    EXPECT_FALSE(queue.WaitFor(10ms));
    queue.Post(BufferDone{1, nullptr, 0});
    EXPECT_TRUE(queue.WaitFor(30s));
}

}  // namespace
}  // namespace timbralon
