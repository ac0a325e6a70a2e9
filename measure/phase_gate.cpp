/*
 * Measures tone frequency from phase. Each block of one channel is fitted by a Hann-weighted
 * least-squares model of cosine, sine and a constant at a tracked frequency, which gives the phase
 * at the block's centre, its uncertainty and the amplitude. PhaseTrack subtracts the phase an
 * exact tone would have and unwraps what remains. PhaseGate feeds these phases, per channel, into
 * a PhaseLine over a gate of blocks, and Close turns the line's slope into a frequency in hertz.
 * Per-thread caches hold the Hann window and up to four bases. PhaseDeviation collects values in
 * segments and gives their overlapping Allan deviations.
 */
#include "phase_gate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace timbralon {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// The rotor is recomputed exactly at n = 0, 256, 512 and so on.
constexpr int kExactEvery = 256;

// Result lies in [-π, π]. For example, 4 rad becomes 4 - 2π ≈ -2.28.
double Wrap(double radians) { return std::remainder(radians, kTwoPi); }

// Result lies in [0, 1), also for negative input: -0.25 gives 0.75.
double Fraction(double cycles) { return cycles - std::floor(cycles); }

// sin²(π(n + ½)/N): symmetric about the block's centre, so that a tone slightly off the fitted
// frequency reads the phase of that centre.
const std::vector<double>& HannWindow(std::int32_t frames) {
    // Rebuilt only when the frame count changes. The returned reference stays valid until the same
    // thread asks for another size.
    thread_local std::vector<double> window;
    if (window.size() != static_cast<std::size_t>(frames)) {
        window.resize(static_cast<std::size_t>(frames));
        for (std::int32_t n = 0; n < frames; ++n) {
            const double s = std::sin(std::numbers::pi * (n + 0.5) / frames);
            window[static_cast<std::size_t>(n)] = s * s;
        }
    }
    return window;
}

// Solves the symmetric 3×3 system g·beta = r by Cramer's rule; false when it is singular.
bool Solve3(const std::array<std::array<double, 3>, 3>& g, const std::array<double, 3>& r,
            std::array<double, 3>& beta) {
    // Cramer's rule: each unknown is the determinant with its column replaced by r, divided by
    // det(g).
    const auto det = [](const std::array<std::array<double, 3>, 3>& m) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(g);
    // The negated comparison also rejects a NaN determinant.
    if (!(std::abs(d) > 0) || !std::isfinite(d)) return false;
    for (std::size_t column = 0; column < 3; ++column) {
        std::array<std::array<double, 3>, 3> m = g;
        for (std::size_t row = 0; row < 3; ++row) m[row][column] = r[row];
        beta[column] = det(m) / d;
    }
    return true;
}

}  // namespace

namespace {

// What a block's fit at one frequency needs apart from the samples: the windowed cosine and sine
// and their weighted sums. A track asks for the same frequency block after block, and two
// channels for two frequencies: a few of them are kept, per thread.
struct Basis {
    // An omega of -1 marks an empty slot; fits only ask for positive omega.
    double omega = -1;
    std::int32_t count = 0;
    std::vector<double> wc = {}, ws = {};  // window × cos, window × sin
    double cc = 0, ss = 0, cs = 0, c1 = 0, s1 = 0, w1 = 0, w2 = 0;
};

// Looks up an exact omega and count match first. A miss overwrites slots round-robin, so a fifth
// new frequency replaces the oldest-built basis. A returned reference stays valid until the thread
// builds bases for four new keys.
const Basis& BasisFor(double omega, std::int32_t count) {
    constexpr std::size_t kKept = 4;
    thread_local std::array<Basis, kKept> kept;
    thread_local std::size_t next = 0;
    for (const Basis& basis : kept) {
        if (basis.omega == omega && basis.count == count) return basis;
    }
    Basis& basis = kept[next];
    next = (next + 1) % kKept;
    // Resetting the whole slot also zeroes the sums that the loop accumulates.
    basis = Basis{.omega = omega, .count = count};
    basis.wc.resize(static_cast<std::size_t>(count));
    basis.ws.resize(static_cast<std::size_t>(count));
    const std::vector<double>& window = HannWindow(count);
    // Angles are taken from the block's centre, so the fitted phase belongs to that centre. With
    // 1024 frames the centre is 511.5, and n = 0 starts at -511.5·omega.
    const double centre = (count - 1) / 2.0;
    // turn advances the rotor by one sample's angle.
    const std::complex<double> turn = std::polar(1.0, omega);
    std::complex<double> rotor;
    for (std::int32_t n = 0; n < count; ++n) {
        // Taken afresh now and then, so that rounding cannot pile up.
        rotor = n % kExactEvery == 0 ? std::polar(1.0, omega * (n - centre)) : rotor * turn;
        const auto i = static_cast<std::size_t>(n);
        const double w = window[i];
        const double c = rotor.real();
        const double s = rotor.imag();
        basis.wc[i] = w * c;
        basis.ws[i] = w * s;
        basis.cc += w * c * c;
        basis.ss += w * s * s;
        basis.cs += w * c * s;
        basis.c1 += w * c;
        basis.s1 += w * s;
        basis.w1 += w;
        basis.w2 += w * w;
    }
    return basis;
}

}  // namespace

