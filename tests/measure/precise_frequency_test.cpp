// The fine frequency readings on synthesised blocks: accuracy on clean tones, uncertainty beside
// the Cramér-Rao bound in white noise, honesty of the stated uncertainty over many blocks for
// tones, offsets, harmonics and other waveforms at the three rates; the sensitivity rule, the
// correction factor, and the reference method with a card clock that runs fast or slow.
#include "precise_frequency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "precise_signals.h"

namespace timbralon {
namespace {

namespace sig = signals;
using sig::Waveform;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

MeterState Meter(double rate_hz) {
    MeterState state;
    state.SampleRate = static_cast<std::int32_t>(rate_hz);
    return state;
}

std::optional<PreciseReading> ReadLeft(const MeterState& state, const sig::ChannelSamples& left) {
    const std::vector<StereoFrame> block = sig::Stereo(left, sig::Silence(left.size()));
    return MeasurePreciseFrequency(state, block.data(), Channel::Left);
}

struct SignalCase {
    const char* name;
    sig::Periodic signal;
    // Every block's error below this fraction of the frequency (0: not checked).
    double max_relative_error = 0;
    // The mean stated uncertainty at most this many times the Cramér-Rao bound for the tone in
    // the added noise (0: not checked, for signals whose residual is not that noise).
    double max_bound_ratio = 0;
    // The mean stated uncertainty at most this fraction of the frequency (0: not checked).
    double max_relative_uncertainty = 0;
    // The errors over the blocks spread about as the uncertainty says (white noise rows): their
    // root mean square lies between half and one and a half stated uncertainties.
    bool spread_matches = false;
};

std::ostream& operator<<(std::ostream& out, const SignalCase& c) { return out << c.name; }

class PreciseSignalTable : public testing::TestWithParam<SignalCase> {};

// Consecutive blocks of one signal, each with its own noise, as a recording would give them.
constexpr int kBlocks = 24;
// No block's error may exceed this many stated uncertainties.
constexpr double kMaxSigmas = 4.5;

TEST_P(PreciseSignalTable, ReadsWithinItsStatedUncertainty) {
    const SignalCase& c = GetParam();
    const MeterState state = Meter(c.signal.rate_hz);
    double sum_z2 = 0;
    double sum_sigma = 0;
    for (int b = 0; b < kBlocks; ++b) {
        const sig::ChannelSamples samples = sig::PeriodicBlock(
            c.signal, 1000 + static_cast<std::uint32_t>(b), std::int64_t{b} * kFramesPerBuffer);
        const std::optional<PreciseReading> reading = ReadLeft(state, samples);
        ASSERT_TRUE(reading.has_value()) << "block " << b;
        const double error = reading->Frequency - c.signal.hz;
        ASSERT_GT(reading->Uncertainty, 0) << "block " << b;
        EXPECT_LE(std::abs(error), kMaxSigmas * reading->Uncertainty)
            << "block " << b << ": " << reading->Frequency << " Hz ± " << reading->Uncertainty;
        if (c.max_relative_error > 0) {
            EXPECT_LE(std::abs(error), c.max_relative_error * c.signal.hz)
                << "block " << b << ": " << reading->Frequency << " Hz";
        }
        sum_z2 += (error / reading->Uncertainty) * (error / reading->Uncertainty);
        sum_sigma += reading->Uncertainty;
    }
    const double mean_sigma = sum_sigma / kBlocks;
    if (c.max_bound_ratio > 0) {
        const double bound =
            sig::CramerRaoHz(c.signal.amplitude, sig::NoiseSigma(c.signal), c.signal.rate_hz);
        EXPECT_LE(mean_sigma, c.max_bound_ratio * bound)
            << "stated " << mean_sigma << " Hz, bound " << bound << " Hz";
    }
    if (c.max_relative_uncertainty > 0) {
        EXPECT_LE(mean_sigma, c.max_relative_uncertainty * c.signal.hz);
    }
    if (c.spread_matches) {
        const double rms_z = std::sqrt(sum_z2 / kBlocks);
        EXPECT_GT(rms_z, 0.5);
        EXPECT_LT(rms_z, 1.5);
    }
}

// Clean rows are quantised to 16 bits and nothing else; their residual is that rounding, which
// the uncertainty treats as noise, so their errors lie far inside it.
const SignalCase kSignalCases[] = {
    {.name = "clean_440Hz_at_96000",
     .signal = {.hz = 440, .rate_hz = 96000},
     .max_relative_error = 2e-8},
    {.name = "clean_full_scale_20Hz_at_48000",
     .signal = {.hz = 20, .rate_hz = 48000, .amplitude = 30000},
     .max_relative_error = 2e-8},
    {.name = "clean_997Hz_at_48000",
     .signal = {.hz = 997, .rate_hz = 48000},
     .max_relative_error = 2e-8},
    {.name = "clean_5kHz_at_192000",
     .signal = {.hz = 5000, .rate_hz = 192000},
     .max_relative_error = 2e-8},
    {.name = "clean_20kHz_at_48000",
     .signal = {.hz = 20000, .rate_hz = 48000},
     .max_relative_error = 2e-8},
    {.name = "clean_20kHz_at_192000",
     .signal = {.hz = 20000, .rate_hz = 192000},
     .max_relative_error = 2e-8},
    // A block of 62.5 ms holds 1.25 periods: the rounding to 16 bits alone allows no better
    // than about 1e-7 here, and the reading says so.
    {.name = "clean_20Hz_at_192000_one_period_and_a_quarter",
     .signal = {.hz = 20, .rate_hz = 192000}},
    // A tone whose rounding error puts more near the tone than white noise of its power would:
    // counted as white noise, its errors reach five uncertainties.
    {.name = "clean_tone_whose_rounding_error_is_not_white",
     .signal = {.hz = 1870.192, .rate_hz = 96000, .amplitude = 12794}},
    {.name = "quiet_clean_tone_of_50_units",
     .signal = {.hz = 1234.5, .rate_hz = 48000, .amplitude = 50}},
    {.name = "snr60_440Hz_at_96000",
     .signal = {.hz = 440, .rate_hz = 96000, .snr_db = 60},
     .max_bound_ratio = 3,
     .max_relative_uncertainty = 2.5e-7,
     .spread_matches = true},
    {.name = "snr60_100Hz_at_192000",
     .signal = {.hz = 100, .rate_hz = 192000, .snr_db = 60},
     .max_bound_ratio = 3,
     .spread_matches = true},
    {.name = "snr40_1kHz_at_48000",
     .signal = {.hz = 1000, .rate_hz = 48000, .snr_db = 40},
     .max_bound_ratio = 3,
     .spread_matches = true},
    {.name = "snr40_10kHz_at_192000",
     .signal = {.hz = 10000, .rate_hz = 192000, .snr_db = 40},
     .max_bound_ratio = 3,
     .spread_matches = true},
    {.name = "snr20_20Hz_at_48000",
     .signal = {.hz = 20, .rate_hz = 48000, .snr_db = 20},
     .max_bound_ratio = 3,
     .spread_matches = true},
    {.name = "snr20_20kHz_at_48000",
     .signal = {.hz = 20000, .rate_hz = 48000, .snr_db = 20},
     .max_bound_ratio = 3,
     .spread_matches = true},
    {.name = "snr20_7kHz_at_48000",
     .signal = {.hz = 7000, .rate_hz = 48000, .snr_db = 20},
     .max_bound_ratio = 3,
     .spread_matches = true},
    {.name = "snr20_3900Hz_at_48000",
     .signal = {.hz = 3900, .rate_hz = 48000, .snr_db = 20},
     .max_bound_ratio = 3,
     .spread_matches = true},
    {.name = "snr20_3kHz_at_96000",
     .signal = {.hz = 3000, .rate_hz = 96000, .snr_db = 20},
     .max_bound_ratio = 3,
     .spread_matches = true},
    {.name = "dc_offset_snr40_50Hz_at_48000",
     .signal = {.hz = 50, .rate_hz = 48000, .dc = 8000, .snr_db = 40},
     .max_bound_ratio = 3,
     .spread_matches = true},
    // Harmonics and other waveforms: the residual holds their harmonics, which the uncertainty
    // counts as noise; it comes out larger than for a sine, and the errors stay inside it.
    {.name = "harmonics_snr60_1kHz_at_48000",
     .signal = {.hz = 1000,
                .rate_hz = 48000,
                .second_harmonic = 0.3,
                .third_harmonic = 0.1,
                .snr_db = 60}},
    {.name = "harmonics_and_dc_clean_60Hz_at_96000",
     .signal = {.hz = 60, .rate_hz = 96000, .dc = -3000, .second_harmonic = 0.5}},
    {.name = "square_clean_1kHz_at_48000",
     .signal = {.hz = 1000, .rate_hz = 48000, .waveform = Waveform::Square}},
    {.name = "square_snr40_50Hz_at_192000",
     .signal = {.hz = 50, .rate_hz = 192000, .waveform = Waveform::Square, .snr_db = 40}},
    {.name = "pulse_snr40_97Hz_at_192000",
     .signal = {.hz = 97.3, .rate_hz = 192000, .waveform = Waveform::Pulse, .snr_db = 40}},
    {.name = "pulse_clean_2kHz_at_96000",
     .signal = {.hz = 2000, .rate_hz = 96000, .waveform = Waveform::Pulse}},
    {.name = "sawtooth_snr60_441Hz_at_48000",
     .signal = {.hz = 441, .rate_hz = 48000, .waveform = Waveform::Sawtooth, .snr_db = 60}},
    {.name = "sawtooth_clean_7kHz_at_192000",
     .signal = {.hz = 7000, .rate_hz = 192000, .waveform = Waveform::Sawtooth}},
};

INSTANTIATE_TEST_SUITE_P(Signals, PreciseSignalTable, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase>& row) {
                             return std::string(row.param.name);
                         });

// Tones drawn at random (log-uniform from 20 Hz to 20 kHz and from 300 to 32000 units, any
// phase, the three rates) at each noise level: the errors stay within a few stated
// uncertainties and, taken together, within about one. Clean tones are where the rounding's
// error is least like noise.
TEST(PreciseFrequency, HonestOverRandomTones) {
    constexpr int kTones = 200;
    const double rates[] = {48000, 96000, 192000};
    for (const double snr : {sig::kClean, 60.0, 40.0, 20.0}) {
        SCOPED_TRACE(snr);
        std::mt19937_64 engine(static_cast<std::uint64_t>(std::isinf(snr) ? 1 : snr));
        std::uniform_real_distribution<double> log_hz(std::log(20.0), std::log(20000.0));
        std::uniform_real_distribution<double> log_amplitude(std::log(300.0), std::log(32000.0));
        std::uniform_real_distribution<double> phase(0, 6.3);
        double sum_z2 = 0;
        for (int k = 0; k < kTones; ++k) {
            const sig::Periodic signal{.hz = std::exp(log_hz(engine)),
                                       .rate_hz = rates[k % 3],
                                       .amplitude = std::exp(log_amplitude(engine)),
                                       .phase = phase(engine),
                                       .snr_db = snr};
            const std::optional<PreciseReading> reading =
                ReadLeft(Meter(signal.rate_hz), sig::PeriodicBlock(signal, 50 + k));
            ASSERT_TRUE(reading.has_value()) << signal.hz << " Hz at " << signal.rate_hz;
            const double z = (reading->Frequency - signal.hz) / reading->Uncertainty;
            EXPECT_LE(std::abs(z), kMaxSigmas)
                << signal.hz << " Hz at " << signal.rate_hz << ", amplitude " << signal.amplitude;
            sum_z2 += z * z;
        }
        EXPECT_LT(std::sqrt(sum_z2 / kTones), 1.25);
    }
}

// Blocks of any length the settings allow, odd and even (an odd block has a middle frame of its
// own), and tones of less than a period a block, where the window's sums lie near a frequency of
// zero.
TEST(PreciseFrequency, ReadsAtEveryBlockLength) {
    struct Case {
        const char* name;
        std::size_t frames;
        sig::Periodic signal;
    };
    const Case cases[] = {
        {.name = "shortest block", .frames = 16, .signal = {.hz = 6000, .rate_hz = 48000}},
        {.name = "shortest odd block", .frames = 17, .signal = {.hz = 6000, .rate_hz = 48000}},
        {.name = "odd block", .frames = 12001, .signal = {.hz = 997, .rate_hz = 48000}},
        {.name = "odd block near half the rate",
         .frames = 4095,
         .signal = {.hz = 23000, .rate_hz = 48000, .snr_db = 60}},
        {.name = "longest block",
         .frames = 16383,
         .signal = {.hz = 440, .rate_hz = 96000, .snr_db = 40}},
        {.name = "three quarters of a period",
         .frames = 12000,
         .signal = {.hz = 12, .rate_hz = 192000, .phase = 0}},
        {.name = "three quarters of a period in an odd block",
         .frames = 12001,
         .signal = {.hz = 12, .rate_hz = 192000, .phase = 0}},
        {.name = "one period and a tenth",
         .frames = 12000,
         .signal = {.hz = 8.8, .rate_hz = 96000, .snr_db = 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeterState state = Meter(c.signal.rate_hz);
        state.FramesPerBuffer = static_cast<std::int32_t>(c.frames);
        const std::optional<PreciseReading> reading =
            ReadLeft(state, sig::PeriodicBlock(c.signal, 1, 0, c.frames));
        ASSERT_TRUE(reading.has_value());
        EXPECT_LE(std::abs(reading->Frequency - c.signal.hz), kMaxSigmas * reading->Uncertainty)
            << reading->Frequency << " Hz ± " << reading->Uncertainty;
        EXPECT_LT(reading->Uncertainty, 1e-3 * c.signal.hz);
    }
}

// Rows over many blocks of one signal: how many read, how far the readings lie from the truth
// beside the Cramér-Rao bound, and how many lie beyond five stated uncertainties.
struct LimitCase {
    const char* name;
    sig::Periodic signal;
    int blocks = 40;
    double min_share_read = 0.95;
    double max_bound_ratio = 0;  // rms error over the bound for white noise (0: not checked)
    // The rms of error over stated uncertainty within these (0: not checked): the stated
    // uncertainty neither hides the error nor swamps it.
    double min_rms_z = 0;
    double max_rms_z = 0;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }

class PreciseLimitTable : public testing::TestWithParam<LimitCase> {};

TEST_P(PreciseLimitTable, ReadsHonestlyOrNotAtAll) {
    const LimitCase& c = GetParam();
    const MeterState state = Meter(c.signal.rate_hz);
    int readings = 0, beyond_5 = 0;
    double sum_squares = 0, sum_z2 = 0;
    for (int b = 0; b < c.blocks; ++b) {
        const std::optional<PreciseReading> reading =
            ReadLeft(state, sig::PeriodicBlock(c.signal, 300 + static_cast<std::uint32_t>(b),
                                               std::int64_t{b} * kFramesPerBuffer));
        if (!reading) continue;
        ++readings;
        const double error = reading->Frequency - c.signal.hz;
        const double z = error / reading->Uncertainty;
        EXPECT_LT(std::abs(z), 20)
            << "block " << b << ": " << reading->Frequency << " Hz ± " << reading->Uncertainty;
        if (std::abs(z) > 5) ++beyond_5;
        sum_squares += error * error;
        sum_z2 += z * z;
    }
    EXPECT_GE(readings, c.min_share_read * c.blocks);
    ASSERT_GT(readings, 0);
    EXPECT_LE(beyond_5, readings / 100) << beyond_5 << " of " << readings << " beyond 5 sigma";
    if (c.max_bound_ratio > 0) {
        const double bound =
            sig::CramerRaoHz(c.signal.amplitude, sig::NoiseSigma(c.signal), c.signal.rate_hz);
        EXPECT_LE(std::sqrt(sum_squares / readings), c.max_bound_ratio * bound);
    }
    const double rms_z = std::sqrt(sum_z2 / readings);
    if (c.min_rms_z > 0) {
        EXPECT_GE(rms_z, c.min_rms_z);
    }
    if (c.max_rms_z > 0) {
        EXPECT_LE(rms_z, c.max_rms_z);
    }
}

using sig::Colour;
const LimitCase kLimitCases[] = {
    // Below the noise in each sample, across the range of tones: the spectrum seeds the fit.
    {.name = "minus10dB_20Hz_at_48000",
     .signal = {.hz = 20, .rate_hz = 48000, .snr_db = -10},
     .max_bound_ratio = 2},
    {.name = "minus10dB_1kHz_at_48000",
     .signal = {.hz = 1000.7, .rate_hz = 48000, .snr_db = -10},
     .max_bound_ratio = 2},
    {.name = "minus10dB_045_of_the_rate_at_48000",
     .signal = {.hz = 21600, .rate_hz = 48000, .snr_db = -10},
     .max_bound_ratio = 2},
    {.name = "minus10dB_049_of_the_rate_at_96000",
     .signal = {.hz = 47040, .rate_hz = 96000, .snr_db = -10},
     .max_bound_ratio = 2},
    // A period and a quarter a block: the window's fit alone would be near twice the bound.
    {.name = "minus10dB_20Hz_at_192000",
     .signal = {.hz = 20, .rate_hz = 192000, .snr_db = -10},
     .max_bound_ratio = 1.5},
    {.name = "minus10dB_21_7Hz_at_192000",
     .signal = {.hz = 21.7, .rate_hz = 192000, .snr_db = -10},
     .max_bound_ratio = 1.5},
    {.name = "clean_full_scale_045_of_the_rate_at_96000",
     .signal = {.hz = 43200, .rate_hz = 96000, .amplitude = 32000},
     .blocks = 8},
    {.name = "clean_half_a_period_a_block",
     .signal = {.hz = 2, .rate_hz = 48000, .phase = 1.0},
     .blocks = 4},
    // A clean tone's rounding to whole steps repeats with the tone; its lines folded close to
    // the tone move it by more than the same power of white noise would, the uncertainty covers
    // that without swamping the error.
    {.name = "clean_997Hz_at_96000",
     .signal = {.hz = 997, .rate_hz = 96000},
     .min_rms_z = 1.0 / 3,
     .max_rms_z = 1.5},
    {.name = "clean_47_3Hz_at_192000",
     .signal = {.hz = 47.3, .rate_hz = 192000},
     .min_rms_z = 1.0 / 3,
     .max_rms_z = 1.5},
    // Disturbances that would pull the fit: the uncertainty widens to cover them.
    {.name = "256_frames_of_zeros_at_40dB",
     .signal = {.hz = 1000.7, .snr_db = 40, .dropout_frames = 256},
     .min_rms_z = 0.4,
     .max_rms_z = 2},
    // A change of amplitude alone moves the phase not at all: its curvature does not widen the
    // uncertainty as a slow beat's does.
    {.name = "256_frames_of_zeros_clean",
     .signal = {.hz = 1000.7, .dropout_frames = 256},
     .min_rms_z = 0.5,
     .max_rms_z = 2},
    {.name = "click_of_three_times_the_tone_at_40dB",
     .signal = {.hz = 1000.7, .snr_db = 40, .click = 3},
     .min_rms_z = 0.4,
     .max_rms_z = 2},
    {.name = "pink_noise_at_0dB",
     .signal = {.hz = 1000.7, .snr_db = 0, .colour = Colour::Pink},
     .min_rms_z = 0.4,
     .max_rms_z = 2},
    // Brown noise's low bins hold far more power than the tone: fitted instead, they would leave
    // the smaller residual, some hundred hertz off.
    {.name = "brown_noise_at_0dB",
     .signal = {.hz = 1000.7, .snr_db = 0, .colour = Colour::Brown},
     .min_rms_z = 0.4,
     .max_rms_z = 2},
    {.name = "spur_minus60dB_8Hz_above",
     .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 8},
     .max_rms_z = 2},
    // Within the window's main lobe a spur beats with the tone slowly over the block: part of
    // the beat looks like a change of frequency, the rest lies close beside the tone.
    {.name = "spur_minus60dB_at_the_block_rate",
     .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 4},
     .max_rms_z = 4},
    // Closer than half a cycle a block (2 Hz at 48000) the beat is a slow modulation of the
    // tone: its phase's slope, taken for frequency, goes with a curvature of the modulation
    // that the uncertainty takes in. At 0.3 Hz that curvature still stands out of this noise.
    {.name = "spur_minus60dB_0_3Hz_above",
     .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 0.3}},
    {.name = "spur_minus60dB_0_7Hz_above",
     .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 0.7}},
    {.name = "spur_minus60dB_1_3Hz_above",
     .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 1.3}},
    {.name = "spur_minus60dB_1_7Hz_below",
     .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = -1.7}},
    {.name = "spur_minus40dB_0_7Hz_above_at_60dB",
     .signal = {.hz = 1000.7, .snr_db = 60, .spur = 1e-2, .spur_offset_hz = 0.7}},
    {.name = "spur_minus40dB_2_5Hz_above_at_60dB",
     .signal = {.hz = 1000.7, .snr_db = 60, .spur = 1e-2, .spur_offset_hz = 2.5},
     .max_rms_z = 4},
    {.name = "20Hz_wide_noise_about_the_tone_at_20dB",
     .signal = {.hz = 1000.7, .snr_db = 20, .colour = Colour::NarrowBand},
     .blocks = 100,
     .min_share_read = 0.85,
     .max_rms_z = 2},
    // Harmonics are kept out of the uncertainty: it is within 3 times of the real spread.
    {.name = "band_limited_square_1kHz_at_60dB",
     .signal = {.hz = 1000, .waveform = Waveform::BandLimitedSquare, .snr_db = 60},
     .min_rms_z = 1.0 / 3,
     .max_rms_z = 3},
    // Squares and pulses sampled as they are, their harmonics above half the rate folded back:
    // the harmonics are fitted, folded ones too, and kept out of the uncertainty.
    {.name = "square_1kHz_clean",
     .signal = {.hz = 1000.7, .waveform = Waveform::Square},
     .min_rms_z = 0.5,
     .max_rms_z = 2},
    {.name = "square_5kHz_at_20dB",
     .signal = {.hz = 5000.3, .waveform = Waveform::Square, .snr_db = 20},
     .min_rms_z = 1.0 / 3,
     .max_rms_z = 2},
    {.name = "pulse_10_percent_1kHz_at_40dB",
     .signal = {.hz = 1000.7, .waveform = Waveform::Pulse, .snr_db = 40},
     .min_rms_z = 0.5,
     .max_rms_z = 2},
    {.name = "pulse_10_percent_5kHz_at_192000_clean",
     .signal = {.hz = 5000.3, .rate_hz = 192000, .waveform = Waveform::Pulse},
     .min_rms_z = 0.5,
     .max_rms_z = 2},
    // A tone of a few periods a block, whose segments cannot hold the harmonics: the residual
    // left by the harmonics fitted is the floor, within three times of the real spread for a
    // square, some five times for a pulse.
    {.name = "square_50Hz_at_192000_at_40dB",
     .signal = {.hz = 50.3, .rate_hz = 192000, .waveform = Waveform::Square, .snr_db = 40},
     .min_rms_z = 1.0 / 3 - 0.05,
     .max_rms_z = 2},
    // Three periods a block: the harmonics fill the bins beside the fundamental.
    {.name = "pulse_10_percent_50Hz_at_192000_at_40dB",
     .signal = {.hz = 50.3, .rate_hz = 192000, .waveform = Waveform::Pulse, .snr_db = 40},
     .min_rms_z = 0.1,
     .max_rms_z = 2},
    {.name = "pulse_10_percent_97Hz_at_192000_at_40dB",
     .signal = {.hz = 97.3, .rate_hz = 192000, .waveform = Waveform::Pulse, .snr_db = 40},
     .min_rms_z = 0.15,
     .max_rms_z = 2},
    // A pulse of a few periods a block at 192000 Hz has a thousand harmonics below half the rate
    // and more, more than are fitted: the rest stays in the residual, which is the floor. It
    // states several times the real spread (some fifteen times at 97 Hz), but never less.
    {.name = "band_limited_pulse_10_percent_97Hz_at_192000_at_40dB",
     .signal = {.hz = 97.3,
                .rate_hz = 192000,
                .amplitude = 5000,
                .waveform = Waveform::BandLimitedPulse,
                .snr_db = 40},
     .max_rms_z = 2},
    {.name = "band_limited_square_50Hz_at_192000_at_40dB",
     .signal =
         {.hz = 50.3, .rate_hz = 192000, .waveform = Waveform::BandLimitedSquare, .snr_db = 40},
     .max_rms_z = 2},
    // Sampled as they are, a square's harmonics folded back from above half the rate land a
    // cycle a block either side of its fundamental (the 1273rd and 1275th at 150.7 Hz at 96000
    // Hz) and pull it by some ten times what the noise between the harmonics would: the whole
    // residual is the floor, and still the pull stays a bias of about two stated sigmas there.
    {.name = "square_50Hz_at_192000_clean",
     .signal = {.hz = 50.3, .rate_hz = 192000, .waveform = Waveform::Square},
     .min_rms_z = 0.25,
     .max_rms_z = 2},
    // Under two periods a block, a square's harmonics are too close to be fitted; a flat refit
    // would take them in through its skirts and err several times as much as the window's fit
    // (about 340 times the bound of a sine of its amplitude rather than 70).
    // Disturbances at a period and a quarter a block, where the flat refit reads: its
    // uncertainty still covers them.
    {.name = "click_at_20Hz_at_192000_at_40dB",
     .signal = {.hz = 20.3, .rate_hz = 192000, .snr_db = 40, .click = 3},
     .max_rms_z = 2},
    // Near the block's ends, where the window's weight is small, a click or a gap (a lost
    // buffer's edge) stands in the flat block alone, and the flat refit bent to it though its
    // own residual hardly showed it: a click 0.2 % into the block put 6 of 40 readings beyond
    // 5 sigma (3 % in: 15 of 40). The stretch of the flat block that holds it stands out. A gap
    // too short for that (128 frames 200 in, at 20 dB) still moves both fits; its share of the
    // uncertainty is not narrowed by the flat weights.
    {.name = "click_at_the_edge_at_20Hz_at_192000_at_40dB",
     .signal = {.hz = 20.3, .rate_hz = 192000, .snr_db = 40, .click = 3, .click_at = 0.002},
     .max_rms_z = 2},
    {.name = "click_a_tenth_in_at_20Hz_at_192000_at_40dB",
     .signal = {.hz = 20.3, .rate_hz = 192000, .snr_db = 40, .click = 3, .click_at = 0.1},
     .max_rms_z = 2},
    {.name = "1000_frames_of_zeros_first_at_20Hz_at_192000_at_40dB",
     .signal =
         {.hz = 20.3, .rate_hz = 192000, .snr_db = 40, .dropout_frames = 1000, .dropout_from = 0},
     .max_rms_z = 2},
    {.name = "256_frames_of_zeros_first_at_20Hz_at_192000_at_20dB",
     .signal =
         {.hz = 20.3, .rate_hz = 192000, .snr_db = 20, .dropout_frames = 256, .dropout_from = 0},
     .max_rms_z = 2},
    {.name = "128_frames_of_zeros_8_percent_from_the_end_at_20Hz_at_192000_at_20dB",
     .signal = {.hz = 20.3,
                .rate_hz = 192000,
                .snr_db = 20,
                .dropout_frames = 128,
                .dropout_from = 11000},
     .max_rms_z = 2},
    {.name = "128_frames_of_zeros_200_in_at_20Hz_at_192000_at_20dB",
     .signal =
         {.hz = 20.3, .rate_hz = 192000, .snr_db = 20, .dropout_frames = 128, .dropout_from = 200},
     .max_rms_z = 2},
    {.name = "256_frames_of_zeros_at_20Hz_at_192000_at_40dB",
     .signal = {.hz = 20.3, .rate_hz = 192000, .snr_db = 40, .dropout_frames = 256},
     .max_rms_z = 2},
    {.name = "brown_noise_at_20Hz_at_192000_at_20dB",
     .signal = {.hz = 20.3, .rate_hz = 192000, .snr_db = 20, .colour = Colour::Brown},
     .max_rms_z = 2},
    {.name = "square_30Hz_at_192000_at_40dB",
     .signal = {.hz = 30.3, .rate_hz = 192000, .waveform = Waveform::Square, .snr_db = 40},
     .max_bound_ratio = 150},
    {.name = "square_150Hz_at_96000_at_40dB",
     .signal = {.hz = 150.7, .rate_hz = 96000, .waveform = Waveform::Square, .snr_db = 40},
     .max_rms_z = 3},
    {.name = "band_limited_pulse_10_percent_1kHz_clean",
     .signal = {.hz = 1000.7, .amplitude = 5000, .waveform = Waveform::BandLimitedPulse},
     .min_rms_z = 1.0 / 3,
     .max_rms_z = 2},
    // A pulse of 1 % has harmonics about as high as its fundamental, which the fit could take
    // for the tone: thousands of sigmas off.
    {.name = "pulse_1_percent_1kHz_at_40dB",
     .signal = {.hz = 1000.7, .waveform = Waveform::Pulse, .snr_db = 40, .pulse_duty = 0.01},
     .max_rms_z = 2},
    {.name = "pulse_1_percent_1kHz_at_192000_at_40dB",
     .signal = {.hz = 1000.7,
                .rate_hz = 192000,
                .waveform = Waveform::Pulse,
                .snr_db = 40,
                .pulse_duty = 0.01},
     .max_rms_z = 2},
    {.name = "pulse_1_percent_50Hz_at_20dB",
     .signal = {.hz = 50.3, .waveform = Waveform::Pulse, .snr_db = 20, .pulse_duty = 0.01},
     .min_share_read = 0.5,
     .max_rms_z = 2},
    // Narrower than a frame (0.4 of one), the pulse's folded harmonics stand as high as its
    // fundamental and no line tells which is which: few blocks read, none far off.
    {.name = "pulse_1_percent_5kHz_at_192000_at_40dB",
     .signal = {.hz = 5000.3,
                .rate_hz = 192000,
                .waveform = Waveform::Pulse,
                .snr_db = 40,
                .pulse_duty = 0.01},
     .blocks = 100,
     .min_share_read = 0.02,
     .max_rms_z = 2},
};

