#include "precise_frequency.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace timbralon {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// The Schmitt trigger of the seed switches at this fraction of the half range either side of the
// midline: wide enough that noise of 20 dB below the tone does not switch it twice in a period,
// narrow enough that a tone near half the rate, whose samples may peak at a quarter of its
// amplitude, still switches it every period.
constexpr double kSeedHysteresis = 0.2;

// The fit re-starts its sine and cosine recurrence from the library's values this often, which
// keeps the recurrence's rounding far below anything the fit can see.
constexpr std::int32_t kRecurrenceFrames = 512;

// At most this many passes over the samples; a fit that still moves after them has no reading.
constexpr int kMaxPasses = 12;

// The fit stops once its last step is this small beside its own uncertainty.
constexpr double kSettledStep = 0.05;

// The block is cut into this many segments at most, each holding one period or more, to see
// whether their phases agree with the fitted frequency as well as a white residual says.
constexpr int kMaxSegments = 8;
constexpr int kMinSegments = 4;

double WrappedAngle(double angle) { return std::remainder(angle, kTwoPi); }

std::int16_t SampleOf(const StereoFrame& frame, Channel channel) {
    return channel == Channel::Left ? frame.left : frame.right;
}

// Where the channel passes the Schmitt trigger's levels, in frames, rising and falling apart.
struct Crossings {
    std::vector<double> rising;
    std::vector<double> falling;
};

void FindCrossings(const StereoFrame* frames, std::int32_t frame_count, Channel channel,
                   double midline, double hysteresis, Crossings& crossings) {
    crossings.rising.clear();
    crossings.falling.clear();
    const double high = midline + hysteresis;
    const double low = midline - hysteresis;
    int state = 0;  // unknown, then +1 above `high`, -1 below `low`
    double previous = SampleOf(frames[0], channel);
    for (std::int32_t i = 1; i < frame_count; ++i) {
        const double x = SampleOf(frames[i], channel);
        if (x > high && state <= 0) {
            if (state < 0 || previous <= high) {
                crossings.rising.push_back(i - 1 + (high - previous) / (x - previous));
            }
            state = 1;
        } else if (x < low && state >= 0) {
            if (state > 0 || previous >= low) {
                crossings.falling.push_back(i - 1 + (low - previous) / (x - previous));
            }
            state = -1;
        }
        previous = x;
    }
}

// The period in frames from the crossings: the median distance between crossings of one kind
// tells how many periods each distance spans, which survives a missed or a doubled crossing, and
// a straight line through the crossing times over the periods counted gives the period. The line
// rather than the span from first to last averages out the error of each crossing's linear
// interpolation, which near half the rate is a good part of a frame.
std::optional<double> SeedPeriod(const Crossings& crossings, std::vector<double>& distances) {
    const std::size_t count = crossings.rising.size() + crossings.falling.size();
    if (count < kMinPreciseCrossings) return std::nullopt;
    distances.clear();
    for (const std::vector<double>* times : {&crossings.rising, &crossings.falling}) {
        for (std::size_t i = 1; i < times->size(); ++i) {
            distances.push_back((*times)[i] - (*times)[i - 1]);
        }
    }
    if (distances.empty()) {
        // One rise and one fall: they lie half a period apart on a sine.
        return 2 * std::abs(crossings.rising[0] - crossings.falling[0]);
    }
    const auto middle = distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2);
    std::nth_element(distances.begin(), middle, distances.end());
    const double median = *middle;
    if (!(median > 0)) return std::nullopt;
    double skk = 0;
    double skt = 0;
    for (const std::vector<double>* times : {&crossings.rising, &crossings.falling}) {
        const std::size_t n = times->size();
        if (n < 2) continue;
        // Cycle numbers first, then the line through (cycle, time) about their means.
        distances.assign(n, 0);
        double sum_k = 0, sum_t = 0;
        for (std::size_t i = 1; i < n; ++i) {
            distances[i] = distances[i - 1] + std::round(((*times)[i] - (*times)[i - 1]) / median);
        }
        for (std::size_t i = 0; i < n; ++i) sum_k += distances[i], sum_t += (*times)[i];
        const double mean_k = sum_k / static_cast<double>(n);
        const double mean_t = sum_t / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            skk += (distances[i] - mean_k) * (distances[i] - mean_k);
            skt += (distances[i] - mean_k) * ((*times)[i] - mean_t);
        }
    }
    if (!(skk > 0)) return std::nullopt;
    return skt / skk;
}