namespace {

// The fit of MeasureBlockPhase over the block's samples of one channel, `sample(n)` in units of
// the 16-bit sample.
template <typename SampleAt>
std::optional<BlockPhase> BlockPhaseOf(const MeterState& state, double hz, const SampleAt& sample) {
    // Needs at least 16 frames, a positive rate and 0 < hz < rate/2; otherwise there is no phase.
    const std::int32_t count = state.FramesPerBuffer;
    const double rate_hz = state.SampleRate;
    if (count < 16 || !(rate_hz > 0) || !(hz > 0) || !(hz < rate_hz / 2)) return std::nullopt;
    const Basis& basis = BasisFor(kTwoPi * hz / rate_hz, count);
    const std::vector<double>& window = HannWindow(count);

    // The samples weighted against the basis (cos, sin, 1) and against themselves.
    double xc = 0, xs = 0, x1 = 0, xx = 0;
    // The peak-to-peak range of the raw samples is checked against AmplitudeThreshold after the
    // loop.
    double low = sample(0), high = low;
    for (std::int32_t n = 0; n < count; ++n) {
        const double x = sample(n);
        low = std::min(low, x);
        high = std::max(high, x);
        const auto i = static_cast<std::size_t>(n);
        const double wx = window[i] * x;
        xc += basis.wc[i] * x;
        xs += basis.ws[i] * x;
        x1 += wx;
        xx += wx * x;
    }
    const double cc = basis.cc, ss = basis.ss, cs = basis.cs, c1 = basis.c1, s1 = basis.s1,
                 w1 = basis.w1, w2 = basis.w2;
    if (high - low < state.AmplitudeThreshold) return std::nullopt;
    std::array<double, 3> beta{};
    // The weighted normal equations of x ≈ b0·cos + b1·sin + b2. A singular system gives no phase.
    if (!Solve3({{{cc, cs, c1}, {cs, ss, s1}, {c1, s1, w1}}}, {xc, xs, x1}, beta)) {
        return std::nullopt;
    }
    const double amplitude = std::hypot(beta[0], beta[1]);
    if (!(amplitude > 0)) return std::nullopt;
    // For the least-squares solution, the weighted residual sum equals xx - beta·r. It is clamped
    // at 0 against rounding.
    const double rss = std::max(0.0, xx - (beta[0] * xc + beta[1] * xs + beta[2] * x1));
    // The window leaves fewer independent samples than frames: w1²/w2 of them.
    const double effective = w1 * w1 / w2;
    // Weighted mean square residual, scaled by effective/(effective - 3) for the three fitted
    // parameters. For a long Hann window, effective ≈ 2N/3, about 683 for 1024 frames.
    const double variance = rss / w1 * effective / std::max(1.0, effective - 3);
    // Either component of the tone, for white noise of that variance under the window.
    const double component_sigma = std::sqrt(variance * 2 * w2) / w1;
    // The phase error in radians is the component error divided by the amplitude.
    const double uncertainty = component_sigma / amplitude;
    // Also rejects a NaN uncertainty.
    if (!(uncertainty <= kMaxPhaseUncertainty)) return std::nullopt;
    // b0·cos θ + b1·sin θ = A·cos(θ - atan2(b1, b0)). The negated angle is therefore the phase of
    // A·cos(θ + Radians) at the block's centre.
    return BlockPhase{.Radians = -std::atan2(beta[1], beta[0]),
                      .Uncertainty = uncertainty,
                      .Amplitude = amplitude};
}

}  // namespace

