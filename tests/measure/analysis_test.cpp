// The channel analysis on synthesised signals: the crossing rule and its latch, the crossing limit,
// the period and frequency texts at their decade limits, non-finite arithmetic, the delivery of
// the four texts, and every scan method against the rule written frame by frame.
#include "analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "signals.h"

namespace timbralon {
namespace {

namespace sig = signals;

// Infinite and NaN values feed the correction factor and the expected raw periods in the test of
// unusual factors and rates.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t kHighestThreshold = 32168;  // sensitivity 100

// A meter for blocks of `frames` frames at `rate_hz` with correction factor 1, so Period equals
// RawPeriod until a test changes the factor; every other field keeps MeterState's default.
MeterState Meter(std::size_t frames, std::int32_t rate_hz = 48000) {
    MeterState state;
    state.SampleRate = rate_hz;
    state.CorrectionFactor = 1;
    state.FramesPerBuffer = static_cast<std::int32_t>(frames);
    return state;
}

// The left channel of a block whose right channel is silent, scanned from `scan`.
ChannelReading ReadLeft(const MeterState& state, const sig::ChannelSamples& samples,
                        CrossingScan& scan) {
    // Only the left channel is analysed; the silent right channel just fills the stereo frames the
    // analysis reads. The scan is passed by reference, so the caller sees the latch and crossing
    // indices it leaves.
    const std::vector<StereoFrame> block = sig::Stereo(samples, sig::Silence(samples.size()));
    return AnalyzeChannel(state, block.data(), Channel::Left, scan);
}

// A fresh CrossingScan gives the default latch and indices, for tests that only check the reading.
ChannelReading ReadLeft(const MeterState& state, const sig::ChannelSamples& samples) {
    CrossingScan scan;
    return ReadLeft(state, samples, scan);
}

// One text the window received, with RawPeriod read at the moment of delivery, so a test can tell
// whether RawPeriod was stored before the first text arrived.
struct Delivery {
    ReadingTarget target;
    std::string text;
    double raw_period;  // state.RawPeriod when the text arrived
};

// The texts the window makes from the block's readings.
std::vector<Delivery> Deliveries(MeterState& state, const std::vector<StereoFrame>& block) {
    std::vector<Delivery> deliveries;
    // AnalyzeBuffer reads both channels and updates `state`; DeliverTexts then calls the lambda
    // once per text. The lambda holds `state` by reference, so each entry records the RawPeriod
    // current at that call.
    DeliverTexts(AnalyzeBuffer(state, block.data()),
                 [&](ReadingTarget target, std::string_view text) {
                     deliveries.push_back({target, std::string(text), state.RawPeriod});
                 });
    return deliveries;
}

// The four texts in delivery order, or a marker when the targets or their order were wrong.
std::vector<std::string> Texts(const std::vector<Delivery>& deliveries) {
    // Left period, left frequency, right period, right frequency: the delivery test feeds 400 Hz
    // left and 1000 Hz right and expects the texts in this order.
    const ReadingTarget order[] = {ReadingTarget::Label4, ReadingTarget::Label2,
                                   ReadingTarget::Label9, ReadingTarget::Label1};
    // A one-element marker makes the comparing EXPECT_EQ fail and print the reason rather than a
    // shifted list of texts.
    if (deliveries.size() != 4) return {"wrong number of deliveries"};
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 4; ++i) {
        if (deliveries[i].target != order[i]) return {"wrong target order"};
        texts.push_back(deliveries[i].text);
    }
    return texts;
}

// NaN never compares equal to itself, so a NaN expectation is checked with isnan instead.
void ExpectSameDouble(double actual, double expected) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_DOUBLE_EQ(actual, expected);
    }
}

// -100 just before each given frame and 100 on it, 0 elsewhere: one counted crossing per frame.
sig::ChannelSamples Blips(const std::vector<std::int32_t>& crossing_frames,
                          std::size_t frames = kFramesPerBuffer) {
    // The step from -100 to 100 is 200 and 100 lies strictly inside ±200, so each blip is a
    // counted rise; the step from 100 back to 0 is a fall that clears the latch for the next blip.
    // Frames must be at least 1 and at least 2 apart, or a blip writes before the block or
    // overwrites another.
    sig::ChannelSamples samples = sig::Silence(frames);
    for (const std::int32_t frame : crossing_frames) {
        samples[frame - 1] = -100;
        samples[frame] = 100;
    }
    return samples;
}

// ---------------------------------------------------------------------------------------------
// Reference tones at 48000 frames per second

TEST(AnalyzeChannel, FourHundredHertzCountsEveryRiseFromFrame110) {
    // Tone(400) has 120 frames per period. At frame 110 the step is -236 - (-759) = 523 and -523 <
    // -236 < 523, so the first counted rise lies there although the sample is still negative;
    // rises then follow every 120 frames up to 110 + 99 * 120 = 11990.
    const sig::ChannelSamples tone = sig::Tone(400);
    ASSERT_EQ(tone[109], -759);
    ASSERT_EQ(tone[110], -236);

    CrossingScan scan;
    const ChannelReading reading = ReadLeft(Meter(tone.size()), tone, scan);
    // The first crossing is stored as the latest and the second as SecondCrossing, so PeriodFrames
    // = (11990 - 230) / (100 - 2) = 120 and RawPeriod = 120 / 48000 = 0.0025 s.
    EXPECT_EQ(reading.CrossingCount, 100);
    EXPECT_EQ(scan.SecondCrossing, 230);
    EXPECT_EQ(scan.LatestCrossing, 11990);
    EXPECT_EQ(reading.MinSample, -9997);
    EXPECT_EQ(reading.MaxSample, 9997);
    EXPECT_EQ(reading.PeriodFrames, 120);
    EXPECT_EQ(reading.RawPeriod, 0.0025);
    EXPECT_EQ(reading.Period, 0.0025);
    EXPECT_EQ(reading.Frequency, 400);
    EXPECT_EQ(ShownPeriodText(reading), "2500.0 мкс");
    EXPECT_EQ(ShownFrequencyText(reading), "400.00 Гц");
}

