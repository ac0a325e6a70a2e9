// Rising edges of pulse trains and square waves timed to a fraction of a frame, block after
// block: against the edges' true times for the forms a card records (DC- and AC-coupled, wide
// and narrow edges, noise, three rates); the two-level test that tells a square from a tone;
// and the card's clock from the edges of a pulse per second.
#include "pulse_edges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "phase_gate.h"
#include "precise_signals.h"
#include "pulse_signals.h"

namespace timbralon {
namespace {

namespace sig = signals;

struct EdgeCase {
    const char* name;
    sig::PulseTrain train;
    int blocks = 20;
    double max_error = 3e-4;  // frames, against the edges' mean error
};

std::ostream& operator<<(std::ostream& out, const EdgeCase& c) { return out << c.name; }

class EdgeTable : public testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeTable, FindsEveryRisingEdgeAtItsTime) {
    const EdgeCase& c = GetParam();
    sig::PulseRecording recording(c.train);
    RisingEdges edges(Channel::Right);
    std::vector<double> found;
    for (int b = 0; b < c.blocks; ++b) {
        const std::vector<StereoFrame> block = sig::Stereo(sig::Silence(), recording.Next());
        for (double edge :
             edges.Feed(block.data(), kFramesPerBuffer, std::int64_t{b} * kFramesPerBuffer, 0)) {
            found.push_back(edge);
        }
    }
    const double span = static_cast<double>(c.blocks) * kFramesPerBuffer;
    std::int64_t expected = 0;
    while (recording.RiseFrame(expected) < span - 2 * RisingEdges::kEdgeSpan) ++expected;
    ASSERT_EQ(static_cast<std::int64_t>(found.size()), expected);
    // A delay common to every edge (an AC-coupled input's sloping levels move the middle) is no
    // error for a clock; what differs from edge to edge is.
    double mean = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        mean += found[k] - recording.RiseFrame(static_cast<std::int64_t>(k));
    }
    mean /= static_cast<double>(found.size());
    EXPECT_LT(std::abs(mean), 0.05);
    double worst = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const double error = found[k] - recording.RiseFrame(static_cast<std::int64_t>(k));
        worst = std::max(worst, std::abs(error - mean));
    }
    EXPECT_LT(worst, c.max_error);
}

constexpr double kMinus90dBFS = 1.04;

INSTANTIATE_TEST_SUITE_P(
    Forms, EdgeTable,
    testing::Values(
        EdgeCase{.name = "pps_48000", .train = {.card_ppm = 37}},
        EdgeCase{.name = "pps_96000", .train = {.rate_hz = 96000, .card_ppm = -50}},
        EdgeCase{.name = "pps_192000", .train = {.rate_hz = 192000, .card_ppm = 12}},
        // The noise over the step's slope: about 20 · 1.04 / 24000 frame.
        EdgeCase{.name = "pps_noise_minus_90_dbfs",
                 .train = {.card_ppm = 37, .noise = kMinus90dBFS},
                 .max_error = 0.003},
        // The levels slope with the input's high-pass.
        EdgeCase{.name = "pps_ac_coupled",
                 .train = {.card_ppm = 37, .high_pass_hz = 10},
                 .max_error = 0.01},
        EdgeCase{.name = "pps_narrow_edges",
                 .train = {.card_ppm = 37, .edge_frames = 0.8},
                 .max_error = 0.002},
        EdgeCase{.name = "pps_wide_edges", .train = {.card_ppm = 37, .edge_frames = 2.5}},
        EdgeCase{.name = "square_1000_hz",
                 .train = {.edges_hz = 1000, .duty = 0.5, .card_ppm = 37},
                 .blocks = 2},
        EdgeCase{
            .name = "square_10_hz_small",
            .train = {.edges_hz = 10, .duty = 0.5, .low = -300, .high = 300, .noise = kMinus90dBFS},
            .max_error = 0.05}),
    [](const testing::TestParamInfo<EdgeCase>& row) { return row.param.name; });