std::optional<BlockPhase> MeasureBlockPhase(const MeterState& state, const StereoFrame* frames,
                                            Channel channel, double hz) {
    return BlockPhaseOf(state, hz, [frames, channel](std::int32_t n) -> double {
        return channel == Channel::Left ? frames[n].left : frames[n].right;
    });
}

std::optional<BlockPhase> MeasureBlockPhase(const MeterState& state, const PreciseSamples& samples,
                                            Channel channel, double hz) {
    const float* values = samples.Of(channel);
    // Reads the channel's floats at a stride of 2, one per frame.
    return BlockPhaseOf(state, hz, [values](std::int32_t n) -> double { return values[2 * n]; });
}

// Both are fractions of a cycle: per block, and from a block's start to its centre. Example: 1000
// Hz, 1024 frames and 48000 Hz give 21.333 → 0.333 per block and 10.656 → 0.656 to the centre.
PhaseTrack::PhaseTrack(double hz, std::int64_t frames_per_block, double rate_hz)
    : hz_(hz),
      block_cycles_(Fraction(hz * static_cast<double>(frames_per_block) / rate_hz)),
      centre_cycles_(Fraction(hz * (static_cast<double>(frames_per_block) - 1) / 2 / rate_hz)) {}

// Returns the measured phase minus the exact tone's phase, unwrapped against the previous block.
// The unwrapping is right only while that difference changes by less than π from block to block.
double PhaseTrack::Add(double block_radians) {
    // The phase a tone of exactly hz_ has at this block's centre, in cycles less whole ones; the
    // product of a block count and a fraction stays exact where hz · frames would not.
    const double reference =
        Fraction(static_cast<double>(blocks_) * block_cycles_) + centre_cycles_;
    const double raw = block_radians - kTwoPi * reference;
    // The first block is only wrapped. Later blocks add the wrapped step: last 3.0 and raw -3.1
    // give a step of wrap(-6.1) ≈ 0.183, so last becomes 3.183.
    last_ = blocks_ == 0 ? Wrap(raw) : last_ + Wrap(raw - last_);
    ++blocks_;
    return last_;
}

// Phase turned into seconds at the track's frequency: 0.01 rad at 1000 Hz is about 1.59 µs.
double PhaseTrack::TimeError() const { return last_ / (kTwoPi * hz_); }

void PhaseLine::Clear() {
    points_.clear();
    variance_sum_ = 0;
}

void PhaseLine::Add(double block, double radians, double uncertainty) {
    points_.push_back({block, radians});
    variance_sum_ += uncertainty * uncertainty;
}

// Unweighted least squares about the means. Callers check for at least two points, since none
// would give NaN means.
PhaseLine::Moments PhaseLine::Fit() const {
    double mean_x = 0, mean_y = 0;
    for (const Point& p : points_) {
        mean_x += p.x;
        mean_y += p.y;
    }
    const auto n = static_cast<double>(points_.size());
    mean_x /= n;
    mean_y /= n;
    Moments m;
    for (const Point& p : points_) {
        m.sxx += (p.x - mean_x) * (p.x - mean_x);
        m.sxy += (p.x - mean_x) * (p.y - mean_y);
    }
    const double slope = m.sxy / m.sxx;
    for (const Point& p : points_) {
        const double residual = p.y - mean_y - slope * (p.x - mean_x);
        m.rss += residual * residual;
    }
    return m;
}

std::optional<double> PhaseLine::Slope() const {
    if (points_.size() < 2) return std::nullopt;
    const Moments m = Fit();
    if (!(m.sxx > 0)) return std::nullopt;
    return m.sxy / m.sxx;
}

std::optional<double> PhaseLine::SlopeUncertainty() const {
    if (points_.size() < 2) return std::nullopt;
    const Moments m = Fit();
    if (!(m.sxx > 0)) return std::nullopt;
    const auto n = static_cast<double>(points_.size());
    // Residual scatter with n - 2 degrees of freedom, or 0 for two points, where the line fits
    // exactly.
    const double scatter = points_.size() > 2 ? m.rss / (n - 2) : 0;
    // Below kMinScatterPoints, the mean of the squared per-point uncertainties is a floor. With
    // two points it is the only term.
    const double variance =
        Count() >= kMinScatterPoints ? scatter : std::max(scatter, variance_sum_ / n);
    return std::sqrt(variance / m.sxx);
}

