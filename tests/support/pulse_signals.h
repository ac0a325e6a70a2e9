// Synthesised pulse trains and square waves as a sound card records them: edges a few frames
// wide at known times (an error-function step, as an anti-alias filter rounds a step), a card
// clock that runs fast or slow, seeded white noise, optionally the high-pass of an AC-coupled
// input, quantised to 16 bits or left as they are (for recordings at full resolution); made
// block after block as a long recording is read.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "signals.h"

namespace timbralon::signals {

struct PulseTrain {
    double edges_hz = 1;     // rising edges a second of true time
    double duty = 0.1;       // the part of a period the signal stays high
    double rate_hz = 48000;  // the card's nominal rate
    double card_ppm = 0;     // how much faster the card's clock runs than nominal
    double first_edge_seconds = 0.3;
    double low = -12000, high = 12000;  // sample units
    double edge_frames = 1.5;           // the error function's width
    double noise = 0;                   // standard deviation, sample units
    double high_pass_hz = 0;            // 0: a DC-coupled input
};

class PulseRecording {
public:
    explicit PulseRecording(const PulseTrain& train, std::uint32_t seed = 1)
        : train_(train), engine_(seed) {}

    // The time in the card's frames of rising edge `k`; the signal stays low before edge 0.
    double RiseFrame(std::int64_t k) const {
        return (train_.first_edge_seconds + static_cast<double>(k) / train_.edges_hz) *
               train_.rate_hz * (1 + train_.card_ppm * 1e-6);
    }

    // The next `frames` samples, rounded to 16 bits.
    ChannelSamples Next(std::size_t frames = kFramesPerBuffer) {
        const std::vector<double> values = NextValues(frames);
        ChannelSamples samples(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            samples[i] =
                static_cast<std::int16_t>(std::clamp(std::round(values[i]), -32768.0, 32767.0));
        }
        return samples;
    }

    // The next `frames` samples as they are, in sample units.
    std::vector<double> NextValues(std::size_t frames = kFramesPerBuffer) {
        std::vector<double> samples(frames);
        const double period = train_.rate_hz * (1 + train_.card_ppm * 1e-6) / train_.edges_hz;
        const double retain =
            train_.high_pass_hz > 0
                ? 1 / (1 + 2 * 3.141592653589793 * train_.high_pass_hz / train_.rate_hz)
                : 0;
        for (std::size_t i = 0; i < frames; ++i, ++frame_) {
            const auto n = static_cast<double>(frame_);
            const auto nearest = static_cast<std::int64_t>(std::floor((n - RiseFrame(0)) / period));
            double level = 0;
            for (std::int64_t k = std::max<std::int64_t>(0, nearest - 1); k <= nearest + 1; ++k) {
                const double rise = RiseFrame(k);
                const double fall = rise + train_.duty * period;
                level += Step(n - rise) - Step(n - fall);
            }
            double value = train_.low + (train_.high - train_.low) * level;
            if (train_.high_pass_hz > 0) {
                if (frame_ == 0) previous_input_ = value;
                // One pole: what passes a series capacitor into the card's input resistance.
                filtered_ = retain * (filtered_ + value - previous_input_);
                previous_input_ = value;
                value = filtered_;
            }
            if (train_.noise > 0) value += train_.noise * noise_(engine_);
            samples[i] = value;
        }
        return samples;
    }

private:
    PulseTrain train_;
    std::mt19937_64 engine_;
    std::normal_distribution<double> noise_{0.0, 1.0};
    std::int64_t frame_ = 0;
    double filtered_ = 0;
    double previous_input_ = 0;

    double Step(double frames_after) const {
        return 0.5 * (1 + std::erf(frames_after / train_.edge_frames));
    }
};

}  // namespace timbralon::signals
