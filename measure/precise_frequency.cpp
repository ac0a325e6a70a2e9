#include "precise_frequency.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "precise_lanes.h"
#include "precise_shares.h"

namespace timbralon {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// What 2π exceeds kTwoPi by, for reducing an angle without the rounding of kTwoPi.
constexpr double kTwoPiRest = 2.4492935982947064e-16;

// The Schmitt trigger of the seed switches at this fraction of the half range either side of the
// midline: wide enough that noise of 20 dB below the tone does not switch it twice in a period,
// narrow enough that a tone near half the rate, whose samples may peak at a quarter of its
// amplitude, still switches it every period.
constexpr double kSeedHysteresis = 0.2;

using precise::kLanes;
using precise::kRecurrencePairs;
using precise::Lanes;
using precise::LoadLanes;
using precise::Total;

// Terms of the Taylor series for the window's sums near a frequency of zero, where their closed
// form cancels: at most 1 there, (u^2j)/(2j)! is below 1e-20 from j = 11 on.
constexpr std::size_t kSeriesTerms = 12;

// The rounding of a noiseless tone to whole sample units is no white noise: its error repeats
// with the tone, and the harmonics it makes can alias back close to the tone, where they move
// the fitted frequency by up to about twice what the same power of white noise would (997 Hz at
// 96000 Hz: 1.7 times in rms over a table of blocks). The uncertainty therefore counts the
// rounding's variance (1/12 of a unit squared) this many times over. It makes no difference to a
// signal with noise of a few units or more, which dithers the rounding into white noise.
constexpr double kRoundingVariance = 1.0 / 12;
constexpr double kRoundingWeight = 4;

// The fitted sine must carry at least this many times the power that the residual puts into the
// fit's bandwidth (its power per frame times Σw, over 2): a sine fitted to noise alone, or to a
// tone that the noise hides from the seed, comes out at a few times at most, and its frequency
// means nothing whatever its uncertainty says. A tone 20 dB below the noise in each frame still
// reaches about 60.
constexpr double kMinToneToNoise = 30;

// Noise crowded about the tone (a narrow band, or brown noise's lowest cycles a block) makes a
// sine of its own there: fitted, it leaves a residual whose modulation in amplitude within two
// cycles a block of the sine holds this many times the residual's power per frame and more,
// where white noise leaves about as much. Such a sine can carry a few hundred times that power
// in the fit's bandwidth, so a tone must carry kMinToneToCrowdedNoise times it to read; a tone
// 20 dB above a band of noise 20 Hz wide about it mostly carries several hundred to several
// thousand times.
constexpr double kCrowdedNearTone = 10;
constexpr double kMinToneToCrowdedNoise = 300;
// A fit whose uncertainty reaches this fraction of its frequency found no tone: brown noise's
// lowest cycles make sines of a fraction of a cycle a block whose frequency is uncertain by a
// quarter of itself or more, where a tone of a period a block 20 dB below the noise in each
// frame is still known to a tenth.
constexpr double kMaxRelativeUncertainty = 0.25;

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

// The trigger waits for one level at a time; the search for the next sample past it runs sixteen
// samples a step, so that a tone of many frames a period costs a compare per step, and the step
// that holds it tells which of its samples it is.
using Words = std::int16_t __attribute__((vector_size(32)));
using WordBits = std::uint64_t __attribute__((vector_size(32)));
constexpr std::size_t kWordLanes = 16;
constexpr std::size_t kLanesPerBits = 4;  // 16-bit lanes in each 64-bit word of WordBits
// A tone near half the rate passes the next level within a sample or two: these are looked at
// one by one first, unless the block's first period spans a few steps.
constexpr std::size_t kScalarLanes = 4;

// The first sample from `from` on that lies above `level` (kAbove) or below it, or `count`.
// Inlined, so that it takes the instruction set of its caller's copy.
template <bool kAbove, std::size_t kScalar>
[[gnu::always_inline]] inline std::size_t NextPast(const std::int16_t* samples, std::size_t from,
                                                   std::size_t count, std::int16_t level) {
    const auto past = [level](std::int16_t sample) {
        return kAbove ? sample > level : sample < level;
    };
    std::size_t i = from;
    for (const std::size_t first = std::min(count, from + kScalar); i < first; ++i) {
        if (past(samples[i])) return i;
    }
    Words levels;
    for (std::size_t lane = 0; lane < kWordLanes; ++lane) levels[lane] = level;
    for (; i + kWordLanes <= count; i += kWordLanes) {
        Words chunk;
        std::memcpy(&chunk, samples + i, sizeof chunk);
        const Words lanes_past = kAbove ? chunk > levels : chunk < levels;
        WordBits bits;
        std::memcpy(&bits, &lanes_past, sizeof bits);
        if (((bits[0] | bits[1]) | (bits[2] | bits[3])) == 0) continue;
        if constexpr (std::endian::native != std::endian::little) break;
        // A lane past the level is all ones; the lowest such lane is the earliest sample.
        for (std::size_t word = 0;; ++word) {
            if (bits[word] != 0) {
                return i + word * kLanesPerBits +
                       static_cast<std::size_t>(std::countr_zero(bits[word])) / 16;
            }
        }
    }
    for (; i < count; ++i) {
        if (past(samples[i])) return i;
    }
    return count;
}

// The trigger's levels as whole samples and as crossed, and where it stands.
struct Trigger {
    std::int16_t above = 0, below = 0;
    double high = 0, low = 0;
    std::size_t at = 0;  // the sample that last passed a level
    bool rising = false;
    bool counts = false;  // whether that passing counts as a crossing
};

// Takes the crossings from trigger.at on until `count` samples or `most` crossings.
template <std::size_t kScalar>
[[gnu::always_inline]] inline void RunTrigger(const std::int16_t* samples, std::size_t count,
                                              std::size_t most, Trigger& trigger,
                                              Crossings& crossings) {
    std::size_t i = trigger.at;
    bool rising = trigger.rising;
    bool counts = trigger.counts;
    for (std::size_t taken = 0; i < count && taken < most; ++taken) {
        trigger.at = i;
        const double previous = samples[i - 1];
        const double x = samples[i];
        if (rising) {
            if (counts) {
                crossings.rising.push_back(static_cast<double>(i - 1) +
                                           (trigger.high - previous) / (x - previous));
            }
            i = NextPast<false, kScalar>(samples, i + 1, count, trigger.below);
        } else {
            if (counts) {
                crossings.falling.push_back(static_cast<double>(i - 1) +
                                            (trigger.low - previous) / (x - previous));
            }
            i = NextPast<true, kScalar>(samples, i + 1, count, trigger.above);
        }
        rising = !rising;
        counts = true;
    }
    trigger.at = i;
    trigger.rising = rising;
    trigger.counts = counts;
}

TIMBRALON_AVX2_CLONE
void FindCrossings(const std::vector<std::int16_t>& y, double midline, double hysteresis,
                   Crossings& crossings) {
    crossings.rising.clear();
    crossings.falling.clear();
    Trigger trigger;
    trigger.high = midline + hysteresis;
    trigger.low = midline - hysteresis;
    // A whole sample lies above `high` exactly when it lies above its floor, below `low` exactly
    // when below its ceiling; both lie within the samples' range.
    trigger.above = static_cast<std::int16_t>(std::floor(trigger.high));
    trigger.below = static_cast<std::int16_t>(std::ceil(trigger.low));
    const std::int16_t* samples = y.data();
    const std::size_t count = y.size();
    // Until the first sample past either level the state is unknown; that first passing counts as
    // a crossing unless the block's first sample already lay past the same level.
    const std::size_t first =
        std::min(NextPast<true, kScalarLanes>(samples, 1, count, trigger.above),
                 NextPast<false, kScalarLanes>(samples, 1, count, trigger.below));
    if (first == count) return;
    trigger.at = first;
    trigger.rising = samples[first] > trigger.above;
    trigger.counts =
        trigger.rising ? samples[first - 1] <= trigger.high : samples[first - 1] >= trigger.low;
    // The first period, a rise and a fall, tells whether the samples one by one are worth it.
    RunTrigger<kScalarLanes>(samples, count, 2, trigger, crossings);
    if (trigger.at - first < 2 * kWordLanes) {
        RunTrigger<kScalarLanes>(samples, count, count, trigger, crossings);
    } else {
        RunTrigger<0>(samples, count, count, trigger, crossings);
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
        // Each crossing's cycle number (in scratch), then the line through (cycle, time). The
        // rounded number of periods is positive and small (crossings of one kind lie a frame
        // apart at least), so that cutting off its fraction takes its floor, without a call.
        scratch.assign(n, 0);
        double sum_k = 0, sum_t = 0;
        for (std::size_t i = 1; i < n; ++i) {
            const double periods = ((*times)[i] - (*times)[i - 1]) / median + 0.5;
            scratch[i] = scratch[i - 1] + static_cast<double>(static_cast<std::int64_t>(periods));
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

// Four 16-bit samples as lanes.
using Samples = std::int16_t __attribute__((vector_size(8)));

inline void LoadSamples(const std::int16_t* at, Lanes& lanes) {
    Samples samples;
    std::memcpy(&samples, at, sizeof samples);
    lanes = __builtin_convertvector(samples, Lanes);
}

// A tone of fewer frames a period than this has its seed refined by the tone's phase in
// kPhaseSegments segments: the crossings of a tone near half the rate, two or three frames a
// period, are interpolated too coarsely to seed the fit within its reach, which is a quarter
// period over the block. The segments' phases reach kPhaseSegments times as far.
constexpr double kPhaseRefineFrames = 12;
constexpr int kPhaseSegments = 16;

// The seed moved to where the phase of y·exp(-i·w·t) in consecutive segments stops turning.
TIMBRALON_AVX2_CLONE
double RefineByPhase(const std::vector<std::int16_t>& y, double midline, double omega) {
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
            LoadSamples(&y[static_cast<std::size_t>(i)], x);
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
// would, for about half as much again of uncertainty in white noise. With t = i - centre the
// window is 0.5 + 0.5·cos(2πt/N), even in t, so the fit's sums run over the pairs of frames at t
// and -t: cos(wt) and t·sin(wt) take the pair's sum, sin(wt) and t·cos(wt) its difference, and
// half the frames give the whole block.
// The uncertainty's segments either side of the block's middle, as many as the tone allows (see
// SpreadOverSegments): each of the tables below has twice as many as the one before.
constexpr std::size_t kSegmentTables = 4;
constexpr std::int32_t kFewestHalfSegments = 4;
constexpr std::int32_t kMostHalfSegments = kFewestHalfSegments << (kSegmentTables - 1);
constexpr std::size_t kMostSegments = 2 * kMostHalfSegments + 1;

// The uncertainty counts the products of the segments' shares up to this many segments apart,
// with Bartlett's weights: 1 for a segment with itself, falling to 0 at kShareLags + 1 apart.
constexpr std::size_t kShareLags = 4;

inline double LagWeight(std::size_t lag) {
    return lag > kShareLags ? 0 : 1 - static_cast<double>(lag) / (kShareLags + 1);
}

// How a block's pairs share out among the segments of one table: the frame at t (and at -t)
// belongs by `fade` to the segment that holds it and by 1 - fade to the next one out. Segment j
// holds the pairs from starts[j] up to starts[j + 1].
struct SegmentTable {
    std::int32_t half_segments = 0;
    std::vector<double> fade;
    // What the sums of the segments' shares in SpreadOverSegments come to for white noise, over
    // the variance white noise gives the fitted w: the sum of their squares, and that of their
    // products up to kShareLags apart. The fades split a frame's share between two segments
    // and tie neighbours together, and the fit leaves the shares summing to zero; both count.
    // The fit's w is moved mostly by the frames far from the middle, as t·w, so the frames
    // weigh in by w²t², which is all that matters as long as a segment holds a few periods.
    double square_share = 0;
    double lag_share = 0;
    std::vector<std::int32_t> starts;
};

struct Block {
    std::vector<std::int16_t> y;  // the channel's samples, for the seed
    // By pair, at t = first_t + k and at -t:
    std::vector<double> weight;  // w
    std::vector<double> even;    // w·(y(t) + y(-t))
    std::vector<double> odd;     // w·(y(t) - y(-t))
    std::int32_t frames = 0;     // N
    std::int32_t pairs = 0;
    double first_t = 0;  // 0.5 for an even N, 1 for an odd one
    double middle = 0;   // w·y at t = 0, the middle frame of an odd N
    double middle_weight = 0;
    // Weighted sums that do not change from pass to pass: Σw, Σwt², Σw²t², Σw² (for the
    // block's length), Σwy, Σwy². Σwt is zero.
    double n = 0, tt = 0, wwtt = 0, ww = 0, yy = 0, ysum = 0;
    // Σ(t/h)^(2j) over the frames, h = N/2, for the series in Kernel.
    std::array<double, kSeriesTerms + 1> moments{};
    double low = 0, high = 0;      // the smallest and the largest sample
    double y_low = 0, y_high = 0;  // ... of y, which differ from them for TakeFine's blocks
    // Weights of one rather than the window (Unweighted's blocks, which have no segments)
    bool flat = false;
    std::array<SegmentTable, kSegmentTables> segments;

    void Take(const StereoFrame* frames_at, std::int32_t frame_count, Channel channel);
    // The same from samples at full resolution, `stride` values apart.
    void TakeFine(const float* samples, std::ptrdiff_t stride, std::int32_t frame_count);

private:
    void Weigh(std::int32_t frame_count);
};

// Four frames' 32-bit words, and the channel's samples from them.
using Words32 = std::uint32_t __attribute__((vector_size(16)));
using Samples32 = std::int32_t __attribute__((vector_size(16)));

// Eight frames' words and samples, for Take's wider steps, and eight samples at 16 bits.
using Words32x8 = std::uint32_t __attribute__((vector_size(32)));
using Samples32x8 = std::int32_t __attribute__((vector_size(32)));
using Samples16x8 = std::int16_t __attribute__((vector_size(16)));

// Four of the eight, from `first` on.
inline void Quarter(const Samples32x8& eight, int first, Samples32& four) {
    four = Samples32{eight[first], eight[first + 1], eight[first + 2], eight[first + 3]};
}

// The samples as lanes, written lane by lane: GCC 12 makes __builtin_convertvector of four 32-bit
// integers into two conversions of two and a merge, where this gives one instruction.
inline void ToLanes(const Samples32& samples, Lanes& lanes) {
    lanes = Lanes{static_cast<double>(samples[0]), static_cast<double>(samples[1]),
                  static_cast<double>(samples[2]), static_cast<double>(samples[3])};
}

TIMBRALON_AVX2_CLONE
void Block::Take(const StereoFrame* frames_at, std::int32_t frame_count, Channel channel) {
    if (frames != frame_count) Weigh(frame_count);
    y.resize(static_cast<std::size_t>(frame_count));
    // A frame read as one 32-bit word holds the channel in its low or its high half, as the
    // machine orders its bytes; shifted to the top, then back with its sign.
    const bool low_half =
        (channel == Channel::Left) == (std::endian::native == std::endian::little);
    const int shift = low_half ? 16 : 0;
    // Pair k: frames upper + k (at t) and lower - 1 - k (at -t).
    const std::int32_t upper = frame_count - frame_count / 2;
    const std::int32_t lower = frame_count / 2;
    std::int16_t* samples = y.data();
    const double* weights = weight.data();
    double* evens = even.data();
    double* odds = odd.data();
    Samples32 lowest{32767, 32767, 32767, 32767};
    Samples32 highest{-32768, -32768, -32768, -32768};
    Lanes sum_y{}, sum_yy{};
    const std::int32_t pair_count = pairs;
    // Both halves of the pair's step: the samples, their extremes and the frames' weighted sum
    // and difference, taken into the sums as the four-pair steps below would take them, so that
    // the sums come out the same to the last bit.
    const auto take_four = [&](std::int32_t first, const Samples32& up,
                               const Samples32& reversed_down) {
        Lanes at_t, reversed;
        ToLanes(up, at_t);
        ToLanes(reversed_down, reversed);
        const Lanes at_minus_t = {reversed[3], reversed[2], reversed[1], reversed[0]};
        Lanes w;
        LoadLanes(weights + first, w);
        const Lanes even_w = w * (at_t + at_minus_t);
        std::memcpy(evens + first, &even_w, sizeof even_w);
        const Lanes odd_w = w * (at_t - at_minus_t);
        std::memcpy(odds + first, &odd_w, sizeof odd_w);
        sum_y += even_w;
        sum_yy += w * (at_t * at_t + at_minus_t * at_minus_t);
    };
    Samples32x8 lowest_8, highest_8;
    for (int lane = 0; lane < 2 * kLanes; ++lane) lowest_8[lane] = 32767, highest_8[lane] = -32768;
    std::int32_t k = 0;
    for (; k + 2 * kLanes <= pair_count; k += 2 * kLanes) {
        const std::int32_t down = lower - 2 * kLanes - k;  // the eight lower frames, in time order
        Words32x8 words_up, words_down;
        std::memcpy(&words_up, frames_at + upper + k, sizeof words_up);
        std::memcpy(&words_down, frames_at + down, sizeof words_down);
        const Samples32x8 up = reinterpret_cast<Samples32x8>(words_up << shift) >> 16;
        const Samples32x8 down_in_order = reinterpret_cast<Samples32x8>(words_down << shift) >> 16;
        lowest_8 = up < lowest_8 ? up : lowest_8;
        highest_8 = up > highest_8 ? up : highest_8;
        lowest_8 = down_in_order < lowest_8 ? down_in_order : lowest_8;
        highest_8 = down_in_order > highest_8 ? down_in_order : highest_8;
        const Samples16x8 up_16 = __builtin_convertvector(up, Samples16x8);
        const Samples16x8 down_16 = __builtin_convertvector(down_in_order, Samples16x8);
        std::memcpy(samples + upper + k, &up_16, sizeof up_16);
        std::memcpy(samples + down, &down_16, sizeof down_16);
        // Pairs k to k + 3 take the last four lower frames, k + 4 to k + 7 the first four.
        Samples32 up_four, down_four;
        Quarter(up, 0, up_four);
        Quarter(down_in_order, kLanes, down_four);
        take_four(k, up_four, down_four);
        Quarter(up, kLanes, up_four);
        Quarter(down_in_order, 0, down_four);
        take_four(k + kLanes, up_four, down_four);
    }
    for (int lane = 0; lane < 2 * kLanes; ++lane) {
        lowest[lane % kLanes] = std::min(lowest[lane % kLanes], lowest_8[lane]);
        highest[lane % kLanes] = std::max(highest[lane % kLanes], highest_8[lane]);
    }
    for (; k + kLanes <= pair_count; k += kLanes) {
        const std::int32_t down = lower - kLanes - k;  // the four lower frames, in time order
        Words32 words_up, words_down;
        std::memcpy(&words_up, frames_at + upper + k, sizeof words_up);
        std::memcpy(&words_down, frames_at + down, sizeof words_down);
        const Samples32 up = reinterpret_cast<Samples32>(words_up << shift) >> 16;
        const Samples32 down_in_order = reinterpret_cast<Samples32>(words_down << shift) >> 16;
        lowest = up < lowest ? up : lowest;
        highest = up > highest ? up : highest;
        lowest = down_in_order < lowest ? down_in_order : lowest;
        highest = down_in_order > highest ? down_in_order : highest;
        const Samples up_16 = __builtin_convertvector(up, Samples);
        const Samples down_16 = __builtin_convertvector(down_in_order, Samples);
        std::memcpy(samples + upper + k, &up_16, sizeof up_16);
        std::memcpy(samples + down, &down_16, sizeof down_16);
        Lanes at_t, reversed;
        ToLanes(up, at_t);
        ToLanes(down_in_order, reversed);
        const Lanes at_minus_t = {reversed[3], reversed[2], reversed[1], reversed[0]};
        Lanes w;
        LoadLanes(weights + k, w);
        const Lanes even_w = w * (at_t + at_minus_t);
        std::memcpy(evens + k, &even_w, sizeof even_w);
        const Lanes odd_w = w * (at_t - at_minus_t);
        std::memcpy(odds + k, &odd_w, sizeof odd_w);
        sum_y += even_w;
        sum_yy += w * (at_t * at_t + at_minus_t * at_minus_t);
    }
    std::int32_t low_sample = 32767, high_sample = -32768;
    for (int lane = 0; lane < kLanes; ++lane) {
        low_sample = std::min(low_sample, lowest[lane]);
        high_sample = std::max(high_sample, highest[lane]);
    }
    double sums_y = Total(sum_y), sums_yy = Total(sum_yy);
    const auto* channel_samples =
        reinterpret_cast<const std::int16_t*>(frames_at) + (channel == Channel::Left ? 0 : 1);
    const auto take = [&](std::int32_t frame) {
        const std::int16_t sample = channel_samples[2 * static_cast<std::ptrdiff_t>(frame)];
        samples[frame] = sample;
        low_sample = std::min<std::int32_t>(low_sample, sample);
        high_sample = std::max<std::int32_t>(high_sample, sample);
        return static_cast<double>(sample);
    };
    for (; k < pair_count; ++k) {
        const double at_t = take(upper + k);
        const double at_minus_t = take(lower - 1 - k);
        const double w = weights[k];
        evens[k] = w * (at_t + at_minus_t);
        odds[k] = w * (at_t - at_minus_t);
        sums_y += w * (at_t + at_minus_t);
        sums_yy += w * (at_t * at_t + at_minus_t * at_minus_t);
    }
    middle = 0;
    if (upper != lower) {
        const double at_zero = take(lower);
        middle = middle_weight * at_zero;
        sums_y += middle;
        sums_yy += middle * at_zero;
    }
    ysum = sums_y, yy = sums_yy, low = low_sample, high = high_sample;
    y_low = low, y_high = high;
}

TIMBRALON_AVX2_CLONE
void Block::TakeFine(const float* samples, std::ptrdiff_t stride, std::int32_t frame_count) {
    if (frames != frame_count) Weigh(frame_count);
    y.resize(static_cast<std::size_t>(frame_count));
    const std::int32_t upper = frame_count - frame_count / 2;
    const std::int32_t lower = frame_count / 2;
    const auto at = [&](std::int32_t frame) {
        return static_cast<double>(samples[stride * static_cast<std::ptrdiff_t>(frame)]);
    };
    double lowest = at(0), highest = at(0);
    double sums_y = 0, sums_yy = 0;
    for (std::int32_t k = 0; k < pairs; ++k) {
        const double at_t = at(upper + k);
        const double at_minus_t = at(lower - 1 - k);
        lowest = std::min({lowest, at_t, at_minus_t});
        highest = std::max({highest, at_t, at_minus_t});
        const auto pair = static_cast<std::size_t>(k);
        const double w = weight[pair];
        even[pair] = w * (at_t + at_minus_t);
        odd[pair] = w * (at_t - at_minus_t);
        sums_y += even[pair];
        sums_yy += w * (at_t * at_t + at_minus_t * at_minus_t);
    }
    middle = 0;
    if (upper != lower) {
        const double at_zero = at(lower);
        lowest = std::min(lowest, at_zero);
        highest = std::max(highest, at_zero);
        middle = middle_weight * at_zero;
        sums_y += middle;
        sums_yy += middle * at_zero;
    }
    ysum = sums_y, yy = sums_yy, low = lowest, high = highest;
    // The seed's crossings work on 16-bit samples: the block scaled to their range, which keeps
    // some 90 dB of it, far more than the seed can use.
    const double centre = 0.5 * (highest + lowest);
    const double scale = highest > lowest ? 32000 / (highest - lowest) : 0;
    std::int16_t seed_low = 0, seed_high = 0;
    for (std::int32_t i = 0; i < frame_count; ++i) {
        const auto sample = static_cast<std::int16_t>(std::lrint((at(i) - centre) * scale));
        y[static_cast<std::size_t>(i)] = sample;
        seed_low = std::min(seed_low, sample);
        seed_high = std::max(seed_high, sample);
    }
    y_low = seed_low, y_high = seed_high;
}

void Block::Weigh(std::int32_t frame_count) {
    frames = frame_count;
    pairs = frame_count / 2;
    first_t = frame_count % 2 == 0 ? 0.5 : 1.0;
    const auto count = static_cast<std::size_t>(pairs);
    weight.resize(count);
    even.resize(count);
    odd.resize(count);
    const double step = kTwoPi / static_cast<double>(frame_count);
    const double upper = frame_count - frame_count / 2;
    const double half = 0.5 * frame_count;
    double sum_w = 0, sum_tt = 0, sum_wwtt = 0, sum_ww = 0;
    moments.fill(0);
    for (std::size_t k = 0; k < count; ++k) {
        const double w = 0.5 - 0.5 * std::cos(step * (upper + static_cast<double>(k) + 0.5));
        const double t = first_t + static_cast<double>(k);
        weight[k] = w;
        sum_w += 2 * w;
        sum_tt += 2 * w * t * t;
        sum_wwtt += 2 * w * w * t * t;
        sum_ww += 2 * w * w;
        const double scaled = (t / half) * (t / half);
        double power = 2;  // both frames of the pair
        for (double& moment : moments) moment += power, power *= scaled;
    }
    for (std::size_t table = 0; table < kSegmentTables; ++table) {
        SegmentTable& segments_of = segments[table];
        segments_of.half_segments = kFewestHalfSegments << table;
        const double per_half = segments_of.half_segments;
        segments_of.fade.resize(count);
        segments_of.starts.assign(static_cast<std::size_t>(segments_of.half_segments) + 1, pairs);
        segments_of.starts[0] = 0;
        std::int32_t previous = 0;
        // The shares' covariance for white noise, segments in time order: the middle one at
        // `centre`, those at t > 0 after it, those at t < 0 before it.
        const auto centre = static_cast<std::size_t>(segments_of.half_segments);
        const std::size_t segment_count = 2 * centre + 1;
        std::array<std::array<double, kMostSegments>, kMostSegments> covariance{};
        for (std::size_t k = 0; k < count; ++k) {
            const double position = (first_t + static_cast<double>(k)) / half * per_half;
            const double whole = std::min(std::floor(position), per_half - 1);
            const double part = std::cos(0.5 * std::numbers::pi * std::min(1.0, position - whole));
            const auto segment = static_cast<std::int32_t>(whole);
            for (; previous < segment; ++previous) {
                segments_of.starts[static_cast<std::size_t>(previous) + 1] =
                    static_cast<std::int32_t>(k);
            }
            segments_of.fade[k] = part * part;
            const double fade = part * part;
            const double t = first_t + static_cast<double>(k);
            const double moving = weight[k] * weight[k] * t * t;
            const auto inner = static_cast<std::size_t>(segment);
            for (const auto& [held, next] : {std::pair{centre + inner, centre + inner + 1},
                                             std::pair{centre - inner, centre - inner - 1}}) {
                covariance[held][held] += moving * fade * fade;
                covariance[next][next] += moving * (1 - fade) * (1 - fade);
                covariance[held][next] += moving * fade * (1 - fade);
                covariance[next][held] += moving * fade * (1 - fade);
            }
        }
        // The fit's shares sum to zero: white noise's shares less their sum, shared out as each
        // segment's covariance with it.
        std::array<double, kMostSegments> with_sum{};
        double total = 0;
        for (std::size_t p = 0; p < segment_count; ++p) {
            for (std::size_t q = 0; q < segment_count; ++q) with_sum[p] += covariance[p][q];
            total += with_sum[p];
        }
        double squares = 0, products = 0;
        for (std::size_t p = 0; p < segment_count; ++p) {
            for (std::size_t q = 0; q < segment_count; ++q) {
                const double lag_weight = LagWeight(p > q ? p - q : q - p);
                const double product = covariance[p][q] - with_sum[p] * with_sum[q] / total;
                if (p == q) squares += product;
                if (lag_weight > 0) products += lag_weight * product;
            }
        }
        segments_of.square_share = total > 0 ? squares / total : 1;
        segments_of.lag_share = total > 0 ? products / total : 1;
    }
    middle_weight = 0;
    if (frame_count % 2 != 0) {
        middle_weight = 0.5 - 0.5 * std::cos(step * half);
        sum_w += middle_weight;
        sum_ww += middle_weight * middle_weight;
        moments[0] += 1;
    }
    n = sum_w, tt = sum_tt, wwtt = sum_wwtt, ww = sum_ww;
}

// Σcos(βt), Σt·sin(βt) and Σt²·cos(βt) over the block's frames.
struct KernelSums {
    double cos = 0;
    double t_sin = 0;
    double tt_cos = 0;
};

KernelSums Kernel(const Block& block, double beta) {
    // At whole or half-whole t, a turn of β by 2π multiplies exp(iβt) by 1 or -1; the sums of
    // cosines are even in β, that of sines odd.
    const double turns = std::nearbyint(beta / kTwoPi);
    const double turned = (beta - kTwoPi * turns) - kTwoPiRest * turns;
    const double reduced = std::abs(turned);
    const double sign = block.frames % 2 == 0 && std::fmod(turns, 2.0) != 0 ? -1 : 1;
    const double odd_sign = turned < 0 ? -sign : sign;
    const double frame_count = block.frames;
    const double half = 0.5 * frame_count;
    const double u = reduced * half;
    KernelSums sums;
    if (u < 1) {
        // Where the closed form would cancel, the Taylor series of cos(βt) over the moments.
        double term = 1;  // u^(2j) / (2j)!
        for (std::size_t j = 0; j + 1 < block.moments.size(); ++j) {
            const double alternate = j % 2 == 0 ? 1 : -1;
            const double odd_term = term * u / static_cast<double>(2 * j + 1);
            sums.cos += alternate * term * block.moments[j];
            sums.t_sin += alternate * odd_term * block.moments[j + 1];
            sums.tt_cos += alternate * term * block.moments[j + 1];
            term = odd_term * u / static_cast<double>(2 * j + 2);
        }
        sums.t_sin *= half;
        sums.tt_cos *= half * half;
    } else {
        // Σcos(βt) = sin(Nx)/sin(x), x = β/2, and its derivatives.
        const double x = 0.5 * reduced;
        const double sin_nx = std::sin(frame_count * x);
        const double cos_nx = std::cos(frame_count * x);
        const double sin_x = std::sin(x);
        const double cos_x = std::cos(x);
        const double ratio = sin_nx / sin_x;
        const double cot = cos_x / sin_x;
        const double d1 = frame_count * cos_nx / sin_x - ratio * cot;
        const double d2 = ratio * (1 - frame_count * frame_count + 2 * cot * cot) -
                          2 * frame_count * cos_nx * cot / sin_x;
        sums.cos = ratio;
        sums.t_sin = -0.5 * d1;
        sums.tt_cos = -0.25 * d2;
    }
    return {.cos = sign * sums.cos, .t_sin = odd_sign * sums.t_sin, .tt_cos = sign * sums.tt_cos};
}

// Σw·cos(αt), Σw·t·sin(αt) and Σw·t²·cos(αt) over the block: the window's cosine moves the
// kernel by ±2π/N; a flat block's are the kernel's own.
KernelSums Windowed(const Block& block, double alpha) {
    const double window = kTwoPi / block.frames;
    const KernelSums at = Kernel(block, alpha);
    if (block.flat) return at;
    const KernelSums above = Kernel(block, alpha + window);
    const KernelSums below = Kernel(block, alpha - window);
    return {.cos = 0.5 * at.cos + 0.25 * (above.cos + below.cos),
            .t_sin = 0.5 * at.t_sin + 0.25 * (above.t_sin + below.t_sin),
            .tt_cos = 0.5 * at.tt_cos + 0.25 * (above.tt_cos + below.tt_cos)};
}

// The weighted sums one pass gathers at a trial frequency w, for the columns cos(wt), sin(wt), 1,
// t·cos(wt), t·sin(wt) of the fit and the samples y. Those of an odd function of t are zero;
// those of sin² follow from cos².
struct PassSums {
    double cc = 0, c = 0, tcs = 0, ts = 0, ttcc = 0;
    double yc = 0, ys = 0, tyc = 0, tys = 0;
};

TIMBRALON_AVX2_CLONE
PassSums SumPass(const Block& block, double omega) {
    // cos² = (1 + cos 2wt)/2, cos·sin = sin(2wt)/2.
    const KernelSums once = Windowed(block, omega);
    const KernelSums twice = Windowed(block, 2 * omega);
    PassSums sums{.cc = 0.5 * (block.n + twice.cos),
                  .c = once.cos,
                  .tcs = 0.5 * twice.t_sin,
                  .ts = once.t_sin,
                  .ttcc = 0.5 * (block.tt + twice.tt_cos)};
    // Two sets of four lanes, eight pairs a step, so that one set's turn overlaps the other's.
    Lanes yc_a{}, ys_a{}, tyc_a{}, tys_a{}, yc_b{}, ys_b{}, tyc_b{}, tys_b{};
    constexpr std::int32_t kStep = 2 * kLanes;
    const std::int32_t whole_steps = block.pairs / kStep * kStep;
    const double step_c = std::cos(kStep * omega);
    const double step_s = std::sin(kStep * omega);
    for (std::int32_t start = 0; start < whole_steps; start += kRecurrencePairs) {
        const std::int32_t stop = std::min(whole_steps, start + kRecurrencePairs);
        Lanes t_a, t_b, c_a, s_a, c_b, s_b;
        for (int lane = 0; lane < kLanes; ++lane) {
            t_a[lane] = block.first_t + start + lane;
            t_b[lane] = t_a[lane] + kLanes;
            c_a[lane] = std::cos(omega * t_a[lane]);
            s_a[lane] = std::sin(omega * t_a[lane]);
            c_b[lane] = std::cos(omega * t_b[lane]);
            s_b[lane] = std::sin(omega * t_b[lane]);
        }
        for (std::int32_t i = start; i < stop; i += kStep) {
            const auto at = static_cast<std::size_t>(i);
            Lanes even_a, even_b, odd_a, odd_b;
            LoadLanes(&block.even[at], even_a);
            LoadLanes(&block.even[at + kLanes], even_b);
            LoadLanes(&block.odd[at], odd_a);
            LoadLanes(&block.odd[at + kLanes], odd_b);
            yc_a += even_a * c_a;
            ys_a += odd_a * s_a;
            tyc_a += odd_a * (t_a * c_a);
            tys_a += even_a * (t_a * s_a);
            yc_b += even_b * c_b;
            ys_b += odd_b * s_b;
            tyc_b += odd_b * (t_b * c_b);
            tys_b += even_b * (t_b * s_b);
            const Lanes next_c_a = c_a * step_c - s_a * step_s;
            s_a = s_a * step_c + c_a * step_s;
            c_a = next_c_a;
            const Lanes next_c_b = c_b * step_c - s_b * step_s;
            s_b = s_b * step_c + c_b * step_s;
            c_b = next_c_b;
            t_a += kStep;
            t_b += kStep;
        }
    }
    sums.yc = Total(yc_a) + Total(yc_b) + block.middle;
    sums.ys = Total(ys_a) + Total(ys_b);
    sums.tyc = Total(tyc_a) + Total(tyc_b);
    sums.tys = Total(tys_a) + Total(tys_b);
    for (std::int32_t i = whole_steps; i < block.pairs; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const double t = block.first_t + i;
        const double c = std::cos(omega * t);
        const double s = std::sin(omega * t);
        sums.yc += block.even[at] * c;
        sums.ys += block.odd[at] * s;
        sums.tyc += block.odd[at] * t * c;
        sums.tys += block.even[at] * t * s;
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
    g[0] = {s.cc, 0, s.c, 0, s.tcs};
    g[1] = {0, block.n - s.cc, 0, s.tcs, 0};
    g[2] = {s.c, 0, block.n, 0, s.ts};
    g[3] = {0, s.tcs, 0, s.ttcc, 0};
    g[4] = {s.tcs, 0, s.ts, 0, block.tt - s.ttcc};
    r = {s.yc, s.ys, block.ysum, s.tyc, s.tys};
}

// One pass's outcome at a trial frequency: the best sine at that frequency and the Gauss-Newton
// step of the frequency from there.
struct PassResult {
    double a = 0, b = 0, offset = 0;  // y ≈ a·cos(wt) + b·sin(wt) + offset
    double rss = 0;                   // residual sum of squares
    double step = 0;                  // Gauss-Newton step of w
    double variance = 0;              // of w, roughly: the residual taken as white noise
    // The row of w in the inverse of the normal matrix, over the columns cos(wt), sin(wt), 1 and
    // the model's derivative by w: how each frame's residual moves the fitted w.
    Vector4 influence{};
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
    result.influence = unit_w;
    // For when to stop: white noise of variance σ² leaves the weighted residual σ²·(Σw - 4) on
    // average, about, and the weights widen the covariance of w by Σw²t² / Σwt².
    const double noise = result.rss / std::max(1.0, block.n - 4) + kRoundingVariance;
    result.variance = noise * unit_w[3] * (block.wwtt / block.tt);
    return result;
}

// The fitted sine of one channel, before the correction.
struct SineFit {
    double CyclesPerFrame = 0;  // the fitted frequency over the sample rate
    double Uncertainty = 0;     // one standard deviation of CyclesPerFrame
};

// A fit that settled: the frequency and the best sine there.
struct Settled {
    double omega = 0;
    PassResult fit;
};

// Gauss-Newton from `omega`; none when it leaves (0, π), cannot solve or does not settle.
std::optional<Settled> Converge(const Block& block, double omega) {
    // A step may move the frequency by at most a quarter period over the block: the seed lies
    // well within that of the true frequency, and a larger step would leave its valley.
    const double max_step = 0.25 * kTwoPi / block.frames;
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
        const double undone = std::abs(fit->step) * std::abs(fit->step) * block.frames;
        if (undone <= kSettledStep * sigma || std::abs(fit->step) <= 1e-15 * omega) {
            return Settled{.omega = omega + fit->step, .fit = *fit};
        }
        previous = fit;
        previous_omega = omega;
        omega += std::clamp(fit->step, -max_step, max_step);
    }
    return std::nullopt;
}

// ---- Tones of few cycles a block ----
//
// The window costs a tone in white noise half as much again in its frequency's deviation as the
// flat fit, whatever its frequency from a few cycles a block up; below that the window's tails
// hold ever more of the tone's turning, and the cost grows: 1.9 times at 1.25 cycles (20 Hz at
// 192000 Hz), 2.8 at one, where the flat fit keeps within 1.1 of the bound down to 1.25 and
// 1.5 at one. Such a tone is fitted once more with weights of one, from where the window's
// fit settled, after that fit has passed every rule: spurs and bands of noise cannot be told
// from the tone that close anyway, and the uncertainty, which there comes from the residual
// taken as white noise, narrows by what the flat weights gain on white noise. Not a wave with
// harmonics, whether they were fitted and taken out or stay in the residual: the flat fit's
// skirts, which fall off far more slowly than the window's, take in what they leave (a square
// of 1.9 periods a block, whose harmonics are too close to be fitted, erred 4.8 times as much).
constexpr double kFlatCycles = 2;
// ... and the flat fit is taken where it lies within this many deviations of their difference
// from the window's, ...
constexpr double kFlatAgreement = 4;
// ... and where no stretch of the flat block holds more of what the window's fit leaves than
// white noise would this many deviations out. Near the block's ends the window's weight is
// small: a click or a gap there (a lost buffer's edge) stands in the flat block almost alone,
// and the flat fit bends to it and takes most of it in, so that neither its own residual nor
// its distance from the window's fit need show it; the stretch that holds it does.
constexpr double kFlatLoudestZ = 5;

// The block's samples with weights of one, for Converge.
void Unweighted(const Block& block, Block& into) {
    const auto count = static_cast<std::size_t>(block.pairs);
    into.flat = true;
    into.frames = block.frames;
    into.pairs = block.pairs;
    into.first_t = block.first_t;
    into.moments = block.moments;
    into.weight.assign(count, 1.0);
    into.even.resize(count);
    into.odd.resize(count);
    double tt = 0, yy = 0, ysum = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const double w = block.weight[k];
        const double t = block.first_t + static_cast<double>(k);
        const double even = w > 0 ? block.even[k] / w : 0;
        const double odd = w > 0 ? block.odd[k] / w : 0;
        into.even[k] = even;
        into.odd[k] = odd;
        tt += 2 * t * t;
        ysum += even;
        yy += 0.5 * (even * even + odd * odd);
    }
    into.middle = 0;
    into.middle_weight = 0;
    if (block.middle_weight > 0) {
        into.middle = block.middle / block.middle_weight;
        into.middle_weight = 1;
        ysum += into.middle;
        yy += into.middle * into.middle;
    }
    into.n = into.ww = block.frames;
    into.tt = into.wwtt = tt;
    into.ysum = ysum;
    into.yy = yy;
}

// The weighted power of the block about its weighted mean, Σw(y - ȳ)².
double AcPower(const Block& block) {
    return std::max(0.0, block.yy - block.ysum * block.ysum / block.n);
}

// A radix-2 complex transform of `size` points in place (re and im interleaved), with its
// twiddle factors kept per size.
void Transform(std::vector<double>& data, std::size_t size, std::vector<double>& twiddles) {
    if (twiddles.size() != size) {
        twiddles.resize(size);
        for (std::size_t k = 0; k < size / 2; ++k) {
            const double angle = -kTwoPi * static_cast<double>(k) / static_cast<double>(size);
            twiddles[2 * k] = std::cos(angle);
            twiddles[2 * k + 1] = std::sin(angle);
        }
    }
    for (std::size_t i = 1, j = 0; i < size; ++i) {
        std::size_t bit = size >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) {
            std::swap(data[2 * i], data[2 * j]);
            std::swap(data[2 * i + 1], data[2 * j + 1]);
        }
    }
    for (std::size_t length = 2; length <= size; length <<= 1) {
        const std::size_t stride = size / length;
        for (std::size_t start = 0; start < size; start += length) {
            for (std::size_t k = 0; k < length / 2; ++k) {
                const double wr = twiddles[2 * k * stride];
                const double wi = twiddles[2 * k * stride + 1];
                const std::size_t p = 2 * (start + k);
                const std::size_t q = 2 * (start + k + length / 2);
                const double xr = data[q] * wr - data[q + 1] * wi;
                const double xi = data[q] * wi + data[q + 1] * wr;
                data[q] = data[p] - xr;
                data[q + 1] = data[p + 1] - xi;
                data[p] += xr;
                data[p + 1] += xi;
            }
        }
    }
}

// Below this many cycles a block the spectrum's peak mixes with its mirror image at the
// negative frequency and with the offset: the fit starts from a row of frequencies instead.
constexpr double kLowCycles = 4;
constexpr double kLowSeedStep = 0.2;  // cycles a block between those starting frequencies
constexpr double kLowestCycles = 0.4;

// The spectrum's bins are compared with the noise beside them: the median of their group of this
// many bins, which a tone's main lobe (some six bins) cannot move.
constexpr std::size_t kBackgroundBins = 32;

// A fit seeded from the spectrum reads only where its tone stands this many times above the
// median bin beside it. Noise alone, white or coloured, seldom makes a bin stand out more than
// some fifteen times among a block's eight thousand (its power per bin is exponential about a
// mean 1.44 times the median); a tone 20 dB below the noise in each frame stands out some sixty
// times in a block of 12000 frames.
constexpr double kMinProminence = 30;

// The block's windowed power spectrum, zero-padded to `padded` bins, and the noise beside each
// group of kBackgroundBins bins.
struct Spectrum {
    std::size_t padded = 0;
    double frames = 0;               // of the block
    std::vector<double> power;       // bins 0 to padded / 2
    std::vector<double> background;  // per group of bins

    // How far a tone of angular frequency `omega` stands out of the noise beside it: the
    // largest of the three bins nearest it over its group's median bin.
    double Prominence(double omega) const {
        const std::size_t half = padded / 2;
        if (half < 3) return 0;
        const std::size_t nearest = Nearest(omega);
        const double beside = background[nearest / kBackgroundBins];
        const double peak = Peak(omega);
        return beside > 0 ? peak / beside : std::numeric_limits<double>::infinity();
    }

    // The largest of the three bins nearest `omega`.
    double Peak(double omega) const {
        if (padded / 2 < 3) return 0;
        const std::size_t nearest = Nearest(omega);
        return std::max({power[nearest - 1], power[nearest], power[nearest + 1]});
    }

private:
    std::size_t Nearest(double omega) const {
        const double bin = omega / kTwoPi * static_cast<double>(padded);
        return static_cast<std::size_t>(
            std::clamp(std::nearbyint(bin), 1.0, static_cast<double>(padded / 2 - 2)));
    }
};

// The fundamental of a tone read from the spectrum is looked for this many times below it at
// most (and no lower than kLowestCycles), where the spectrum's peak there is at least
// kSubharmonicPeak of the tone's.
constexpr int kMostSubharmonic = 32;
constexpr double kSubharmonicPeak = 0.25;
// ... and the fundamental fitted there must lie within this many cycles a block of the whole
// fraction, as a fold of a harmonic above half the rate may stand near it as high
// (or the crossings' period that far of it, where noise hides the fundamental from its fit).
constexpr double kSubharmonicMatch = 0.05;
// The bins of the padded spectrum either side of a tone that its own main lobe covers.
constexpr double kOwnBins = 4;

// Seeds from the most prominent peak of the block's windowed spectrum, zero-padded to a power of
// two: where the crossings fail (the tone under the noise, a click that moves the midline), the
// peak holds as long as the tone stands out of the noise in the fit's own bandwidth. Prominent
// rather than largest, so that a tone beside strong low-frequency noise is found. The peak's bin
// is refined by a parabola through the logarithms of it and its neighbours, which for the Hann
// window lands well inside the fit's reach.
void SpectrumSeeds(const Block& block, std::vector<double>& seeds, Spectrum& spectrum) {
    seeds.clear();
    thread_local std::vector<double> data;
    thread_local std::vector<double> twiddles;
    thread_local std::vector<double> group;
    std::vector<double>& power = spectrum.power;
    // exp(-2πik/padded) for the bins, kept per size like the transform's own.
    thread_local std::vector<double> turns;
    std::size_t padded = 16;
    while (padded < static_cast<std::size_t>(block.frames)) padded <<= 1;
    const std::size_t half = padded / 2;
    data.assign(padded, 0);  // `half` complex points: frames 2k and 2k+1
    const double mean = block.ysum / block.n;
    const std::int32_t upper = block.frames - block.frames / 2;
    const std::int32_t lower = block.frames / 2;
    for (std::int32_t k = 0; k < block.pairs; ++k) {
        const auto pair = static_cast<std::size_t>(k);
        const double w_mean = block.weight[pair] * mean;
        data[static_cast<std::size_t>(upper + k)] =
            0.5 * (block.even[pair] + block.odd[pair]) - w_mean;
        data[static_cast<std::size_t>(lower - 1 - k)] =
            0.5 * (block.even[pair] - block.odd[pair]) - w_mean;
    }
    if (upper != lower)
        data[static_cast<std::size_t>(lower)] = block.middle - block.middle_weight * mean;
    Transform(data, half, twiddles);
    if (turns.size() != padded) {
        turns.resize(padded);
        for (std::size_t k = 0; k < half; ++k) {
            const double angle = -kTwoPi * static_cast<double>(k) / static_cast<double>(padded);
            turns[2 * k] = std::cos(angle);
            turns[2 * k + 1] = std::sin(angle);
        }
    }
    // The spectrum of the real frames from that of their pairs.
    power.assign(half + 1, 0);
    for (std::size_t k = 1; k < half; ++k) {
        const double ar = data[2 * k], ai = data[2 * k + 1];
        const double br = data[2 * (half - k)], bi = -data[2 * (half - k) + 1];
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
        const double or_ = 0.5 * (ai - bi), oi = -0.5 * (ar - br);
        const double c = turns[2 * k], s = turns[2 * k + 1];
        const double xr = er + c * or_ - s * oi;
        const double xi = ei + c * oi + s * or_;
        power[k] = xr * xr + xi * xi;
    }
    spectrum.padded = padded;
    spectrum.frames = block.frames;
    const std::size_t groups = (half + kBackgroundBins - 1) / kBackgroundBins;
    spectrum.background.assign(groups, 0);
    for (std::size_t g = 0; g < groups; ++g) {
        const auto first = power.begin() + static_cast<std::ptrdiff_t>(g * kBackgroundBins);
        const auto last =
            power.begin() + static_cast<std::ptrdiff_t>(std::min(half, (g + 1) * kBackgroundBins));
        group.assign(first, last);
        const auto middle = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
        std::nth_element(group.begin(), middle, group.end());
        spectrum.background[g] = *middle;
    }
    std::size_t peak = 1;
    double most = 0;
    for (std::size_t k = 1; k < half; ++k) {
        const double beside = spectrum.background[k / kBackgroundBins];
        const double prominence = beside > 0
                                      ? power[k] / beside
                                      : (power[k] > 0 ? std::numeric_limits<double>::max() : 0);
        if (prominence > most) peak = k, most = prominence;
    }
    if (!(power[peak] > 0)) return;
    double bin = static_cast<double>(peak);
    if (peak + 1 < half && power[peak - 1] > 0 && power[peak + 1] > 0) {
        const double below = std::log(power[peak - 1]);
        const double at = std::log(power[peak]);
        const double above = std::log(power[peak + 1]);
        const double curve = below - 2 * at + above;
        if (curve < 0) bin += std::clamp(0.5 * (below - above) / curve, -0.5, 0.5);
    }
    const double to_cycles = static_cast<double>(block.frames) / static_cast<double>(padded);
    if (bin * to_cycles >= kLowCycles) {
        seeds.push_back(kTwoPi * bin / static_cast<double>(padded));
        return;
    }
    for (double cycles = kLowestCycles; cycles <= kLowCycles + 1; cycles += kLowSeedStep) {
        seeds.push_back(kTwoPi * cycles / block.frames);
    }
}

// A segment should hold this many periods of the tone at least, so that its smooth edges keep
// the harmonics out of it.
constexpr double kPeriodsPerSegment = 4;

// Offsets from the tone, in cycles a block, at which the residual's sidebands are looked at
// either side of the tone: close by, and farther out for the level of the residual around it.
constexpr std::array<double, 4> kSideOffsets = {1, 2, 4, 6};
constexpr std::size_t kNearSides = 2;  // the first ones

// The residual's modulation of the tone in amplitude, close to the tone and farther out, each as
// the variance per frame of white noise that would leave as much.
//
// The windowed residual's transform either side of the fitted tone, turned by the tone's phase:
// a modulation of the tone's amplitude puts E(Δ) = conj E(-Δ) there, one of its phase
// E(Δ) = -conj E(-Δ), and white noise of σ² half of its σ²·Σw² into each. A disturbance that
// runs much alike over the block (a spur within a cycle or two of the tone, a band of noise no
// wider) moves the tone's phase, which the fit takes for a change of its frequency; what it
// leaves is the modulation in amplitude that came with it. The segments' spread hardly sees
// such a disturbance, the sidebands do.
struct SideBands {
    double near = 0;
    double far = 0;
};

// The transform at the tone's frequency plus or minus a few cycles a block is taken as that at
// the tone's own frequency in chunks of pairs, each turned by the offset at its middle. A chunk
// holds a power of two of pairs, at most kMostSideChunkPairs, over which the farthest offset
// turns by kSideChunkTurn radians at most: that changes the sidebands' power by far less than
// their own scatter.
constexpr std::int32_t kMostSideChunkPairs = 64;
constexpr double kSideChunkTurn = 0.25;
static_assert(kRecurrencePairs % kMostSideChunkPairs == 0);

std::int32_t SideChunkPairs(std::int32_t frames) {
    const double most = kSideChunkTurn * frames / (kTwoPi * kSideOffsets.back());
    std::int32_t pairs = kMostSideChunkPairs;
    while (pairs > kLanes && pairs > most) pairs /= 2;
    return pairs;
}

// Gathers the sidebands chunk by chunk from the pairs' windowed residuals summed (E) and
// differenced (O), times cos and sin of the tone's w·t: per offset Σ E·c·cos(Δt),
// Σ E·s·sin(Δt), Σ O·s·cos(Δt), Σ O·c·sin(Δt).
class SideBandSums {
public:
    SideBandSums(double bin, std::int32_t chunk_pairs) : bin_(bin), chunk_pairs_(chunk_pairs) {
        for (std::size_t side = 0; side < kSideOffsets.size(); ++side) {
            turn_c_[side] = std::cos(kSideOffsets[side] * bin * chunk_pairs);
            turn_s_[side] = std::sin(kSideOffsets[side] * bin * chunk_pairs);
        }
    }

    // One chunk's sums, the chunk's middle at `middle_t`; the offsets' cos and sin come from the
    // previous chunk's when it lay a whole chunk before. The offsets run in vector lanes.
    void AddChunk(double middle_t, double ec, double es, double oc, double os) {
        if (middle_t != next_middle_) {
            for (std::size_t side = 0; side < kSideOffsets.size(); ++side) {
                side_c_[side] = std::cos(kSideOffsets[side] * bin_ * middle_t);
                side_s_[side] = std::sin(kSideOffsets[side] * bin_ * middle_t);
            }
        }
        ec_ += ec * side_c_;
        es_ += es * side_s_;
        os_ += os * side_c_;
        oc_ += oc * side_s_;
        const Lanes next_c = side_c_ * turn_c_ - side_s_ * turn_s_;
        side_s_ = side_s_ * turn_c_ + side_c_ * turn_s_;
        side_c_ = next_c;
        next_middle_ = middle_t + chunk_pairs_;
    }

    // The transform at w ± Δ is Σ E·cos((w ± Δ)t) - i·Σ O·sin((w ± Δ)t), turned by the
    // conjugate of the tone's a - ib; `ww` is Σw² over the block.
    SideBands Finish(double a, double b, double ww) const {
        const double amplitude = std::hypot(a, b);
        if (!(amplitude > 0) || !(ww > 0)) return {};
        const double tone_c = a / amplitude;
        const double tone_s = b / amplitude;
        const auto turned = [&](double re, double im) {
            return std::pair{re * tone_c - im * tone_s, im * tone_c + re * tone_s};
        };
        SideBands bands;
        for (std::size_t side = 0; side < kSideOffsets.size(); ++side) {
            const auto [above_re, above_im] =
                turned(ec_[side] - es_[side], -(os_[side] + oc_[side]));
            const auto [below_re, below_im] =
                turned(ec_[side] + es_[side], -(os_[side] - oc_[side]));
            const double am_re = 0.5 * (above_re + below_re);
            const double am_im = 0.5 * (above_im - below_im);
            (side < kNearSides ? bands.near : bands.far) += am_re * am_re + am_im * am_im;
        }
        // White noise of σ² leaves σ²·Σw²/4 in each side's modulation in amplitude.
        bands.near /= 0.25 * static_cast<double>(kNearSides) * ww;
        bands.far /= 0.25 * static_cast<double>(kSideOffsets.size() - kNearSides) * ww;
        return bands;
    }

private:
    double bin_;
    std::int32_t chunk_pairs_;
    double next_middle_ = std::numeric_limits<double>::quiet_NaN();
    static_assert(kSideOffsets.size() == kLanes);
    Lanes side_c_{}, side_s_{}, turn_c_{}, turn_s_{};
    Lanes ec_{}, es_{}, os_{}, oc_{};
};

// A tone modulated slowly within the block, by a spur closer than a cycle or two a block or by a
// band of noise no wider, moves in amplitude and in phase alike: a spur ε at d cycles a block
// from the tone is a modulation ε·exp(i(πds + θ)) over s = t/h from -1 to 1, h = N/2, in
// amplitude its real part and in phase its imaginary one. The fit takes the phase's slope for a
// change of its frequency, which the residual cannot show; the rest stays in it. Over s, in
// polynomials orthogonal under the window, the modulation is c0 + c1·P1 + c2·P2 + ...; for a
// spur, whatever θ, the phase's slope Im c1 is at most 2|c2|/(πd) (a block's worst one, where
// the amplitude's slope Re c1 is zero and its curvature largest, has it), and |c3| = 1.06 d·|c2|
// and |c4| = 0.82 d²·|c2| up to a cycle a block (a little more at a cycle), which tell d. A band
// of noise about the tone has the amplitude's slope as large as the phase's on the whole. Both
// count, each coefficient beyond what white noise would leave, d no closer than
// kModulationNearest. A spur closer, or one whose curvature a block's noise hides, moves the
// tone no further than the noise would for a block that looks like a clean tone at the moved
// frequency: nothing in the block tells the two apart. A change of amplitude alone (a drop-out)
// moves the phase not at all; its c3 lies in line with its c2, where a beat's stands at right
// angles to it (ModulationFloor).
//
// The coefficients come from the residual's sums chunk by chunk (ChunkSums), each taken at the
// chunk's middle: over a pair's frames at t and -t, Σ w·r·g·e^(-iwt) is g·(E·cos - i·O·sin) for
// g even in t and g·(O·cos - i·E·sin) for g odd, and the modulation's Σ w·g·m is twice that over
// the tone's a - ib.
constexpr double kModulationNearest = 0.1;  // cycles a block
// Each coefficient's square counts beyond this many times what white noise would leave in it.
constexpr double kModulationNoise = 9;
// A tone of fewer cycles a block is not told from its modulation this way.
constexpr double kModulationCycles = 4;
// |c3|/|c2| and |c4|/|c2| over d and d², at most, up to a cycle a block.
constexpr double kThirdOverSecond = 1.12;
constexpr double kFourthOverSecond = 0.93;

// The modulation's coefficients c1 to c4, and what white noise of σ² = 1 per frame would leave
// in the square of each one's real or imaginary part.
struct SlowModulation {
    std::array<std::complex<double>, 4> c{};
    std::array<double, 4> unit{};
};

// Polynomials orthogonal under the window over a block's chunks: even 1, s², s⁴ and odd s, s³,
// each as its values at the chunks' middles, with Σw·P² and Σw²·P². They depend only on the
// block's length, so each thread keeps those of the last length it met.
struct ModulationPolynomials {
    std::int32_t frames = 0;
    std::size_t chunks = 0;
    std::array<std::vector<double>, 5> values;
    std::array<double, 5> norm{}, noise{};
};

const ModulationPolynomials& PolynomialsFor(const Block& block,
                                            const std::vector<precise::ChunkSums>& chunks) {
    thread_local ModulationPolynomials table;
    if (table.frames == block.frames && table.chunks == chunks.size()) return table;
    table.frames = block.frames;
    table.chunks = chunks.size();
    const double half = 0.5 * block.frames;
    // Each chunk's s and its frames' Σw and Σw², w = (1 + cos(2πt/N))/2.
    std::vector<double> at_s, weight, weight_squared;
    double start = 0;
    for (const precise::ChunkSums& chunk : chunks) {
        const double count = 2 * (chunk.middle_t - block.first_t - start) + 1;
        start += count;
        const double w = 0.5 + 0.5 * std::cos(kTwoPi * chunk.middle_t / block.frames);
        at_s.push_back(chunk.middle_t / half);
        weight.push_back(2 * count * w);
        weight_squared.push_back(2 * count * w * w);
    }
    for (std::size_t order = 0; order < table.values.size(); ++order) {
        std::vector<double>& p = table.values[order];
        p.assign(at_s.size(), 1.0);
        for (std::size_t k = 0; k < p.size(); ++k) {
            for (std::size_t power = 0; power < order; ++power) p[k] *= at_s[k];
        }
        for (std::size_t lower = order % 2; lower < order; lower += 2) {
            const std::vector<double>& q = table.values[lower];
            double pq = 0, qq = 0;
            for (std::size_t k = 0; k < p.size(); ++k) {
                pq += weight[k] * p[k] * q[k];
                qq += weight[k] * q[k] * q[k];
            }
            if (qq > 0) {
                for (std::size_t k = 0; k < p.size(); ++k) p[k] -= pq / qq * q[k];
            }
        }
        table.norm[order] = 0;
        table.noise[order] = 0;
        for (std::size_t k = 0; k < p.size(); ++k) {
            table.norm[order] += weight[k] * p[k] * p[k];
            table.noise[order] += weight_squared[k] * p[k] * p[k];
        }
    }
    return table;
}

SlowModulation SlowModulationOf(const Block& block, double a, double b,
                                const std::vector<precise::ChunkSums>& chunks) {
    const double amplitude_squared = a * a + b * b;
    if (!(amplitude_squared > 0) || chunks.empty()) return {};
    const ModulationPolynomials& polynomials = PolynomialsFor(block, chunks);
    // The sums as complex values, for the even and the odd polynomials.
    std::array<double, 5> re{}, im{};
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const precise::ChunkSums& chunk = chunks[k];
        for (std::size_t order = 1; order < re.size(); ++order) {
            const double p = polynomials.values[order][k];
            re[order] += p * (order % 2 == 0 ? chunk.ec : chunk.oc);
            im[order] -= p * (order % 2 == 0 ? chunk.os : chunk.es);
        }
    }
    SlowModulation modulation;
    for (std::size_t order = 1; order < re.size(); ++order) {
        const double norm = polynomials.norm[order];
        if (!(norm > 0)) return {};
        // 2·R·(a + ib)/A² over Σw·P².
        const double scale = 2 / (amplitude_squared * norm);
        modulation.c[order - 1] = {scale * (re[order] * a - im[order] * b),
                                   scale * (im[order] * a + re[order] * b)};
        modulation.unit[order - 1] =
            2 * polynomials.noise[order] / (amplitude_squared * norm * norm);
    }
    return modulation;
}

// The variance of w that the modulation leaves beside white noise of σ² = `white` per frame,
// each coefficient's square counted beyond kModulationNoise times what the noise leaves in it.
double ModulationFloor(const Block& block, const SlowModulation& modulation, double white,
                       double cycles) {
    if (cycles < kModulationCycles) return 0;
    // A square beyond kModulationNoise times what the noise leaves in it, of `parts` parts.
    const auto beyond = [&](double square, std::size_t k, double parts) {
        return std::max(0.0, square - parts * kModulationNoise * white * modulation.unit[k]);
    };
    const auto& [c1, c2, c3, c4] = modulation.c;
    const double slope = beyond(c1.real() * c1.real(), 0, 1);
    const double second = beyond(std::norm(c2), 1, 2);
    const double third = beyond(std::norm(c3), 2, 2);
    const double fourth = beyond(std::norm(c4), 3, 2);
    if (!(second > 0) && !(slope > 0)) return 0;
    double nearest = kModulationNearest;
    // A beat's c3 stands at right angles to its c2 (c3 = i·1.06d·c2 about); a change of
    // amplitude alone leaves them in line, and moves the phase not at all. Both terms count by
    // the share at right angles, where the noise lets it be told.
    double beat = 1;
    if (second > 0) {
        nearest = std::max({nearest, std::sqrt(third / second) / kThirdOverSecond,
                            std::sqrt(std::sqrt(fourth / second) / kFourthOverSecond)});
        const std::complex<double> along = c3 * std::conj(c2) / std::abs(c2);
        const double in_line = beyond(along.real() * along.real(), 2, 1);
        const double across = beyond(along.imag() * along.imag(), 2, 1);
        if (in_line > 0) beat = across / (in_line + across);
    }
    const double per_second = 2 / (std::numbers::pi * nearest);
    // The amplitude's slope speaks for the phase's only where the modulation is slow: a faster
    // one leaves a slope of its own.
    const double slow = kModulationNearest / nearest;
    const double half = 0.5 * block.frames;
    // The phase's slope over s is h times that over t.
    return beat * (slow * slow * slope + per_second * per_second * second) / (half * half);
}

// The variance of the fitted w from the residual itself rather than from a model of the noise:
// the fit's w moves by Σ u(t)·w(t)·r(t) for a residual r, so the residual's share in each of
// some thirty segments of the block, squared and summed, tells how far it can have moved. Noise
// that is not white near the tone (brown or narrow-band noise, another tone inside the window's
// main lobe), a tone that drops out, jumps or clicks inside the block all show there, and
// widen it; harmonics and noise far from the tone cancel within each smooth segment. A slow
// disturbance (a beat with a spur close by, a wandering phase) moves neighbouring segments'
// shares alike, which their squares alone would take for independent: their products up to a
// few segments apart count too, as for the variance of a sum of correlated terms. For white
// noise it comes out as the usual covariance, from fewer degrees of freedom. Also gives
// the white noise's variance that would leave the same spread, for the tone-to-noise rule.
struct SegmentSpread {
    double variance = 0;        // of w
    double white_variance = 0;  // σ² per frame of the equivalent white noise
    // ... from the shares' squares alone, which scatter less for white noise: for the
    // tone-to-noise rule, which a tone near its limit should not fail by the scatter of the
    // wider estimates
    double square_white_variance = 0;
    double unit_variance = 0;  // of w for white noise of σ² = 1: Σw²u², about
    SideBands bands;           // gathered in the same pass over the block
    // The tone's slow modulation, from the same pass
    SlowModulation modulation;
};

precise::ShareCoefficients CoefficientsOf(const PassResult& fit) {
    const double half_u_t = 0.5 * fit.influence[3];
    return {.twice_a = 2 * fit.a,
            .twice_b = 2 * fit.b,
            .twice_offset = 2 * fit.offset,
            .half_u_cos = 0.5 * fit.influence[0],
            .half_u_sin = 0.5 * fit.influence[1],
            .half_u_one = 0.5 * fit.influence[2],
            .half_u_t_a = half_u_t * fit.a,
            .half_u_t_b = half_u_t * fit.b};
}

TIMBRALON_AVX2_CLONE
SegmentSpread SpreadOverSegments(const Block& block, const Settled& settled,
                                 const SegmentTable& table) {
    const PassResult& fit = settled.fit;
    const std::int32_t half_segments = table.half_segments;
    const std::size_t segment_count = static_cast<std::size_t>(2 * half_segments + 1);
    // Two passes: the pairs' shares in vector lanes into scratch, then each segment's sums of
    // them with and without its fade, so that no lane has to know which segment it is in.
    thread_local std::vector<double> up_shares;
    thread_local std::vector<double> down_shares;
    thread_local std::vector<precise::ChunkSums> chunks;
    const auto count = static_cast<std::size_t>(block.pairs);
    up_shares.resize(count);
    down_shares.resize(count);
    double* const ups = up_shares.data();
    double* const downs = down_shares.data();
    const double* const fades = table.fade.data();
    const std::int32_t chunk_pairs = SideChunkPairs(block.frames);
    precise::PairShares({.weight = block.weight.data(),
                         .even = block.even.data(),
                         .odd = block.odd.data(),
                         .pairs = block.pairs,
                         .first_t = block.first_t},
                        CoefficientsOf(fit), settled.omega, chunk_pairs, ups, downs, chunks);
    SideBandSums sides(kTwoPi / block.frames, chunk_pairs);
    for (const precise::ChunkSums& chunk : chunks) {
        sides.AddChunk(chunk.middle_t, chunk.ec, chunk.es, chunk.oc, chunk.os);
    }

    // 0: the middle, then outwards, t > 0 then t < 0.
    std::array<double, 2 * kMostHalfSegments + 1> shares{};
    const auto mirror = static_cast<std::size_t>(half_segments);
    for (std::size_t inner = 0; inner < mirror; ++inner) {
        const std::int32_t begin = table.starts[inner];
        const std::int32_t end = table.starts[inner + 1];
        Lanes up_all{}, up_faded{}, down_all{}, down_faded{};
        std::int32_t k = begin;
        for (; k + kLanes <= end; k += kLanes) {
            const auto at = static_cast<std::size_t>(k);
            Lanes up, down, f;
            LoadLanes(ups + at, up);
            LoadLanes(downs + at, down);
            LoadLanes(fades + at, f);
            up_all += up;
            up_faded += f * up;
            down_all += down;
            down_faded += f * down;
        }
        double up_sum = Total(up_all), up_inner = Total(up_faded);
        double down_sum = Total(down_all), down_inner = Total(down_faded);
        for (; k < end; ++k) {
            const auto at = static_cast<std::size_t>(k);
            up_sum += ups[at];
            up_inner += fades[at] * ups[at];
            down_sum += downs[at];
            down_inner += fades[at] * downs[at];
        }
        shares[inner] += up_inner;
        shares[inner == 0 ? 0 : inner + mirror] += down_inner;
        shares[inner + 1] += up_sum - up_inner;
        shares[inner + 1 + mirror] += down_sum - down_inner;
    }
    // The shares in time order, and the sum of their products up to kShareLags apart.
    std::array<double, kMostSegments> ordered{};
    for (std::size_t inner = 0; inner <= mirror; ++inner) {
        ordered[mirror + inner] = shares[inner];
        if (inner > 0) ordered[mirror - inner] = shares[inner + mirror];
    }
    double squares = 0, products = 0;
    for (std::size_t p = 0; p < segment_count; ++p) {
        double near = 0;
        for (std::size_t lag = 1; p + lag < segment_count; ++lag) {
            const double weight = LagWeight(lag);
            if (weight <= 0) break;
            near += 2 * weight * ordered[p + lag];
        }
        squares += ordered[p] * ordered[p];
        products += ordered[p] * (ordered[p] + near);
    }
    // Each as white noise would leave it; the larger counts. For white noise the two agree, the
    // products scattering a little more; a slow disturbance, whose shares run alike over
    // neighbouring segments, widens the products' sum and not the squares'.
    const double square_sum = squares / table.square_share;
    const double sum = std::max(square_sum, products / table.lag_share);
    // White noise of σ² = 1 would move w by Σw²u², which the fit's own covariance gives closely
    // enough: the weights widen it by Σw²t² / Σwt², as in Solve.
    const double unit = fit.influence[3] * (block.wwtt / block.tt);
    SegmentSpread spread;
    spread.unit_variance = unit;
    spread.white_variance = unit > 0 ? sum / unit : 0;
    spread.square_white_variance = unit > 0 ? square_sum / unit : 0;
    spread.bands = sides.Finish(fit.a, fit.b, block.ww);
    spread.modulation = SlowModulationOf(block, fit.a, fit.b, chunks);
    spread.variance = spread.white_variance * unit;
    return spread;
}

// ---- Harmonics ----
//
// A waveform with harmonics (a square, a pulse, a sawtooth) leaves them in the residual of the
// fitted sine, where they count as noise: as the residual's power for a tone of few periods a
// block, and in segments too short to hold them whole. Where the residual shows them, they are
// fitted at whole multiples of the fitted frequency (amplitudes and phases by linear least
// squares, the frequency given) and taken out of the block; the fundamental is then fitted
// again to what is left, whose residual is the noise and whatever the harmonics fitted leave.

// The harmonics looked at, the fundamental counted, and how far where one folds to must lie
// from where each fitted before it folds, from the offset and from half the rate (its own
// mirror image), in cycles a block, for it to be fitted.
constexpr std::size_t kMostHarmonics = 256;
constexpr double kHarmonicMarginCycles = 3;

// The residual is looked at for harmonics only where its power per frame exceeds this many
// times the rounding's, and this fraction of the tone's: a clean tone, or one at 60 dB, costs
// nothing more.
constexpr double kHarmonicRounding = 4;
constexpr double kHarmonicResidual = 1e-5;

// The second or the third harmonic must carry this many times the residual's power in the
// fit's bandwidth, as a tone must for kMinToneToNoise: noise alone puts about one there.
constexpr double kMinHarmonicToResidual = kMinToneToNoise;
// ... and this many times the power beside it, kHarmonicBesideCycles away at most.
constexpr double kMinHarmonicToBeside = 10;
constexpr double kHarmonicBesideCycles = 2;

// Solves the symmetric positive definite n×n system `a` (row-major, overwritten) · x = b in
// place by Cholesky; false when `a` is not positive definite in floating point.
// Σ x[k]·y[k] for k below `count`, four products in the lanes.
TIMBRALON_AVX2_CLONE
double Dot(const double* x, const double* y, std::size_t count) {
    Lanes sum{};
    std::size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        Lanes a, b;
        LoadLanes(x + k, a);
        LoadLanes(y + k, b);
        sum += a * b;
    }
    double total = Total(sum);
    for (; k < count; ++k) total += x[k] * y[k];
    return total;
}

bool SolveCholesky(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
    double* const rows = a.data();
    for (std::size_t j = 0; j < n; ++j) {
        const double* row_j = rows + j * n;
        const double diagonal = rows[j * n + j] - Dot(row_j, row_j, j);
        if (!(diagonal > 0)) return false;
        rows[j * n + j] = std::sqrt(diagonal);
        for (std::size_t i = j + 1; i < n; ++i) {
            const double value = rows[i * n + j] - Dot(rows + i * n, row_j, j);
            rows[i * n + j] = value / rows[j * n + j];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = (b[i] - Dot(rows + i * n, b.data(), i)) / rows[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t k = i + 1; k < n; ++k) b[i] -= rows[k * n + i] * b[k];
        b[i] /= rows[i * n + i];
    }
    return true;
}

// cos and sin of w·t for four consecutive pairs in the lanes, turned by 4w a step and started
// again from the library's values every kRecurrencePairs pairs, as in SumPass.
class PairTurns {
public:
    PairTurns(double omega, double first_t)
        : omega_(omega),
          first_t_(first_t),
          step_c_(std::cos(kLanes * omega)),
          step_s_(std::sin(kLanes * omega)) {}

    // The lanes for the pairs from `i` on; called with i = 0, kLanes, 2·kLanes, ...
    void At(std::int32_t i, Lanes& c, Lanes& s) {
        if (i % kRecurrencePairs == 0) {
            for (int lane = 0; lane < kLanes; ++lane) {
                const double t = first_t_ + i + lane;
                c_[lane] = std::cos(omega_ * t);
                s_[lane] = std::sin(omega_ * t);
            }
        }
        c = c_, s = s_;
        const Lanes next_c = c_ * step_c_ - s_ * step_s_;
        s_ = s_ * step_c_ + c_ * step_s_;
        c_ = next_c;
    }

private:
    double omega_, first_t_, step_c_, step_s_;
    Lanes c_{}, s_{};
};

// Σ E·cos(kwt) (with the middle frame) and Σ O·sin(kwt) over the block's pairs for k = 0 to
// `most`, by Chebyshev's recurrence over k, four pairs in the lanes.
TIMBRALON_AVX2_CLONE
void HarmonicSums(const Block& block, double omega, std::size_t most, std::vector<double>& cos_sums,
                  std::vector<double>& sin_sums) {
    // The sums by k in lanes, kept as doubles: a vector of Lanes would lose their alignment.
    thread_local std::vector<double> cos_lanes, sin_lanes;
    cos_lanes.assign(kLanes * (most + 1), 0);
    sin_lanes.assign(kLanes * (most + 1), 0);
    const auto add = [](std::vector<double>& into, std::size_t k, const Lanes& value) {
        Lanes sum;
        LoadLanes(&into[kLanes * k], sum);
        sum += value;
        std::memcpy(&into[kLanes * k], &sum, sizeof sum);
    };
    const std::int32_t whole = block.pairs / kLanes * kLanes;
    PairTurns turns(omega, block.first_t);
    for (std::int32_t i = 0; i < whole; i += kLanes) {
        const auto at = static_cast<std::size_t>(i);
        Lanes c, s, e, o;
        turns.At(i, c, s);
        LoadLanes(&block.even[at], e);
        LoadLanes(&block.odd[at], o);
        const Lanes twice_c = c + c;
        Lanes c_before = {1, 1, 1, 1}, s_before{};
        add(cos_lanes, 0, e);
        add(cos_lanes, 1, e * c);
        add(sin_lanes, 1, o * s);
        for (std::size_t k = 2; k <= most; ++k) {
            const Lanes c_next = twice_c * c - c_before;
            const Lanes s_next = twice_c * s - s_before;
            c_before = c, s_before = s, c = c_next, s = s_next;
            add(cos_lanes, k, e * c);
            add(sin_lanes, k, o * s);
        }
    }
    cos_sums.assign(most + 1, 0);
    sin_sums.assign(most + 1, 0);
    for (std::size_t k = 0; k <= most; ++k) {
        Lanes sum;
        LoadLanes(&cos_lanes[kLanes * k], sum);
        cos_sums[k] = Total(sum);
        LoadLanes(&sin_lanes[kLanes * k], sum);
        sin_sums[k] = Total(sum);
    }
    cos_sums[0] += block.middle;
    for (std::int32_t i = whole; i < block.pairs; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const double t = block.first_t + i;
        for (std::size_t k = 0; k <= most; ++k) {
            cos_sums[k] += block.even[at] * std::cos(static_cast<double>(k) * omega * t);
            sin_sums[k] += block.odd[at] * std::sin(static_cast<double>(k) * omega * t);
        }
    }
}

// |Σ w·y·exp(-iαt)|² over the block.
double PowerAt(const Block& block, double alpha) {
    double re = block.middle, im = 0;
    for (std::int32_t start = 0; start < block.pairs; start += kRecurrencePairs) {
        const std::int32_t stop = std::min(block.pairs, start + kRecurrencePairs);
        double c = std::cos(alpha * (block.first_t + start));
        double s = std::sin(alpha * (block.first_t + start));
        const double step_c = std::cos(alpha), step_s = std::sin(alpha);
        for (std::int32_t i = start; i < stop; ++i) {
            const auto at = static_cast<std::size_t>(i);
            re += block.even[at] * c;
            im += block.odd[at] * s;
            const double next_c = c * step_c - s * step_s;
            s = s * step_c + c * step_s;
            c = next_c;
        }
    }
    return re * re + im * im;
}

// Whether the residual of the settled fit holds harmonics worth fitting.
bool ShowsHarmonics(const Block& block, const Settled& settled, double step) {
    const double residual = settled.fit.rss / std::max(1.0, block.n - 4);
    const double tone = 0.5 * (settled.fit.a * settled.fit.a + settled.fit.b * settled.fit.b);
    if (!(residual > kHarmonicRounding * kRoundingVariance * step * step) ||
        !(residual > kHarmonicResidual * tone)) {
        return false;
    }
    thread_local std::vector<double> cos_sums, sin_sums;
    HarmonicSums(block, settled.omega, 3, cos_sums, sin_sums);
    // Beside a harmonic, half the spacing of the harmonics or two cycles a block away, where the
    // window leaks little of it.
    const double cycles = settled.omega / kTwoPi * block.frames;
    const double beside = std::min(kHarmonicBesideCycles, 0.5 * cycles) * kTwoPi / block.frames;
    for (std::size_t k = 2; k <= 3; ++k) {
        // The harmonic's amplitude is about 2·|sum|/Σw; it must carry amplitude²·Σw/2 beyond
        // kMinHarmonicToResidual times the residual per frame, and stand out of what lies
        // beside it: noise whose power crowds at low frequencies (brown noise) has as much
        // there as at the multiple.
        const double power = cos_sums[k] * cos_sums[k] + sin_sums[k] * sin_sums[k];
        if (!(2 * power > kMinHarmonicToResidual * residual * block.n)) continue;
        const double at = static_cast<double>(k) * settled.omega;
        if (power > kMinHarmonicToBeside *
                        std::max(PowerAt(block, at - beside), PowerAt(block, at + beside))) {
            return true;
        }
    }
    return false;
}

// Whether what the settled fit leaves of the block holds a second or a third harmonic of it:
// kMinHarmonicToResidual times the power that white noise of the residual's level leaves at the
// multiple (σ²·Σw²). The fitted sine's own share at the multiple, which the window leaks there
// from a tone of few cycles a block, is taken out first; unlike ShowsHarmonics, nothing asks the
// harmonic to stand out of what lies beside it.
bool ResidualHoldsHarmonics(const Block& block, const Settled& settled) {
    const PassResult& fit = settled.fit;
    const double white = fit.rss / std::max(1.0, block.n - 4);
    thread_local std::vector<double> cos_sums, sin_sums;
    HarmonicSums(block, settled.omega, 3, cos_sums, sin_sums);
    const auto window_cos = [&](std::size_t k) {
        return Windowed(block, static_cast<double>(k) * settled.omega).cos;
    };
    for (std::size_t k = 2; k <= 3; ++k) {
        // Σw·cos(wt)·cos(kwt) and Σw·sin(wt)·sin(kwt) from the window's sums at (k ± 1)w.
        const double below = window_cos(k - 1), above = window_cos(k + 1);
        const double re = cos_sums[k] - fit.a * 0.5 * (below + above) - fit.offset * window_cos(k);
        const double im = sin_sums[k] - fit.b * 0.5 * (below - above);
        if (re * re + im * im > kMinHarmonicToResidual * white * block.ww) return true;
    }
    return false;
}

// Fits the fundamental and its harmonics at `omega` to `block` and writes the block less the
// harmonics (from the second on) into `into`, which holds a copy of `block`. Harmonics above
// half the rate fold back, as a waveform that was not band-limited before it was sampled has
// them: at whole t (or half-whole t, where a turn by 2π changes the sign) the column of kw is
// that of the frequency it folds to, so that they are fitted as they are. A harmonic that folds
// to within kHarmonicMarginCycles of one fitted already, of the offset or of half the rate is
// left out. Returns the number of harmonics taken out, 0 when none could be.
TIMBRALON_AVX2_CLONE
std::size_t RemoveHarmonics(const Block& block, double omega, Block& into) {
    const double margin = kHarmonicMarginCycles * kTwoPi / block.frames;
    const std::size_t most = kMostHarmonics;
    // The harmonics fitted, the fundamental first, and where they fold to.
    thread_local std::vector<std::size_t> fitted;
    thread_local std::vector<double> folded;
    fitted.assign(1, 1);
    folded.assign(1, omega);
    for (std::size_t k = 2; k <= most; ++k) {
        const double at = std::abs(WrappedAngle(static_cast<double>(k) * omega));
        if (at < margin || at > std::numbers::pi - margin) continue;
        bool apart = true;
        for (const double other : folded) apart = apart && std::abs(at - other) >= margin;
        if (!apart) continue;
        fitted.push_back(k);
        folded.push_back(at);
    }
    if (fitted.size() < 2) return 0;
    thread_local std::vector<double> cos_sums, sin_sums, kernel, normal, cos_x, sin_x;
    HarmonicSums(block, omega, most, cos_sums, sin_sums);
    // Σw·cos(mwt) for m = 0 to 2·most; the products of the columns follow from them.
    kernel.resize(2 * most + 1);
    kernel[0] = block.n;
    for (std::size_t m = 1; m <= 2 * most; ++m) {
        kernel[m] = Windowed(block, static_cast<double>(m) * omega).cos;
    }
    const auto apart = [](std::size_t j, std::size_t k) { return j > k ? j - k : k - j; };
    // The cosines with the offset first, then the sines.
    const std::size_t count = fitted.size();
    const std::size_t cos_count = count + 1;
    normal.assign(cos_count * cos_count, 0);
    cos_x.assign(cos_count, 0);
    for (std::size_t a = 0; a < cos_count; ++a) {
        const std::size_t j = a == 0 ? 0 : fitted[a - 1];
        cos_x[a] = cos_sums[j];
        for (std::size_t b = 0; b < cos_count; ++b) {
            const std::size_t k = b == 0 ? 0 : fitted[b - 1];
            normal[a * cos_count + b] = 0.5 * (kernel[apart(j, k)] + kernel[j + k]);
        }
    }
    if (!SolveCholesky(normal, cos_x, cos_count)) return 0;
    normal.assign(count * count, 0);
    sin_x.assign(count, 0);
    for (std::size_t a = 0; a < count; ++a) {
        const std::size_t j = fitted[a];
        sin_x[a] = sin_sums[j];
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t k = fitted[b];
            normal[a * count + b] = 0.5 * (kernel[apart(j, k)] - kernel[j + k]);
        }
    }
    if (!SolveCholesky(normal, sin_x, count)) return 0;
    // The coefficients by harmonic number, zero for those left out and for the fundamental.
    thread_local std::vector<double> cos_by_k, sin_by_k;
    cos_by_k.assign(most + 1, 0);
    sin_by_k.assign(most + 1, 0);
    for (std::size_t a = 1; a < count; ++a) {
        cos_by_k[fitted[a]] = cos_x[a + 1];
        sin_by_k[fitted[a]] = sin_x[a];
    }
    // The pairs less the harmonics: h(t) + h(-t) = 2·Σc_k·cos(kwt), h(t) - h(-t) = 2·Σs_k·sin.
    // Four pairs in the lanes, by Chebyshev's recurrence over k as in HarmonicSums.
    const auto take = [&](std::int32_t i, const Lanes& even_h, const Lanes& odd_h, int lanes,
                          double& ysum, double& yy) {
        for (int lane = 0; lane < lanes; ++lane) {
            const auto at = static_cast<std::size_t>(i + lane);
            const double w = block.weight[at];
            const double even = block.even[at] - 2 * w * even_h[lane];
            const double odd = block.odd[at] - 2 * w * odd_h[lane];
            into.even[at] = even;
            into.odd[at] = odd;
            ysum += even;
            // w·(y(t)² + y(-t)²) from the pair's weighted sum and difference.
            if (w > 0) yy += (even * even + odd * odd) / (2 * w);
        }
    };
    double ysum = 0, yy = 0;
    PairTurns turns(omega, block.first_t);
    for (std::int32_t i = 0; i < block.pairs; i += kLanes) {
        const int lanes = std::min<std::int32_t>(kLanes, block.pairs - i);
        Lanes c, s;
        turns.At(i, c, s);
        const Lanes twice_c = c + c;
        Lanes c_before = {1, 1, 1, 1}, s_before{}, even_h{}, odd_h{};
        for (std::size_t k = 2; k <= most; ++k) {
            const Lanes c_next = twice_c * c - c_before;
            const Lanes s_next = twice_c * s - s_before;
            c_before = c, s_before = s, c = c_next, s = s_next;
            even_h += cos_by_k[k] * c;
            odd_h += sin_by_k[k] * s;
        }
        take(i, even_h, odd_h, lanes, ysum, yy);
    }
    into.middle = block.middle;
    if (block.middle_weight > 0) {
        double harmonics = 0;
        for (std::size_t k = 2; k <= most; ++k) harmonics += cos_by_k[k];
        into.middle = block.middle - block.middle_weight * harmonics;
        ysum += into.middle;
        yy += into.middle * into.middle / block.middle_weight;
    }
    into.ysum = ysum;
    into.yy = yy;
    return count - 1;
}

std::optional<SineFit> FitCleaned(const Block& block, const Settled& settled, std::size_t harmonics,
                                  double step);

// Whether the tone at `omega` stands alone in the spectrum of a block (out of which its
// harmonics were taken): no other bin reaches kSubharmonicPeak of its own peak and stands out
// of the noise beside it as a tone must. A pulse narrower than a
// frame has harmonics that fold back from far above half the rate as high as its fundamental,
// and neither the crossings nor the spectrum tell which line is which; nor does the fit.
bool StandsAlone(const Spectrum& spectrum, double omega) {
    const double own = spectrum.Peak(omega);
    const double bin = omega / kTwoPi * static_cast<double>(spectrum.padded);
    // Below a few cycles a block lie the offset's leakage and brown noise's crowded power.
    const auto first = static_cast<std::size_t>(
        std::ceil(kLowCycles * static_cast<double>(spectrum.padded) / spectrum.frames));
    for (std::size_t k = std::max<std::size_t>(first, 1); k + 1 < spectrum.power.size(); ++k) {
        if (std::abs(static_cast<double>(k) - bin) <= kOwnBins) continue;
        const double beside = spectrum.background[k / kBackgroundBins];
        if (spectrum.power[k] >= std::max(kSubharmonicPeak * own, kMinProminence * beside)) {
            return false;
        }
    }
    return true;
}

bool StandsAlone(const Block& block, double omega) {
    thread_local Spectrum spectrum;
    thread_local std::vector<double> seeds;
    SpectrumSeeds(block, seeds, spectrum);
    return StandsAlone(spectrum, omega);
}

// Fits one channel's block. None when the peak-to-peak amplitude lies below `threshold`, when
// no seed leads to a fit that settles, or when the fitted sine explains no more than noise
// would. `step` is the samples' quantisation step, in sample units.
std::optional<SineFit> FitBlock(const Block& block, std::int32_t threshold, double step) {
    if (block.frames < 16) return std::nullopt;
    const double low = block.low;
    const double high = block.high;
    if (high - low < threshold || high == low) return std::nullopt;
    thread_local Crossings crossings;
    thread_local std::vector<double> scratch;
    thread_local std::vector<double> seeds;

    std::optional<Settled> best;
    const auto consider = [&](std::optional<Settled>& into, double omega) {
        const std::optional<Settled> settled = Converge(block, omega);
        if (settled && (!into || settled->fit.rss < into->fit.rss)) into = settled;
    };
    // The crossings give the seed cheaply; a sine that then explains most of the block's power
    // is the strongest one in it, and the spectrum could find no better.
    {
        const double midline = 0.5 * (block.y_low + block.y_high);
        FindCrossings(block.y, midline, kSeedHysteresis * 0.5 * (block.y_high - block.y_low),
                      crossings);
        const std::optional<double> period = SeedPeriod(crossings, scratch);
        if (period && *period >= 2) {
            double omega = kTwoPi / *period;
            if (*period < kPhaseRefineFrames) omega = RefineByPhase(block.y, midline, omega);
            consider(best, omega);
        }
    }
    // Otherwise the tone must stand out of the noise beside it in the spectrum; of two fits that
    // both do, the smaller residual wins.
    thread_local Spectrum spectrum;
    const bool spectrum_seeded = !best || best->fit.rss > 0.5 * AcPower(block);
    if (spectrum_seeded) {
        SpectrumSeeds(block, seeds, spectrum);
        std::optional<Settled> from_spectrum;
        for (const double omega : seeds) consider(from_spectrum, omega);
        const auto prominence = [&](const std::optional<Settled>& fit) {
            return fit ? spectrum.Prominence(fit->omega) : 0.0;
        };
        const double crossing_omega = best ? best->omega : 0.0;
        const double crossing_prominence = prominence(best);
        const double spectrum_prominence = prominence(from_spectrum);
        // A tone of few periods a block with its harmonics (a pulse) fills the bins beside it
        // with them, which hides it from that comparison: its harmonics standing out of the
        // residual tell it from noise.
        if (crossing_prominence < kMinProminence && !(best && ShowsHarmonics(block, *best, step))) {
            best.reset();
        }
        if (spectrum_prominence < kMinProminence) from_spectrum.reset();
        if (from_spectrum && (!best || from_spectrum->fit.rss < best->fit.rss)) {
            best = from_spectrum;
        }
        // A narrow pulse's harmonics stand about as high as its fundamental, and the fit may
        // have taken one of them: the lowest whole fraction of its frequency that stands as
        // high in the spectrum, and out of the noise beside it, is the fundamental.
        // Where the pulse is narrower than a frame, its harmonics fold back from above half the
        // rate about as high as it: the crossings' period is the fundamental where a harmonic
        // of it folds onto the fit's frequency and it stands as high.
        const double match = kSubharmonicMatch * kTwoPi / block.frames;
        const auto folds_onto = [&](double fundamental, double omega) {
            for (int m = 2; m <= kMostSubharmonic; ++m) {
                if (std::abs(std::abs(WrappedAngle(m * fundamental)) - omega) < m * match) {
                    return true;
                }
            }
            return false;
        };
        if (best && crossing_omega > 0 && std::abs(crossing_omega - best->omega) > match &&
            spectrum.Peak(crossing_omega) >= kSubharmonicPeak * spectrum.Peak(best->omega) &&
            spectrum.Prominence(crossing_omega) >= kMinProminence &&
            folds_onto(crossing_omega, best->omega)) {
            const std::optional<Settled> fundamental = Converge(block, crossing_omega);
            if (fundamental && std::abs(fundamental->omega - crossing_omega) < match) {
                best = fundamental;
            }
        }
        if (best) {
            const double peak = spectrum.Peak(best->omega);
            const double lowest = kTwoPi * kLowestCycles / block.frames;
            for (int m = kMostSubharmonic; m >= 2; --m) {
                const double omega = best->omega / m;
                if (omega < lowest || spectrum.Peak(omega) < kSubharmonicPeak * peak ||
                    spectrum.Prominence(omega) < kMinProminence) {
                    continue;
                }
                const std::optional<Settled> fundamental = Converge(block, omega);
                if (!fundamental) continue;
                // The fundamental fitted there, or the crossings' period, must agree.
                if (std::abs(m * fundamental->omega - best->omega) < match ||
                    std::abs(crossing_omega - omega) < match) {
                    best = fundamental;
                    break;
                }
            }
        }
    }
    if (!best) return std::nullopt;

    // Harmonics in the residual are fitted and taken out, twice over so that they are fitted
    // at the frequency that the fundamental then takes; the rest is read from what is left.
    const Block* fitted = &block;
    std::size_t harmonics = 0;
    if (ShowsHarmonics(block, *best, step)) {
        thread_local Block cleaned;
        cleaned = block;
        std::optional<Settled> again = best;
        for (int round = 0; round < 2 && again; ++round) {
            harmonics = RemoveHarmonics(block, again->omega, cleaned);
            again = harmonics > 0 ? Converge(cleaned, again->omega) : std::nullopt;
        }
        if (again) {
            // A tone among lines as high as itself is not told from them.
            if (!StandsAlone(cleaned, again->omega)) return std::nullopt;
            best = again;
            fitted = &cleaned;
        } else {
            harmonics = 0;
        }
    }
    if (harmonics == 0 && spectrum_seeded && !StandsAlone(spectrum, best->omega)) {
        return std::nullopt;
    }
    return FitCleaned(*fitted, *best, harmonics, step);
}

// What the sine of `fit` at `omega` leaves of a flat block: the median over its kWhiteSegments
// stretches of the variance per frame, which a click or a gap in one of them leaves as it is,
// and how far the loudest stretch stands above it, in deviations of white noise's own scatter.
struct FlatResidual {
    double robust_white = 0;
    double loudest_z = 0;
};
constexpr std::int32_t kWhiteSegments = 128;

FlatResidual ResidualOfFlat(const Block& block, double omega, const PassResult& fit) {
    std::array<double, kWhiteSegments> squares{}, frames{};
    PairTurns turns(omega, block.first_t);
    for (std::int32_t i = 0; i < block.pairs; i += kLanes) {
        Lanes c, s;
        turns.At(i, c, s);
        const int lanes = std::min<std::int32_t>(kLanes, block.pairs - i);
        for (int lane = 0; lane < lanes; ++lane) {
            const auto at = static_cast<std::size_t>(i + lane);
            // y(t) ± y(-t) less the sine's a·2cos(wt) + 2·offset and b·2sin(wt).
            const double even = block.even[at] - 2 * (fit.a * c[lane] + fit.offset);
            const double odd = block.odd[at] - 2 * fit.b * s[lane];
            // The stretches run along t from -N/2 to N/2: the frames at t and at -t lie in
            // stretches on either side of the middle.
            const auto out = static_cast<std::size_t>(std::int64_t{i + lane} *
                                                      (kWhiteSegments / 2) / block.pairs);
            const double at_t = 0.5 * (even + odd), at_minus_t = 0.5 * (even - odd);
            squares[kWhiteSegments / 2 + out] += at_t * at_t;
            squares[kWhiteSegments / 2 - 1 - out] += at_minus_t * at_minus_t;
            frames[kWhiteSegments / 2 + out] += 1;
            frames[kWhiteSegments / 2 - 1 - out] += 1;
        }
    }
    if (block.middle_weight > 0) {
        const double middle = block.middle - fit.a - fit.offset;
        squares[kWhiteSegments / 2] += middle * middle;
        frames[kWhiteSegments / 2] += 1;
    }
    FlatResidual left;
    std::array<double, kWhiteSegments> per_frame{};
    std::size_t filled = 0;
    for (std::size_t k = 0; k < per_frame.size(); ++k) {
        if (frames[k] > 0) per_frame[filled++] = squares[k] / frames[k];
    }
    if (filled == 0) return left;
    const auto begin = per_frame.begin();
    const auto middle = begin + static_cast<std::ptrdiff_t>(filled / 2);
    std::nth_element(begin, middle, begin + static_cast<std::ptrdiff_t>(filled));
    left.robust_white =
        filled % 2 == 1 ? *middle : 0.5 * (*middle + *std::max_element(begin, middle));
    if (!(left.robust_white > 0)) return left;
    for (std::size_t k = 0; k < per_frame.size(); ++k) {
        if (frames[k] == 0) continue;
        // White noise's mean square over n frames scatters by √(2/n) of itself.
        const double z =
            (squares[k] / frames[k] / left.robust_white - 1) / std::sqrt(2 / frames[k]);
        left.loudest_z = std::max(left.loudest_z, z);
    }
    return left;
}

// The uncertainty and the rules of FitBlock for the settled fit to `block`, out of which
// `harmonics` harmonics were taken.
std::optional<SineFit> FitCleaned(const Block& block, const Settled& settled, std::size_t harmonics,
                                  double step) {
    // As many segments as hold kPeriodsPerSegment periods each, within the tables.
    const double cycles = settled.omega / kTwoPi * block.frames;
    std::size_t table = 0;
    while (table + 1 < kSegmentTables &&
           cycles >= 2 * kPeriodsPerSegment * block.segments[table + 1].half_segments) {
        ++table;
    }
    const SegmentSpread spread = SpreadOverSegments(block, settled, block.segments[table]);
    // A disturbance within a cycle or two a block of the tone shows in its sidebands rather than
    // in the segments' spread; what it leaves there beyond the residual farther out counts as
    // noise beside the tone.
    const SideBands& bands = spread.bands;
    const double beside = std::max(0.0, bands.near - bands.far);
    double white = spread.square_white_variance;
    double variance = std::max(spread.variance, beside * spread.unit_variance);
    // With few segments (a tone of few periods a block) their spread is itself uncertain, and
    // harmonics reach into them: the residual taken as white noise is the floor then.
    const bool few =
        cycles < 2 * kPeriodsPerSegment * block.segments[kSegmentTables / 2].half_segments;
    const double rss_white =
        settled.fit.rss /
        std::max(1.0, block.n - 4 - 2 * static_cast<double>(harmonics) * block.ww / block.n);
    if (few) {
        white = std::max(white, rss_white);
        variance = std::max(variance, rss_white * spread.unit_variance);
    }
    const double amplitude = std::hypot(settled.fit.a, settled.fit.b);
    // The rounding of a clean tone to whole steps counts kRoundingWeight times over; the
    // residual holds it once already.
    const double rounding = (kRoundingWeight - 1) * kRoundingVariance * step * step;
    const double noise = std::max(white, kRoundingVariance * step * step);
    // Where the residual crowds about the tone, the tone must stand out of all of it there.
    const bool crowded = bands.near > kCrowdedNearTone * rss_white;
    if (crowded) {
        if (amplitude * amplitude * block.n <
            2 * kMinToneToCrowdedNoise * std::max(noise, bands.near)) {
            return std::nullopt;
        }
    } else if (amplitude * amplitude * block.n < 2 * kMinToneToNoise * noise) {
        return std::nullopt;
    }
    variance += rounding * spread.unit_variance;
    variance += ModulationFloor(block, spread.modulation, noise, cycles);
    if (!(variance > 0) || !std::isfinite(variance)) return std::nullopt;
    if (std::sqrt(variance) >= kMaxRelativeUncertainty * settled.omega) return std::nullopt;
    double omega = settled.omega;
    if (cycles < kFlatCycles && harmonics == 0 && !ResidualHoldsHarmonics(block, settled)) {
        thread_local Block flat;
        Unweighted(block, flat);
        const std::optional<Settled> refit = Converge(flat, settled.omega);
        // White noise of σ² = 1 moves each fit's w by this much, squared.
        const double window_unit = settled.fit.influence[3] * (block.wwtt / block.tt);
        const double flat_unit = refit ? refit->fit.influence[3] : 0;
        // The two fits of one tone in white noise lie within their spreads' difference; farther
        // apart, the block holds what the window's fit was judged on, and that fit stands.
        if (refit && flat_unit > 0 && flat_unit < window_unit &&
            std::abs(refit->omega - omega) <=
                kFlatAgreement * std::sqrt(variance * (1 - flat_unit / window_unit))) {
            const FlatResidual left = ResidualOfFlat(flat, settled.omega, settled.fit);
            if (left.loudest_z <= kFlatLoudestZ) {
                // The flat weights narrow what white noise at the level of the median stretch
                // gives the window's fit; the rest of its uncertainty (a gap too short to stand
                // out, a floor) moves the flat fit as much, and stays.
                const double quiet = std::min(variance, left.robust_white * window_unit);
                omega = refit->omega;
                variance -= quiet * (1 - flat_unit / window_unit);
            }
        }
    }
    return SineFit{.CyclesPerFrame = omega / kTwoPi, .Uncertainty = std::sqrt(variance) / kTwoPi};
}

std::optional<PreciseReading> Reading(const MeterState& state, const std::optional<SineFit>& fit) {
    if (!fit) return std::nullopt;
    const double rate_hz = state.SampleRate;
    const double factor = state.CorrectionFactor;
    return PreciseReading{.Frequency = fit->CyclesPerFrame * rate_hz / factor,
                          .Uncertainty = fit->Uncertainty * rate_hz / factor};
}

bool CanRead(const MeterState& state) {
    const double factor = state.CorrectionFactor;
    return state.SampleRate > 0 && factor > 0 && std::isfinite(factor) &&
           state.FramesPerBuffer >= 16;
}

}  // namespace

std::optional<PreciseReading> MeasurePreciseFrequency(const MeterState& state,
                                                      const StereoFrame* frames, Channel channel) {
    if (!CanRead(state)) return std::nullopt;
    thread_local Block block;
    block.Take(frames, state.FramesPerBuffer, channel);
    return Reading(state, FitBlock(block, state.AmplitudeThreshold, 1));
}

std::optional<PreciseReading> MeasurePreciseFrequency(const MeterState& state,
                                                      const PreciseSamples& samples,
                                                      Channel channel) {
    if (!CanRead(state) || samples.frames == nullptr) return std::nullopt;
    thread_local Block block;
    block.TakeFine(samples.Of(channel), 2, state.FramesPerBuffer);
    return Reading(state, FitBlock(block, state.AmplitudeThreshold, samples.step));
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