const char* GateEndText(GateEnd end) {
    switch (end) {
    case GateEnd::Full:
        return "full";
    case GateEnd::Gap:
        return "gap";
    case GateEnd::Input:
        return "end";
    }
    return "";
}

// At least two blocks, so that a full gate always gives a line with a slope.
PhaseGate::PhaseGate(std::int64_t blocks_per_gate, GateChannels channels)
    : blocks_per_gate_(std::max<std::int64_t>(2, blocks_per_gate)), channels_(channels) {}

std::optional<PhaseGate::Followed> PhaseGate::Follow(const MeterState& state,
                                                     const StereoFrame* frames,
                                                     const PreciseSamples* fine, Channel channel,
                                                     bool readable) {
    ChannelGate& gate = gates_[static_cast<int>(channel)];
    BlockTimeError& last = last_[static_cast<int>(channel)];
    // Cleared on each call, so a block that yields no phase reports no time error.
    last = {};
    const bool follows = channel == Channel::Left ? channels_.left : channels_.right;
    if (!follows || !readable) {
        gate.track.reset();
        return std::nullopt;
    }
    // A missing track is seeded from the precise frequency, from the fine samples when given,
    // times CorrectionFactor.
    if (!gate.track) {
        const std::optional<PreciseReading> seed =
            fine != nullptr ? MeasurePreciseFrequency(state, *fine, channel)
                            : MeasurePreciseFrequency(state, frames, channel);
        if (!seed) return std::nullopt;
        gate.track.emplace(seed->Frequency * state.CorrectionFactor, state.FramesPerBuffer,
                           state.SampleRate);
        last.restarted = true;
    }
    const std::optional<BlockPhase> phase =
        fine != nullptr ? MeasureBlockPhase(state, *fine, channel, gate.track->Hz())
                        : MeasureBlockPhase(state, frames, channel, gate.track->Hz());
    if (!phase) {
        gate.track.reset();
        // A track seeded in this same call is dropped again, so the block reports no restart.
        last.restarted = false;
        return std::nullopt;
    }
    const double unwrapped = gate.track->Add(phase->Radians);
    last.seconds = gate.track->TimeError();
    last.hz = gate.track->Hz();
    return Followed{.radians = unwrapped, .uncertainty = phase->Uncertainty};
}

std::optional<GateReading> PhaseGate::AddBlock(const MeterState& state, const StereoFrame* frames,
                                               bool gap_before, bool left_readable,
                                               bool right_readable, const PreciseSamples* fine) {
    // The index counts every block, including skipped ones, from 0.
    const std::int64_t block = blocks_seen_++;
    std::optional<GateReading> ended;
    // A gap closes the open gate and drops the tracks, so phase is never unwrapped across it.
    if (gap_before) {
        if (gate_blocks_ > 0) ended = Close(state, GateEnd::Gap);
        for (ChannelGate& gate : gates_) gate.track.reset();
    }
    const std::optional<Followed> phases[2] = {
        Follow(state, frames, fine, Channel::Left, left_readable),
        Follow(state, frames, fine, Channel::Right, right_readable)};
    // A channel in the gate that loses its phase ends the gate for both channels. The other
    // channel's phase of this block then starts the next gate.
    if (gate_blocks_ > 0) {
        for (int c = 0; c < 2; ++c) {
            if (gates_[c].in_gate && !phases[c]) {
                ended = Close(state, GateEnd::Gap);
                break;
            }
        }
    }
    // Only channels with a phase in the gate's first block take part; a channel that becomes
    // readable later waits for the next gate.
    if (gate_blocks_ == 0) {
        bool any = false;
        for (int c = 0; c < 2; ++c) {
            ChannelGate& gate = gates_[c];
            gate.in_gate = phases[c].has_value();
            gate.line.Clear();
            if (gate.in_gate) gate.gate_hz = gate.track->Hz();
            any = any || gate.in_gate;
        }
        // No channel has a phase, so no gate opens, and only a reading closed above is returned.
        if (!any) return ended;
        gate_first_ = block;
    }
    for (int c = 0; c < 2; ++c) {
        if (gates_[c].in_gate) {
            // x is the block's index within the gate, y the unwrapped phase in radians.
            gates_[c].line.Add(static_cast<double>(gate_blocks_), phases[c]->radians,
                               phases[c]->uncertainty);
        }
    }
    // At most one gate ends per call: a gap close leaves the new gate with one block, and a gate
    // holds at least two.
    if (++gate_blocks_ == blocks_per_gate_) ended = Close(state, GateEnd::Full);
    return ended;
}

