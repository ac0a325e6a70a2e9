// Synthesised blocks for the fine frequency readings: tones and other periodic waveforms with a
// known frequency, DC offset, harmonics and seeded white noise at a given signal-to-noise ratio,
// quantised to 16 bits; and the Cramér-Rao bound for a tone's frequency in such noise.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "signals.h"

namespace timbralon::signals {

// BandLimitedSquare and BandLimitedPulse: the square wave's or the pulse's harmonics below half
// the rate, nothing aliased.
enum class Waveform { Sine, Square, Pulse, Sawtooth, BandLimitedSquare, BandLimitedPulse };

// The added noise's spectrum: flat, falling 3 dB an octave, 6 dB an octave, or a band of
// `band_hz` about the tone.
enum class Colour { White, Pink, Brown, NarrowBand };

inline constexpr double kClean = std::numeric_limits<double>::infinity();
// A dropout's start a third into the block, whatever its length.
inline constexpr std::size_t kThirdIn = std::numeric_limits<std::size_t>::max();

struct Periodic {
    double hz = 440;
    double rate_hz = 48000;
    double amplitude = 10000;  // of the fundamental's waveform, sample units
    Waveform waveform = Waveform::Sine;
    double phase = 0.5;          // radians at frame 0
    double dc = 0;               // sample units
    double second_harmonic = 0;  // amplitudes relative to `amplitude`, sines only
    double third_harmonic = 0;
    double snr_db = kClean;   // tone power over noise power; kClean adds no noise
    double pulse_duty = 0.1;  // fraction of the period a pulse stays high
    bool tone = true;         // false: the noise alone (its level still set by amplitude, snr_db)
    Colour colour = Colour::White;
    double band_hz = 20;                  // of Colour::NarrowBand
    double spur = 0;                      // a second sine, its amplitude relative to `amplitude`
    double spur_offset_hz = 0;            // ... this far above the tone
    std::size_t dropout_frames = 0;       // zeros from a third into the block, ...
    std::size_t dropout_from = kThirdIn;  // ... or from this frame
    double click = 0;                     // one sample, relative to `amplitude`, ...
    double click_at = 0.7;                // ... this far into the block
};

// The white noise's standard deviation for the signal's SNR: against a sine of the amplitude.
inline double NoiseSigma(const Periodic& p) {
    if (std::isinf(p.snr_db)) return 0;
    return p.amplitude / std::numbers::sqrt2 * std::pow(10.0, -p.snr_db / 20);
}

// `frames` values of noise of the colour, scaled to a standard deviation of `sigma` over them.
inline std::vector<double> ColouredNoise(const Periodic& p, double sigma, std::uint32_t seed,
                                         std::size_t frames) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> noise(frames);
    // Filters settle over a warm-up before the block.
    if (p.colour == Colour::White) {
        for (double& v : noise) v = sigma * normal(engine);
        return noise;
    }
    const std::size_t warm_up = 4 * frames;
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;  // pink: Kellet's filter
    double level = 0;                                               // brown
    double r1 = 0, r2 = 0;                                          // narrow band: a resonator
    const double pole = std::exp(-std::numbers::pi * p.band_hz / p.rate_hz);
    const double turn = 2 * std::numbers::pi * p.hz / p.rate_hz;
    for (std::size_t i = 0; i < warm_up + frames; ++i) {
        const double white = normal(engine);
        double value = white;
        switch (p.colour) {
        case Colour::White:
            break;
        case Colour::Pink:
            b0 = 0.99886 * b0 + white * 0.0555179;
            b1 = 0.99332 * b1 + white * 0.0750759;
            b2 = 0.96900 * b2 + white * 0.1538520;
            b3 = 0.86650 * b3 + white * 0.3104856;
            b4 = 0.55000 * b4 + white * 0.5329522;
            b5 = -0.7616 * b5 - white * 0.0168980;
            value = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362;
            b6 = white * 0.115926;
            break;
        case Colour::Brown:
            level = 0.9995 * level + white;
            value = level;
            break;
        case Colour::NarrowBand: {
            const double next = white + 2 * pole * std::cos(turn) * r1 - pole * pole * r2;
            r2 = r1;
            r1 = next;
            value = next;
            break;
        }
        }
        if (i >= warm_up) noise[i - warm_up] = value;
    }
    double mean = 0, power = 0;
    for (const double v : noise) mean += v;
    mean /= static_cast<double>(frames);
    for (const double v : noise) power += (v - mean) * (v - mean);
    const double scale = power > 0 ? sigma / std::sqrt(power / static_cast<double>(frames)) : 0;
    for (double& v : noise) v = (v - mean) * scale;
    return noise;
}