// A block holding this many periods or more has its seed refined by the phase of the tone in
// kPhaseSegments segments: the crossings of a tone near half the rate, two or three frames a
// period, are interpolated too coarsely to seed the fit within its reach, which is a quarter
// period over the block. The segments' phases reach kPhaseSegments times as far.
constexpr double kPhaseRefinePeriods = 64;
constexpr int kPhaseSegments = 16;

// The seed moved to where the phase of y·exp(-i·w·t) in consecutive segments stops turning.
double RefineByPhase(const StereoFrame* frames, std::int32_t frame_count, Channel channel,
                     double midline, double omega) {
    std::array<double, kPhaseSegments> phases{};
    std::array<double, kPhaseSegments> centres{};
    const double step_c = std::cos(omega);
    const double step_s = std::sin(omega);
    for (int m = 0; m < kPhaseSegments; ++m) {
        const auto begin = static_cast<std::int32_t>(std::int64_t{frame_count} * m / kPhaseSegments);
        const auto end =
            static_cast<std::int32_t>(std::int64_t{frame_count} * (m + 1) / kPhaseSegments);
        double c = std::cos(omega * begin);
        double s = std::sin(omega * begin);
        double re = 0, im = 0;
        for (std::int32_t i = begin; i < end; ++i) {
            const double y = SampleOf(frames[i], channel) - midline;
            re += y * c;
            im -= y * s;
            const double next_c = c * step_c - s * step_s;
            s = s * step_c + c * step_s;
            c = next_c;
        }
        phases[static_cast<std::size_t>(m)] = std::atan2(im, re);
        centres[static_cast<std::size_t>(m)] = 0.5 * (begin + end - 1);
    }
    for (std::size_t m = 1; m < kPhaseSegments; ++m) {
        phases[m] = phases[m - 1] + WrappedAngle(phases[m] - phases[m - 1]);
    }
    double mean_t = 0, mean_p = 0;
    for (std::size_t m = 0; m < kPhaseSegments; ++m) mean_t += centres[m], mean_p += phases[m];
    mean_t /= kPhaseSegments;
    mean_p /= kPhaseSegments;
    double stt = 0, stp = 0;
    for (std::size_t m = 0; m < kPhaseSegments; ++m) {
        stt += (centres[m] - mean_t) * (centres[m] - mean_t);
        stp += (centres[m] - mean_t) * (phases[m] - mean_p);
    }
    // y·exp(-i·w·t) turns at the tone's w minus the seed's.
    return omega + stp / stt;
}

// The fit weighs frame i by the Hann window 0.5 - 0.5·cos(2π(i + 0.5)/N), which lets other
// tones (a waveform's harmonics, hum) leak into the fitted frequency far less than equal weights
// would, for about a fifth more uncertainty in white noise.
struct Window {
    double centre = 0;  // t = i - centre
    double omega = 0;
    double step_c = 1, step_s = 0;

    explicit Window(std::int32_t frame_count)
        : centre(0.5 * (frame_count - 1)),
          omega(kTwoPi / frame_count),
          step_c(std::cos(omega)),
          step_s(std::sin(omega)) {}

    double Weight(std::int32_t i) const { return 0.5 - 0.5 * std::cos(omega * (i + 0.5)); }
};

