// The buffer ring driven step by step by the scripted source: the hand-back schedule in both
// phases, the indicator, the analysis of each buffer, open, close and restart, late notifications.
#include "capture_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clocked_feed.h"

#include "meter_error.h"
#include "notification_queue.h"
#include "scripted_source.h"

namespace timbralon {
namespace {

using Reading = std::pair<ReadingTarget, std::string>;

// Frame i carries i: its low 16 bits on the left, the next 16 on the right, so that a buffer's
// frames show whether they are one unbroken run of the stream.
StereoFrame NumberedFrame(std::uint64_t index) {
    return {static_cast<std::int16_t>(static_cast<std::uint16_t>(index & 0xffff)),
            static_cast<std::int16_t>(static_cast<std::uint16_t>(index >> 16 & 0xffff))};
}

std::uint64_t FrameNumber(const StereoFrame& frame) {
    return static_cast<std::uint16_t>(frame.left) |
           std::uint64_t{static_cast<std::uint16_t>(frame.right)} << 16;
}

// The number of the first of `count` numbered frames, or nullopt when they are not one run.
std::optional<std::uint64_t> FirstOfRun(const StereoFrame* frames, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i)
        if (FrameNumber(frames[i]) != FrameNumber(frames[0]) + i) return std::nullopt;
    return FrameNumber(frames[0]);
}

class RingTest : public ::testing::Test {
protected:
    explicit RingTest(FrameFunction frames = SineFrames(400, 1000, 48000))
        : source_(std::move(frames)) {
        state_.SampleRate = 48000;
    }

    // The reported buffer's number for a header of the ring, -1 for anything else.
    int IndexOf(const BufferHeader* header) const {
        for (int index = 0; index < kCaptureBufferCount; ++index)
            if (&ring_.Header(index) == header) return index;
        return -1;
    }

    std::vector<int> QueuedIndices() const {
        std::vector<int> indices;
        for (const BufferHeader* header : source_.Queued()) indices.push_back(IndexOf(header));
        return indices;
    }

    // Hands every waiting notification to the ring; returns how many there were.
    int HandleAll() {
        int handled = 0;
        while (const std::optional<BufferDone> done = queue_.TryTake()) {
            ring_.OnBufferDone(*done);
            ++handled;
        }
        return handled;
    }

    // Late notifications still waiting are handed over first; then one buffer fills and its
    // notification is handled. Returns the reported buffer's number.
    int NextBuffer() {
        HandleAll();
        source_.ClearCalls();
        readings_.clear();
        colours_.clear();
        EXPECT_TRUE(source_.FillNext());
        const std::optional<BufferDone> done = queue_.TryTake();
        EXPECT_TRUE(done.has_value());
        EXPECT_EQ(queue_.Pending(), 0u);
        if (!done) return -1;
        ring_.OnBufferDone(*done);
        return IndexOf(done->Header);
    }

    // What the last analysis read: the frames of buffer `reported` as the device reported them,
    // from memory that is none of the buffers now in the device's queue.
    void ExpectAnalysedFramesOf(int reported) const {
        const StereoFrame* analysed = ring_.CurrentSamples();
        ASSERT_NE(analysed, nullptr);
        for (const BufferHeader* header : source_.Queued())
            EXPECT_NE(analysed, header->Data)
                << "the analysis read buffer " << IndexOf(header) << " in the device's queue";
        EXPECT_EQ(
            std::memcmp(analysed, ring_.Header(reported).Data,
                        static_cast<std::size_t>(state_.FramesPerBuffer) * sizeof(StereoFrame)),
            0);
    }

