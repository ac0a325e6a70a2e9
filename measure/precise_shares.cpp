#include "precise_shares.h"

#include <algorithm>
#include <cmath>

#include "precise_lanes.h"

namespace timbralon::precise {
namespace {

// One pair's shares, for the frame at t (`up`) and at -t (`down`); for one pair (double) or four
// (Lanes) alike.
template <typename T>
struct PairInfluence {
    T up, down;
    // The pair's windowed residuals, w·r at t and at -t, summed and differenced.
    T sum, difference;
};

template <typename T>
[[gnu::always_inline]] inline PairInfluence<T> Influence(const ShareCoefficients& k, const T& t,
                                                         const T& c, const T& s, const T& w,
                                                         const T& even, const T& odd) {
    const T sum = even - w * (k.twice_a * c + k.twice_offset);
    const T difference = odd - w * (k.twice_b * s);
    // Half the model's derivative by w, t·(b·cos - a·sin) at t and -t·(b·cos + a·sin) at -t,
    // with the fit's covariance row: half the influence of the frames at t and at -t.
    const T u_even = k.half_u_cos * c + k.half_u_one;
    const T tb_c = (k.half_u_t_b * t) * c;
    const T ta = k.half_u_t_a * t;
    const T u_up = (u_even + tb_c) + s * (k.half_u_sin - ta);
    const T u_down = (u_even - tb_c) - s * (k.half_u_sin + ta);
    return {.up = u_up * (sum + difference),
            .down = u_down * (sum - difference),
            .sum = sum,
            .difference = difference};
}

}  // namespace

TIMBRALON_FMA_CLONE
void PairShares(const PairColumns& columns, const ShareCoefficients& coefficients, double omega,
                std::int32_t chunk_pairs, double* ups, double* downs,
                std::vector<ChunkSums>& chunks) {
    chunks.clear();
    // A copy, which the stores into ups and downs cannot touch, so that it stays in registers.
    const ShareCoefficients k = coefficients;
    const double* const weights = columns.weight;
    const double* const evens = columns.even;
    const double* const odds = columns.odd;
    const std::int32_t whole_steps = columns.pairs / kLanes * kLanes;
    const double step_c = std::cos(kLanes * omega);
    const double step_s = std::sin(kLanes * omega);
    for (std::int32_t start = 0; start < whole_steps; start += kRecurrencePairs) {
        const std::int32_t stop = std::min(whole_steps, start + kRecurrencePairs);
        Lanes t, c, s;
        for (int lane = 0; lane < kLanes; ++lane) {
            t[lane] = columns.first_t + start + lane;
            c[lane] = std::cos(omega * t[lane]);
            s[lane] = std::sin(omega * t[lane]);
        }
        for (std::int32_t chunk = start; chunk < stop; chunk += chunk_pairs) {
            const std::int32_t chunk_end = std::min(stop, chunk + chunk_pairs);
            Lanes sum_ec{}, sum_es{}, sum_oc{}, sum_os{};
            for (std::int32_t pair_at = chunk; pair_at < chunk_end; pair_at += kLanes) {
                const auto at = static_cast<std::size_t>(pair_at);
                Lanes w, even, odd;
                LoadLanes(weights + at, w);
                LoadLanes(evens + at, even);
                LoadLanes(odds + at, odd);
                const PairInfluence<Lanes> pair = Influence(k, t, c, s, w, even, odd);
                std::memcpy(ups + at, &pair.up, sizeof pair.up);
                std::memcpy(downs + at, &pair.down, sizeof pair.down);
                sum_ec += pair.sum * c;
                sum_es += pair.sum * s;
                sum_oc += pair.difference * c;
                sum_os += pair.difference * s;
                const Lanes next_c = c * step_c - s * step_s;
                s = s * step_c + c * step_s;
                c = next_c;
                t += kLanes;
            }
            chunks.push_back({.middle_t = columns.first_t + 0.5 * (chunk + chunk_end - 1),
                              .ec = Total(sum_ec),
                              .es = Total(sum_es),
                              .oc = Total(sum_oc),
                              .os = Total(sum_os)});
        }
    }
    for (std::int32_t pair_at = whole_steps; pair_at < columns.pairs; ++pair_at) {
        const auto at = static_cast<std::size_t>(pair_at);
        const double t = columns.first_t + pair_at;
        const double c = std::cos(omega * t);
        const double s = std::sin(omega * t);
        const PairInfluence<double> pair = Influence(k, t, c, s, weights[at], evens[at], odds[at]);
        ups[at] = pair.up;
        downs[at] = pair.down;
        chunks.push_back({.middle_t = t,
                          .ec = pair.sum * c,
                          .es = pair.sum * s,
                          .oc = pair.difference * c,
                          .os = pair.difference * s});
    }
}

}  // namespace timbralon::precise