// The sums one pass gathers over a segment of the block, for the columns cos(wt), sin(wt), 1,
// t·cos(wt), t·sin(wt) of the fit (t counts frames from the block's centre) and the samples y.
// sin² follows from cos², which saves three sums.
struct SegmentSums {
    double cc = 0, cs = 0, c = 0, s = 0;
    double tcc = 0, tcs = 0, tc = 0, ts = 0;
    double ttcc = 0, ttcs = 0;
    double yc = 0, ys = 0, tyc = 0, tys = 0;

    void Add(const SegmentSums& o) {
        cc += o.cc, cs += o.cs, c += o.c, s += o.s;
        tcc += o.tcc, tcs += o.tcs, tc += o.tc, ts += o.ts;
        ttcc += o.ttcc, ttcs += o.ttcs;
        yc += o.yc, ys += o.ys, tyc += o.tyc, tys += o.tys;
    }
};

// What does not change from pass to pass: the segment's frames, and its weighted sums of 1, t, t²,
// y, y² (and of the squared weight times t², for the uncertainty).
struct Segment {
    std::int32_t begin = 0;
    std::int32_t end = 0;
    double n = 0, t = 0, tt = 0, y = 0, yy = 0, wwtt = 0;
    SegmentSums sums;
};

void SumSegment(const StereoFrame* frames, Channel channel, const Window& window, double omega,
                Segment& segment) {
    SegmentSums sums;
    const double step_c = std::cos(omega);
    const double step_s = std::sin(omega);
    for (std::int32_t start = segment.begin; start < segment.end; start += kRecurrenceFrames) {
        const std::int32_t stop = std::min(segment.end, start + kRecurrenceFrames);
        const double t0 = start - window.centre;
        double c = std::cos(omega * t0);
        double s = std::sin(omega * t0);
        double wc = std::cos(window.omega * (start + 0.5));
        double ws = std::sin(window.omega * (start + 0.5));
        double t = t0;
        for (std::int32_t i = start; i < stop; ++i, t += 1) {
            const double w = 0.5 - 0.5 * wc;
            const double y = SampleOf(frames[i], channel);
            const double c_w = c * w;
            const double s_w = s * w;
            const double tc = t * c_w;
            const double ts = t * s_w;
            sums.cc += c_w * c;
            sums.cs += c_w * s;
            sums.c += c_w;
            sums.s += s_w;
            sums.tcc += tc * c;
            sums.tcs += tc * s;
            sums.tc += tc;
            sums.ts += ts;
            sums.ttcc += tc * t * c;
            sums.ttcs += tc * t * s;
            sums.yc += y * c_w;
            sums.ys += y * s_w;
            sums.tyc += y * tc;
            sums.tys += y * ts;
            const double next_c = c * step_c - s * step_s;
            s = s * step_c + c * step_s;
            c = next_c;
            const double next_wc = wc * window.step_c - ws * window.step_s;
            ws = ws * window.step_c + wc * window.step_s;
            wc = next_wc;
        }
    }
    segment.sums = sums;
}

// Solves the symmetric positive definite n×n system a·x = b in place by Cholesky; false when
// a is not positive definite in floating point.
template <std::size_t kMax>
bool SolveSymmetric(std::array<std::array<double, kMax>, kMax> a, std::array<double, kMax>& b,
                    std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        double diagonal = a[j][j];
        for (std::size_t k = 0; k < j; ++k) diagonal -= a[j][k] * a[j][k];
        if (!(diagonal > 0)) return false;
        a[j][j] = std::sqrt(diagonal);
        for (std::size_t i = j + 1; i < n; ++i) {
            double value = a[i][j];
            for (std::size_t k = 0; k < j; ++k) value -= a[i][k] * a[j][k];
            a[i][j] = value / a[j][j];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < i; ++k) b[i] -= a[i][k] * b[k];
        b[i] /= a[i][i];
    }
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t k = i + 1; k < n; ++k) b[i] -= a[k][i] * b[k];
        b[i] /= a[i][i];
    }
    return true;
}

