#include "precise_frequency.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The fit re-starts its sine and cosine recurrence from the library's values this often (a
// multiple of the four lanes), which keeps the recurrence's rounding far below anything the fit
// can see.
constexpr std::int32_t kRecurrenceFrames = 2048;

// The rounding of a noiseless tone to whole sample units is no white noise: its error repeats
// with the tone, and the harmonics it makes can alias back close to the tone, where they move
// the fitted frequency by up to several times what the same power of white noise would. The
// uncertainty therefore counts the rounding's variance (1/12 of a unit squared) this many times
// over. It makes no difference to a signal with noise of a few units or more, which dithers
// the rounding into white noise.
constexpr double kRoundingVariance = 1.0 / 12;
constexpr double kRoundingWeight = 9;

// The fitted sine must carry at least this many times the power that the residual puts into the
// fit's bandwidth (its power per frame times Σw, over 2): a sine fitted to noise alone, or to a
// tone that the noise hides from the seed, comes out at a few times at most, and its frequency
// means nothing whatever its uncertainty says. A tone 20 dB below the noise in each frame still
// reaches about 60.
constexpr double kMinToneToNoise = 30;

// At most this many passes over the samples; a fit that still moves after them has no reading.
constexpr int kMaxPasses = 12;

// The fit stops once what its last step leaves undone is this small beside its own uncertainty.
// Gauss-Newton on a sine converges quadratically: a step that turns the phase over the block by
// x radians leaves at most about x times itself undone (about a thousandth of that in practice).
constexpr double kSettledStep = 0.01;

double WrappedAngle(double angle) { return std::remainder(angle, kTwoPi); }

// Where the channel passes the Schmitt trigger's levels, in frames, rising and falling apart.
struct Crossings {
    std::vector<double> rising;
    std::vector<double> falling;
};

