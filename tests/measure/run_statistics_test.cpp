// Run statistics against hand-worked examples, the overlapping Allan deviation on values whose
// differences lie far below the values, and the clock fit on simulated buffer arrival times.
#include "run_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace timbralon {
namespace {

RunStatistics StatisticsOf(const std::vector<double>& values, double offset = 0, double scale = 1) {
    RunStatistics statistics;
    for (const double value : values) statistics.Add(offset + scale * value);
    return statistics;
}

// Worked by hand for 1, 3, 2, 5, 4 (M = 5):
//   tau 1: differences 2, -1, 3, -1; squares 15; 15 / (2 · 1 · 4) = 1.875.
//   tau 2: (2 + 5) - (1 + 3) = 3 and (5 + 4) - (3 + 2) = 4; squares 25; 25 / (2 · 4 · 2) = 1.5625.
//   tau 4 needs nine values.
//   Mean 3; squared deviations 4, 0, 1, 4, 1 = 10; 10 / 4 = 2.5.
const std::vector<double> kHandExample = {1, 3, 2, 5, 4};

TEST(RunStatistics, HandExample) {
    const RunStatistics statistics = StatisticsOf(kHandExample);
    EXPECT_EQ(statistics.Count(), 5);
    EXPECT_DOUBLE_EQ(*statistics.Mean(), 3);
    EXPECT_DOUBLE_EQ(*statistics.StandardDeviation(), std::sqrt(2.5));
    EXPECT_EQ(*statistics.Min(), 1);
    EXPECT_EQ(*statistics.Max(), 5);
    const std::vector<AllanPoint> allan = statistics.AllanDeviations();
    ASSERT_EQ(allan.size(), 2u);
    EXPECT_EQ(allan[0].blocks, 1);
    EXPECT_EQ(allan[0].terms, 4);
    EXPECT_DOUBLE_EQ(*allan[0].deviation, std::sqrt(1.875));
    EXPECT_EQ(allan[1].blocks, 2);
    EXPECT_EQ(allan[1].terms, 2);
    EXPECT_DOUBLE_EQ(*allan[1].deviation, 1.25);
}

// A 440 Hz oscillator whose readings differ in the twelfth digit: the same figures, scaled. The
// doubles near 440 lie 5.7e-14 apart, so the values themselves carry about 6e-5 of the
// differences; the tolerance allows that and little more.
TEST(RunStatistics, DifferencesFarBelowTheValuesSurvive) {
    constexpr double kScale = 1e-9;
    constexpr double kTolerance = 2e-4 * kScale;
    const RunStatistics statistics = StatisticsOf(kHandExample, 440, kScale);
    EXPECT_NEAR(*statistics.StandardDeviation(), std::sqrt(2.5) * kScale, kTolerance);
    const std::vector<AllanPoint> allan = statistics.AllanDeviations();
    ASSERT_EQ(allan.size(), 2u);
    EXPECT_NEAR(*allan[0].deviation, std::sqrt(1.875) * kScale, kTolerance);
    EXPECT_NEAR(*allan[1].deviation, 1.25 * kScale, kTolerance);
}

TEST(RunStatistics, ShortRuns) {
    struct Case {
        std::vector<double> values;
        bool has_mean;
        bool has_deviation;
        std::size_t allan_points;
    };
    const Case cases[] = {
        {{}, false, false, 0},
        {{7}, true, false, 0},
        {{7, 8}, true, true, 0},
        {{7, 8, 9}, true, true, 1},
        {std::vector<double>(8, 1.0), true, true, 2},
        {std::vector<double>(9, 1.0), true, true, 3},
    };
    for (const Case& c : cases) {
        const RunStatistics statistics = StatisticsOf(c.values);
        SCOPED_TRACE(c.values.size());
        EXPECT_EQ(statistics.Mean().has_value(), c.has_mean);
        EXPECT_EQ(statistics.Min().has_value(), c.has_mean);
        EXPECT_EQ(statistics.StandardDeviation().has_value(), c.has_deviation);
        EXPECT_EQ(statistics.AllanDeviations().size(), c.allan_points);
    }
}

// Blocks without a reading stay where they were in time: a pair of averages with a gap in either
// is left out, never closed up. Worked by hand, with the gaps (marked _) at every 5th block of 20
// (blocks 4, 9, 14, 19):
//   tau 1: of the 19 pairs j, j+1, those with j = 3, 4, 8, 9, 13, 14, 18 touch a gap: 12 remain.
//   tau 2: of the 17 starts j, only 0, 5, 10 and 15 have four whole blocks: 4 remain.
//   tau 4 and 8 (9 and 17 blocks fit in 20): no eight blocks in a row without a gap.
// A drift of 0.001 a block makes every tau-m difference of averages m · 0.001, so the deviation
// is m · 0.001 / √2 (closing the gaps up would put 0.002 steps in and read 26 % high at tau 1).
// Alternating +1 and -1 gives differences of ±2 at tau 1 (√2) and sums of 0 at tau 2 (0; an
// average over the readings left in a half with a gap would not be 0).
// With the first block missing, 1 3 2 5 4 after it read as the hand example above.
struct GapCase {
    const char* name;
    std::vector<std::optional<double>> values;  // none for a block without a reading
    std::vector<std::int64_t> terms;
    std::vector<std::optional<double>> deviations;
};

std::vector<std::optional<double>> EveryFifthMissing(double (*value)(int)) {
    std::vector<std::optional<double>> values;
    for (int i = 0; i < 20; ++i) {
        values.push_back(i % 5 == 4 ? std::nullopt : std::optional<double>(value(i)));
    }
    return values;
}

std::ostream& operator<<(std::ostream& out, const GapCase& c) { return out << c.name; }

class AllanDeviationWithGaps : public testing::TestWithParam<GapCase> {};

TEST_P(AllanDeviationWithGaps, SkipsPairsThatTouchAGap) {
    const GapCase& c = GetParam();
    RunStatistics statistics;
    std::int64_t readings = 0;
    for (const std::optional<double>& value : c.values) {
        if (value) {
            statistics.Add(*value);
            ++readings;
        } else {
            statistics.AddGap();
        }
    }
    EXPECT_EQ(statistics.Blocks(), static_cast<std::int64_t>(c.values.size()));
    EXPECT_EQ(statistics.Count(), readings);
    const std::vector<AllanPoint> allan = statistics.AllanDeviations();
    ASSERT_EQ(allan.size(), c.terms.size());
    for (std::size_t k = 0; k < allan.size(); ++k) {
        SCOPED_TRACE("tau " + std::to_string(allan[k].blocks));
        EXPECT_EQ(allan[k].blocks, std::int64_t{1} << k);
        EXPECT_EQ(allan[k].terms, c.terms[k]);
        ASSERT_EQ(allan[k].deviation.has_value(), c.deviations[k].has_value());
        if (c.deviations[k]) {
            EXPECT_NEAR(*allan[k].deviation, *c.deviations[k], 1e-12);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    HandWorked, AllanDeviationWithGaps,
    testing::Values(GapCase{.name = "drift_every_fifth_missing",
                            .values = EveryFifthMissing([](int i) { return 1000 + 0.001 * i; }),
                            .terms = {12, 4, 0, 0},
                            .deviations = {0.001 / std::sqrt(2.0), 0.002 / std::sqrt(2.0),
                                           std::nullopt, std::nullopt}},
                    GapCase{
                        .name = "alternating_every_fifth_missing",
                        .values = EveryFifthMissing([](int i) { return i % 2 == 0 ? 1.0 : -1.0; }),
                        .terms = {12, 4, 0, 0},
                        .deviations = {std::sqrt(2.0), 0.0, std::nullopt, std::nullopt}},
                    GapCase{.name = "first_block_missing",
                            .values = {std::nullopt, 1, 3, 2, 5, 4},
                            .terms = {4, 2},
                            .deviations = {std::sqrt(1.875), 1.25}},
                    GapCase{.name = "no_reading_at_all",
                            .values = std::vector<std::optional<double>>(5),
                            .terms = {0, 0},
                            .deviations = {std::nullopt, std::nullopt}}),
    [](const testing::TestParamInfo<GapCase>& row) { return std::string(row.param.name); });

// White frequency noise: the Allan deviation at tau m falls as 1 / sqrt(m) from the standard
// deviation.
TEST(RunStatistics, WhiteNoiseAllanDeviationFallsWithTau) {
    std::mt19937_64 engine(7);
    std::normal_distribution<double> noise(0, 1e-6);
    RunStatistics statistics;
    for (int i = 0; i < 4096; ++i) statistics.Add(1000 + noise(engine));
    const std::vector<AllanPoint> allan = statistics.AllanDeviations();
    ASSERT_GE(allan.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        const double expected = 1e-6 / std::sqrt(static_cast<double>(allan[k].blocks));
        EXPECT_NEAR(allan[k].deviation.value_or(0), expected, 0.15 * expected)
            << "tau " << allan[k].blocks;
    }
}

// A card whose clock runs `ppm` fast delivers its 12000-frame buffers that much sooner.
TEST(ClockFit, FindsTheCardClockFromArrivalTimes) {
    struct Case {
        double ppm;
        double rate_hz;
        double jitter_seconds;
    };
    for (const Case c : {Case{73, 48000, 0}, Case{-41, 96000, 0}, Case{73, 48000, 2e-3},
                         Case{-41, 192000, 5e-3}}) {
        SCOPED_TRACE(c.ppm);
        std::mt19937_64 engine(3);
        std::uniform_real_distribution<double> jitter(0, c.jitter_seconds);
        ClockFit fit;
        const double seconds_per_frame = 1 / (c.rate_hz * (1 + c.ppm * 1e-6));
        const int buffers = 2000;
        // A monotonic clock that has run for a day when the run starts.
        for (std::int64_t k = 1; k <= buffers; ++k) {
            const std::int64_t frames = k * 12000;
            fit.Add(frames, 86400 + static_cast<double>(frames) * seconds_per_frame +
                                (c.jitter_seconds > 0 ? jitter(engine) : 0));
        }
        const std::optional<ClockEstimate> estimate = fit.Estimate(c.rate_hz);
        ASSERT_TRUE(estimate.has_value());
        EXPECT_EQ(estimate->Buffers, buffers);
        EXPECT_NEAR(estimate->Seconds, (buffers - 1) * 12000 * seconds_per_frame,
                    c.jitter_seconds + 1e-6);
        if (c.jitter_seconds == 0) {
            EXPECT_NEAR(estimate->Ppm, c.ppm, 1e-3);
        } else {
            EXPECT_GT(estimate->Uncertainty, 0);
            EXPECT_NEAR(estimate->Ppm, c.ppm, 4 * estimate->Uncertainty);
            EXPECT_LT(estimate->Uncertainty, 5);
        }
    }
}

// The uncertainty is the slope's standard error with n - 2 degrees of freedom (a line has two
// parameters). Arrival times off the true line by ±d in patterns that leave the slope exact
// give it in closed form: the residual's sum of squares over (n - 2), over Σ(x - x̄)², its root
// relative to the slope.
TEST(ClockFit, UncertaintyHasTwoDegreesOfFreedomFewerThanBuffers) {
    struct Case {
        std::vector<double> offsets;  // in units of d, orthogonal to 1 and to k
        double expected_ppm;
    };
    constexpr double kD = 1e-4;  // seconds
    constexpr double kRate = 48000;
    // Frames 12000 k; Σ(x - x̄)² is 2·12000² for three buffers and 5·12000² for four.
    const double per_buffer = 12000;
    const Case cases[] = {
        {.offsets = {1, -2, 1},
         .expected_ppm = std::sqrt(6 * kD * kD / 1 / (2 * per_buffer * per_buffer)) * kRate * 1e6},
        {.offsets = {1, -1, -1, 1},
         .expected_ppm = std::sqrt(4 * kD * kD / 2 / (5 * per_buffer * per_buffer)) * kRate * 1e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsets.size());
        ClockFit fit;
        for (std::size_t k = 0; k < c.offsets.size(); ++k) {
            const auto frames = static_cast<std::int64_t>((k + 1) * 12000);
            fit.Add(frames, 100 + static_cast<double>(frames) / kRate + c.offsets[k] * kD);
        }
        const std::optional<ClockEstimate> estimate = fit.Estimate(kRate);
        ASSERT_TRUE(estimate.has_value());
        EXPECT_NEAR(estimate->Ppm, 0, 1e-3);
        EXPECT_NEAR(estimate->Uncertainty, c.expected_ppm, 1e-3);
    }
}

TEST(ClockFit, NeedsThreeBuffersThatAdvance) {
    ClockFit fit;
    EXPECT_FALSE(fit.Estimate(48000).has_value());
    fit.Add(12000, 1.0);
    fit.Add(24000, 1.25);
    EXPECT_FALSE(fit.Estimate(48000).has_value());
    fit.Add(36000, 1.5);
    EXPECT_TRUE(fit.Estimate(48000).has_value());
    EXPECT_FALSE(fit.Estimate(0).has_value());

    ClockFit stuck;
    for (int k = 0; k < 4; ++k) stuck.Add(12000, 1.0);
    EXPECT_FALSE(stuck.Estimate(48000).has_value());
}

}  // namespace
}  // namespace timbralon