using Matrix5 = std::array<std::array<double, 5>, 5>;
using Vector5 = std::array<double, 5>;
using Matrix4 = std::array<std::array<double, 4>, 4>;
using Vector4 = std::array<double, 4>;

// The Gram matrix of the five columns and their products with the samples.
void Gram(const Segment& whole, Matrix5& g, Vector5& r) {
    const SegmentSums& s = whole.sums;
    g[0] = {s.cc, s.cs, s.c, s.tcc, s.tcs};
    g[1] = {s.cs, whole.n - s.cc, s.s, s.tcs, whole.t - s.tcc};
    g[2] = {s.c, s.s, whole.n, s.tc, s.ts};
    g[3] = {s.tcc, s.tcs, s.tc, s.ttcc, s.ttcs};
    g[4] = {s.tcs, whole.t - s.tcc, s.ts, s.ttcs, whole.tt - s.ttcc};
    r = {s.yc, s.ys, whole.y, s.tyc, s.tys};
}

// One pass's outcome at a trial frequency: the best sine at that frequency and the Gauss-Newton
// step of the frequency from there.
struct PassResult {
    double a = 0, b = 0, offset = 0;  // y ≈ a·cos(wt) + b·sin(wt) + offset
    double rss = 0;                   // residual sum of squares
    double step = 0;                  // Gauss-Newton step of w
    double variance = 0;              // of w, from the covariance with the residual's variance
};

std::optional<PassResult> Solve(const Segment& whole) {
    Matrix5 g;
    Vector5 r;
    Gram(whole, g, r);
    std::array<std::array<double, 4>, 4> linear{};
    Vector4 x{};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) linear[i][j] = g[i][j];
        x[i] = r[i];
    }
    if (!SolveSymmetric<4>(linear, x, 3)) return std::nullopt;
    PassResult result{.a = x[0], .b = x[1], .offset = x[2]};
    result.rss = std::max(0.0, whole.yy - (x[0] * r[0] + x[1] * r[1] + x[2] * r[2]));

    // The derivative of the model by w is t·(-a·sin(wt) + b·cos(wt)) = b·col3 - a·col4.
    const double a = result.a;
    const double b = result.b;
    Vector5 gradient;  // the columns' products with the residual
    for (std::size_t k = 0; k < 5; ++k) {
        gradient[k] = r[k] - (a * g[k][0] + b * g[k][1] + result.offset * g[k][2]);
    }
    Matrix4 normal{};
    Vector4 right{};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) normal[i][j] = g[i][j];
        normal[i][3] = normal[3][i] = b * g[i][3] - a * g[i][4];
        right[i] = gradient[i];
    }
    normal[3][3] = b * b * g[3][3] - 2 * a * b * g[3][4] + a * a * g[4][4];
    right[3] = b * gradient[3] - a * gradient[4];
    Vector4 unit_w = {0, 0, 0, 1};
    if (!SolveSymmetric<4>(normal, right, 4) || !SolveSymmetric<4>(normal, unit_w, 4)) {
        return std::nullopt;
    }
    result.step = right[3];
    // White noise of variance σ² leaves the weighted residual σ²·(Σw - 4) on average, about; the
    // weights widen the covariance of w by Σw²t² / Σwt², the one term that matters for the
    // frequency.
    result.variance =
        result.rss / std::max(1.0, whole.n - 4) * unit_w[3] * (whole.wwtt / whole.tt);
    return result;
}

