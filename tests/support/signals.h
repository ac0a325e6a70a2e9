// Synthesised test signals with known answers: tones, square waves, constants and seeded noise,
// one channel at a time, and their interleaving into blocks of stereo frames.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "meter_state.h"

namespace timbralon::signals {

using ChannelSamples = std::vector<std::int16_t>;

inline constexpr double kToneAmplitude = 10000;
inline constexpr double kTonePhase = 0.5;
inline constexpr double kToneRateHz = 48000;

// Sample i of round(amplitude · sin(2π · hz · i / rate_hz + phase)), clamped to 16 bits; halfway
// values round away from zero.
inline std::int16_t ToneSample(double hz, double rate_hz, double amplitude, double phase,
                               std::int64_t i) {
    const double value = std::round(
        amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate_hz + phase));
    constexpr double kLow = std::numeric_limits<std::int16_t>::min();
    constexpr double kHigh = std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(value < kLow ? kLow : value > kHigh ? kHigh : value);
}

inline ChannelSamples Tone(double hz, double rate_hz = kToneRateHz,
                           double amplitude = kToneAmplitude, double phase = kTonePhase,
                           std::size_t frames = kFramesPerBuffer) {
    ChannelSamples samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = ToneSample(hz, rate_hz, amplitude, phase, static_cast<std::int64_t>(i));
    }
    return samples;
}

// half_period_frames frames at `high`, then as many at `low`, and so on.
inline ChannelSamples Square(std::int16_t high, std::int16_t low, std::size_t half_period_frames,
                             std::size_t frames = kFramesPerBuffer) {
    ChannelSamples samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = (i / half_period_frames) % 2 == 0 ? high : low;
    }
    return samples;
}

inline ChannelSamples Constant(std::int16_t value, std::size_t frames = kFramesPerBuffer) {
    return ChannelSamples(frames, value);
}

inline ChannelSamples Silence(std::size_t frames = kFramesPerBuffer) { return Constant(0, frames); }

// Uniform integers from -amplitude to amplitude, the same for the same seed on every platform.
inline ChannelSamples Noise(std::uint32_t seed, std::int32_t amplitude = 32767,
                            std::size_t frames = kFramesPerBuffer) {
    std::mt19937 engine(seed);
    const auto span = static_cast<std::uint64_t>(2 * static_cast<std::int64_t>(amplitude) + 1);
    ChannelSamples samples(frames);
    for (auto& sample : samples) {
        const auto offset = static_cast<std::int64_t>((engine() * span) >> 32);
        sample = static_cast<std::int16_t>(offset - amplitude);
    }
    return samples;
}

// Frames whose left and right samples come from the two channels; the shorter one is padded with
// zeros.
inline std::vector<StereoFrame> Stereo(const ChannelSamples& left, const ChannelSamples& right) {
    std::vector<StereoFrame> frames(left.size() > right.size() ? left.size() : right.size(),
                                    StereoFrame{0, 0});
    for (std::size_t i = 0; i < left.size(); ++i) frames[i].left = left[i];
    for (std::size_t i = 0; i < right.size(); ++i) frames[i].right = right[i];
    return frames;
}

// The same signal on both channels.
inline std::vector<StereoFrame> Stereo(const ChannelSamples& both) { return Stereo(both, both); }

}  // namespace timbralon::signals