    MeterState state_;
    ScriptedSource source_;
    NotificationQueue queue_;
    std::vector<Reading> readings_;
    std::vector<IndicatorColour> colours_;
    CaptureRing ring_{state_, source_, queue_,
                      [this](const BufferReading& reading) {
                          DeliverTexts(reading,
                                       [this](ReadingTarget target, std::string_view text) {
                                           readings_.emplace_back(target, std::string(text));
                                       });
                      },
                      [this](IndicatorColour colour) { colours_.push_back(colour); }};
};

struct HandBack {
    int buffer;
    bool accepted;
};

struct ScheduleRow {
    int reported;
    int parity;
    std::array<HandBack, 2> handed_back;
    std::vector<int> queue_afterwards;
    IndicatorColour indicator;
};

class ScheduleTest : public RingTest {
protected:
    // Runs one notification per row and checks the reported buffer, the parity it met, both
    // hand-backs and their outcome, the queue left at the device, CurrentSamples and the colour.
    void RunRows(const std::vector<ScheduleRow>& rows, int first_number) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ScheduleRow& row = rows[i];
            SCOPED_TRACE("notification " + std::to_string(first_number + static_cast<int>(i)));
            const int parity_before = ring_.BufferParity();
            EXPECT_EQ(NextBuffer(), row.reported);
            EXPECT_EQ(parity_before, row.parity);
            ASSERT_EQ(source_.Adds().size(), 2u);
            for (std::size_t k = 0; k < 2; ++k) {
                EXPECT_EQ(source_.Adds()[k].header, &ring_.Header(row.handed_back[k].buffer))
                    << "hand-back " << k;
                EXPECT_EQ(source_.Adds()[k].result, row.handed_back[k].accepted
                                                        ? AddResult::Accepted
                                                        : AddResult::StillQueued)
                    << "hand-back " << k;
            }
            EXPECT_EQ(QueuedIndices(), row.queue_afterwards);
            ExpectAnalysedFramesOf(row.reported);
            EXPECT_EQ(colours_, std::vector<IndicatorColour>{row.indicator});
            EXPECT_EQ(ring_.BufferParity(), 1 - row.parity);
        }
    }
};

constexpr IndicatorColour kLime = kIndicatorLime;
constexpr IndicatorColour kGreen = kIndicatorGreen;

TEST_F(ScheduleTest, FirstOpenFollowsTheScheduleAndSettlesInRowsFiveToEight) {
    ring_.OpenCapture();
    EXPECT_EQ(QueuedIndices(), (std::vector<int>{0, 1}));
    const std::vector<ScheduleRow> first_four = {
        {0, 0, {{{2, true}, {3, true}}}, {1, 2, 3}, kLime},
        {1, 1, {{{0, true}, {1, true}}}, {2, 3, 0, 1}, kGreen},
        {2, 0, {{{2, true}, {3, false}}}, {3, 0, 1, 2}, kLime},
        {3, 1, {{{0, false}, {1, false}}}, {0, 1, 2}, kGreen},
    };
    const std::vector<ScheduleRow> steady = {
        {0, 0, {{{2, false}, {3, true}}}, {1, 2, 3}, kLime},
        {1, 1, {{{0, true}, {1, true}}}, {2, 3, 0, 1}, kGreen},
        {2, 0, {{{2, true}, {3, false}}}, {3, 0, 1, 2}, kLime},
        {3, 1, {{{0, false}, {1, false}}}, {0, 1, 2}, kGreen},
    };
    RunRows(first_four, 1);
    for (int cycle = 0; cycle < 3; ++cycle) RunRows(steady, 5 + 4 * cycle);
    EXPECT_EQ(source_.DroppedFrames(), 0u);
}

TEST_F(ScheduleTest, OtherPhaseHoldsOnceTheDeviceHoldsAllFourWithParityOne) {
    // Handing late notifications of the previous device to the new one, as a ring that does not
    // tell devices apart would, can leave the new device holding all four buffers when buffer 0
    // comes back with parity 1. Ours ignores them, so the test builds that state directly.
    ring_.OpenCapture();
    NextBuffer();
    ASSERT_EQ(ring_.BufferParity(), 1);
    ring_.CloseCapture();
    ring_.OpenCapture();
    source_.AddBuffer(ring_.CaptureDevice(), const_cast<BufferHeader&>(ring_.Header(2)));
    source_.AddBuffer(ring_.CaptureDevice(), const_cast<BufferHeader&>(ring_.Header(3)));
    ASSERT_EQ(QueuedIndices(), (std::vector<int>{0, 1, 2, 3}));
    const std::vector<ScheduleRow> other_phase = {
        {0, 1, {{{0, true}, {1, false}}}, {1, 2, 3, 0}, kGreen},
        {1, 0, {{{2, false}, {3, false}}}, {2, 3, 0}, kLime},
        {2, 1, {{{0, false}, {1, true}}}, {3, 0, 1}, kGreen},
        {3, 0, {{{2, true}, {3, true}}}, {0, 1, 2, 3}, kLime},
    };
    for (int cycle = 0; cycle < 3; ++cycle) RunRows(other_phase, 1 + 4 * cycle);
}