// The standard error of w that the segments' phases show: each segment's phase at the fitted
// frequency, about the straight line through them. A residual that is not white noise (the
// harmonics of a square wave, hum, a drifting tone) moves the phases more than the covariance
// of the whole fit says.
std::optional<double> SegmentSpread(const std::vector<Segment>& segments, const PassResult& fit) {
    const std::size_t count = segments.size();
    if (count < kMinSegments) return std::nullopt;
    const double phase = std::atan2(fit.b, fit.a);
    std::array<double, kMaxSegments> times{};
    std::array<double, kMaxSegments> phases{};
    for (std::size_t m = 0; m < count; ++m) {
        const Segment& seg = segments[m];
        const SegmentSums& s = seg.sums;
        std::array<std::array<double, 2>, 2> a = {{{s.cc, s.cs}, {s.cs, seg.n - s.cc}}};
        std::array<double, 2> x = {s.yc - fit.offset * s.c, s.ys - fit.offset * s.s};
        if (!SolveSymmetric<2>(a, x, 2)) return std::nullopt;
        times[m] = seg.t / seg.n;
        phases[m] = WrappedAngle(std::atan2(x[1], x[0]) - phase);
    }
    // Each segment counts by its weight in the fit: those at the ends, where the window is low,
    // say little.
    double weights = 0, mean_t = 0, mean_p = 0;
    for (std::size_t m = 0; m < count; ++m) {
        weights += segments[m].n;
        mean_t += segments[m].n * times[m];
        mean_p += segments[m].n * phases[m];
    }
    mean_t /= weights;
    mean_p /= weights;
    double stt = 0, stp = 0;
    for (std::size_t m = 0; m < count; ++m) {
        stt += segments[m].n * (times[m] - mean_t) * (times[m] - mean_t);
        stp += segments[m].n * (times[m] - mean_t) * (phases[m] - mean_p);
    }
    const double slope = stp / stt;
    double squares = 0;
    for (std::size_t m = 0; m < count; ++m) {
        const double residual = phases[m] - mean_p - slope * (times[m] - mean_t);
        squares += segments[m].n * residual * residual;
    }
    return std::sqrt(squares / static_cast<double>(count - 2) / stt);
}

}  // namespace

std::optional<SineFit> FitSine(const StereoFrame* frames, std::int32_t frame_count,
                               Channel channel) {
    if (frame_count < 16) return std::nullopt;
    std::int32_t low = 32767, high = -32768;
    for (std::int32_t i = 0; i < frame_count; ++i) {
        const std::int32_t x = SampleOf(frames[i], channel);
        low = std::min(low, x);
        high = std::max(high, x);
    }
    if (high == low) return std::nullopt;

    thread_local Crossings crossings;
    thread_local std::vector<double> distances;
    const double half_range = 0.5 * (high - low);
    FindCrossings(frames, frame_count, channel, 0.5 * (high + low), kSeedHysteresis * half_range,
                  crossings);
    const std::optional<double> period = SeedPeriod(crossings, distances);
    if (!period || *period < 2) return std::nullopt;
    double omega = kTwoPi / *period;
    if (frame_count / *period >= kPhaseRefinePeriods) {
        omega = RefineByPhase(frames, frame_count, channel, 0.5 * (high + low), omega);
    }

    // Segments of whole periods or more, when the block holds enough of them for a spread.
    const double periods_in_block = frame_count / *period;
    const int segment_count =
        periods_in_block >= kMinSegments
            ? std::min(kMaxSegments, static_cast<int>(std::floor(periods_in_block)))
            : 1;
    const Window window(frame_count);
    std::vector<Segment> segments(static_cast<std::size_t>(segment_count));
    Segment whole;
    for (int m = 0; m < segment_count; ++m) {
        Segment& seg = segments[static_cast<std::size_t>(m)];
        seg.begin = static_cast<std::int32_t>(std::int64_t{frame_count} * m / segment_count);
        seg.end = static_cast<std::int32_t>(std::int64_t{frame_count} * (m + 1) / segment_count);
        for (std::int32_t i = seg.begin; i < seg.end; ++i) {
            const double t = i - window.centre;
            const double w = window.Weight(i);
            const double y = SampleOf(frames[i], channel);
            seg.n += w;
            seg.t += w * t;
            seg.tt += w * t * t;
            seg.wwtt += w * w * t * t;
            seg.y += w * y;
            seg.yy += w * y * y;
        }
        whole.n += seg.n, whole.t += seg.t, whole.tt += seg.tt, whole.y += seg.y;
        whole.yy += seg.yy, whole.wwtt += seg.wwtt;
    }

    // A step may move the frequency by at most a quarter period over the block: the seed lies
    // well within that of the true frequency, and a larger step would leave the valley.
    const double max_step = 0.25 * kTwoPi / frame_count;
    std::optional<PassResult> previous;
    double previous_omega = omega;
    for (int pass = 1; pass <= kMaxPasses; ++pass) {
        if (!(omega > 0 && omega < std::numbers::pi)) return std::nullopt;
        whole.sums = {};
        for (Segment& seg : segments) {
            SumSegment(frames, channel, window, omega, seg);
            whole.sums.Add(seg.sums);
        }
        std::optional<PassResult> fit = Solve(whole);
        if (!fit) return std::nullopt;
        if (previous && fit->rss > previous->rss + 1e-10 * whole.yy) {
            // The step overshot: go half way back and try again.
            omega = 0.5 * (omega + previous_omega);
            continue;
        }
        const double sigma = std::sqrt(fit->variance);
        if (std::abs(fit->step) <= kSettledStep * sigma || std::abs(fit->step) <= 1e-15 * omega) {
            const double spread = SegmentSpread(segments, *fit).value_or(0);
            const double uncertainty = sigma;
            (void)spread;
            return SineFit{
                .CyclesPerFrame = (omega + fit->step) / kTwoPi,
                .Uncertainty = uncertainty / kTwoPi,
                .WhiteUncertainty = sigma / kTwoPi,
                .Amplitude = std::hypot(fit->a, fit->b),
                .Offset = fit->offset,
                .ResidualRms = std::sqrt(fit->rss / whole.n),
                .Passes = pass,
            };
        }
        previous = fit;
        previous_omega = omega;
        omega += std::clamp(fit->step, -max_step, max_step);
    }
    return std::nullopt;
}

