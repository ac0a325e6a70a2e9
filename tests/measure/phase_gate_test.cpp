// Phase-continuous readings on synthesised recordings: the phase of one block against the tone's
// own, its stated uncertainty against its scatter, gates on a card whose clock runs fast (alone
// and under a reference), how gaps end gates, and the Allan deviation from phase data.
#include "phase_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <ostream>
#include <vector>

#include "precise_signals.h"

namespace timbralon {
namespace {

namespace sig = signals;
constexpr double kTwoPi = 2 * std::numbers::pi;

MeterState Meter(double rate_hz) {
    MeterState state;
    state.SampleRate = static_cast<std::int32_t>(rate_hz);
    return state;
}

// Noise of -90 dBFS: a standard deviation of about one 16-bit step.
constexpr double kMinus90dBFS = 32768 * 3.1622776601683795e-5;

// A tone whose noise has the standard deviation `noise` in sample units.
sig::Periodic Tone(double hz, double amplitude, double noise, double rate_hz = 48000,
                   double phase = 0.5) {
    return {.hz = hz,
            .rate_hz = rate_hz,
            .amplitude = amplitude,
            .phase = phase,
            .snr_db =
                noise > 0 ? 20 * std::log10(amplitude / std::numbers::sqrt2 / noise) : sig::kClean};
}

// Block `index` of a stereo recording, each block with its own noise.
std::vector<StereoFrame> Block(const sig::Periodic& left, const sig::Periodic& right,
                               std::int64_t index, std::uint32_t seed = 1) {
    const std::int64_t first = index * kFramesPerBuffer;
    return sig::Stereo(
        sig::PeriodicBlock(left, seed * 7919 + static_cast<std::uint32_t>(index), first),
        sig::PeriodicBlock(right, seed * 104729 + static_cast<std::uint32_t>(index), first));
}

// A card `ppm` fast reads a tone of `hz` true hertz at hz / (1 + ppm·1e-6) of its own hertz.
double OnCard(double hz, double ppm) { return hz / (1 + ppm * 1e-6); }

struct PhaseCase {
    const char* name;
    double rate_hz = 48000;
    double tone_hz = 1000;
    double fitted_hz = 1000;  // the frequency the phase is taken at
    double phase = 0.5;
    // Radians, against the tone's phase at the block's centre. The 16-bit rounding of a tone of
    // a whole number of frames a cycle repeats every cycle and shifts its phase by a few
    // microradians.
    double max_error = 2e-5;
};

std::ostream& operator<<(std::ostream& out, const PhaseCase& c) { return out << c.name; }

class BlockPhaseTable : public testing::TestWithParam<PhaseCase> {};

TEST_P(BlockPhaseTable, ReadsTheTonesPhaseAtTheBlocksCentre) {
    const PhaseCase& c = GetParam();
    const MeterState state = Meter(c.rate_hz);
    const sig::Periodic tone = Tone(c.tone_hz, 16000, 0, c.rate_hz, c.phase);
    const std::vector<StereoFrame> block = Block(tone, tone, 0);
    const std::optional<BlockPhase> phase =
        MeasureBlockPhase(state, block.data(), Channel::Left, c.fitted_hz);
    ASSERT_TRUE(phase);
    // PeriodicBlock makes sin(angle): cos(angle − π/2).
    const double centre = (kFramesPerBuffer - 1) / 2.0;
    const double expected =
        kTwoPi * c.tone_hz * centre / c.rate_hz + c.phase - std::numbers::pi / 2;
    EXPECT_NEAR(std::remainder(phase->Radians - expected, kTwoPi), 0, c.max_error);
    EXPECT_NEAR(phase->Amplitude, 16000, 16000 * 2e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, BlockPhaseTable,
    testing::Values(PhaseCase{.name = "on_frequency_48000"},
                    PhaseCase{.name = "on_frequency_96000", .rate_hz = 96000},
                    PhaseCase{.name = "on_frequency_192000", .rate_hz = 192000},
                    PhaseCase{.name = "twenty_hertz", .tone_hz = 20, .fitted_hz = 20},
                    PhaseCase{.name = "near_nyquist", .tone_hz = 23000, .fitted_hz = 23000},
                    PhaseCase{.name = "other_phase", .phase = -2.9},
                    // Off by a tenth of a hertz the window still centres the phase; the
                    // remaining error is far below a phase step a gate could not unwrap.
                    PhaseCase{
                        .name = "tone_a_tenth_hertz_off", .tone_hz = 1000.1, .max_error = 1e-4}),
    [](const testing::TestParamInfo<PhaseCase>& row) { return row.param.name; });

TEST(BlockPhase, StatedUncertaintyMatchesTheScatter) {
    const MeterState state = Meter(48000);
    const double noise = 40;
    const sig::Periodic tone = Tone(1000, 8000, noise);
    const double centre = (kFramesPerBuffer - 1) / 2.0;
    const double expected = kTwoPi * 1000 * centre / 48000 + 0.5 - std::numbers::pi / 2;
    double squares = 0, stated = 0;
    constexpr int kBlocks = 200;
    for (int i = 0; i < kBlocks; ++i) {
        // Every block starts on a whole number of cycles, so each has the same expected phase.
        const std::vector<StereoFrame> block = sig::Stereo(
            sig::PeriodicBlock(tone, static_cast<std::uint32_t>(i + 10)), sig::Silence());
        const std::optional<BlockPhase> phase =
            MeasureBlockPhase(state, block.data(), Channel::Left, 1000);
        ASSERT_TRUE(phase);
        const double error = std::remainder(phase->Radians - expected, kTwoPi);
        squares += error * error;
        stated += phase->Uncertainty;
    }
    const double ratio = std::sqrt(squares / kBlocks) / (stated / kBlocks);
    EXPECT_GT(ratio, 0.8);
    EXPECT_LT(ratio, 1.2);
}

TEST(BlockPhase, NothingBelowTheThresholdOrInNoise) {
    MeterState state = Meter(48000);
    const sig::Periodic quiet = Tone(1000, 100, 0);
    const std::vector<StereoFrame> block = Block(quiet, quiet, 0);
    EXPECT_TRUE(MeasureBlockPhase(state, block.data(), Channel::Left, 1000));
    state.AmplitudeThreshold = 201;
    EXPECT_FALSE(MeasureBlockPhase(state, block.data(), Channel::Left, 1000));

    const std::vector<StereoFrame> noise = sig::Stereo(sig::Noise(5, 3000), sig::Noise(6, 3000));
    EXPECT_FALSE(MeasureBlockPhase(Meter(48000), noise.data(), Channel::Right, 1000));
    EXPECT_FALSE(MeasureBlockPhase(Meter(48000), block.data(), Channel::Left, 24000));
    EXPECT_FALSE(MeasureBlockPhase(Meter(48000), block.data(), Channel::Left, 0));
}

// A -60 dBFS tone without noise: its 16-bit rounding leaves a residual that states the phase to
// about 1e-4 radian, where the samples at full resolution hold it to 1e-9.
// Samples at full resolution that hold 16-bit values read as their frames do, to the bit.
TEST(BlockPhase, AQuietTonesPhaseFromTheSamplesAtFullResolution) {
    const MeterState state = Meter(48000);
    constexpr double kAmplitude = 32.768;
    constexpr double kHz = 1000.3;
    std::vector<float> fine(2 * kFramesPerBuffer);
    std::vector<float> rounded(2 * kFramesPerBuffer);
    std::vector<StereoFrame> frames(kFramesPerBuffer);
    for (std::int32_t n = 0; n < kFramesPerBuffer; ++n) {
        const double x = kAmplitude * std::sin(kTwoPi * kHz * n / 48000 + 0.5);
        const auto i = static_cast<std::size_t>(n);
        fine[2 * i] = fine[2 * i + 1] = static_cast<float>(x);
        frames[i].left = frames[i].right = static_cast<std::int16_t>(std::lround(x));
        rounded[2 * i] = rounded[2 * i + 1] = frames[i].left;
    }
    const double centre = (kFramesPerBuffer - 1) / 2.0;
    const double expected = kTwoPi * kHz * centre / 48000 + 0.5 - std::numbers::pi / 2;
    const auto error = [&](const std::optional<BlockPhase>& phase) {
        return std::abs(std::remainder(phase->Radians - expected, kTwoPi));
    };
    const std::optional<BlockPhase> from_fine = MeasureBlockPhase(
        state, PreciseSamples{.frames = fine.data(), .step = 0}, Channel::Left, kHz);
    const std::optional<BlockPhase> from_frames =
        MeasureBlockPhase(state, frames.data(), Channel::Right, kHz);
    ASSERT_TRUE(from_fine && from_frames);
    EXPECT_LT(error(from_fine), 1e-7);
    EXPECT_LT(from_fine->Uncertainty, 1e-7);
    EXPECT_GT(from_frames->Uncertainty, 1e-5);

    const std::optional<BlockPhase> from_rounded = MeasureBlockPhase(
        state, PreciseSamples{.frames = rounded.data(), .step = 1}, Channel::Left, kHz);
    ASSERT_TRUE(from_rounded);
    EXPECT_EQ(from_rounded->Radians, from_frames->Radians);
    EXPECT_EQ(from_rounded->Uncertainty, from_frames->Uncertainty);
    EXPECT_EQ(from_rounded->Amplitude, from_frames->Amplitude);
}

TEST(PhaseTrack, UnwrapsATonesDriftAcrossManyTurns) {
    // 1.7 Hz off its frequency the phase turns 0.43 cycles a block: the unwrapped phase must
    // grow by that every block, not fold back.
    const MeterState state = Meter(48000);
    const sig::Periodic tone = Tone(1001.7, 16000, 0);
    PhaseTrack track(1000, kFramesPerBuffer, 48000);
    double first = 0;
    for (int i = 0; i < 40; ++i) {
        const std::vector<StereoFrame> block = Block(tone, tone, i);
        const std::optional<BlockPhase> phase =
            MeasureBlockPhase(state, block.data(), Channel::Left, 1000);
        ASSERT_TRUE(phase);
        const double unwrapped = track.Add(phase->Radians);
        if (i == 0) first = unwrapped;
        EXPECT_NEAR(unwrapped - first, kTwoPi * 1.7 * 0.25 * i, 1e-2) << "block " << i;
    }
}

TEST(PhaseLine, FewPointsKeepTheirOwnUncertainty) {
    // Three points on a line show no scatter; their own uncertainty stands.
    PhaseLine line;
    for (int i = 0; i < 3; ++i) line.Add(i, 0.1 * i, 0.01);
    ASSERT_TRUE(line.Slope());
    EXPECT_NEAR(*line.Slope(), 0.1, 1e-12);
    EXPECT_NEAR(*line.SlopeUncertainty(), 0.01 / std::sqrt(2.0), 1e-9);
    // With enough points the scatter alone speaks.
    PhaseLine many;
    for (int i = 0; i < 10; ++i) many.Add(i, 0.1 * i + (i % 2 == 0 ? 1e-3 : -1e-3), 0.5);
    EXPECT_LT(*many.SlopeUncertainty(), 1e-3);
    PhaseLine one;
    one.Add(0, 1, 0.1);
    EXPECT_FALSE(one.Slope());
}

// A recording from a card whose clock runs 37 ppm fast, noise at -90 dBFS: the reference's
// 1000 Hz on the left, 1000.002345 Hz under test on the right.
struct CardRecording {
    double ppm = 37;
    sig::Periodic left = Tone(OnCard(1000, 37), 16000, kMinus90dBFS, 48000, 0.3);
    sig::Periodic right = Tone(OnCard(1000.002345, 37), 16000, kMinus90dBFS, 48000, 1.9);
};

TEST(PhaseGate, AGateReadsTheCardsFrequenciesAndTheReferenceCorrectsThem) {
    const MeterState state = Meter(48000);
    const CardRecording card;
    constexpr std::int64_t kGateBlocks = 120;  // 30 s
    PhaseGate gate(kGateBlocks, {});
    std::optional<GateReading> reading;
    for (std::int64_t i = 0; i < kGateBlocks; ++i) {
        const std::vector<StereoFrame> block = Block(card.left, card.right, i);
        const std::optional<GateReading> ended = gate.AddBlock(state, block.data(), false);
        ASSERT_EQ(ended.has_value(), i == kGateBlocks - 1) << "block " << i;
        reading = ended;
    }
    ASSERT_TRUE(reading && reading->Left && reading->Right);
    EXPECT_EQ(reading->End, GateEnd::Full);
    EXPECT_EQ(reading->FirstBlock, 0);
    EXPECT_EQ(reading->Blocks, kGateBlocks);
    for (const auto& [read, truth] :
         {std::pair{*reading->Left, card.left.hz}, std::pair{*reading->Right, card.right.hz}}) {
        EXPECT_LT(std::abs(read.Frequency - truth), 3 * read.Uncertainty);
        // The per-block fit is good to about 1e-5 Hz here; 30 s of phase reach 1e-8.
        EXPECT_LT(read.Uncertainty, 1e-8);
        EXPECT_GT(read.Uncertainty, 1e-12);
    }
    const ReferenceReadings corrected =
        ApplyReference(reading->Left, reading->Right, Channel::Left, 1000);
    ASSERT_TRUE(corrected.right && corrected.offset);
    EXPECT_LT(std::abs(corrected.right->Frequency - 1000.002345), 2e-8);
    EXPECT_LT(std::abs(corrected.right->Frequency - 1000.002345), 3 * corrected.right->Uncertainty);
    EXPECT_NEAR(corrected.offset->Ppm, 37, 1e-4);
}

TEST(PhaseGate, StatedUncertaintyIsHonestOverManyGates) {
    // Noisy enough that the truth lies many sigmas off a careless estimate.
    MeterState state = Meter(48000);
    state.CorrectionFactor = 1.25;
    const sig::Periodic tone = Tone(440.125, 4000, 60);
    const sig::Periodic silence = Tone(440, 0, 0);
    PhaseGate gate(10, {.left = true, .right = false});
    double squares = 0;
    int gates = 0;
    for (std::int64_t i = 0; i < 400; ++i) {
        const std::vector<StereoFrame> block = Block(tone, silence, i, 3);
        if (const std::optional<GateReading> ended = gate.AddBlock(state, block.data(), false)) {
            ASSERT_TRUE(ended->Left);
            EXPECT_FALSE(ended->Right);
            const double error = ended->Left->Frequency * state.CorrectionFactor - 440.125;
            const double z = error / (ended->Left->Uncertainty * state.CorrectionFactor);
            squares += z * z;
            ++gates;
        }
    }
    ASSERT_EQ(gates, 40);
    const double rms = std::sqrt(squares / gates);
    EXPECT_GT(rms, 0.6);
    EXPECT_LT(rms, 1.4);
}

// What happens to a gate of four blocks, block by block: which blocks lose frames before them
// or give no reading on the left channel, and the gates that end.
struct GapCase {
    const char* name;
    std::vector<bool> gap_before = {};   // per block; missing entries: false
    std::vector<bool> left_unread = {};  // per block; missing entries: false
    int blocks = 8;
    struct Ended {
        std::int64_t at_block;  // the block whose AddBlock returned it; -1: Finish
        std::int64_t first;
        std::int64_t blocks;
        GateEnd end;
        bool left_reads;
    };
    std::vector<Ended> ended = {};
};

std::ostream& operator<<(std::ostream& out, const GapCase& c) { return out << c.name; }

class PhaseGateGaps : public testing::TestWithParam<GapCase> {};

TEST_P(PhaseGateGaps, EndsGatesAtGapsAndSaysSo) {
    const GapCase& c = GetParam();
    const MeterState state = Meter(48000);
    const sig::Periodic tone = Tone(1000.5, 12000, 2);
    const sig::Periodic right = Tone(700.25, 12000, 2);
    PhaseGate gate(4, {});
    std::vector<GapCase::Ended> ended;
    const auto flag = [](const std::vector<bool>& flags, int i) {
        return static_cast<std::size_t>(i) < flags.size() && flags[static_cast<std::size_t>(i)];
    };
    for (int i = 0; i < c.blocks; ++i) {
        const std::vector<StereoFrame> block = Block(tone, right, i);
        if (const std::optional<GateReading> reading = gate.AddBlock(
                state, block.data(), flag(c.gap_before, i), !flag(c.left_unread, i))) {
            ended.push_back(
                {i, reading->FirstBlock, reading->Blocks, reading->End, reading->Left.has_value()});
            if (reading->Left) {
                EXPECT_NEAR(reading->Left->Frequency, 1000.5, 1e-5);
            }
            if (reading->Blocks >= 2) {
                ASSERT_TRUE(reading->Right);
            }
        }
    }
    if (const std::optional<GateReading> reading = gate.Finish(state)) {
        ended.push_back(
            {-1, reading->FirstBlock, reading->Blocks, reading->End, reading->Left.has_value()});
    }
    ASSERT_EQ(ended.size(), c.ended.size());
    for (std::size_t i = 0; i < ended.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ended[i].at_block, c.ended[i].at_block);
        EXPECT_EQ(ended[i].first, c.ended[i].first);
        EXPECT_EQ(ended[i].blocks, c.ended[i].blocks);
        EXPECT_EQ(ended[i].end, c.ended[i].end);
        EXPECT_EQ(ended[i].left_reads, c.ended[i].left_reads);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, PhaseGateGaps,
    testing::Values(
        GapCase{.name = "two_full_gates",
                .ended = {{3, 0, 4, GateEnd::Full, true}, {7, 4, 4, GateEnd::Full, true}}},
        GapCase{.name = "input_ends_inside_a_gate",
                .blocks = 6,
                .ended = {{3, 0, 4, GateEnd::Full, true}, {-1, 4, 2, GateEnd::Input, true}}},
        GapCase{.name = "lost_frames_end_the_gate_and_the_next_starts_there",
                .gap_before = {false, false, true},
                .ended = {{2, 0, 2, GateEnd::Gap, true},
                          {5, 2, 4, GateEnd::Full, true},
                          {-1, 6, 2, GateEnd::Input, true}}},
        // A block lost at once after a gate's first: one block, no line to fit.
        GapCase{.name = "a_one_block_gate_has_no_reading",
                .gap_before = {false, true},
                .ended = {{1, 0, 1, GateEnd::Gap, false},
                          {4, 1, 4, GateEnd::Full, true},
                          {-1, 5, 3, GateEnd::Input, true}}},
        GapCase{.name = "a_channel_without_a_reading_ends_the_gate",
                .left_unread = {false, false, false, true},
                .ended = {{3, 0, 3, GateEnd::Gap, true},
                          {6, 3, 4, GateEnd::Full, false},
                          {-1, 7, 1, GateEnd::Input, false}}}),
    [](const testing::TestParamInfo<GapCase>& row) { return row.param.name; });

TEST(PhaseGate, TimeErrorsRestartAfterAGap) {
    const MeterState state = Meter(48000);
    const sig::Periodic tone = Tone(1000, 12000, 2);
    PhaseGate gate(100, {.left = true, .right = false});
    const std::vector<bool> gaps = {false, false, false, true, false};
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const std::vector<StereoFrame> block = Block(tone, tone, static_cast<std::int64_t>(i));
        gate.AddBlock(state, block.data(), gaps[i]);
        EXPECT_TRUE(gate.LastLeft().seconds) << i;
        EXPECT_EQ(gate.LastLeft().restarted, i == 0 || gaps[i]) << i;
        EXPECT_FALSE(gate.LastRight().seconds);
    }
}

TEST(PhaseDeviation, WhitePhaseNoiseFallsAsOneOverTau) {
    std::mt19937_64 engine(11);
    std::normal_distribution<double> noise(0, 1e-9);
    PhaseDeviation deviation;
    for (int i = 0; i < 4096; ++i) deviation.Add(3e-7 * i + noise(engine));
    const std::vector<AllanPoint> points = deviation.Deviations(0.25);
    ASSERT_GE(points.size(), 8u);
    // sigma(tau) = sqrt(3) · noise / tau for white phase noise, overlapping or not.
    for (std::size_t i = 0; i < 6; ++i) {
        const double tau = 0.25 * static_cast<double>(points[i].blocks);
        EXPECT_NEAR(points[i].deviation.value_or(0) * tau / (std::sqrt(3.0) * 1e-9), 1, 0.15)
            << tau;
    }
    EXPECT_EQ(points[0].terms, 4094);
}

TEST(PhaseDeviation, NoDifferenceSpansABreak) {
    // Two segments, each a straight line: nothing to see, however far apart they lie.
    PhaseDeviation deviation;
    for (int i = 0; i < 10; ++i) deviation.Add(1e-6 * i);
    deviation.Break();
    for (int i = 0; i < 10; ++i) deviation.Add(5 + 2e-6 * i);
    const std::vector<AllanPoint> points = deviation.Deviations(0.25);
    ASSERT_EQ(points.size(), 3u);  // m = 1, 2, 4: a segment of 10 holds 2m + 1 points
    for (const AllanPoint& point : points) EXPECT_LT(point.deviation.value_or(1), 1e-12);
    EXPECT_EQ(points[0].terms, 16);
}

}  // namespace
}  // namespace timbralon
