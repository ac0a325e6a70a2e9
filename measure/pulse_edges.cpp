/*
 * Times the rising edges of a pulse train or square wave block by block, and turns those times
 * into a clock reading. Feed adds a block's samples to a short tail kept from the block before.
 * Scan looks for edges only where a full reach of frames exists on both sides, then trims the tail
 * so that an edge straddling the boundary is found on the next call. EdgeClock takes the edge
 * times in rising order and counts each into whole periods from the last accepted edge. It fits a
 * line through (period count, time) whose slope, in frames per period, gives the reading.
 */
#include "pulse_edges.h"

#include <algorithm>
#include <cmath>

namespace timbralon {
namespace {

constexpr int kHalfSpan = RisingEdges::kEdgeSpan / 2;
// Frames averaged for the steady level before and after an edge.
constexpr int kLevelFrames = 4;
// The frames an edge needs on either side of the frame it is found at.
constexpr int kReach = kHalfSpan + kLevelFrames;
// A level whose frames spread by more than this part of the step is no steady level.
constexpr double kMaxLevelSpread = 0.1;
// Of the signal's range, the part a rise must reach to be an edge: an AC-coupled input turns a
// pulse into a rise and a fall of about half its range each.
constexpr double kMinStep = 0.3;

int Sample(const StereoFrame& frame, Channel channel) {
    return channel == Channel::Left ? frame.left : frame.right;
}

// IsTwoLevel over `count` samples, `sample(i)` in units of the 16-bit sample.
template <typename SampleAt>
bool TwoLevel(std::int32_t count, const SampleAt& sample) {
    if (count <= 0) return false;
    double low = sample(0), high = low;
    for (std::int32_t i = 0; i < count; ++i) {
        low = std::min(low, sample(i));
        high = std::max(high, sample(i));
    }
    const double range = high - low;
    // A constant block (range 0) or NaN samples give false.
    if (!(range > 0)) return false;
    std::int32_t outer = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const double x = sample(i);
        // A sample is outer when it lies in the lowest or highest fifth of the range; of 100
        // samples at least 80 must be outer.
        if (x <= low + 0.2 * range || x >= high - 0.2 * range) ++outer;
    }
    return outer >= 0.8 * count;
}

}  // namespace

bool IsTwoLevel(const StereoFrame* frames, std::int32_t count, Channel channel) {
    return TwoLevel(
        count, [frames, channel](std::int32_t i) -> double { return Sample(frames[i], channel); });
}

bool IsTwoLevel(const PreciseSamples& samples, std::int32_t count, Channel channel) {
    const float* values = samples.Of(channel);
    // The channels are interleaved, so a channel's i-th sample is 2·i floats on.
    return TwoLevel(count, [values](std::int32_t i) -> double { return values[2 * i]; });
}

void RisingEdges::Continue(std::int64_t first_frame) {
    // A first call, or a block that does not follow the kept samples exactly (a gap or an
    // overlap), drops the tail and starts scanning at the new block's first frame.
    if (!have_tail_ || first_frame != first_frame_ + static_cast<std::int64_t>(samples_.size())) {
        samples_.clear();
        first_frame_ = first_frame;
        next_scan_ = first_frame;
    }
    have_tail_ = true;
}

std::vector<double> RisingEdges::Feed(const StereoFrame* frames, std::int32_t count,
                                      std::int64_t first_frame, std::int32_t amplitude_threshold) {
    Continue(first_frame);
    for (std::int32_t i = 0; i < count; ++i) samples_.push_back(Sample(frames[i], channel_));
    return Scan(amplitude_threshold);
}

std::vector<double> RisingEdges::Feed(const PreciseSamples& samples, std::int32_t count,
                                      std::int64_t first_frame, std::int32_t amplitude_threshold) {
    Continue(first_frame);
    const float* values = samples.Of(channel_);
    for (std::int32_t i = 0; i < count; ++i) samples_.push_back(values[2 * i]);
    return Scan(amplitude_threshold);
}