// A quiet square wave (a step of 64, -60 dBFS) recorded at each resolution: the rounding to
// 16 bits moves its edges by hundredths of a frame, which the samples at full resolution do not.
struct ResolutionCase {
    const char* name;
    double step;  // the recording's quantisation step, 16-bit units; 0: floating point
    double max_error;
};

std::ostream& operator<<(std::ostream& out, const ResolutionCase& c) { return out << c.name; }

class QuietEdgeTable : public testing::TestWithParam<ResolutionCase> {};

TEST_P(QuietEdgeTable, TimesEdgesAtTheRecordingsResolution) {
    const ResolutionCase& c = GetParam();
    sig::PulseRecording recording({.edges_hz = 100,
                                   .duty = 0.5,
                                   .card_ppm = 37,
                                   .first_edge_seconds = 0.0013,
                                   .low = -32,
                                   .high = 32,
                                   .noise = 0.001});
    RisingEdges edges(Channel::Left);
    std::vector<double> found;
    for (int b = 0; b < 4; ++b) {
        const std::vector<double> values = recording.NextValues();
        std::vector<float> fine(2 * values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            fine[2 * i] = static_cast<float>(c.step > 0 ? std::round(values[i] / c.step) * c.step
                                                        : values[i]);
        }
        const PreciseSamples samples{.frames = fine.data(), .step = c.step};
        for (double edge :
             edges.Feed(samples, kFramesPerBuffer, std::int64_t{b} * kFramesPerBuffer, 0)) {
            found.push_back(edge);
        }
    }
    ASSERT_EQ(found.size(), 100u);
    double mean = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        mean += found[k] - recording.RiseFrame(static_cast<std::int64_t>(k));
    }
    mean /= static_cast<double>(found.size());
    double worst = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const double error = found[k] - recording.RiseFrame(static_cast<std::int64_t>(k));
        worst = std::max(worst, std::abs(error - mean));
    }
    EXPECT_LT(worst, c.max_error);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, QuietEdgeTable,
                         testing::Values(ResolutionCase{"bits_16", 1, 0.05},
                                         ResolutionCase{"bits_24", 1.0 / 256, 1e-3},
                                         ResolutionCase{"float", 0, 1e-3}),
                         [](const testing::TestParamInfo<ResolutionCase>& row) {
                             return row.param.name;
                         });

// Samples at full resolution that hold 16-bit values find the edges the 16-bit frames do, to
// the bit, and tell a square from a tone alike.
TEST(RisingEdges, SixteenBitSamplesReadAsTheirFrames) {
    sig::PulseRecording recording(
        {.edges_hz = 1000, .duty = 0.5, .card_ppm = 37, .first_edge_seconds = 0.001, .noise = 3});
    RisingEdges from_frames(Channel::Right);
    RisingEdges from_samples(Channel::Right);
    for (int b = 0; b < 3; ++b) {
        const std::vector<StereoFrame> block = sig::Stereo(sig::Tone(440), recording.Next());
        std::vector<float> fine;
        for (const StereoFrame& frame : block) {
            fine.push_back(frame.left);
            fine.push_back(frame.right);
        }
        const PreciseSamples samples{.frames = fine.data(), .step = 1};
        const std::int64_t first = std::int64_t{b} * kFramesPerBuffer;
        const std::vector<double> expected =
            from_frames.Feed(block.data(), kFramesPerBuffer, first, 0);
        EXPECT_EQ(from_samples.Feed(samples, kFramesPerBuffer, first, 0), expected);
        EXPECT_GT(expected.size(), 10u);
        for (const Channel channel : {Channel::Left, Channel::Right}) {
            EXPECT_EQ(IsTwoLevel(samples, kFramesPerBuffer, channel),
                      IsTwoLevel(block.data(), kFramesPerBuffer, channel));
        }
    }
}

