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
#include <vector>

#include "signals.h"

namespace timbralon::signals {

enum class Waveform { Sine, Square, Pulse, Sawtooth };

inline constexpr double kClean = std::numeric_limits<double>::infinity();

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
};

// The white noise's standard deviation for the signal's SNR: against a sine of the amplitude.
inline double NoiseSigma(const Periodic& p) {
    if (std::isinf(p.snr_db)) return 0;
    return p.amplitude / std::numbers::sqrt2 * std::pow(10.0, -p.snr_db / 20);
}

// `frames` samples of the waveform, starting `first_frame` frames into the signal; the noise
// comes from `seed`. Values beyond 16 bits clip.
inline ChannelSamples PeriodicBlock(const Periodic& p, std::uint32_t seed,
                                    std::int64_t first_frame = 0,
                                    std::size_t frames = kFramesPerBuffer) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double sigma = NoiseSigma(p);
    ChannelSamples samples(frames);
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
        }
        value = p.amplitude * value + p.dc;
        if (sigma > 0) value += sigma * noise(engine);
        value = std::round(value);
        samples[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
    }
    return samples;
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