// `frames` samples of the waveform, starting `first_frame` frames into the signal, at full
// resolution (sample units, not rounded, not clipped); the noise comes from `seed`.
inline std::vector<double> PeriodicValues(const Periodic& p, std::uint32_t seed,
                                          std::int64_t first_frame = 0,
                                          std::size_t frames = kFramesPerBuffer) {
    const double sigma = NoiseSigma(p);
    const std::vector<double> noise =
        sigma > 0 ? ColouredNoise(p, sigma, seed, frames) : std::vector<double>(frames, 0.0);
    std::vector<double> values(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto n = static_cast<double>(first_frame + static_cast<std::int64_t>(i));
        // The phase in cycles, kept small before it is turned into radians so that long runs
        // stay exact.
        const double cycles = std::fmod(p.hz * n / p.rate_hz, 1.0);
        const double angle = 2 * std::numbers::pi * cycles + p.phase;
        double value = 0;
        switch (p.waveform) {
        case Waveform::Sine:
            value = std::sin(angle) + p.second_harmonic * std::sin(2 * angle + 0.3) +
                    p.third_harmonic * std::sin(3 * angle + 1.1);
            break;
        case Waveform::Square:
            value = std::sin(angle) >= 0 ? 1 : -1;
            break;
        case Waveform::Pulse: {
            const double position = angle / (2 * std::numbers::pi);
            value = position - std::floor(position) < p.pulse_duty ? 1 : -1;
            break;
        }
        case Waveform::Sawtooth: {
            const double position = angle / (2 * std::numbers::pi);
            value = 2 * (position - std::floor(position)) - 1;
            break;
        }
        case Waveform::BandLimitedSquare:
            // Scaled so that the fundamental has `amplitude`, as the others roughly do.
            // sin(kx) for odd k by the recurrence over k + 2.
            for (double k = 1, sin_k = std::sin(angle), sin_before = -sin_k,
                        twice_cos = 2 * std::cos(2 * angle);
                 k * p.hz < p.rate_hz / 2; k += 2) {
                value += sin_k / k;
                const double sin_next = twice_cos * sin_k - sin_before;
                sin_before = sin_k, sin_k = sin_next;
            }
            break;
        case Waveform::BandLimitedPulse: {
            // The pulse's series, high from `angle` on for the duty's share of the period, its
            // fundamental of `amplitude`.
            // cos(kx) and sin(kd) by Chebyshev's recurrence, for the thousands of harmonics of
            // a low pulse at 192000 Hz.
            const double duty = std::numbers::pi * p.pulse_duty;
            const double x = angle - duty;
            double cos_before = 1, cos_k = std::cos(x), sin_before = 0, sin_k = std::sin(duty);
            for (int k = 1; k * p.hz < p.rate_hz / 2; ++k) {
                value += sin_k / (k * std::sin(duty)) * cos_k;
                const double cos_next = 2 * std::cos(x) * cos_k - cos_before;
                const double sin_next = 2 * std::cos(duty) * sin_k - sin_before;
                cos_before = cos_k, cos_k = cos_next, sin_before = sin_k, sin_k = sin_next;
            }
            break;
        }
        }
        if (!p.tone) value = 0;
        if (p.spur != 0) {
            const double spur_cycles = std::fmod((p.hz + p.spur_offset_hz) * n / p.rate_hz, 1.0);
            value += p.spur * std::sin(2 * std::numbers::pi * spur_cycles + 0.7);
        }
        value = p.amplitude * value + p.dc + noise[i];
        const std::size_t from = p.dropout_from == kThirdIn ? frames / 3 : p.dropout_from;
        if (i >= from && i < from + p.dropout_frames) value = 0;
        if (p.click != 0 &&
            std::cmp_equal(i, std::lround(p.click_at * static_cast<double>(frames)))) {
            value += p.click * p.amplitude;
        }
        values[i] = value;
    }
    return values;
}

// The same rounded to 16 bits; values beyond them clip.
inline ChannelSamples PeriodicBlock(const Periodic& p, std::uint32_t seed,
                                    std::int64_t first_frame = 0,
                                    std::size_t frames = kFramesPerBuffer) {
    const std::vector<double> values = PeriodicValues(p, seed, first_frame, frames);
    ChannelSamples samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] =
            static_cast<std::int16_t>(std::clamp(std::round(values[i]), -32768.0, 32767.0));
    }
    return samples;
}

// Two channels of full-resolution values as PreciseSamples take them, each value rounded to
// `step` sample units (0: kept as float).
inline std::vector<float> FineStereo(const std::vector<double>& left,
                                     const std::vector<double>& right, double step) {
    std::vector<float> frames(2 * left.size());
    const auto round = [step](double v) { return step > 0 ? std::round(v / step) * step : v; };
    for (std::size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = static_cast<float>(round(left[i]));
        frames[2 * i + 1] = static_cast<float>(round(right[i]));
    }
    return frames;
}

// The Cramér-Rao bound (one standard deviation, hertz) for the frequency of a sine of
// `amplitude` in white noise of `sigma` over `frames` frames at rate_hz.
inline double CramerRaoHz(double amplitude, double sigma, double rate_hz,
                          std::size_t frames = kFramesPerBuffer) {
    const auto n = static_cast<double>(frames);
    const double omega_variance = 24 * sigma * sigma / (amplitude * amplitude * n * (n * n - 1));
    return std::sqrt(omega_variance) * rate_hz / (2 * std::numbers::pi);
}

}  // namespace timbralon::signals