TEST(RisingEdges, AnEdgeAcrossTwoBlocksIsFoundOnce) {
    // Edges every 12000.5 frames from frame 11998: the first straddles the first boundary.
    const sig::PulseTrain train{
        .edges_hz = 4, .rate_hz = 48002, .first_edge_seconds = 11998.0 / 48002};
    sig::PulseRecording recording(train);
    RisingEdges edges(Channel::Left);
    std::vector<double> found;
    for (int b = 0; b < 5; ++b) {
        const std::vector<StereoFrame> block = sig::Stereo(recording.Next(), sig::Silence());
        for (double edge :
             edges.Feed(block.data(), kFramesPerBuffer, std::int64_t{b} * kFramesPerBuffer, 0)) {
            found.push_back(edge);
        }
    }
    ASSERT_EQ(found.size(), 4u);
    EXPECT_NEAR(found[0], 11998, 3e-4);
    EXPECT_NEAR(found[1], 11998 + 12000.5, 3e-4);
}

TEST(RisingEdges, NothingInToneNoiseOrBelowTheThreshold) {
    const std::vector<StereoFrame> tone = sig::Stereo(sig::Tone(1000), sig::Noise(3, 20000));
    RisingEdges left(Channel::Left);
    EXPECT_TRUE(left.Feed(tone.data(), kFramesPerBuffer, 0, 0).empty());
    RisingEdges right(Channel::Right);
    EXPECT_TRUE(right.Feed(tone.data(), kFramesPerBuffer, 0, 0).empty());

    sig::PulseRecording recording(
        {.edges_hz = 10, .first_edge_seconds = 0.01, .low = -100, .high = 100});
    const std::vector<StereoFrame> quiet = sig::Stereo(recording.Next(), sig::Silence());
    RisingEdges sensitive(Channel::Left);
    EXPECT_EQ(sensitive.Feed(quiet.data(), kFramesPerBuffer, 0, 199).size(), 3u);
    RisingEdges deaf(Channel::Left);
    EXPECT_TRUE(deaf.Feed(quiet.data(), kFramesPerBuffer, 0, 201).empty());
}

TEST(RisingEdges, ARestartForgetsTheFramesBefore) {
    // A gap between blocks: the carried tail would make a false step with the next block.
    sig::PulseRecording recording({.edges_hz = 2, .first_edge_seconds = 0.1});
    RisingEdges edges(Channel::Left);
    const std::vector<StereoFrame> first = sig::Stereo(sig::Constant(-12000), sig::Silence());
    const std::vector<StereoFrame> second = sig::Stereo(sig::Constant(12000), sig::Silence());
    EXPECT_TRUE(edges.Feed(first.data(), kFramesPerBuffer, 0, 0).empty());
    edges.Restart();
    EXPECT_TRUE(edges.Feed(second.data(), kFramesPerBuffer, 48000, 0).empty());
    RisingEdges joined(Channel::Left);
    joined.Feed(first.data(), kFramesPerBuffer, 0, 0);
    EXPECT_EQ(joined.Feed(second.data(), kFramesPerBuffer, kFramesPerBuffer, 0).size(), 1u);
}

struct LevelCase {
    const char* name;
    sig::ChannelSamples samples;
    bool two_level;
};

std::ostream& operator<<(std::ostream& out, const LevelCase& c) { return out << c.name; }

class TwoLevelTable : public testing::TestWithParam<LevelCase> {};

TEST_P(TwoLevelTable, TellsSquaresAndPulsesFromTones) {
    const std::vector<StereoFrame> block = sig::Stereo(GetParam().samples, sig::Silence());
    EXPECT_EQ(IsTwoLevel(block.data(), kFramesPerBuffer, Channel::Left), GetParam().two_level);
}

INSTANTIATE_TEST_SUITE_P(
    Waveforms, TwoLevelTable,
    testing::Values(
        LevelCase{"sine", sig::Tone(1000), false},
        LevelCase{"sawtooth",
                  sig::PeriodicBlock({.hz = 100, .waveform = sig::Waveform::Sawtooth}, 1), false},
        LevelCase{"silence", sig::Silence(), false}, LevelCase{"noise", sig::Noise(4, 1000), false},
        LevelCase{
            "square_1000_hz",
            sig::PulseRecording({.edges_hz = 1000, .duty = 0.5, .first_edge_seconds = 0.01}).Next(),
            true},
        LevelCase{"pps", sig::PulseRecording({.first_edge_seconds = 0.05}).Next(), true}),
    [](const testing::TestParamInfo<LevelCase>& row) { return row.param.name; });

