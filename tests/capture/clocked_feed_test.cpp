// The clocked feed: real-time production on its own thread, driven through the ring the way a
// plain loop drives it.
#include "clocked_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "buffer_queue.h"
#include "capture_ring.h"
#include "notification_queue.h"
#include "scripted_source.h"

namespace timbralon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ClockedRingTest : public ::testing::TestWithParam<std::int32_t> {
protected:
    MeterState state_;
    BufferQueue source_{std::make_unique<ClockedFeed>([](const CaptureFormat& format) {
        return ProducerFromFunction(
            SineFrames(400, 1000, static_cast<std::int32_t>(format.SamplesPerSec)));
    })};
    NotificationQueue queue_;
    int buffers_ = 0;
    std::string period_, frequency_;
    CaptureRing ring_{state_, source_, queue_,
                      [this](const BufferReading& reading) {
                          DeliverTexts(reading,
                                       [this](ReadingTarget target, std::string_view text) {
                                           if (target == ReadingTarget::Label4) period_ = text;
                                           if (target == ReadingTarget::Label2) frequency_ = text;
                                           if (target == ReadingTarget::Label1) ++buffers_;
                                       });
                      },
                      [](IndicatorColour) {}};
};

TEST_P(ClockedRingTest, DeliversTheToneAtTheRatesPace) {
    // The rate parameter goes into the meter state before the capture is opened, and the feed
    // builds its sine producer from the format's SamplesPerSec.
    state_.SampleRate = GetParam();
    ring_.OpenCapture();
    const auto start = Clock::now();
    // Queued notifications are handed to the ring until 1.5 s after start, so the feed's own
    // thread paces how many buffers arrive.
    PumpNotifications(queue_, ring_, start + 1500ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The number of buffers the clock allows is elapsed seconds times frames per second divided by
    // kFramesPerBuffer. The bounds of half to one and a half times that, plus one buffer, allow
    // for scheduling jitter and a partial buffer at either end.
    const double expected = seconds * GetParam() / kFramesPerBuffer;
    EXPECT_GE(buffers_, expected * 0.5 - 1);
    EXPECT_LE(buffers_, expected * 1.5 + 1);
    // The period and frequency texts do not depend on the rate parameter: 1 / 400 Hz gives 2500 µs
    // at both 48000 and 192000.
    EXPECT_EQ(period_, "2500.0 мкс");
    EXPECT_EQ(frequency_, "400.00 Гц");
    EXPECT_EQ(source_.DroppedFrames(), 0u);

    // Once closed, the device posts nothing more.
    ring_.CloseCapture();
    // The pending count is taken right after closing; if the feed kept posting, the count would
    // grow during the 50 ms sleep.
    const std::size_t late = queue_.Pending();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queue_.Pending(), late);
}

INSTANTIATE_TEST_SUITE_P(Rates, ClockedRingTest, ::testing::Values(48000, 192000),
                         [](const auto& row) { return "R" + std::to_string(row.param); });

// The factory returns an empty FrameProducer for any format, and the test expects no notification
// to arrive within 400 ms of opening.
TEST(ClockedFeedTest, RefusedFormatNeverRecords) {
    MeterState state;
    state.SampleRate = 48000;
    BufferQueue source(
        std::make_unique<ClockedFeed>([](const CaptureFormat&) { return FrameProducer(); }));
    NotificationQueue queue;
    CaptureRing ring(
        state, source, queue, [](const BufferReading&) {}, [](IndicatorColour) {});
    ring.OpenCapture();
    EXPECT_FALSE(queue.WaitFor(400ms));
    ring.CloseCapture();
}

}  // namespace
}  // namespace timbralon