// Whatever parity a restart meets, buffers keep coming back in order, at least two wait behind
// the one being filled (one right after the open), the colour alternates with the parity, and no
// audio is dropped.
TEST_F(RingTest, RestartWithEitherParityKeepsTheDeviceSupplied) {
    for (const int start_parity : {0, 1}) {
        SCOPED_TRACE("parity at the restart " + std::to_string(start_parity));
        ring_.OpenCapture();
        while (ring_.BufferParity() != start_parity) NextBuffer();
        ring_.RestartCapture("48000");
        for (int notification = 1; notification <= 40; ++notification) {
            const int parity_before = ring_.BufferParity();
            const int reported = NextBuffer();
            ASSERT_GE(reported, 0);
            ExpectAnalysedFramesOf(reported);
            EXPECT_EQ(colours_, std::vector<IndicatorColour>{parity_before == 0 ? kLime : kGreen});
            EXPECT_GE(source_.Queued().size(), notification == 1 ? 2u : 3u) << notification;
        }
        EXPECT_EQ(source_.DroppedFrames(), 0u);
        ring_.CloseCapture();
    }
}

TEST_F(RingTest, EachBufferIsAnalysedIntoTheFourLabels) {
    ring_.OpenCapture();
    for (int notification = 1; notification <= 6; ++notification) {
        NextBuffer();
        EXPECT_EQ(readings_, (std::vector<Reading>{{ReadingTarget::Label4, "2500.0 мкс"},
                                                   {ReadingTarget::Label2, "400.00 Гц"},
                                                   {ReadingTarget::Label9, "1000.0 мкс"},
                                                   {ReadingTarget::Label1, "1000.0 Гц"}}))
            << "notification " << notification;
    }
    EXPECT_DOUBLE_EQ(state_.RawPeriod, 0.0025);
}

TEST_F(RingTest, PriorityIsRaisedAtTheFirstNotificationOnly) {
    ring_.OpenCapture();
    EXPECT_EQ(source_.PriorityRaises(), 0);
    for (int i = 0; i < 5; ++i) NextBuffer();
    ring_.RestartCapture("96000");
    NextBuffer();
    EXPECT_EQ(source_.PriorityRaises(), 1);
}

TEST_F(RingTest, OpenPreparesFourBuffersQueuesTwoAndStarts) {
    ring_.OpenCapture();
    EXPECT_EQ(source_.Calls(), (std::vector<std::string>{"Open", "Prepare", "Prepare", "Prepare",
                                                         "Prepare", "Add", "Add", "Start"}));
    EXPECT_EQ(source_.LastFormat(), MakeCaptureFormat(48000));
    for (int index = 0; index < kCaptureBufferCount; ++index) {
        const BufferHeader& header = ring_.Header(index);
        EXPECT_NE(header.Data, nullptr);
        EXPECT_EQ(header.BufferLength, 48000u);
        EXPECT_TRUE(header.Flags & kHeaderPrepared);
        EXPECT_TRUE(header.Flags & kHeaderBeginLoop);
    }
    EXPECT_EQ(QueuedIndices(), (std::vector<int>{0, 1}));
}

// Whether `fine` holds exactly the values of `frames`: what a feed without finer samples leaves in
// them.
bool FineMatches(const PreciseSamples& fine, const StereoFrame* frames, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (fine.frames[2 * i] != frames[i].left || fine.frames[2 * i + 1] != frames[i].right)
            return false;
    }
    return true;
}

// With RecordFine the ring gives every buffer its fine array and copies it with the frames;
// without it no float memory is allocated and there is no fine reading to take.
TEST_F(RingTest, FineSamplesComeOnlyWhenAskedAndWithTheFrames) {
    const auto frames = static_cast<std::size_t>(state_.FramesPerBuffer);
    ring_.RecordFine(true);
    ring_.OpenCapture();
    EXPECT_FALSE(ring_.CurrentFine());
    for (int index = 0; index < kCaptureBufferCount; ++index)
        EXPECT_NE(ring_.Header(index).Fine, nullptr);
    for (int notification = 0; notification < 6; ++notification) {
        const int reported = NextBuffer();
        ExpectAnalysedFramesOf(reported);
        const std::optional<PreciseSamples> fine = ring_.CurrentFine();
        ASSERT_TRUE(fine);
        EXPECT_EQ(fine->step, 1);
        EXPECT_TRUE(FineMatches(*fine, ring_.CurrentSamples(), frames));
        for (int index = 0; index < kCaptureBufferCount; ++index)
            EXPECT_NE(fine->frames, ring_.Header(index).Fine);
    }
    ring_.RecordFine(false);
    ring_.RestartCapture("48000");
    for (int index = 0; index < kCaptureBufferCount; ++index)
        EXPECT_EQ(ring_.Header(index).Fine, nullptr);
    NextBuffer();
    EXPECT_NE(ring_.CurrentSamples(), nullptr);
    EXPECT_FALSE(ring_.CurrentFine());
    ring_.CloseCapture();
    EXPECT_FALSE(ring_.CurrentFine());
}

