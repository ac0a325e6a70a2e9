// The trend window's numbers: the meter's readings of a block in numbers, runs of the chart with
// gaps, the span kept, the statistics and their reset, the histogram and the CSV lines.
#include "trend_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "signals.h"

namespace timbralon {
namespace {

using namespace std::chrono_literals;
using namespace signals;

MeterState StateAt(std::int32_t rate, std::int32_t threshold) {
    MeterState state;
    state.SampleRate = rate;
    state.FramesPerBuffer = kFramesPerBuffer;
    state.CorrectionFactor = 1;
    state.AmplitudeThreshold = threshold;
    return state;
}

struct BlockCase {
    const char* name;
    ChannelSamples left;
    ChannelSamples right;
    std::int32_t threshold = 35;
    std::optional<double> left_hz;  // the meter's reading, none for a gap
    std::optional<double> right_hz;
    bool left_precise = false;
    bool right_precise = false;
};

class MeasureTrendBlockTest : public testing::TestWithParam<BlockCase> {};

TEST_P(MeasureTrendBlockTest, ReadsAsTheMeterShows) {
    const BlockCase& row = GetParam();
    const MeterState state = StateAt(48000, row.threshold);
    const std::vector<StereoFrame> frames = Stereo(row.left, row.right);
    const TrendBlock block = MeasureTrendBlock(state, frames.data(), TrendClock::now());
    EXPECT_DOUBLE_EQ(block.block_seconds, 0.25);
    const auto check = [](const std::optional<TrendReading>& reading,
                          const std::optional<double>& hz) {
        ASSERT_EQ(reading.has_value(), hz.has_value());
        if (hz) {
            EXPECT_NEAR(reading->frequency_hz, *hz, *hz * 1e-4);
            EXPECT_NEAR(reading->period_us * reading->frequency_hz, 1e6, 1e-3);
        }
    };
    check(block.readings[0], row.left_hz);
    check(block.readings[1], row.right_hz);
    const PrecisePair precise = MeasurePrecisePair(state, frames.data());
    EXPECT_EQ(precise[0].has_value(), row.left_precise);
    EXPECT_EQ(precise[1].has_value(), row.right_precise);
    if (row.left_precise) {
        EXPECT_NEAR(precise[0]->Frequency, *row.left_hz, 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, MeasureTrendBlockTest,
    testing::Values(BlockCase{.name = "two_tones",
                              .left = Tone(400),
                              .right = Tone(1000),
                              .left_hz = 400,
                              .right_hz = 1000,
                              .left_precise = true,
                              .right_precise = true},
                    // "<<": below the sensitivity's threshold.
                    BlockCase{.name = "silent_right_is_weak",
                              .left = Tone(400),
                              .right = Silence(),
                              .left_hz = 400,
                              .right_hz = std::nullopt,
                              .left_precise = true},
                    // An empty reading: loud enough at threshold 0 but without four crossings.
                    BlockCase{.name = "flat_right_is_empty",
                              .left = Tone(400),
                              .right = Constant(100),
                              .threshold = 0,
                              .left_hz = 400,
                              .right_hz = std::nullopt,
                              .left_precise = true}),
    [](const testing::TestParamInfo<BlockCase>& row) { return std::string(row.param.name); });

TEST(ShownReadingTest, NonFiniteTextsAreNoReading) {
    MeterState state = StateAt(0, 35);  // a rate of 0 shows "+Inf" and the like
    const std::vector<StereoFrame> frames = Stereo(Tone(400));
    CrossingScan scan;
    const ChannelReading reading = AnalyzeChannel(state, frames.data(), Channel::Left, scan);
    ASSERT_EQ(reading.Shown, ReadingShown::Value);
    EXPECT_FALSE(ShownReading(reading).has_value());
}

const TrendClock::time_point kStart = TrendClock::time_point(1'800'000'000s);

// A block at `seconds` after kStart, 0.25 s long, with the given left and right frequencies.
TrendBlock Block(double seconds, std::optional<double> left, std::optional<double> right,
                 double block_seconds = 0.25) {
    TrendBlock block;
    block.time = kStart + std::chrono::duration_cast<TrendClock::duration>(
                              std::chrono::duration<double>(seconds));
    block.block_seconds = block_seconds;
    if (left) block.readings[0] = TrendReading{.period_us = 1e6 / *left, .frequency_hz = *left};
    if (right) block.readings[1] = TrendReading{.period_us = 1e6 / *right, .frequency_hz = *right};
    return block;
}

std::vector<std::size_t> RunLengths(const std::vector<TrendSegment>& segments) {
    std::vector<std::size_t> lengths;
    for (const TrendSegment& segment : segments) lengths.push_back(segment.size());
    return lengths;
}

struct LineCase {
    const char* name;
    std::vector<bool> present;  // per block: a reading or a gap
    int max_points;
    std::vector<std::size_t> runs;
};

class TrendLineTest : public testing::TestWithParam<LineCase> {};

// A gap is a break between runs and never a point at 0 Hz.
TEST_P(TrendLineTest, GapsBreakTheLine) {
    const LineCase& row = GetParam();
    TrendModel model;
    for (std::size_t i = 0; i < row.present.size(); ++i) {
        model.Add(
            Block(0.25 * static_cast<double>(i),
                  row.present[i] ? std::optional(400.0 + static_cast<double>(i % 3)) : std::nullopt,
                  1000.0));
    }
    // The span from the first block to the last: with more blocks than points, its parts are
    // (last - first) / max_points long.
    const std::vector<TrendSegment> segments =
        model.Line(Channel::Left, kStart, *model.Newest(), row.max_points);
    EXPECT_EQ(RunLengths(segments), row.runs);
    for (const TrendSegment& segment : segments) {
        for (const TrendPoint& point : segment) {
            EXPECT_GE(point.hz, 400);
            EXPECT_LE(point.hz, 402);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TrendLineTest,
    testing::Values(
        LineCase{
            .name = "no_gap", .present = {true, true, true, true}, .max_points = 100, .runs = {4}},
        LineCase{.name = "gap_in_the_middle",
                 .present = {true, true, false, true},
                 .max_points = 100,
                 .runs = {2, 1}},
        LineCase{
            .name = "all_gaps", .present = {false, false, false}, .max_points = 100, .runs = {}},
        // Eight blocks over 1.75 s in 2 parts: each part holds readings.
        LineCase{.name = "parts_with_readings",
                 .present = {true, false, true, true, true, true, false, true},
                 .max_points = 2,
                 .runs = {2}},
        // Four parts of two blocks: the second part has none.
        LineCase{.name = "part_without_readings",
                 .present = {true, true, false, false, true, true, true, true},
                 .max_points = 4,
                 .runs = {1, 2}}),
    [](const testing::TestParamInfo<LineCase>& row) { return std::string(row.param.name); });

TEST(TrendModelTest, KeepsTheLongestSpanOnly) {
    TrendModel model;
    model.Add(Block(0, 400, 1000));
    model.Add(Block(3599, 400, 1000));
    EXPECT_EQ(model.BlockCount(), 2U);
    model.Add(Block(3601, 400, 1000));
    EXPECT_EQ(model.BlockCount(), 2U);  // the first is more than 60 minutes older
    // The statistics are since the start, not over the span.
    EXPECT_EQ(model.Statistics(Channel::Left).Count(), 3);
}

TEST(TrendModelTest, StatisticsCountReadingsOnlyAndStartAgain) {
    TrendModel model;
    model.Add(Block(0, 399, std::nullopt));
    model.Add(Block(0.25, 401, std::nullopt));
    model.Add(Block(0.5, std::nullopt, 1000));
    EXPECT_EQ(model.Statistics(Channel::Left).Count(), 2);
    EXPECT_DOUBLE_EQ(*model.Statistics(Channel::Left).Mean(), 400);
    EXPECT_EQ(model.Statistics(Channel::Right).Count(), 1);

    model.ResetStatistics();
    EXPECT_EQ(model.Statistics(Channel::Left).Count(), 0);
    EXPECT_EQ(model.BlockCount(), 3U);  // the chart keeps its readings

    model.Add(Block(0.75, 400, 1000));
    EXPECT_EQ(model.Statistics(Channel::Left).Count(), 1);
    // Another rate makes blocks of another length: the averaging times would mix.
    model.Add(Block(1.0, 400, 1000, 0.0625));
    EXPECT_EQ(model.Statistics(Channel::Left).Count(), 1);
    EXPECT_DOUBLE_EQ(model.BlockSeconds(), 0.0625);
}

struct HistogramCase {
    const char* name;
    std::vector<double> values;
    double lower_hz;
    double width_hz;
    std::vector<std::int64_t> counts;
};

class TrendHistogramTest : public testing::TestWithParam<HistogramCase> {};

TEST_P(TrendHistogramTest, BinsTheSpan) {
    const HistogramCase& row = GetParam();
    TrendModel model;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        model.Add(Block(0.25 * static_cast<double>(i), row.values[i], std::nullopt));
    }
    const auto end = model.Newest().value_or(kStart);
    const TrendHistogram histogram =
        model.Histogram(Channel::Left, end - 60s, end, static_cast<int>(row.counts.size()));
    if (row.values.empty()) {
        EXPECT_TRUE(histogram.counts.empty());
        return;
    }
    EXPECT_NEAR(histogram.lower_hz, row.lower_hz, 1e-9);
    EXPECT_NEAR(histogram.width_hz, row.width_hz, 1e-9);
    EXPECT_EQ(histogram.counts, row.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Histograms, TrendHistogramTest,
    testing::Values(
        // The maximum lies on the upper edge and counts in the last bin.
        HistogramCase{.name = "spread",
                      .values = {400, 401, 402, 403, 404, 404},
                      .lower_hz = 400,
                      .width_hz = 1,
                      .counts = {1, 1, 1, 3}},
        HistogramCase{.name = "one_value_in_the_middle",
                      .values = {400, 400},
                      .lower_hz = 400 - 0.002,
                      .width_hz = 0.001,
                      .counts = {0, 0, 2, 0}},
        HistogramCase{
            .name = "no_readings", .values = {}, .lower_hz = 0, .width_hz = 0, .counts = {0}}),
    [](const testing::TestParamInfo<HistogramCase>& row) { return std::string(row.param.name); });

TEST(TrendModelTest, CsvHasTheCommandLineColumnsAndEmptyFieldsForGaps) {
    TrendModel model;
    model.Add(Block(0, 400, 1000));
    model.Add(Block(0.25, std::nullopt, 1000));
    model.Add(Block(120, 400, std::nullopt));
    const auto end = *model.Newest();
    std::istringstream csv(model.Csv(end - 60s, end));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "time,left_period_us,left_frequency_hz,right_period_us,right_frequency_hz");
    std::getline(csv, line);
    // Only the block within the last minute, with its right channel empty.
    const std::string fields = line.substr(line.find(','));
    EXPECT_EQ(fields, ",2500,400,,");
    EXPECT_FALSE(std::getline(csv, line));

    std::istringstream all(model.Csv(kStart, end));
    int lines = 0;
    std::string second;
    while (std::getline(all, line)) {
        if (++lines == 3) second = line;
    }
    EXPECT_EQ(lines, 4);
    EXPECT_EQ(second.substr(second.find(',')), ",,,1000,1000");
    // "2027-01-15T08:00:00.250+01:00": the local time, milliseconds and the offset.
    EXPECT_EQ(second.find(','), 29U);
    EXPECT_EQ(second.substr(19, 4), ".250");
}

}  // namespace
}  // namespace timbralon