void FindCrossings(const std::vector<double>& y, double midline, double hysteresis,
                   Crossings& crossings) {
    crossings.rising.clear();
    crossings.falling.clear();
    const double high = midline + hysteresis;
    const double low = midline - hysteresis;
    int state = 0;  // unknown, then +1 above `high`, -1 below `low`
    // Locals, so that the pushes below do not make the compiler reload the samples' bounds.
    const double* samples = y.data();
    const std::size_t count = y.size();
    double previous = samples[0];
    for (std::size_t i = 1; i < count; ++i) {
        const double x = samples[i];
        if (x > high && state <= 0) {
            if (state < 0 || previous <= high) {
                crossings.rising.push_back(static_cast<double>(i - 1) +
                                           (high - previous) / (x - previous));
            }
            state = 1;
        } else if (x < low && state >= 0) {
            if (state > 0 || previous >= low) {
                crossings.falling.push_back(static_cast<double>(i - 1) +
                                            (low - previous) / (x - previous));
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
std::optional<double> SeedPeriod(const Crossings& crossings, std::vector<double>& scratch) {
    const std::size_t count = crossings.rising.size() + crossings.falling.size();
    if (count < kMinPreciseCrossings) return std::nullopt;
    scratch.clear();
    for (const std::vector<double>* times : {&crossings.rising, &crossings.falling}) {
        for (std::size_t i = 1; i < times->size(); ++i) {
            scratch.push_back((*times)[i] - (*times)[i - 1]);
        }
    }
    if (scratch.empty()) {
        // One rise and one fall: they lie half a period apart on a sine.
        return 2 * std::abs(crossings.rising[0] - crossings.falling[0]);
    }
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    const double median = *middle;
    if (!(median > 0)) return std::nullopt;
    double skk = 0;
    double skt = 0;
    for (const std::vector<double>* times : {&crossings.rising, &crossings.falling}) {
        const std::size_t n = times->size();
        if (n < 2) continue;
        // Each crossing's cycle number (in scratch), then the line through (cycle, time).
        scratch.assign(n, 0);
        double sum_k = 0, sum_t = 0;
        for (std::size_t i = 1; i < n; ++i) {
            scratch[i] =
                scratch[i - 1] + std::floor(((*times)[i] - (*times)[i - 1]) / median + 0.5);
        }
        for (std::size_t i = 0; i < n; ++i) sum_k += scratch[i], sum_t += (*times)[i];
        const double mean_k = sum_k / static_cast<double>(n);
        const double mean_t = sum_t / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            skk += (scratch[i] - mean_k) * (scratch[i] - mean_k);
            skt += (scratch[i] - mean_k) * ((*times)[i] - mean_t);
        }
    }
    if (!(skk > 0)) return std::nullopt;
    return skt / skk;
}

// Four frames a step, each lane with its own sine and cosine turning by 4w a step; the compiler
// maps the four lanes to whatever vector registers the processor has.
using Lanes = double __attribute__((vector_size(32)));
constexpr std::int32_t kLanes = 4;

// Both take the lanes by reference: a 32-byte vector passed by value would depend on whether the
// caller was compiled with AVX.
inline void LoadLanes(const double* at, Lanes& lanes) { std::memcpy(&lanes, at, sizeof lanes); }

inline double Total(const Lanes& lanes) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

// A tone of fewer frames a period than this has its seed refined by the tone's phase in
// kPhaseSegments segments: the crossings of a tone near half the rate, two or three frames a
// period, are interpolated too coarsely to seed the fit within its reach, which is a quarter
// period over the block. The segments' phases reach kPhaseSegments times as far.
constexpr double kPhaseRefineFrames = 12;
constexpr int kPhaseSegments = 16;

// The seed moved to where the phase of y·exp(-i·w·t) in consecutive segments stops turning.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double
RefineByPhase(const std::vector<double>& y, double midline, double omega) {
    const auto frame_count = static_cast<std::int64_t>(y.size());
    std::array<double, kPhaseSegments> phases{};
    std::array<double, kPhaseSegments> centres{};
    const double step_c = std::cos(kLanes * omega);
    const double step_s = std::sin(kLanes * omega);
    for (int m = 0; m < kPhaseSegments; ++m) {
        const std::int64_t begin = frame_count * m / kPhaseSegments;
        const std::int64_t end = frame_count * (m + 1) / kPhaseSegments;
        Lanes c, s, x;
        for (int lane = 0; lane < kLanes; ++lane) {
            c[lane] = std::cos(omega * static_cast<double>(begin + lane));
            s[lane] = std::sin(omega * static_cast<double>(begin + lane));
        }
        Lanes re{}, im{};
        std::int64_t i = begin;
        for (; i + kLanes <= end; i += kLanes) {
            LoadLanes(&y[static_cast<std::size_t>(i)], x);
            x -= midline;
            re += x * c;
            im -= x * s;
            const Lanes next_c = c * step_c - s * step_s;
            s = s * step_c + c * step_s;
            c = next_c;
        }
        double re_total = Total(re);
        double im_total = Total(im);
        for (; i < end; ++i) {
            const double angle = omega * static_cast<double>(i);
            re_total += (y[static_cast<std::size_t>(i)] - midline) * std::cos(angle);
            im_total -= (y[static_cast<std::size_t>(i)] - midline) * std::sin(angle);
        }
        phases[static_cast<std::size_t>(m)] = std::atan2(im_total, re_total);
        centres[static_cast<std::size_t>(m)] = 0.5 * static_cast<double>(begin + end - 1);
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

// The block's samples as the fit uses them, kept per thread so that no block allocates.
// The fit weighs frame i by the Hann window w = 0.5 - 0.5·cos(2π(i + 0.5)/N), which lets other
// tones (a waveform's harmonics, hum) leak into the fitted frequency far less than equal weights
// would, for about half as much again of uncertainty in white noise.
struct Block {
    std::vector<double> y;       // the channel's samples
    std::vector<double> weight;  // w, for the block's length
    std::vector<double> y_w;     // w·y
    double centre = 0;           // t = i - centre
    // Weighted sums that do not change from pass to pass: Σw, Σwt, Σwt², Σw²t² (for the
    // block's length), Σwy, Σwy².
    double n = 0, t = 0, tt = 0, wwtt = 0, yy = 0, ysum = 0;
    double low = 0, high = 0;  // the smallest and the largest sample

    void Take(const StereoFrame* frames, std::int32_t frame_count, Channel channel) {
        const auto count = static_cast<std::size_t>(frame_count);
        centre = 0.5 * (frame_count - 1);
        if (weight.size() != count) Weigh(count);
        y.resize(count);
        y_w.resize(count);
        // Local sums: the members live in thread-local storage, which the compiler would write
        // back at every frame.
        std::int16_t lowest = 32767, highest = -32768;
        double sum_y = 0, sum_yy = 0;
        // The channel's samples every other 16-bit word from its first: a stride the compiler
        // can vectorise, where choosing the member frame by frame it could not.
        const auto* samples =
            reinterpret_cast<const std::int16_t*>(frames) + (channel == Channel::Left ? 0 : 1);
        const double* weights = weight.data();
        double* values = y.data();
        double* weighted_values = y_w.data();
        for (std::size_t i = 0; i < count; ++i) {
            const std::int16_t sample = samples[2 * i];
            lowest = std::min(lowest, sample);
            highest = std::max(highest, sample);
            const double value = sample;
            const double weighted = weights[i] * value;
            values[i] = value;
            weighted_values[i] = weighted;
            sum_y += weighted;
            sum_yy += weighted * value;
        }
        ysum = sum_y, yy = sum_yy, low = lowest, high = highest;
    }

private:
    void Weigh(std::size_t count) {
        weight.resize(count);
        const double step = kTwoPi / static_cast<double>(count);
        double sum_w = 0, sum_t = 0, sum_tt = 0, sum_wwtt = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double w = 0.5 - 0.5 * std::cos(step * (static_cast<double>(i) + 0.5));
            const double ti = static_cast<double>(i) - centre;
            weight[i] = w;
            sum_w += w;
            sum_t += w * ti;
            sum_tt += w * ti * ti;
            sum_wwtt += w * w * ti * ti;
        }
        n = sum_w, t = sum_t, tt = sum_tt, wwtt = sum_wwtt;
    }
};

// The weighted sums one pass gathers at a trial frequency w, for the columns cos(wt), sin(wt), 1,
// t·cos(wt), t·sin(wt) of the fit and the samples y. Those of sin² follow from cos², which
// saves three sums.
struct PassSums {
    double cc = 0, cs = 0, c = 0, s = 0;
    double tcc = 0, tcs = 0, tc = 0, ts = 0;
    double ttcc = 0, ttcs = 0;
    double yc = 0, ys = 0, tyc = 0, tys = 0;
};

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// A copy for processors with AVX2 beside the one for any x86-64, picked once at load time.
__attribute__((target_clones("avx2", "default")))
#endif
PassSums
SumPass(const Block& block, double omega) {
    PassSums sums;
    Lanes cc{}, cs{}, c_sum{}, s_sum{}, tcc{}, tcs{}, tc_sum{}, ts_sum{}, ttcc{}, ttcs{};
    Lanes yc{}, ys{}, tyc{}, tys{};
    const auto count = static_cast<std::int32_t>(block.y.size());
    const double step_c = std::cos(kLanes * omega);
    const double step_s = std::sin(kLanes * omega);
    const std::int32_t whole_steps = count / kLanes * kLanes;
    for (std::int32_t start = 0; start < whole_steps; start += kRecurrenceFrames) {
        const std::int32_t stop = std::min(whole_steps, start + kRecurrenceFrames);
        Lanes t, c, s;
        for (int lane = 0; lane < kLanes; ++lane) {
            t[lane] = start + lane - block.centre;
            c[lane] = std::cos(omega * t[lane]);
            s[lane] = std::sin(omega * t[lane]);
        }
        for (std::int32_t i = start; i < stop; i += kLanes) {
            Lanes w, y_w;
            LoadLanes(&block.weight[static_cast<std::size_t>(i)], w);
            LoadLanes(&block.y_w[static_cast<std::size_t>(i)], y_w);
            const Lanes c_w = c * w;
            const Lanes s_w = s * w;
            const Lanes tc_w = t * c_w;
            const Lanes ts_w = t * s_w;
            cc += c_w * c;
            cs += c_w * s;
            c_sum += c_w;
            s_sum += s_w;
            tcc += tc_w * c;
            tcs += tc_w * s;
            tc_sum += tc_w;
            ts_sum += ts_w;
            ttcc += tc_w * t * c;
            ttcs += tc_w * t * s;
            yc += y_w * c;
            ys += y_w * s;
            tyc += y_w * t * c;
            tys += y_w * t * s;
            const Lanes next_c = c * step_c - s * step_s;
            s = s * step_c + c * step_s;
            c = next_c;
            t += kLanes;
        }
    }
    sums = {.cc = Total(cc),
            .cs = Total(cs),
            .c = Total(c_sum),
            .s = Total(s_sum),
            .tcc = Total(tcc),
            .tcs = Total(tcs),
            .tc = Total(tc_sum),
            .ts = Total(ts_sum),
            .ttcc = Total(ttcc),
            .ttcs = Total(ttcs),
            .yc = Total(yc),
            .ys = Total(ys),
            .tyc = Total(tyc),
            .tys = Total(tys)};
    for (std::int32_t i = whole_steps; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const double t = i - block.centre;
        const double c = std::cos(omega * t);
        const double s = std::sin(omega * t);
        const double w = block.weight[at];
        sums.cc += w * c * c;
        sums.cs += w * c * s;
        sums.c += w * c;
        sums.s += w * s;
        sums.tcc += w * t * c * c;
        sums.tcs += w * t * c * s;
        sums.tc += w * t * c;
        sums.ts += w * t * s;
        sums.ttcc += w * t * t * c * c;
        sums.ttcs += w * t * t * c * s;
        sums.yc += block.y_w[at] * c;
        sums.ys += block.y_w[at] * s;
        sums.tyc += block.y_w[at] * t * c;
        sums.tys += block.y_w[at] * t * s;
    }
    return sums;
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
void Gram(const Block& block, const PassSums& s, Matrix5& g, Vector5& r) {
    g[0] = {s.cc, s.cs, s.c, s.tcc, s.tcs};
    g[1] = {s.cs, block.n - s.cc, s.s, s.tcs, block.t - s.tcc};
    g[2] = {s.c, s.s, block.n, s.tc, s.ts};
    g[3] = {s.tcc, s.tcs, s.tc, s.ttcc, s.ttcs};
    g[4] = {s.tcs, block.t - s.tcc, s.ts, s.ttcs, block.tt - s.ttcc};
    r = {s.yc, s.ys, block.ysum, s.tyc, s.tys};
}

// One pass's outcome at a trial frequency: the best sine at that frequency and the Gauss-Newton
// step of the frequency from there.
struct PassResult {
    double a = 0, b = 0, offset = 0;  // y ≈ a·cos(wt) + b·sin(wt) + offset
    double rss = 0;                   // residual sum of squares
    double step = 0;                  // Gauss-Newton step of w
    double variance = 0;              // of w, from the covariance with the residual's variance
};

std::optional<PassResult> Solve(const Block& block, const PassSums& sums) {
    Matrix5 g;
    Vector5 r;
    Gram(block, sums, g, r);
    std::array<std::array<double, 4>, 4> linear{};
    Vector4 x{};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) linear[i][j] = g[i][j];
        x[i] = r[i];
    }
    if (!SolveSymmetric<4>(linear, x, 3)) return std::nullopt;
    PassResult result{.a = x[0], .b = x[1], .offset = x[2]};
    result.rss = std::max(0.0, block.yy - (x[0] * r[0] + x[1] * r[1] + x[2] * r[2]));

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
    // frequency. The rounding to whole sample units is counted kRoundingWeight times over.
    const double noise =
        result.rss / std::max(1.0, block.n - 4) + (kRoundingWeight - 1) * kRoundingVariance;
    result.variance = noise * unit_w[3] * (block.wwtt / block.tt);
    return result;
}

// The fitted sine of one channel, before the correction.
struct SineFit {
    double CyclesPerFrame = 0;  // the fitted frequency over the sample rate
    double Uncertainty = 0;     // one standard deviation of CyclesPerFrame
};

// Fits one channel of `frame_count` frames at `frames`. None when the peak-to-peak amplitude
// lies below `threshold`, when the channel crosses its midline fewer than kMinPreciseCrossings
// times, when the fit does not settle or explains no more than noise, or below 16 frames.
std::optional<SineFit> FitChannel(const StereoFrame* frames, std::int32_t frame_count,
                                  Channel channel, std::int32_t threshold) {
    if (frame_count < 16) return std::nullopt;
    thread_local Block block;
    thread_local Crossings crossings;
    thread_local std::vector<double> scratch;
    block.Take(frames, frame_count, channel);
    const double low = block.low;
    const double high = block.high;
    if (high - low < threshold || high == low) return std::nullopt;

    const double midline = 0.5 * (high + low);
    FindCrossings(block.y, midline, kSeedHysteresis * 0.5 * (high - low), crossings);
    const std::optional<double> period = SeedPeriod(crossings, scratch);
    if (!period || !(*period >= 2)) return std::nullopt;
    double omega = kTwoPi / *period;
    if (*period < kPhaseRefineFrames) {
        omega = RefineByPhase(block.y, midline, omega);
    }

    // A step may move the frequency by at most a quarter period over the block: the seed lies
    // well within that of the true frequency, and a larger step would leave its valley.
    const double max_step = 0.25 * kTwoPi / frame_count;
    std::optional<PassResult> previous;
    double previous_omega = omega;
    for (int pass = 1; pass <= kMaxPasses; ++pass) {
        if (!(omega > 0 && omega < std::numbers::pi)) return std::nullopt;
        const std::optional<PassResult> fit = Solve(block, SumPass(block, omega));
        if (!fit) return std::nullopt;
        if (previous && fit->rss > previous->rss + 1e-10 * block.yy) {
            // The step overshot: go half way back and try again.
            omega = 0.5 * (omega + previous_omega);
            continue;
        }
        const double sigma = std::sqrt(fit->variance);
        const double undone = std::abs(fit->step) * std::abs(fit->step) * frame_count;
        if (undone <= kSettledStep * sigma || std::abs(fit->step) <= 1e-15 * omega) {
            const double amplitude = std::hypot(fit->a, fit->b);
            const double residual_power = fit->rss / std::max(1.0, block.n - 4);
            if (amplitude * amplitude * block.n < 2 * kMinToneToNoise * residual_power) {
                return std::nullopt;
            }
            return SineFit{.CyclesPerFrame = (omega + fit->step) / kTwoPi,
                           .Uncertainty = sigma / kTwoPi};
        }
        previous = fit;
        previous_omega = omega;
        omega += std::clamp(fit->step, -max_step, max_step);
    }
    return std::nullopt;
}

}  // namespace

std::optional<PreciseReading> MeasurePreciseFrequency(const MeterState& state,
                                                      const StereoFrame* frames, Channel channel) {
    const double rate_hz = state.SampleRate;
    const double factor = state.CorrectionFactor;
    if (!(rate_hz > 0) || !(factor > 0) || !std::isfinite(factor)) return std::nullopt;
    const std::optional<SineFit> fit =
        FitChannel(frames, state.FramesPerBuffer, channel, state.AmplitudeThreshold);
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

ReferenceReadings ApplyReference(const std::optional<PreciseReading>& left,
                                 const std::optional<PreciseReading>& right,
                                 Channel reference_channel, double reference_hz) {
    const bool left_is_reference = reference_channel == Channel::Left;
    const std::optional<PreciseReading>& reference = left_is_reference ? left : right;
    const std::optional<PreciseReading>& test = left_is_reference ? right : left;
    ReferenceReadings readings;
    std::optional<PreciseReading> corrected;
    if (reference) {
        readings.offset = ReferenceClockOffset(*reference, reference_hz);
        if (test) corrected = CorrectByReference(*test, *reference, reference_hz);
    }
    readings.left = left_is_reference ? reference : corrected;
    readings.right = left_is_reference ? corrected : reference;
    return readings;
}

}  // namespace timbralon