struct BufferSizeCase {
    const char* name;
    std::int32_t frames_per_buffer;
    bool opens;
    std::uint32_t bytes;
};

class BufferSizeTest : public RingTest, public ::testing::WithParamInterface<BufferSizeCase> {};

TEST_P(BufferSizeTest, BufferBytesFollowFramesPerBuffer) {
    state_.FramesPerBuffer = GetParam().frames_per_buffer;
    ring_.OpenCapture();
    EXPECT_EQ(ring_.IsOpen(), GetParam().opens);
    if (!GetParam().opens) {
        EXPECT_TRUE(source_.Calls().empty());
        return;
    }
    for (int index = 0; index < kCaptureBufferCount; ++index)
        EXPECT_EQ(ring_.Header(index).BufferLength, GetParam().bytes);
    // Every frame of the buffer gets written and read: ASan sees any mismatch of the sizes.
    for (int i = 0; i < 8; ++i) NextBuffer();
    EXPECT_EQ(readings_.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BufferSizeTest,
                         ::testing::Values(BufferSizeCase{"Usual", 12000, true, 48000},
                                           BufferSizeCase{"Largest", 16383, true, 65532},
                                           BufferSizeCase{"OneFrame", 1, true, 4},
                                           BufferSizeCase{"SizeWouldWrapToZero", 16384, false, 0},
                                           BufferSizeCase{"Zero", 0, false, 0},
                                           BufferSizeCase{"Negative", -12000, false, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

struct RateCase {
    const char* name;
    std::int32_t rate;
    std::uint32_t bytes_per_second;
    int buffers_per_second;
};

class RestartRateTest : public RingTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RestartRateTest, FormatAndBufferPeriodFollowTheRate) {
    const RateCase& rate = GetParam();
    ring_.OpenCapture();
    NextBuffer();
    ring_.RestartCapture(std::to_string(rate.rate));
    HandleAll();
    EXPECT_EQ(state_.SampleRate, rate.rate);
    const CaptureFormat& format = source_.LastFormat();
    EXPECT_EQ(format.FormatTag, 1);
    EXPECT_EQ(format.Channels, 2);
    EXPECT_EQ(format.SamplesPerSec, static_cast<std::uint32_t>(rate.rate));
    EXPECT_EQ(format.AvgBytesPerSec, rate.bytes_per_second);
    EXPECT_EQ(format.BlockAlign, 4);
    EXPECT_EQ(format.BitsPerSample, 16);
    EXPECT_EQ(format.ExtraSize, 0);

    // One second of audio, handled as it arrives in 10 ms pieces.
    int reported = 0;
    for (int piece = 0; piece < 100; ++piece) {
        source_.Record(static_cast<std::uint64_t>(rate.rate / 100));
        reported += HandleAll();
    }
    EXPECT_EQ(reported, rate.buffers_per_second);
    EXPECT_EQ(source_.DroppedFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, RestartRateTest,
                         ::testing::Values(RateCase{"R48000", 48000, 192000, 4},
                                           RateCase{"R96000", 96000, 384000, 8},
                                           RateCase{"R192000", 192000, 768000, 16}),
                         [](const auto& row) { return std::string(row.param.name); });

struct BadRateCase {
    const char* name;
    std::string text;
    std::string message;
};

class BadRateTest : public RingTest, public ::testing::WithParamInterface<BadRateCase> {};

TEST_P(BadRateTest, LeavesTheDeviceClosedAndTheRateAsItWas) {
    ring_.OpenCapture();
    NextBuffer();
    ring_.RestartCapture("96000");
    NextBuffer();
    try {
        ring_.RestartCapture(GetParam().text);
        ADD_FAILURE() << "no error";
    } catch (const MeterError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
    EXPECT_FALSE(ring_.IsOpen());
    EXPECT_EQ(state_.SampleRate, 96000);
    EXPECT_EQ(source_.OpenDevice(), kNoDevice);

    // The late notifications of the closed device meet no device and no memory.
    readings_.clear();
    colours_.clear();
    EXPECT_GT(HandleAll(), 0);
    EXPECT_TRUE(readings_.empty());
    EXPECT_TRUE(colours_.empty());

    ring_.RestartCapture("48000");
    EXPECT_TRUE(ring_.IsOpen());
    EXPECT_EQ(state_.SampleRate, 48000);
    EXPECT_EQ(NextBuffer(), 0);
    EXPECT_EQ(readings_.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BadRateTest,
    ::testing::Values(BadRateCase{"LetterAfterDigits", "96000x",
                                  "'96000x' is not a valid integer value"},
                      BadRateCase{"Empty", "", "'' is not a valid integer value"},
                      BadRateCase{"CutTo255Bytes", std::string(300, '1'),
                                  "'" + std::string(255, '1') + "' is not a valid integer value"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(RingTest, LateNotificationsAfterARestartAreIgnoredEntirely) {
    ring_.OpenCapture();
    for (int i = 0; i < 6; ++i) NextBuffer();
    const DeviceId old_device = ring_.CaptureDevice();
    const std::uint8_t parity = ring_.BufferParity();
    const std::size_t queued = source_.Queued().size();
    ring_.RestartCapture("48000");
    ASSERT_NE(ring_.CaptureDevice(), old_device);
    // The reset returned the old device's whole queue.
    ASSERT_EQ(queue_.Pending(), queued);

    source_.ClearCalls();
    readings_.clear();
    colours_.clear();
    while (const std::optional<BufferDone> done = queue_.TryTake()) {
        EXPECT_EQ(done->Device, old_device);
        ring_.OnBufferDone(*done);
    }
    EXPECT_TRUE(source_.Calls().empty()) << "a late notification handed buffers back";
    EXPECT_TRUE(readings_.empty());
    EXPECT_TRUE(colours_.empty());
    EXPECT_EQ(ring_.BufferParity(), parity);
    EXPECT_EQ(QueuedIndices(), (std::vector<int>{0, 1}));

    EXPECT_EQ(NextBuffer(), 0);
    EXPECT_EQ(readings_.size(), 4u);
}

TEST_F(RingTest, CloseResetsUnpreparesClosesAndReleasesOnce) {
    ring_.OpenCapture();
    for (int i = 0; i < 3; ++i) NextBuffer();
    source_.ClearCalls();
    ring_.CloseCapture();
    EXPECT_EQ(source_.Calls(), (std::vector<std::string>{"Reset", "Unprepare", "Unprepare",
                                                         "Unprepare", "Unprepare", "Close"}));
    EXPECT_FALSE(ring_.IsOpen());
    EXPECT_EQ(ring_.CurrentSamples(), nullptr);
    for (int index = 0; index < kCaptureBufferCount; ++index) {
        EXPECT_EQ(ring_.Header(index).Data, nullptr);
        EXPECT_FALSE(ring_.Header(index).Flags & kHeaderPrepared);
    }

    // A second close, and the closes that follow a failed restart, touch nothing.
    source_.ClearCalls();
    ring_.CloseCapture();
    ring_.CloseCapture();
    EXPECT_TRUE(source_.Calls().empty());

    const std::uint8_t parity = ring_.BufferParity();
    readings_.clear();
    colours_.clear();
    EXPECT_EQ(HandleAll(), 4);
    EXPECT_TRUE(source_.Calls().empty());
    EXPECT_TRUE(readings_.empty());
    EXPECT_TRUE(colours_.empty());
    EXPECT_EQ(ring_.BufferParity(), parity);
}

TEST_F(RingTest, ClosingANeverOpenedRingDoesNothing) {
    ring_.CloseCapture();
    EXPECT_TRUE(source_.Calls().empty());
    EXPECT_FALSE(ring_.IsOpen());
}

TEST_F(RingTest, PartlyFilledBufferIsHandedBackButNotAnalysed) {
    ring_.OpenCapture();
    NextBuffer();
    source_.Record(5000);
    // A source that returns its queue without being closed: the buffer cut short carries the
    // open device's identity.
    source_.Reset(ring_.CaptureDevice());
    source_.ClearCalls();
    readings_.clear();
    colours_.clear();
    const std::uint8_t parity = ring_.BufferParity();
    const StereoFrame* samples = ring_.CurrentSamples();
    const std::optional<BufferDone> done = queue_.TryTake();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->BytesRecorded, 5000u * 4);
    ring_.OnBufferDone(*done);
    EXPECT_EQ(source_.Calls(), (std::vector<std::string>{"Add", "Add"}));
    EXPECT_TRUE(readings_.empty());
    EXPECT_TRUE(colours_.empty());
    EXPECT_EQ(ring_.BufferParity(), parity);
    EXPECT_EQ(ring_.CurrentSamples(), samples);
}

// The count the analysis reads is the caller's state. Changed while the device is open, it no
// longer fits the buffers: nothing is analysed until the next open, rather than read past them,
// while the buffers keep going back to the device.
TEST_F(RingTest, FramesPerBufferChangedWhileOpenIsNotAnalysedUntilTheNextOpen) {
    ring_.OpenCapture();
    NextBuffer();
    ASSERT_EQ(readings_.size(), 4u);
    state_.FramesPerBuffer = kMaxFramesPerBuffer;
    for (int notification = 2; notification <= 9; ++notification) {
        SCOPED_TRACE("notification " + std::to_string(notification));
        ASSERT_GE(NextBuffer(), 0);
        EXPECT_TRUE(readings_.empty());
        EXPECT_TRUE(colours_.empty());
        EXPECT_EQ(source_.Adds().size(), 2u);
    }
    ring_.RestartCapture("48000");
    EXPECT_EQ(ring_.Header(0).BufferLength, 4u * kMaxFramesPerBuffer);
    NextBuffer();
    EXPECT_EQ(readings_.size(), 4u);
}

TEST_F(RingTest, DeviceThatNeverRecordsLeavesTheRingOpenAndQuiet) {
    source_.RefuseOpens(true);
    state_.SampleRate = 0;
    ring_.OpenCapture();
    EXPECT_TRUE(ring_.IsOpen());
    EXPECT_FALSE(source_.FillNext());
    EXPECT_EQ(queue_.Pending(), 0u);

    source_.RefuseOpens(false);
    ring_.RestartCapture("48000");
    EXPECT_EQ(NextBuffer(), 0);
    EXPECT_EQ(readings_.size(), 4u);
}

TEST_F(RingTest, AudioWithoutAQueuedBufferIsDroppedAndCounted) {
    ring_.OpenCapture();
    // Nobody handles the notifications: buffers 0 and 1 fill, then the device runs dry.
    source_.Record(3 * 12000 + 500);
    EXPECT_EQ(queue_.Pending(), 2u);
    EXPECT_EQ(source_.DroppedFrames(), 12000u + 500u);
}

TEST_F(RingTest, DestroyingTheRingClosesTheDevice) {
    {
        CaptureRing ring(
            state_, source_, queue_, [](const BufferReading&) {}, [](IndicatorColour) {});
        ring.OpenCapture();
        source_.ClearCalls();
    }
    EXPECT_EQ(source_.Calls().front(), "Reset");
    EXPECT_EQ(source_.Calls().back(), "Close");
    EXPECT_EQ(source_.OpenDevice(), kNoDevice);
}

class LaggingConsumerTest : public RingTest {
protected:
    LaggingConsumerTest() : RingTest(NumberedFrame) {}
};

// A consumer that falls behind by the whole ring: the four queued buffers fill while it stalls
// and the device runs dry, then it handles the waiting notifications one by one while the device
// records three quarters of a buffer after each. The pairs it hands back include buffers whose
// notifications still wait and which the device refills before they are handled. Every buffer
// analysed is one unbroken run of the stream, later than the one before, read while the device
// does not hold it; and the ring still analyses most buffers.
TEST_F(LaggingConsumerTest, AnalysesOnlyFramesTheDeviceNoLongerWrites) {
    ring_.OpenCapture();
    NextBuffer();
    NextBuffer();
    ASSERT_EQ(source_.Queued().size(), 4u);
    const auto frames = static_cast<std::size_t>(state_.FramesPerBuffer);
    std::optional<std::uint64_t> last_first;
    int handled = 0;
    int analysed = 0;
    for (int stall = 0; stall < 6; ++stall) {
        SCOPED_TRACE("stall " + std::to_string(stall));
        source_.Record(4 * frames + frames / 2);
        while (const std::optional<BufferDone> done = queue_.TryTake()) {
            colours_.clear();
            ring_.OnBufferDone(*done);
            ++handled;
            if (!colours_.empty()) {
                ++analysed;
                const StereoFrame* samples = ring_.CurrentSamples();
                for (const BufferHeader* header : source_.Queued())
                    EXPECT_NE(samples, header->Data) << "read in the device's queue";
                const std::optional<std::uint64_t> first = FirstOfRun(samples, frames);
                ASSERT_TRUE(first.has_value()) << "a torn buffer at notification " << handled;
                if (last_first) {
                    EXPECT_GE(*first, *last_first + frames);
                }
                last_first = first;
            }
            source_.Record(frames * 3 / 4);
        }
    }
    EXPECT_GE(analysed * 2, handled) << analysed << " of " << handled << " analysed";
    // Caught up: every buffer is analysed again.
    for (int notification = 0; notification < 8; ++notification) {
        const int reported = NextBuffer();
        ASSERT_GE(reported, 0);
        EXPECT_EQ(colours_.size(), 1u);
        ExpectAnalysedFramesOf(reported);
    }
}

// The source a program uses, the buffer queue with a capture thread that records in real time,
// at 192000 frames a second (a buffer every 62.5 ms), and a consumer that stalls after every third
// notification, as a window busy elsewhere does, for one and a half to four and a half buffers'
// time in turn, so that the device meets the hand-backs in every state of its queue, empty
// included. The ring must never read what the capture thread writes (the ThreadSanitizer build
// watches every access); each buffer analysed is one unbroken run of the stream. Once with 16-bit
// frames only, once with the fine samples beside them, which must be the same run.
class RingWithACaptureThread : public ::testing::TestWithParam<bool> {};

TEST_P(RingWithACaptureThread, ConsumerLaggingBySeveralBuffersReadsNoBufferBeingFilled) {
    class Source final : public BufferQueue {
    public:
        using BufferQueue::BufferQueue;
        void RaiseConsumerPriority() override {}  // the test thread's priority stays
    };
    Source source(std::make_unique<ClockedFeed>(
        [](const CaptureFormat&) { return ProducerFromFunction(NumberedFrame); }));
    MeterState state;
    state.SampleRate = 192000;
    NotificationQueue queue;
    int analysed = 0;
    CaptureRing ring(
        state, source, queue, [](const BufferReading&) {},
        [&analysed](IndicatorColour) { ++analysed; });
    ring.RecordFine(GetParam());
    ring.OpenCapture();

    const auto frames = static_cast<std::size_t>(state.FramesPerBuffer);
    const auto buffer_time = std::chrono::microseconds(62500);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int handled = 0;
    int stalls = 0;
    std::optional<std::uint64_t> last_first;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<BufferDone> done = queue.WaitFor(4 * buffer_time);
        ASSERT_TRUE(done.has_value()) << "no buffer from the capture thread";
        const int analysed_before = analysed;
        ring.OnBufferDone(*done);
        if (analysed > analysed_before) {
            const std::optional<std::uint64_t> first = FirstOfRun(ring.CurrentSamples(), frames);
            ASSERT_TRUE(first.has_value()) << "a torn buffer at notification " << handled + 1;
            if (last_first) {
                EXPECT_GE(*first, *last_first + frames);
            }
            last_first = first;
            const std::optional<PreciseSamples> fine = ring.CurrentFine();
            ASSERT_EQ(fine.has_value(), GetParam());
            if (fine) {
                ASSERT_TRUE(FineMatches(*fine, ring.CurrentSamples(), frames))
                    << "fine samples of another run at notification " << handled + 1;
            }
        }
        if (++handled % 3 == 0) {
            std::this_thread::sleep_for(buffer_time * (3 + 2 * (stalls % 4)) / 2);
            ++stalls;
        }
    }
    EXPECT_GE(stalls, 4);
    EXPECT_GT(source.DroppedFrames(), 0u) << "the consumer never lagged enough to matter";
    ring.CloseCapture();
    // A stall every third notification leaves about half of them stale; a ring that analysed
    // hardly anything would pass the checks above by doing nothing.
    EXPECT_GE(analysed * 4, handled) << analysed << " of " << handled << " analysed";
}

INSTANTIATE_TEST_SUITE_P(Samples, RingWithACaptureThread, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "with_fine" : "plain"; });

}  // namespace
}  // namespace timbralon