std::optional<GateReading> PhaseGate::SkipBlock(const MeterState& state) {
    ++blocks_seen_;
    // Tracks and time errors are dropped, so the next readable block reseeds.
    for (int c = 0; c < 2; ++c) {
        gates_[c].track.reset();
        last_[c] = {};
    }
    if (gate_blocks_ == 0) return std::nullopt;
    return Close(state, GateEnd::Gap);
}

std::optional<GateReading> PhaseGate::Finish(const MeterState& state) {
    // Only an open gate gives a reading, marked as ended by the input.
    if (gate_blocks_ == 0) return std::nullopt;
    return Close(state, GateEnd::Input);
}

GateReading PhaseGate::Close(const MeterState& state, GateEnd end) {
    GateReading reading;
    reading.FirstBlock = gate_first_;
    reading.Blocks = gate_blocks_;
    reading.End = end;
    // Radians per block to hertz.
    const double scale = state.SampleRate / (kTwoPi * state.FramesPerBuffer);
    // With 48000 Hz and 1024 frames, the scale is 48000/(2π·1024) ≈ 7.46 Hz per radian per block.
    // Dividing by CorrectionFactor undoes the factor applied when the track was seeded.
    for (int c = 0; c < 2; ++c) {
        ChannelGate& gate = gates_[c];
        if (!gate.in_gate) continue;
        const std::optional<double> slope = gate.line.Slope();
        const std::optional<double> sigma = gate.line.SlopeUncertainty();
        // A channel without slope or uncertainty gets no reading, but the gate's block range is
        // still reported.
        if (slope && sigma) {
            (c == 0 ? reading.Left : reading.Right) = PreciseReading{
                .Frequency = (gate.gate_hz + *slope * scale) / state.CorrectionFactor,
                .Uncertainty = *sigma * scale / state.CorrectionFactor};
        }
        gate.in_gate = false;
        gate.line.Clear();
    }
    gate_blocks_ = 0;
    return reading;
}

// The first value after Break starts a new segment at the current count.
void PhaseDeviation::Add(double seconds) {
    if (broken_) {
        segment_starts_.push_back(Count());
        broken_ = false;
    }
    values_.push_back(seconds);
}

void PhaseDeviation::Break() { broken_ = true; }

// Overlapping Allan deviation at m = 1, 2, 4 and so on, from second differences that stay within
// one segment. The loop stops at the first m with no term. A segment of 5 values gives 3 terms at
// m = 1, one at m = 2 and none at m = 4.
std::vector<AllanPoint> PhaseDeviation::Deviations(double block_seconds) const {
    std::vector<AllanPoint> points;
    for (std::int64_t m = 1;; m *= 2) {
        double sum = 0;
        std::int64_t terms = 0;
        for (std::size_t s = 0; s < segment_starts_.size(); ++s) {
            const std::int64_t first = segment_starts_[s];
            const std::int64_t end =
                s + 1 < segment_starts_.size() ? segment_starts_[s + 1] : Count();
            for (std::int64_t i = first; i + 2 * m < end; ++i) {
                const auto at = [this](std::int64_t k) {
                    return values_[static_cast<std::size_t>(k)];
                };
                const double d = at(i + 2 * m) - 2 * at(i + m) + at(i);
                sum += d * d;
                ++terms;
            }
        }
        if (terms == 0) break;
        const double tau = static_cast<double>(m) * block_seconds;
        // σ² = Σd² / (2·τ²·terms), with τ = m × block_seconds.
        points.push_back(
            {.blocks = m,
             .deviation = std::sqrt(sum / (2 * tau * tau * static_cast<double>(terms))),
             .terms = terms});
    }
    return points;
}

}  // namespace timbralon