TEST(EdgeClock, APulsePerSecondGivesTheCardsOffset) {
    const double ppm = 37;
    sig::PulseRecording recording({.card_ppm = ppm, .noise = kMinus90dBFS});
    RisingEdges edges(Channel::Left);
    EdgeClock clock(1, 48000);
    for (int b = 0; b < 4 * 20; ++b) {
        const std::vector<StereoFrame> block = sig::Stereo(recording.Next(), sig::Silence());
        for (double edge :
             edges.Feed(block.data(), kFramesPerBuffer, std::int64_t{b} * kFramesPerBuffer, 0)) {
            clock.Add(edge);
        }
        if (b == 4) {
            EXPECT_FALSE(clock.Reading(1)) << "two edges show no scatter";
        }
    }
    EXPECT_EQ(clock.Edges(), 20);
    const std::optional<PreciseReading> reading = clock.Reading(1);
    ASSERT_TRUE(reading);
    const ClockOffset offset = ReferenceClockOffset(*reading, 1);
    EXPECT_NEAR(offset.Ppm, ppm, 0.01);
    EXPECT_LT(std::abs(offset.Ppm - ppm), 4 * offset.Uncertainty + 1e-6);
    EXPECT_LT(offset.Uncertainty, 0.01);
}

TEST(EdgeClock, ASquareWavesBlocksReadWithAnHonestUncertainty) {
    // Each edge of a 1000 Hz square on a fast card lands 0.0018 frame later between frames than
    // the one before: an error that follows the edge's place between frames would tilt every
    // block's line while its scatter stayed small.
    const double ppm = 37;
    sig::PulseRecording recording({.edges_hz = 1000,
                                   .duty = 0.5,
                                   .card_ppm = ppm,
                                   .first_edge_seconds = 0.0001,
                                   .noise = kMinus90dBFS});
    RisingEdges edges(Channel::Left);
    double squares = 0;
    constexpr int kBlocks = 40;
    for (int b = 0; b < kBlocks; ++b) {
        const std::vector<StereoFrame> block = sig::Stereo(recording.Next(), sig::Silence());
        EdgeClock clock(1000, 48000);
        for (double edge :
             edges.Feed(block.data(), kFramesPerBuffer, std::int64_t{b} * kFramesPerBuffer, 0)) {
            clock.Add(edge);
        }
        const std::optional<PreciseReading> reading = clock.Reading(1);
        ASSERT_TRUE(reading);
        const ClockOffset offset = ReferenceClockOffset(*reading, 1000);
        const double z = (offset.Ppm - ppm) / offset.Uncertainty;
        squares += z * z;
    }
    const double rms = std::sqrt(squares / kBlocks);
    EXPECT_GT(rms, 0.5);
    EXPECT_LT(rms, 2);
}

TEST(EdgeClock, CountsMissingEdgesAndLeavesGlitchesOut) {
    EdgeClock clock(1, 1000);
    // Edges a second apart on a card 1000 ppm fast: one missing, one glitch.
    for (double frame : {100.0, 1101.0, 3103.0, 3700.0, 4104.0, 5105.0}) clock.Add(frame);
    EXPECT_EQ(clock.Edges(), 5);
    EXPECT_EQ(clock.Rejected(), 1);
    const std::optional<PreciseReading> reading = clock.Reading(2);
    ASSERT_TRUE(reading);
    EXPECT_NEAR(reading->Frequency * 2, 1000.0 / 1001.0, 1e-9);
    EXPECT_LT(reading->Uncertainty, 1e-9);
}

}  // namespace
}  // namespace timbralon