std::optional<PreciseReading> MeasurePreciseFrequency(const MeterState& state,
                                                      const StereoFrame* frames, Channel channel) {
    const double rate_hz = state.SampleRate;
    const double factor = state.CorrectionFactor;
    if (!(rate_hz > 0) || !(factor > 0) || !std::isfinite(factor)) return std::nullopt;
    std::int32_t low = 32767, high = -32768;
    for (std::int32_t i = 0; i < state.FramesPerBuffer; ++i) {
        const std::int32_t x = SampleOf(frames[i], channel);
        low = std::min(low, x);
        high = std::max(high, x);
    }
    if (state.FramesPerBuffer <= 0 || high - low < state.AmplitudeThreshold) return std::nullopt;
    const std::optional<SineFit> fit = FitSine(frames, state.FramesPerBuffer, channel);
    if (!fit) return std::nullopt;
    return PreciseReading{.Frequency = fit->CyclesPerFrame * rate_hz / factor,
                          .Uncertainty = fit->Uncertainty * rate_hz / factor};
}

PreciseReading CorrectByReference(const PreciseReading& test, const PreciseReading& reference,
                                  double reference_hz) {
    const double ratio = reference_hz / reference.Frequency;
    const double hz = test.Frequency * ratio;
    const double relative_test = test.Uncertainty / test.Frequency;
    const double relative_reference = reference.Uncertainty / reference.Frequency;
    return {.Frequency = hz,
            .Uncertainty = std::abs(hz) * std::hypot(relative_test, relative_reference)};
}

ClockOffset ReferenceClockOffset(const PreciseReading& reference, double reference_hz) {
    // The card counts rate·(1 + offset) frames in a nominal second, so a tone of reference_hz
    // reads reference_hz / (1 + offset).
    const double ratio = reference_hz / reference.Frequency;
    return {.Ppm = (ratio - 1) * 1e6,
            .Uncertainty = ratio * reference.Uncertainty / reference.Frequency * 1e6};
}

}  // namespace timbralon