TEST(AnalyzeChannel, ThresholdAbovePeakToPeakHidesTheReading) {
    struct Row {
        const char* name;
        std::int32_t threshold;
        const char* period_text;
        const char* frequency_text;
    };
    // The tone's peak-to-peak amplitude is 9997 - (-9997) = 19994; a threshold at or below it, a
    // negative one included, shows the reading, and any higher one shows "<<".
    const Row rows[] = {
        {"threshold equal to the peak-to-peak amplitude", 19994, "2500.0 мкс", "400.00 Гц"},
        {"threshold one above it", 19995, "<<", "<<"},
        {"highest threshold", kHighestThreshold, "<<", "<<"},
        {"negative threshold", -1608, "2500.0 мкс", "400.00 Гц"},
    };
    const sig::ChannelSamples tone = sig::Tone(400);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeterState state = Meter(tone.size());
        state.AmplitudeThreshold = row.threshold;
        const ChannelReading reading = ReadLeft(state, tone);
        EXPECT_EQ(ShownPeriodText(reading), row.period_text);
        EXPECT_EQ(ShownFrequencyText(reading), row.frequency_text);
    }
}

TEST(AnalyzeChannel, CrossingLimitEndsTheScanAtFrame9820WithTheLatchClear) {
    // At 5000 Hz a period is 9.6 frames, so the 1023rd crossing, which ends the scan, falls at
    // frame 9820, well before the block ends.
    sig::ChannelSamples tone = sig::Tone(5000);
    // Samples after the 1023rd crossing must not reach the minimum and maximum.
    tone[9821] = 32767;
    tone[11999] = -32768;
    // The expected extremes come from frames 0 to 9820 only, the last frame the scan reads.
    const auto [low, high] = std::minmax_element(tone.begin(), tone.begin() + 9821);

    CrossingScan scan;
    const ChannelReading reading = ReadLeft(Meter(tone.size()), tone, scan);
    // The scan stops before it would set the latch, so the latch stays clear after the limit
    // crossing. PeriodFrames = (9820 - 18) / (1023 - 2) = 9802 / 1021, about 9.6004 frames, which
    // reads as 200.01 µs and 4999.8 Hz.
    EXPECT_EQ(reading.CrossingCount, 1023);
    EXPECT_EQ(scan.SecondCrossing, 18);
    EXPECT_EQ(scan.LatestCrossing, 9820);
    EXPECT_FALSE(scan.Latch);
    EXPECT_EQ(reading.MinSample, *low);
    EXPECT_EQ(reading.MaxSample, *high);
    EXPECT_DOUBLE_EQ(reading.PeriodFrames, 9802.0 / 1021.0);
    EXPECT_EQ(ShownPeriodText(reading), "200.01 мкс");
    EXPECT_EQ(ShownFrequencyText(reading), "4999.8 Гц");
}

// ---------------------------------------------------------------------------------------------
// The latch and the crossing indices across the block and across the channels

TEST(AnalyzeChannel, LatchAtTheStartDecidesWhetherAnEarlyRiseCounts) {
    struct Row {
        const char* name;
        bool latch;
        std::int32_t crossings;
        std::int32_t second;
        const char* period_text;
        const char* frequency_text;
    };
    // 440 Hz at phase -0.05 starts with -500, 76: frame 1 is a crossing unless the latch is set.
    const Row rows[] = {
        {"latch clear", false, 110, 109, "2272.8 мкс", "439.99 Гц"},
        {"latch set", true, 109, 219, "2272.6 мкс", "440.03 Гц"},
    };
    const sig::ChannelSamples tone = sig::Tone(440, 48000, 10000, -0.05);
    ASSERT_EQ(tone[0], -500);
    ASSERT_EQ(tone[1], 76);
    // With the latch clear, frame 1 is the first crossing and 109 the second; with it set, frame 1
    // is held back until a fall clears the latch, so 109 becomes the first and 219 the second.
    // Both end at 11891, giving 11782 / 108 and 11672 / 107 frames per period.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CrossingScan scan;
        scan.Latch = row.latch;
        const ChannelReading reading = ReadLeft(Meter(tone.size()), tone, scan);
        EXPECT_EQ(reading.CrossingCount, row.crossings);
        EXPECT_EQ(scan.SecondCrossing, row.second);
        EXPECT_EQ(scan.LatestCrossing, 11891);
        EXPECT_EQ(ShownPeriodText(reading), row.period_text);
        EXPECT_EQ(ShownFrequencyText(reading), row.frequency_text);
    }
}

TEST(AnalyzeBuffer, LeftScanStartsWithTheLatchClear) {
    // AnalyzeBuffer gives the same left texts as the "latch clear" row for the same tone, so its
    // left scan does not start latched; the silent right channel has no crossings and shows empty
    // texts.
    MeterState state = Meter(kFramesPerBuffer);
    const std::vector<std::string> texts =
        Texts(Deliveries(state, sig::Stereo(sig::Tone(440, 48000, 10000, -0.05), sig::Silence())));
    EXPECT_EQ(texts, (std::vector<std::string>{"2272.8 мкс", "439.99 Гц", "", ""}));
}