std::vector<double> RisingEdges::Scan(std::int32_t amplitude_threshold) {
    std::vector<double> edges;
    const auto size = static_cast<std::int64_t>(samples_.size());
    const auto [low_it, high_it] = std::minmax_element(samples_.begin(), samples_.end());
    const double range = *high_it - *low_it;
    // Stopping kReach + 1 before the end keeps the later level and the last difference of the
    // centroid inside the samples; the frames after that are scanned once the next block arrives.
    const std::int64_t scan_end = size - kReach - 1;
    // Frames looked at in an earlier call are not scanned again, and no index below kReach + 1 is
    // used, so nothing is read before samples_[0].
    std::int64_t n = std::max<std::int64_t>(kReach + 1, next_scan_ - first_frame_);
    const auto at = [this](std::int64_t i) { return samples_[static_cast<std::size_t>(i)]; };
    const auto rise = [&](std::int64_t i) { return at(i + kHalfSpan) - at(i - kHalfSpan); };
    // The range spans the kept tail and the block together; a threshold below 1 still needs a
    // range of at least 1.
    if (range >= std::max(1, amplitude_threshold)) {
        while (n < scan_end) {
            if (rise(n) < kMinStep * range) {
                ++n;
                continue;
            }
            // Climbs to the frame where the rise over kEdgeSpan is largest, so the levels and the
            // centroid centre on the steepest part.
            std::int64_t best = n;
            while (best + 1 < scan_end && rise(best + 1) > rise(best)) ++best;
            const auto level = [&](std::int64_t from) {
                double sum = 0, lowest = at(from), highest = at(from);
                for (std::int64_t i = from; i < from + kLevelFrames; ++i) {
                    sum += at(i);
                    lowest = std::min(lowest, at(i));
                    highest = std::max(highest, at(i));
                }
                return std::pair{sum / kLevelFrames, highest - lowest};
            };
            const auto [low, low_spread] = level(best - kReach);
            const auto [high, high_spread] = level(best + kHalfSpan + 1);
            const double step = high - low;
            std::optional<double> edge;
            if (step >= kMinStep * range && low_spread <= kMaxLevelSpread * step &&
                high_spread <= kMaxLevelSpread * step) {
                // Not a crossing between two frames: see the header for why.
                double moment = 0, total = 0;
                // Sixteen first differences, frames best-7 to best+8, each placed at i - 0.5,
                // midway between its frames. For a clean step from frame 99 to frame 100, only i =
                // 100 contributes, which puts the edge at 99.5.
                for (std::int64_t i = best - kReach + 1; i <= best + kReach; ++i) {
                    const double rise_here = at(i) - at(i - 1);
                    moment += (static_cast<double>(i) - 0.5) * rise_here;
                    total += rise_here;
                }
                if (total > 0) edge = static_cast<double>(first_frame_) + moment / total;
            }
            if (edge) {
                edges.push_back(*edge);
                // After an edge the scan skips a reach so the same rise is not found twice; after
                // a rejected candidate it moves on by one frame.
                n = best + kReach;
            } else {
                n = best + 1;
            }
        }
    }
    // If the loop stopped at scan_end, the frames from there on are left for the next call.
    next_scan_ = first_frame_ + std::max(n, scan_end);
    // Keep what the next block's first edges may need.
    const std::int64_t keep = std::min<std::int64_t>(size, 2 * kReach + 4);
    // Keeps 2·kReach + 4 = 20 samples. For example, 1000 samples leave indices 980 to 999, and
    // first_frame_ moves on by 980.
    samples_.erase(samples_.begin(), samples_.end() - keep);
    first_frame_ += size - keep;
    return edges;
}

void RisingEdges::Restart() {
    have_tail_ = false;
    samples_.clear();
}

EdgeClock::EdgeClock(double edges_hz, double rate_hz) : edges_hz_(edges_hz), rate_hz_(rate_hz) {}

void EdgeClock::Add(double frame) {
    if (!last_frame_) {
        line_.Add(0, frame, 0);
        last_frame_ = frame;
        last_count_ = 0;
        return;
    }
    // Until the line has a slope, the expected period is the nominal rate over edges_hz, for
    // example 48000 frames for one pulse a second at 48 kHz.
    const double period = line_.Slope().value_or(rate_hz_ / edges_hz_);
    const double ratio = (frame - *last_frame_) / period;
    const double periods = std::round(ratio);
    // Repeated edges and glitches are counted and change nothing else. For example, 96010 frames
    // at 48000 a period is a ratio of 2.0002, so two periods are counted and the missed edge is
    // bridged.
    if (periods < 1 || std::abs(ratio - periods) > 0.1) {
        ++rejected_;
        return;
    }
    last_count_ += static_cast<std::int64_t>(periods);
    line_.Add(static_cast<double>(last_count_), frame, 0);
    last_frame_ = frame;
}

// Also resets the count of rejected edges.
void EdgeClock::Clear() {
    line_.Clear();
    last_frame_.reset();
    last_count_ = 0;
    rejected_ = 0;
}

std::optional<PreciseReading> EdgeClock::Reading(double correction_factor) const {
    // None as well for a correction factor that is zero, negative or NaN.
    if (Edges() < kMinEdges || !(correction_factor > 0)) return std::nullopt;
    const std::optional<double> period = line_.Slope();
    const std::optional<double> sigma = line_.SlopeUncertainty();
    if (!period || !sigma || !(*period > 0)) return std::nullopt;
    // The slope is frames per true period, so the rate over it is the reference's frequency as the
    // card reads it; the uncertainty carries the slope's relative uncertainty.
    const double hz = rate_hz_ / *period;
    return PreciseReading{.Frequency = hz / correction_factor,
                          .Uncertainty = hz * *sigma / *period / correction_factor};
}

}  // namespace timbralon
