// References that are not sines: the rising edges of a pulse train (a GPS receiver's pulse per
// second) or of a square wave, timed to a fraction of a frame, and the card's clock from a
// straight line through their times. Standard library only; each object used on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis.h"
#include "meter_state.h"
#include "phase_gate.h"
#include "precise_frequency.h"

namespace timbralon {

// Whether a block of one channel is a pulse train or a square wave rather than a tone: nearly
// all its samples lie near its lowest or its highest level (a sine spends about 60 % of its
// time in the outer fifths of its range, a square wave nearly all).
bool IsTwoLevel(const StereoFrame* frames, std::int32_t count, Channel channel);
// The same from the block's samples at full resolution.
bool IsTwoLevel(const PreciseSamples& samples, std::int32_t count, Channel channel);

// Finds the rising edges of one channel block after block. An edge is a rise of at least 0.3 of
// the signal's range within kEdgeSpan frames between two levels steady to a tenth of the rise.
// Its time is the centroid of the rise from frame to frame over the 16 frames around it: the
// first differences sample the edge's slope, and for an edge a frame or more wide (what a sound
// card's anti-alias filter makes of a step) their centroid does not depend on where the edge
// falls between frames. Without noise that is good to 1e-4 frame at 16 bits under a step of
// 24000 (the rounding); noise adds about 20 times its standard deviation over the step, in
// frames (0.001 frame at -90 dBFS under a step of 24000). The rounding counts like noise: under
// a small step (a quiet pulse) the samples at full resolution time an edge far more finely than
// their 16-bit copies. An edge's shape delays every edge alike, which no clock sees. A
// crossing interpolated between frames would err by up to 0.005 frame with the edge's place
// between frames, an error that tilts the line through many edges (1 ppm in a block of a
// 1000 Hz square) while its scatter stays small.
class RisingEdges {
public:
    explicit RisingEdges(Channel channel) : channel_(channel) {}

    // The edges in the next block of `count` frames, which continues the frames fed before (an
    // edge across the boundary is found); `first_frame` is the input's frame index of
    // frames[0]. Times are frames from the input's start. Below `amplitude_threshold` peak to
    // peak (the sensitivity rule) none are found.
    std::vector<double> Feed(const StereoFrame* frames, std::int32_t count,
                             std::int64_t first_frame, std::int32_t amplitude_threshold);
    // The same from the block's samples at full resolution.
    std::vector<double> Feed(const PreciseSamples& samples, std::int32_t count,
                             std::int64_t first_frame, std::int32_t amplitude_threshold);
    // Frames were lost: nothing carries over to the next block.
    void Restart();

    static constexpr int kEdgeSpan = 8;

private:
    Channel channel_;
    std::vector<double> samples_;   // the carried tail, then the block
    std::int64_t first_frame_ = 0;  // the input's frame index of samples_[0]
    std::int64_t next_scan_ = 0;    // the first frame index not yet looked at
    bool have_tail_ = false;

    // Starts afresh unless `first_frame` follows the frames kept.
    void Continue(std::int64_t first_frame);
    // Finds the edges in the samples kept and the block just added to them.
    std::vector<double> Scan(std::int32_t amplitude_threshold);
};

// The card's clock against a train of edges `edges_hz` a second of true time (1 for a pulse per
// second): each edge is counted into periods from the one before, and a straight line through
// (period count, edge time) gives the card's frames per true period. An edge that lands further
// than a tenth of a period from a whole number of periods after the last is no edge of the
// train (a glitch) and is left out.
class EdgeClock {
public:
    EdgeClock(double edges_hz, double rate_hz);

    // An edge's time in frames; times must rise.
    void Add(double frame);
    void Clear();
    std::int64_t Edges() const { return line_.Count(); }
    std::int64_t Rejected() const { return rejected_; }

    // The reference as the card reads it: the card's nominal rate over its
    // frames per true period, with its standard uncertainty from the scatter of the edges about
    // their line, both divided by `correction_factor` as every reading is. None below three
    // edges, the fewest that show a scatter.
    std::optional<PreciseReading> Reading(double correction_factor) const;

    static constexpr std::int64_t kMinEdges = 3;

private:
    double edges_hz_;
    double rate_hz_;
    PhaseLine line_;
    std::optional<double> last_frame_;
    std::int64_t last_count_ = 0;
    std::int64_t rejected_ = 0;
};

}  // namespace timbralon