TEST(AnalyzeBuffer, RightScanStartsWithTheLatchTheLeftScanLeft) {
    struct Row {
        const char* name;
        sig::ChannelSamples left;
        const char* period_text;
        const char* frequency_text;
    };
    // A rise on the last frame leaves the latch set; a fall on the last frame, after the rise,
    // clears it again.
    sig::ChannelSamples ends_on_a_crossing = sig::Silence();
    ends_on_a_crossing[11998] = -100;
    ends_on_a_crossing[11999] = 100;
    sig::ChannelSamples ends_on_a_fall = sig::Silence();
    ends_on_a_fall[11997] = -100;
    ends_on_a_fall[11998] = 100;
    ends_on_a_fall[11999] = -200;
    // The 5000 Hz tone stops at the crossing limit with the latch clear and silence never sets it,
    // so those rows read the right tone like the latch-clear row; only a left channel ending on a
    // counted crossing holds back the right channel's rise at frame 1.
    const Row rows[] = {
        {"left stopped at the crossing limit", sig::Tone(5000), "2272.8 мкс", "439.99 Гц"},
        {"left ended on a counted crossing", ends_on_a_crossing, "2272.6 мкс", "440.03 Гц"},
        {"left ended on a fall", ends_on_a_fall, "2272.8 мкс", "439.99 Гц"},
        {"left silent from the start", sig::Silence(), "2272.8 мкс", "439.99 Гц"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeterState state = Meter(kFramesPerBuffer);
        const std::vector<std::string> texts =
            Texts(Deliveries(state, sig::Stereo(row.left, sig::Tone(440, 48000, 10000, -0.05))));
        // When Texts returns a marker, texts[0] holds it, so the failure message names what went
        // wrong.
        ASSERT_EQ(texts.size(), 4u) << texts[0];
        EXPECT_EQ(texts[2], row.period_text);
        EXPECT_EQ(texts[3], row.frequency_text);
    }
}

TEST(AnalyzeChannel, RightScanKeepsTheIndicesTheLeftScanLeft) {
    // Left: 400 Hz sets the second crossing to 230. Right: one crossing, at 500, replaces only
    // the latest, so its period is measured from the left channel's second crossing.
    const std::vector<StereoFrame> block = sig::Stereo(sig::Tone(400), Blips({500}));
    const MeterState state = Meter(block.size());
    CrossingScan scan;
    AnalyzeChannel(state, block.data(), Channel::Left, scan);
    const ChannelReading right = AnalyzeChannel(state, block.data(), Channel::Right, scan);
    EXPECT_EQ(right.CrossingCount, 1);
    EXPECT_EQ(scan.SecondCrossing, 230);
    EXPECT_EQ(scan.LatestCrossing, 500);
    // A single crossing is stored as the latest, so the right channel's period runs from the left
    // channel's second crossing: 500 - 230 = 270 frames.
    EXPECT_EQ(right.PeriodFrames, 270);
}

// ---------------------------------------------------------------------------------------------
// The crossing rule on short patterns, placed at several offsets in a longer block so that they
// fall at the start, in the middle and across the boundaries of the 64-frame words.

struct PatternCase {
    const char* name;
    sig::ChannelSamples samples;
    // The latch when the scan starts; the fields after it are what the scan must leave, with
    // indices counted from the pattern's first frame.
    bool latch_in;
    std::int32_t crossings;
    std::int32_t second;  // -1: untouched
    std::int32_t latest;  // -1: untouched
    bool latch_out;
};

// Lets googletest name a failing case by its name rather than print the struct's bytes.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class CrossingRuleTest : public testing::TestWithParam<PatternCase> {};

TEST_P(CrossingRuleTest, CountsWhereTheRuleSays) {
    const PatternCase& c = GetParam();
    constexpr std::size_t kBlockFrames = 256;
    // -7 is not a frame index, so finding it afterwards shows the scan did not write that field.
    constexpr std::int32_t kUntouched = -7;
    // The offsets put the pattern at the block's start, across the 64-frame word edges at 64, 128
    // and 192, and inside a word; at offset 0 the pattern's first sample also lands on frame 0,
    // which never counts.
    for (const std::int32_t offset : {0, 1, 62, 63, 64, 100, 127, 190}) {
        SCOPED_TRACE(testing::Message() << "pattern at frame " << offset);
        // Held values before and after the pattern add no steps.
        sig::ChannelSamples samples = sig::Constant(c.samples.front(), kBlockFrames);
        std::copy(c.samples.begin(), c.samples.end(), samples.begin() + offset);
        std::fill(samples.begin() + offset + static_cast<std::int32_t>(c.samples.size()),
                  samples.end(), c.samples.back());

        CrossingScan scan{c.latch_in, kUntouched, kUntouched};
        const ChannelReading reading = ReadLeft(Meter(kBlockFrames), samples, scan);
        EXPECT_EQ(reading.CrossingCount, c.crossings);
        // Expected indices are given from the pattern's first frame, so they move with the offset.
        EXPECT_EQ(scan.SecondCrossing, c.second < 0 ? kUntouched : c.second + offset);
        EXPECT_EQ(scan.LatestCrossing, c.latest < 0 ? kUntouched : c.latest + offset);
        EXPECT_EQ(scan.Latch, c.latch_out);
    }
}

// A rise counts when its step is positive, the sample lies strictly between -step and step, and
// the latch is clear: -10 to -4 is a step of 6 with -6 < -4 < 6, but -10 to -5 puts -5 on the
// edge. Steps are 16-bit: -20000 to 20000 is 40000, which wraps to -25536 and clears the latch,
// while 20000 to -20000 wraps to 25536 and counts. In ThreeCrossings the rise at 1 goes to the
// latest, 3 to the second, and 5 overwrites the latest.
INSTANTIATE_TEST_SUITE_P(
    Patterns, CrossingRuleTest,
    testing::Values(
        PatternCase{"RiseAcrossZero", {-10, 3}, false, 1, -1, 1, true},
        PatternCase{"RiseToANegativeSampleNearerZeroThanTheStep", {-10, -4}, false, 1, -1, 1, true},
        PatternCase{"RiseToExactlyHalfWayIsNoCrossing", {-10, -5}, false, 0, -1, -1, false},
        PatternCase{"RiseFromZeroIsNoCrossing", {0, 5}, false, 0, -1, -1, false},
        PatternCase{"RiseAbovePreviousPositiveIsNoCrossing", {3, 10}, false, 0, -1, -1, false},
        PatternCase{"FirstFrameIsNeverACrossing", {-10, -10}, false, 0, -1, -1, false},
        PatternCase{"SecondRiseWithoutFallIsNotCounted", {-10, -4, 5}, false, 1, -1, 1, true},
        PatternCase{"FlatStepKeepsTheLatch", {-10, -4, -4, -1}, false, 1, -1, 1, true},
        PatternCase{"AnyFallClearsTheLatch", {-10, -4, -5, -1}, false, 2, 3, 1, true},
        PatternCase{"ThreeCrossings", {-10, 3, -10, 3, -10, 3}, false, 3, 3, 5, true},
        PatternCase{"SetLatchHoldsBackTheFirstRise", {-10, 3, -10, 3}, true, 1, -1, 3, true},
        PatternCase{"SetLatchStaysSetWithoutAFall", {-10, -10, -10}, true, 0, -1, -1, true},
        PatternCase{"FallAfterTheLastCrossingClearsTheLatch", {-10, 3, 2}, false, 1, -1, 1, false},
        PatternCase{"RiseThatWrapsIsAFall", {-20000, 20000}, true, 0, -1, -1, false},
        PatternCase{"FallThatWrapsIsACountedRise", {20000, -20000}, false, 1, -1, 1, true},
        PatternCase{"StepOfMinus32768IsAFall", {16384, -16384}, true, 0, -1, -1, false},
        PatternCase{"StepOfPlus32768WrapsToAFall", {-16384, 16384}, true, 0, -1, -1, false}),
    [](const testing::TestParamInfo<PatternCase>& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// Square waves: 24 frames high, 24 frames low, 1000 Hz at 48000

TEST(AnalyzeChannel, SquareWaveCountsRisesFallsOrNothingByItsSwing) {
    struct Row {
        const char* name;
        std::int16_t high;
        std::int16_t low;
        std::int32_t crossings;  // 249 rises from frame 48, 250 falls from frame 24, or none
    };
    // A rise from low to high is a step of 2A and counts while 2A stays within 32767; at A = 16384
    // both steps are -32768, so both are falls. From 16385 the fall wraps, e.g. -32770 to 32766,
    // and counts while -A stays above minus that step: true at 21845 (step 21846), false at 21846
    // (step 21844). At full scale the fall wraps to +1, which -32768 cannot exceed.
    const Row rows[] = {
        {"A = 1", 1, -1, 249},
        {"A = 10000", 10000, -10000, 249},
        {"A = 16383", 16383, -16383, 249},
        {"A = 16384", 16384, -16384, 0},
        {"A = 16385", 16385, -16385, 250},
        {"A = 20000", 20000, -20000, 250},
        {"A = 21845", 21845, -21845, 250},
        {"A = 21846", 21846, -21846, 0},
        {"A = 32767", 32767, -32767, 0},
        {"full scale", 32767, -32768, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const sig::ChannelSamples square = sig::Square(row.high, row.low, 24);
        MeterState state = Meter(square.size());
        // A swing of 32768 or more passes even the highest threshold.
        state.AmplitudeThreshold = row.high >= 16384 ? kHighestThreshold : 0;
        CrossingScan scan;
        const ChannelReading reading = ReadLeft(state, square, scan);
        EXPECT_EQ(reading.CrossingCount, row.crossings);
        if (row.crossings == 0) {
            EXPECT_EQ(ShownPeriodText(reading), "");
            EXPECT_EQ(ShownFrequencyText(reading), "");
        } else {
            // Rises come every 48 frames from 48, the last at 48 * 249 = 11952; falls come from
            // 24, the last at 24 + 48 * 249 = 11976. Either way PeriodFrames is 48, which is 1000
            // Hz at 48000.
            EXPECT_EQ(scan.LatestCrossing, row.crossings == 249 ? 11952 : 11976);
            EXPECT_EQ(reading.PeriodFrames, 48);
            EXPECT_EQ(ShownPeriodText(reading), "1000.0 мкс");
            EXPECT_EQ(ShownFrequencyText(reading), "1000.0 Гц");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Few crossings, weak signals and the texts that replace a reading

TEST(AnalyzeBuffer, ConstantSignalShowsNothingOrWeak) {
    struct Row {
        const char* name;
        std::int16_t value;
        std::int32_t threshold;
        const char* text;
    };
    // A constant has no crossings, so its texts are empty unless its peak-to-peak amplitude of 0
    // is below the threshold, which shows "<<" instead; RawPeriod is 0 in every row because
    // PeriodFrames is 0.
    const Row rows[] = {
        {"silence, threshold 0", 0, 0, ""},
        {"silence, threshold 1", 0, 1, "<<"},
        {"negative constant, threshold 0", -5000, 0, ""},
        {"full-scale constant, highest threshold", 32767, kHighestThreshold, "<<"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeterState state = Meter(kFramesPerBuffer);
        state.AmplitudeThreshold = row.threshold;
        EXPECT_EQ(Texts(Deliveries(state, sig::Stereo(sig::Constant(row.value)))),
                  std::vector<std::string>(4, row.text));
        EXPECT_EQ(state.RawPeriod, 0);
    }
}

TEST(AnalyzeBuffer, FewCrossingsStillSetRawPeriod) {
    struct Row {
        const char* name;
        std::vector<std::int32_t> crossing_frames;
        std::int32_t threshold;  // the blips' peak-to-peak amplitude is 200
        double period_frames;
        const char* period_text;
        const char* frequency_text;
        ReadingShown shown;
    };
    constexpr ReadingShown kValue = ReadingShown::Value;
    constexpr ReadingShown kNothing = ReadingShown::Nothing;
    constexpr ReadingShown kWeak = ReadingShown::Weak;
    // Fewer than four crossings show no value but still set PeriodFrames: one crossing leaves
    // SecondCrossing at 0, giving 1000 - 0; with two the latest still holds the first, giving 1000
    // - 3000. Four crossings give (9000 - 3000) / 2 = 3000 frames, 62500 µs and 16 Hz. A threshold
    // above 200 shows "<<" whatever the count.
    const Row rows[] = {
        {"no crossing", {}, 0, 0, "", "", kNothing},
        {"one crossing: the second keeps its start value 0", {1000}, 0, 1000, "", "", kNothing},
        {"two crossings: first minus second", {1000, 3000}, 0, -2000, "", "", kNothing},
        {"three crossings: second to third", {1000, 3000, 7000}, 0, 4000, "", "", kNothing},
        {"four crossings make a reading",
         {1000, 3000, 7000, 9000},
         0,
         3000,
         " 62500 мкс",
         "16.000 Гц",
         kValue},
        {"weak and sparse", {1000, 3000}, 201, -2000, "<<", "<<", kWeak},
        {"weak with four crossings", {1000, 3000, 7000, 9000}, 201, 3000, "<<", "<<", kWeak},
        {"threshold equal to the amplitude",
         {1000, 3000, 7000, 9000},
         200,
         3000,
         " 62500 мкс",
         "16.000 Гц",
         kValue},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeterState state = Meter(kFramesPerBuffer);
        state.AmplitudeThreshold = row.threshold;
        // 99 is not a period these blips can produce, so the check below shows RawPeriod is
        // overwritten even when no value is shown.
        state.RawPeriod = 99;
        const sig::ChannelSamples blips =
            row.crossing_frames.empty() ? sig::Silence() : Blips(row.crossing_frames);
        const std::vector<Delivery> deliveries = Deliveries(state, sig::Stereo(blips));
        EXPECT_EQ(Texts(deliveries),
                  (std::vector<std::string>{row.period_text, row.frequency_text, row.period_text,
                                            row.frequency_text}));
        // RawPeriod is PeriodFrames over 48000 in every row, negative and sparse ones included.
        EXPECT_DOUBLE_EQ(state.RawPeriod, row.period_frames / 48000);
        // The numbers come with what they show, whether or not it is a value.
        const BufferReading reading = AnalyzeBuffer(state, sig::Stereo(blips).data());
        EXPECT_EQ(reading.Left.Shown, row.shown);
        EXPECT_EQ(reading.Right.Shown, row.shown);
        EXPECT_DOUBLE_EQ(reading.Left.PeriodFrames, row.period_frames);
        EXPECT_DOUBLE_EQ(reading.Left.Period, row.period_frames / 48000);
    }
}

// ---------------------------------------------------------------------------------------------
// Decade limits of the period and frequency texts

TEST(AnalyzeChannel, PeriodDecimalsChangeBelowEachDecade) {
    struct Row {
        const char* name;
        double tone_hz;  // at 48000 frames per second
        std::int32_t rate_hz;
        double factor;
        double period;
        const char* period_text;
        const char* frequency_text;
    };
    // The period text drops a decimal each time the period reaches the next decade; a factor of
    // 0.9999 pulls 0.01, 0.001 and 0.0001 s just below each limit. The 0.0001 s rows use 48 frames
    // at a meter rate of 480000, since the tone itself is made at 48000 frames per second.
    const Row rows[] = {
        {"100 Hz is exactly 0.01 s", 100, 48000, 1, 0.01, " 10000 мкс", "100.00 Гц"},
        {"just below 0.01 s", 100, 48000, 0.9999, 0.009999, "9999.0 мкс", "100.01 Гц"},
        {"1000 Hz is exactly 0.001 s", 1000, 48000, 1, 0.001, "1000.0 мкс", "1000.0 Гц"},
        {"just below 0.001 s", 1000, 48000, 0.9999, 0.0009999, "999.90 мкс", "1000.1 Гц"},
        {"48 frames at 480000 are exactly 0.0001 s", 1000, 480000, 1, 0.0001, "100.00 мкс",
         " 10000 Гц"},
        {"just below 0.0001 s", 1000, 480000, 0.9999, 0.00009999, "99.990 мкс", " 10001 Гц"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeterState state = Meter(kFramesPerBuffer, row.rate_hz);
        state.CorrectionFactor = row.factor;
        const ChannelReading reading = ReadLeft(state, sig::Tone(row.tone_hz));
        EXPECT_DOUBLE_EQ(reading.Period, row.period);
        EXPECT_EQ(ShownPeriodText(reading), row.period_text);
        EXPECT_EQ(ShownFrequencyText(reading), row.frequency_text);
    }
}

// The reading of a 1000 Hz tone whose rate and correction factor make its frequency the smallest
// one the analysis can produce at or above `hz`. The rate makes the uncorrected period 1.2/hz, in
// the same binary octave as 1/hz, so that a factor near 0.83 steps through the periods near 1/hz
// one by one.
ChannelReading ReadingAtOrAbove(double hz) {
    const sig::ChannelSamples tone = sig::Tone(1000);
    // Tone(1000) always has 48 frames per period, whatever rate the meter is given; for hz = 100
    // the rate is 4000, the uncorrected period 0.012 s and the starting factor about 0.8333.
    MeterState state = Meter(tone.size(), static_cast<std::int32_t>(std::lround(40 * hz)));
    const double uncorrected = 48.0 / state.SampleRate;
    state.CorrectionFactor = 1 / hz / uncorrected;
    // The frequency falls as the factor rises: find the largest factor that still reads >= hz.
    ChannelReading reading = ReadLeft(state, tone);
    // If rounding leaves the first reading below hz, the factor is lowered one representable step
    // at a time until it reads at least hz; each loop gives up after 1000 steps.
    for (int step = 0; step < 1000 && reading.Frequency < hz; ++step) {
        state.CorrectionFactor = std::nextafter(state.CorrectionFactor, 0.0);
        reading = ReadLeft(state, tone);
    }
    // Then the factor is raised while the frequency stays at or above hz, keeping the last factor
    // that still did.
    for (int step = 0; step < 1000; ++step) {
        MeterState next = state;
        next.CorrectionFactor = std::nextafter(state.CorrectionFactor, 2.0);
        const ChannelReading next_reading = ReadLeft(next, tone);
        if (next_reading.Frequency < hz) break;
        state = next;
        reading = next_reading;
    }
    return reading;
}

TEST(AnalyzeChannel, FrequencyDecimalsFollowTheDecadeValue) {
    struct Row {
        double hz;
        const char* text;
    };
    // The limits lie at about 99.9941, 999.912 and 9998.83 Hz, since the decade value uses
    // 0.4343 rather than 1/ln 10.
    const Row rows[] = {
        {99.99, "99.990 Гц"},  {99.994, "99.994 Гц"}, {99.995, "100.00 Гц"}, {999.9, "999.90 Гц"},
        {999.95, "1000.0 Гц"}, {9998.8, "9998.8 Гц"}, {9998.9, "  9999 Гц"}, {9999.6, " 10000 Гц"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.hz << " Hz");
        const ChannelReading reading = ReadingAtOrAbove(row.hz);
        // The bounds show the search landed within a relative 1e-15 above hz, so the text shown
        // belongs to that frequency and not to a neighbour further away.
        ASSERT_GE(reading.Frequency, row.hz);
        ASSERT_LE(reading.Frequency, row.hz * (1 + 1e-15));
        EXPECT_EQ(ShownFrequencyText(reading), row.text);
    }
    // 99.995 itself is reachable, so the "100.00 Гц" row is read exactly at that frequency.
    EXPECT_EQ(ReadingAtOrAbove(99.995).Frequency, 99.995);
}

// ---------------------------------------------------------------------------------------------
// Correction factors and rates outside the usual range

TEST(AnalyzeBuffer, UnusualFactorsAndRatesGiveTextsWithoutErrors) {
    struct Row {
        const char* name;
        bool silent;  // else 400 Hz on both channels
        std::int32_t rate_hz;
        double factor;
        double raw_period;
        const char* period_text;
        const char* frequency_text;
    };
    // RawPeriod is 120 frames over the rate and ignores the factor, so it is 0.0025 s whenever the
    // rate is 48000; the factor only scales Period. A rate of 0 gives 120 / 0 = +Inf, and on
    // silence 0 / 0 = NaN, which still shows empty texts because there are no crossings.
    const Row rows[] = {
        {"factor 2", false, 48000, 2, 0.0025, "5000.0 мкс", "200.00 Гц"},
        {"factor 0", false, 48000, 0, 0.0025, " 0.000 мкс", "1000000 Гц"},
        {"factor -1", false, 48000, -1, 0.0025, "-2500.000 мкс", "1000000 Гц"},
        {"factor +Inf", false, 48000, kInf, 0.0025, "  +Inf мкс", " 0.000 Гц"},
        {"factor -Inf", false, 48000, -kInf, 0.0025, "  -Inf мкс", "1000000 Гц"},
        {"factor NaN", false, 48000, kNan, 0.0025, "   Nan мкс", "   Nan Гц"},
        {"rate 0", false, 0, 1, kInf, "  +Inf мкс", " 0.000 Гц"},
        {"negative rate", false, -48000, 1, -0.0025, "-2500.000 мкс", "1000000 Гц"},
        {"rate 0 on silence", true, 0, 1, kNan, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeterState state = Meter(kFramesPerBuffer, row.rate_hz);
        state.CorrectionFactor = row.factor;
        const sig::ChannelSamples samples = row.silent ? sig::Silence() : sig::Tone(400);
        EXPECT_EQ(Texts(Deliveries(state, sig::Stereo(samples))),
                  (std::vector<std::string>{row.period_text, row.frequency_text, row.period_text,
                                            row.frequency_text}));
        // ExpectSameDouble lets the NaN row compare.
        ExpectSameDouble(state.RawPeriod, row.raw_period);
    }
}

// ---------------------------------------------------------------------------------------------
// Delivery

TEST(AnalyzeBuffer, StoresTheLeftRawPeriodThenDeliversFourTextsInOrder) {
    MeterState state = Meter(kFramesPerBuffer);
    // Factor 2 doubles the shown period but not RawPeriod, and the right tone alone would give 48
    // / 48000 = 0.001 s.
    state.CorrectionFactor = 2;
    state.RawPeriod = 99;
    const std::vector<Delivery> deliveries =
        Deliveries(state, sig::Stereo(sig::Tone(400), sig::Tone(1000)));
    EXPECT_EQ(Texts(deliveries),
              (std::vector<std::string>{"5000.0 мкс", "200.00 Гц", "2000.0 мкс", "500.00 Гц"}));
    // Every delivery already saw 0.0025, so RawPeriod is taken from the left channel and stored
    // before the first text is delivered.
    for (const Delivery& delivery : deliveries) EXPECT_EQ(delivery.raw_period, 0.0025);
    EXPECT_EQ(state.RawPeriod, 0.0025);
}

// ---------------------------------------------------------------------------------------------
// Every scan method against the rule written frame by frame

struct FrameByFrame {
    std::int32_t crossings = 0;
    // The minimum starts at the highest and the maximum at the lowest 16-bit value, so the first
    // sample sets both.
    std::int16_t min_sample = 32767;
    std::int16_t max_sample = -32768;
};

// Reads frame_count frames and updates `scan` as the analysis is expected to, so the latch and
// indices carry from one channel's call into the next.
FrameByFrame ScanFrameByFrame(const sig::ChannelSamples& samples, std::int16_t frame_count,
                              CrossingScan& scan) {
    FrameByFrame result;
    for (std::int32_t i = 0; i < frame_count; ++i) {
        const std::int32_t x = samples[i];
        // Frame 0 takes itself as the previous sample, a step of 0, so it never counts.
        const std::int32_t p = i == 0 ? x : samples[i - 1];
        std::int32_t step = x - p;
        // The step is brought into -32768..32767 as 16-bit subtraction would give it, so a jump of
        // 40000 becomes -25536 and is a fall.
        if (step >= 32768) step -= 65536;
        if (step <= -32769) step += 65536;
        result.min_sample = static_cast<std::int16_t>(std::min<std::int32_t>(result.min_sample, x));
        result.max_sample = static_cast<std::int16_t>(std::max<std::int32_t>(result.max_sample, x));
        if (step > 0 && -step < x && x < step && !scan.Latch) {
            // The first counted crossing is stored as LatestCrossing, the second as
            // SecondCrossing, and every later one overwrites LatestCrossing.
            if (result.crossings == 1) {
                scan.SecondCrossing = i;
            } else {
                scan.LatestCrossing = i;
            }
            ++result.crossings;
            // Reaching kMaxCrossings ends the scan before the latch is set, so the latch stays
            // clear and no later frame reaches the minimum or maximum.
            if (result.crossings == kMaxCrossings) break;
            scan.Latch = true;
        }
        // A fall clears the latch after the crossing test, so it takes effect from the next frame
        // on.
        if (step < 0) scan.Latch = false;
    }
    return result;
}

// Picks one of six signal kinds and appends its description to `what` for the failure trace.
sig::ChannelSamples RandomChannel(std::mt19937& random, std::size_t frames, std::string& what) {
    auto uniform = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    auto integer = [&](std::int32_t low, std::int32_t high) {
        return std::uniform_int_distribution<std::int32_t>(low, high)(random);
    };
    switch (integer(0, 5)) {
    case 0: {
        // One noise block in four uses amplitude 1 to 4, so steps are small and samples often land
        // on the ±step bounds.
        const std::int32_t amplitude = integer(0, 3) == 0 ? integer(1, 4) : integer(1, 32767);
        what += "noise " + std::to_string(amplitude);
        return sig::Noise(static_cast<std::uint32_t>(random()), amplitude, frames);
    }
    case 1: {
        // Frequencies are drawn evenly on a log scale between 5 and 24000 Hz.
        const double hz = std::exp(uniform(std::log(5.0), std::log(24000.0)));
        const double amplitude = uniform(1, 40000);
        what += "tone " + std::to_string(hz) + " Hz, " + std::to_string(amplitude);
        return sig::Tone(hz, 48000, amplitude, uniform(-4, 4), frames);
    }
    case 2: {
        // A tone with noise around the zero line: several counts per period.
        const double hz = std::exp(uniform(std::log(20.0), std::log(2000.0)));
        const std::int32_t noise = integer(1, 300);
        what += "noisy tone " + std::to_string(hz) + " Hz, noise " + std::to_string(noise);
        sig::ChannelSamples samples = sig::Tone(hz, 48000, 5000, uniform(-4, 4), frames);
        const sig::ChannelSamples added =
            sig::Noise(static_cast<std::uint32_t>(random()), noise, frames);
        for (std::size_t i = 0; i < frames; ++i) {
            samples[i] = static_cast<std::int16_t>(samples[i] + added[i]);
        }
        return samples;
    }
    case 3: {
        // High and low may be any 16-bit values in either order, so the square's steps include
        // wrapped rises and falls.
        const auto high = static_cast<std::int16_t>(integer(-32768, 32767));
        const auto low = static_cast<std::int16_t>(integer(-32768, 32767));
        const auto half = static_cast<std::size_t>(integer(1, 100));
        what += "square " + std::to_string(high) + "/" + std::to_string(low) + " every " +
                std::to_string(half);
        return sig::Square(high, low, half, frames);
    }
    case 4: {
        what += "sparse blips";
        sig::ChannelSamples samples =
            sig::Constant(static_cast<std::int16_t>(integer(-3, 3)), frames);
        const std::int32_t blips = integer(0, 12);
        const auto last_frame = static_cast<std::int32_t>(frames) - 1;
        for (std::int32_t b = 0; b < blips; ++b) {
            samples[static_cast<std::size_t>(integer(0, last_frame))] =
                static_cast<std::int16_t>(integer(-400, 400));
        }
        return samples;
    }
    default: {
        what += "random walk";
        sig::ChannelSamples samples(frames);
        std::int32_t value = 0;
        for (auto& sample : samples) {
            // Casting the running value to 16 bits keeps it in range, so it wraps often and many
            // steps wrap with it.
            value = static_cast<std::int16_t>(value + integer(-20000, 20000));
            sample = static_cast<std::int16_t>(value);
        }
        return samples;
    }
    }
}

// Both channels of the block, left then right from `start`, by every scan method this processor
// supports against the frame-by-frame rule.
void ExpectEveryMethodAgrees(const sig::ChannelSamples& left, const sig::ChannelSamples& right,
                             std::int32_t frame_count, const CrossingScan& start) {
    const std::vector<StereoFrame> block = sig::Stereo(left, right);
    const MeterState state = Meter(static_cast<std::size_t>(frame_count));
    // Each method starts from its own copy of `start` and scans left then right with one scan, as
    // AnalyzeBuffer does, so the state carried between the channels is compared as well.
    for (const ScanMethod method : SupportedScanMethods()) {
        SCOPED_TRACE(ScanMethodName(method));
        CrossingScan scan = start;
        CrossingScan expected_scan = start;
        for (const Channel channel : {Channel::Left, Channel::Right}) {
            const ChannelReading reading =
                AnalyzeChannel(state, block.data(), channel, scan, method);
            const FrameByFrame expected =
                ScanFrameByFrame(channel == Channel::Left ? left : right,
                                 static_cast<std::int16_t>(frame_count), expected_scan);
            // ASSERT stops at the first mismatch, and the callers check HasFatalFailure to leave
            // their loops.
            ASSERT_EQ(reading.CrossingCount, expected.crossings);
            ASSERT_EQ(reading.MinSample, expected.min_sample);
            ASSERT_EQ(reading.MaxSample, expected.max_sample);
            ASSERT_EQ(scan.Latch, expected_scan.Latch);
            ASSERT_EQ(scan.SecondCrossing, expected_scan.SecondCrossing);
            ASSERT_EQ(scan.LatestCrossing, expected_scan.LatestCrossing);
        }
    }
}

TEST(AnalyzeChannel, EveryScanMethodAgreesWithTheFrameByFrameScanOnRandomBlocks) {
    // A fixed seed draws the same blocks on every run, so a failure reproduces.
    std::mt19937 random(20240611);
    for (int block_number = 0; block_number < 1500; ++block_number) {
        // Every third block has the full buffer length; the others take any length from 1 to 16383
        // frames, so blocks end part way through a word.
        const std::int32_t frame_count =
            block_number % 3 == 0 ? kFramesPerBuffer
                                  : std::uniform_int_distribution<std::int32_t>(1, 16383)(random);
        const auto frames = static_cast<std::size_t>(frame_count);
        std::string what = "block " + std::to_string(block_number) + " of " +
                           std::to_string(frame_count) + " frames: left ";
        const sig::ChannelSamples left = RandomChannel(random, frames, what);
        what += ", right ";
        const sig::ChannelSamples right = RandomChannel(random, frames, what);
        SCOPED_TRACE(what);

        CrossingScan start;
        // Random start indices below 20000 stand for values left by an earlier scan; fields a scan
        // does not write must keep them.
        start.Latch = (random() & 1) != 0;
        start.SecondCrossing = static_cast<std::int32_t>(random() % 20000);
        start.LatestCrossing = static_cast<std::int32_t>(random() % 20000);
        ExpectEveryMethodAgrees(left, right, frame_count, start);
        if (HasFatalFailure()) return;
    }
}

// Signals at the ends of the 16-bit range, where the minimum and maximum start and where steps
// wrap, over lengths around whole words.
TEST(AnalyzeChannel, EveryScanMethodAgreesAtFullScale) {
    struct Row {
        const char* name;
        sig::ChannelSamples left;
        sig::ChannelSamples right;
    };
    // 193 frames are three whole 64-frame words and one more; the lengths tried stop just before,
    // at and just after word edges.
    constexpr std::size_t kFrames = 3 * 64 + 1;
    const Row rows[] = {
        {"lowest and highest constants", sig::Constant(-32768, kFrames),
         sig::Constant(32767, kFrames)},
        {"highest and lowest constants", sig::Constant(32767, kFrames),
         sig::Constant(-32768, kFrames)},
        {"full-scale squares every frame and every 3 frames",
         sig::Square(32767, -32768, 1, kFrames), sig::Square(-32768, 32767, 3, kFrames)},
        {"full-scale noise", sig::Noise(7, 32767, kFrames), sig::Noise(8, 32767, kFrames)},
    };
    for (const Row& row : rows) {
        for (const std::int32_t frame_count : {63, 64, 65, 128, 193}) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(frame_count) + " frames");
            ExpectEveryMethodAgrees(row.left, row.right, frame_count, CrossingScan{});
            if (HasFatalFailure()) return;
        }
    }
}

// A single crossing or a single fall at each frame of three words: the word scans split a word
// into registers of 8 or 16 frames, and the frames at the seams take their step from the register
// before.
TEST(AnalyzeChannel, EveryScanMethodAgreesAtEachFrameOfAWord) {
    // Frames start at 1 because a blip writes to the frame before it.
    constexpr std::int32_t kFrames = 3 * 64 + 5;
    for (std::int32_t frame = 1; frame < kFrames; ++frame) {
        for (const bool latched : {false, true}) {
            SCOPED_TRACE("frame " + std::to_string(frame) + (latched ? ", latched" : ""));
            CrossingScan start;
            start.Latch = latched;
            // Left: one rise at `frame`. Right: a fall at `frame` and a rise on the frame after.
            const sig::ChannelSamples left = Blips({frame}, kFrames);
            sig::ChannelSamples right = sig::Constant(50, kFrames);
            // The step from 50 to -50 is a fall that clears the latch, and the step back to 50 on
            // the next frame is 100 with -100 < 50 < 100, so that rise counts even when the scan
            // started latched; at the last frame only the fall lies in the block.
            right[static_cast<std::size_t>(frame)] = -50;
            ExpectEveryMethodAgrees(left, right, kFrames, start);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace timbralon
