// Frequency readings finer than whole frames: a least-squares fit of a sine (frequency, phase,
// amplitude, DC) over the whole block, weighted by a Hann window and seeded by the crossings of
// the midline, with a standard uncertainty from the fit's covariance and the block's own
// residual. Where the residual holds a waveform's harmonics (a square, a pulse), they are fitted
// at whole multiples of the tone (folded back from above half the rate, as sampling folds them)
// and taken out first; hum and other tones enlarge the residual and so the uncertainty. Standard
// library only; may run on any thread, each with its own scratch memory.
#pragma once

#include <optional>

#include "analysis.h"
#include "meter_state.h"

namespace timbralon {

struct PreciseReading {
    double Frequency = 0;    // hertz, corrected: divided by CorrectionFactor
    double Uncertainty = 0;  // hertz, one standard deviation, corrected likewise
};

// Crossings of the midline (rising and falling together) the seed needs: half a period.
inline constexpr int kMinPreciseCrossings = 2;

// The reading of one channel of state.FramesPerBuffer frames at `frames`. None, by the same
// sensitivity rule as AnalyzeChannel, when the peak-to-peak amplitude lies below
// state.AmplitudeThreshold; none when the channel crosses its midline fewer than
// kMinPreciseCrossings times, when the fitted sine carries no more than noise would, or when the
// fit does not settle. The frequency is divided by state.CorrectionFactor, as the period is
// multiplied by it; a rate or a factor that is not positive and finite gives none. Reads the
// frames only during the call.
std::optional<PreciseReading> MeasurePreciseFrequency(const MeterState& state,
                                                      const StereoFrame* frames, Channel channel);

// A block's samples at the resolution they were recorded with: the two channels interleaved
// (left, right) for state.FramesPerBuffer frames, in units of the 16-bit sample (full scale
// ±32768, so that the sensitivity rule means the same), and the recording's quantisation step in
// the same units: 1 for 16-bit samples, 1/256 for 24-bit, 0 for floating point.
struct PreciseSamples {
    const float* frames = nullptr;
    double step = 1;

    // The channel's first sample; its next ones follow two floats apart.
    const float* Of(Channel channel) const { return frames + (channel == Channel::Left ? 0 : 1); }
};

// The reading of one channel from samples at full resolution; otherwise as above.
std::optional<PreciseReading> MeasurePreciseFrequency(const MeterState& state,
                                                      const PreciseSamples& samples,
                                                      Channel channel);

// The reference method. Both channels share the card's sample clock, so the ratio of their
// readings is free of its error: the channel under test corrected by a reference of known
// frequency `reference_hz` that read `reference`. The uncertainty combines both channels'
// relative uncertainties, which are independent.
PreciseReading CorrectByReference(const PreciseReading& test, const PreciseReading& reference,
                                  double reference_hz);

struct ClockOffset {
    double Ppm = 0;          // positive when the card samples faster than its nominal rate
    double Uncertainty = 0;  // ppm, one standard deviation
};

// The card's clock offset from a reference of known frequency `reference_hz` that read
// `reference`: a fast card makes every frequency read low.
ClockOffset ReferenceClockOffset(const PreciseReading& reference, double reference_hz);

// A block's readings under a reference on one channel: the other channel corrected by it, the
// reference channel as measured, and the clock offset. Without a reading on the reference
// channel, the other channel and the offset have none.
struct ReferenceReadings {
    std::optional<PreciseReading> left;
    std::optional<PreciseReading> right;
    std::optional<ClockOffset> offset;
};

ReferenceReadings ApplyReference(const std::optional<PreciseReading>& left,
                                 const std::optional<PreciseReading>& right,
                                 Channel reference_channel, double reference_hz);

}  // namespace timbralon