INSTANTIATE_TEST_SUITE_P(Limits, PreciseLimitTable, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(PreciseFrequency, EachChannelReadsItsOwnTone) {
    const MeterState state = Meter(48000);
    const std::vector<StereoFrame> block =
        sig::Stereo(sig::PeriodicBlock({.hz = 440}, 1), sig::PeriodicBlock({.hz = 1000}, 2));
    const std::optional<PreciseReading> left =
        MeasurePreciseFrequency(state, block.data(), Channel::Left);
    const std::optional<PreciseReading> right =
        MeasurePreciseFrequency(state, block.data(), Channel::Right);
    ASSERT_TRUE(left && right);
    EXPECT_NEAR(left->Frequency, 440, 1e-5);
    EXPECT_NEAR(right->Frequency, 1000, 1e-5);
}

struct NoReadingCase {
    const char* name;
    sig::ChannelSamples samples;
    std::int32_t threshold = 0;
};

TEST(PreciseFrequency, NoReadingWhereTheFrameCountingHasNone) {
    const NoReadingCase cases[] = {
        {.name = "silence", .samples = sig::Silence()},
        {.name = "constant", .samples = sig::Constant(1200)},
        {.name = "below the threshold",
         .samples = sig::PeriodicBlock({.hz = 440, .amplitude = 1000}, 1),
         .threshold = 2001},
        {.name = "silence below the threshold", .samples = sig::Silence(), .threshold = 1},
        // A sine fitted to noise has some frequency and a modest uncertainty, both meaningless.
        {.name = "noise", .samples = sig::Noise(1, 3000)},
        {.name = "other noise", .samples = sig::Noise(2, 20000)},
        // 30 dB below the noise in each sample: some 8 dB below it in the fit's bandwidth.
        {.name = "a tone far below the noise",
         .samples = sig::PeriodicBlock({.hz = 440, .snr_db = -30}, 1)},
    };
    for (const NoReadingCase& c : cases) {
        MeterState state = Meter(48000);
        state.AmplitudeThreshold = c.threshold;
        EXPECT_FALSE(ReadLeft(state, c.samples).has_value()) << c.name;
    }
}

// The two noise rows above pass by the seed alone unless the tone-to-noise rule holds over many
// blocks: a sine fitted to noise carries a few times the residual's power in the fit's
// bandwidth at most, so hardly a block of noise may read, whatever its level.
TEST(PreciseFrequency, NoiseAloneAlmostNeverReads) {
    int blocks = 0;
    int readings = 0;
    for (const std::int32_t amplitude : {30, 3000, 32767}) {
        for (std::uint32_t seed = 1000; seed < 1300; ++seed) {
            ++blocks;
            if (ReadLeft(Meter(48000), sig::Noise(seed, amplitude))) ++readings;
        }
    }
    EXPECT_LE(readings, blocks / 100) << readings << " of " << blocks << " noise blocks read";
}

// Noise alone whose power crowds somewhere (the lowest cycles a block, a narrow band) makes a
// sine of its own there, which must not read as a tone.
TEST(PreciseFrequency, ColouredNoiseAloneAlmostNeverReads) {
    struct Case {
        const char* name;
        sig::Periodic signal;
    };
    const Case cases[] = {
        {.name = "pink", .signal = {.snr_db = 0, .tone = false, .colour = Colour::Pink}},
        {.name = "brown", .signal = {.snr_db = 0, .tone = false, .colour = Colour::Brown}},
        {.name = "20 Hz wide about 1 kHz",
         .signal = {.hz = 1000, .snr_db = 0, .tone = false, .colour = Colour::NarrowBand}},
        {.name = "2 Hz wide about 45 Hz",
         .signal =
             {.hz = 45, .snr_db = 0, .tone = false, .colour = Colour::NarrowBand, .band_hz = 2}},
    };
    constexpr int kNoiseBlocks = 100;
    for (const Case& c : cases) {
        int readings = 0;
        for (int b = 0; b < kNoiseBlocks; ++b) {
            if (ReadLeft(Meter(48000),
                         sig::PeriodicBlock(c.signal, 5000 + static_cast<std::uint32_t>(b),
                                            std::int64_t{b} * kFramesPerBuffer))) {
                ++readings;
            }
        }
        EXPECT_LE(readings, kNoiseBlocks / 100)
            << c.name << ": " << readings << " of " << kNoiseBlocks << " blocks read";
    }
}

// Brown noise's lowest cycles make sines of a fraction of a cycle a block that stand out of the
// rest of it, over many blocks: at most one block in two hundred reads.
TEST(PreciseFrequency, BrownNoiseAloneReadsInFewerThanOneBlockInTwoHundred) {
    const sig::Periodic brown{.snr_db = 0, .tone = false, .colour = Colour::Brown};
    constexpr int kNoiseBlocks = 1000;
    int readings = 0;
    for (int b = 0; b < kNoiseBlocks; ++b) {
        if (ReadLeft(Meter(48000), sig::PeriodicBlock(brown, 7000 + static_cast<std::uint32_t>(b),
                                                      std::int64_t{b} * kFramesPerBuffer))) {
            ++readings;
        }
    }
    EXPECT_LE(readings, kNoiseBlocks / 200) << readings << " of " << kNoiseBlocks << " read";
}

TEST(PreciseFrequency, PeakToPeakAtTheThresholdReads) {
    const sig::ChannelSamples samples = sig::PeriodicBlock({.hz = 440, .amplitude = 1000}, 1);
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    MeterState state = Meter(48000);
    state.AmplitudeThreshold = *high - *low;
    EXPECT_TRUE(ReadLeft(state, samples).has_value());
    state.AmplitudeThreshold += 1;
    EXPECT_FALSE(ReadLeft(state, samples).has_value());
}

TEST(PreciseFrequency, CorrectionFactorDividesFrequencyAndUncertainty) {
    const sig::ChannelSamples samples = sig::PeriodicBlock({.hz = 440, .snr_db = 50}, 3);
    MeterState state = Meter(48000);
    const std::optional<PreciseReading> plain = ReadLeft(state, samples);
    ASSERT_TRUE(plain.has_value());
    state.CorrectionFactor = 1.25;
    const std::optional<PreciseReading> corrected = ReadLeft(state, samples);
    ASSERT_TRUE(corrected.has_value());
    EXPECT_DOUBLE_EQ(corrected->Frequency, plain->Frequency / 1.25);
    EXPECT_DOUBLE_EQ(corrected->Uncertainty, plain->Uncertainty / 1.25);
}

TEST(PreciseFrequency, NoReadingWithoutAPositiveFiniteRateAndFactor) {
    const sig::ChannelSamples samples = sig::PeriodicBlock({.hz = 440}, 1);
    struct Case {
        std::int32_t rate;
        double factor;
    };
    for (const Case c : {Case{0, 1}, Case{-48000, 1}, Case{48000, 0}, Case{48000, -1},
                         Case{48000, kInf}, Case{48000, kNan}}) {
        MeterState state = Meter(48000);
        state.SampleRate = c.rate;
        state.CorrectionFactor = c.factor;
        EXPECT_FALSE(ReadLeft(state, samples).has_value())
            << "rate " << c.rate << ", factor " << c.factor;
    }
}

TEST(PreciseFrequency, ReferenceArithmetic) {
    const PreciseReading test{.Frequency = 500, .Uncertainty = 0.001};
    const PreciseReading reference{.Frequency = 999.95, .Uncertainty = 0.002};
    const PreciseReading corrected = CorrectByReference(test, reference, 1000);
    EXPECT_DOUBLE_EQ(corrected.Frequency, 500 * 1000 / 999.95);
    EXPECT_NEAR(corrected.Uncertainty,
                corrected.Frequency * std::hypot(0.001 / 500, 0.002 / 999.95), 1e-15);
    // The reference reads low: the card counts more frames per second than it says.
    const ClockOffset offset = ReferenceClockOffset(reference, 1000);
    EXPECT_NEAR(offset.Ppm, 50.0025, 1e-4);
    EXPECT_NEAR(offset.Uncertainty, 1000 / 999.95 * 0.002 / 999.95 * 1e6, 1e-9);
}

// A card whose clock runs `ppm` fast records `rate · (1 + ppm·1e-6)` frames per second while it
// reports `rate`; both channels share that clock.
struct CardClockCase {
    const char* name;
    double ppm;
    Channel reference;
    double reference_hz;
    double test_hz;
    double rate_hz;
};

TEST(PreciseFrequency, ReferenceCancelsTheCardClock) {
    const CardClockCase cases[] = {
        {.name = "73 ppm fast, reference on the left",
         .ppm = 73,
         .reference = Channel::Left,
         .reference_hz = 1000,
         .test_hz = 440,
         .rate_hz = 48000},
        {.name = "41 ppm slow, reference on the right",
         .ppm = -41,
         .reference = Channel::Right,
         .reference_hz = 10000,
         .test_hz = 32768,
         .rate_hz = 96000},
        {.name = "73 ppm fast at 192000, a low test tone",
         .ppm = 73,
         .reference = Channel::Right,
         .reference_hz = 5000,
         .test_hz = 50,
         .rate_hz = 192000},
    };
    for (const CardClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double true_rate = c.rate_hz * (1 + c.ppm * 1e-6);
        const sig::Periodic reference{
            .hz = c.reference_hz, .rate_hz = true_rate, .amplitude = 12000, .snr_db = 60};
        const sig::Periodic test{
            .hz = c.test_hz, .rate_hz = true_rate, .amplitude = 9000, .phase = 2.0, .snr_db = 60};
        const MeterState state = Meter(c.rate_hz);
        for (int b = 0; b < 4; ++b) {
            const std::int64_t first = std::int64_t{b} * kFramesPerBuffer;
            const sig::ChannelSamples ref_samples =
                sig::PeriodicBlock(reference, 10 + static_cast<std::uint32_t>(b), first);
            const sig::ChannelSamples test_samples =
                sig::PeriodicBlock(test, 20 + static_cast<std::uint32_t>(b), first);
            const bool left_reference = c.reference == Channel::Left;
            const std::vector<StereoFrame> block = left_reference
                                                       ? sig::Stereo(ref_samples, test_samples)
                                                       : sig::Stereo(test_samples, ref_samples);
            const std::optional<PreciseReading> left =
                MeasurePreciseFrequency(state, block.data(), Channel::Left);
            const std::optional<PreciseReading> right =
                MeasurePreciseFrequency(state, block.data(), Channel::Right);
            const ReferenceReadings readings =
                ApplyReference(left, right, c.reference, c.reference_hz);
            ASSERT_TRUE(readings.left && readings.right && readings.offset);
            const PreciseReading& corrected = left_reference ? *readings.right : *readings.left;
            const PreciseReading& measured = left_reference ? *readings.left : *readings.right;
            // Uncorrected, the test tone would be off by the clock's ppm.
            EXPECT_NEAR(corrected.Frequency, c.test_hz, kMaxSigmas * corrected.Uncertainty);
            EXPECT_LT(corrected.Uncertainty, std::abs(c.ppm) * 1e-6 * c.test_hz / 10);
            EXPECT_NEAR(measured.Frequency, c.reference_hz / (1 + c.ppm * 1e-6),
                        kMaxSigmas * measured.Uncertainty);
            EXPECT_NEAR(readings.offset->Ppm, c.ppm, kMaxSigmas * readings.offset->Uncertainty);
            EXPECT_LT(readings.offset->Uncertainty, 1);
        }
    }
}

TEST(PreciseFrequency, ReferenceWithoutAReadingEmptiesTheCorrectedChannelAndTheOffset) {
    const PreciseReading tone{.Frequency = 440, .Uncertainty = 1e-6};
    struct Case {
        const char* name;
        std::optional<PreciseReading> left, right;
        Channel reference;
        bool left_shown, right_shown, offset_shown;
    };
    const Case cases[] = {
        {"no reference reading", tone, std::nullopt, Channel::Right, false, false, false},
        {"no reference reading on the left", std::nullopt, tone, Channel::Left, false, false,
         false},
        {"no test reading", std::nullopt, tone, Channel::Right, false, true, true},
        {"neither", std::nullopt, std::nullopt, Channel::Left, false, false, false},
        {"both", tone, tone, Channel::Left, true, true, true},
    };
    for (const Case& c : cases) {
        const ReferenceReadings readings = ApplyReference(c.left, c.right, c.reference, 440);
        EXPECT_EQ(readings.left.has_value(), c.left_shown) << c.name;
        EXPECT_EQ(readings.right.has_value(), c.right_shown) << c.name;
        EXPECT_EQ(readings.offset.has_value(), c.offset_shown) << c.name;
    }
}

}  // namespace
}  // namespace timbralon
