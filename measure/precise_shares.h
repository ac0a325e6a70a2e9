// The pass over a block's pairs of frames behind the fine reading's uncertainty: each pair's
// share in the fitted frequency's error and the residual's sums chunk by chunk for its
// sidebands. Built apart from the fit so that its multiply-adds may fuse into one instruction
// where the processor has it (measure/CMakeLists.txt): its products vary smoothly and its sums
// tolerate that rounding, while the fit's normal equations, nearly singular, would pass it on to
// the uncertainty. Internal to the measure library; standard library only, any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace timbralon::precise {

// The fitted sine y ≈ a·cos(wt) + b·sin(wt) + offset and the row of w in the fit's inverse
// normal matrix (over cos, sin, 1 and the model's derivative by w), as the pass needs them: the
// pair's windowed residuals summed and differenced come straight from the block's sums with the
// model doubled; their sum and difference are twice the residuals at t and at -t, so the
// influence is halved. Doubling and halving are exact.
struct ShareCoefficients {
    double twice_a = 0, twice_b = 0, twice_offset = 0;
    double half_u_cos = 0, half_u_sin = 0, half_u_one = 0;
    double half_u_t_a = 0, half_u_t_b = 0;  // the influence's t·(b·cos - a·sin) term, by a and b
};

// A block's pairs of frames at t = first_t + k and -t, k from 0 to `pairs`: the window w,
// w·(y(t) + y(-t)) and w·(y(t) - y(-t)).
struct PairColumns {
    const double* weight = nullptr;
    const double* even = nullptr;
    const double* odd = nullptr;
    std::int32_t pairs = 0;
    double first_t = 0;
};

// One chunk's sums of the residuals summed (E) and differenced (O) times the tone's cos and sin
// of w·t, the chunk's middle at middle_t.
struct ChunkSums {
    double middle_t = 0;
    double ec = 0, es = 0, oc = 0, os = 0;
};

// Each pair's share before the segments' fades, u·w·r at t into ups[k] and at -t into downs[k]
// (`pairs` each); the chunks of `chunk_pairs` pairs (a power of two, at least kLanes, dividing
// kRecurrencePairs) into `chunks`, then one a pair for the last pairs short of a whole step.
void PairShares(const PairColumns& columns, const ShareCoefficients& coefficients, double omega,
                std::int32_t chunk_pairs, double* ups, double* downs,
                std::vector<ChunkSums>& chunks);

}  // namespace timbralon::precise
