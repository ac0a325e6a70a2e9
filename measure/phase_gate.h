// Phase-continuous readings: a tone's phase in each block taken at one frequency, carried across
// consecutive blocks and unwrapped, a straight line through it over a gate of blocks, and the
// Allan deviation of such phases. Averaging M fresh per-block fits improves as 1/sqrt(M); the
// slope of a phase line over M blocks improves as M^(-3/2) in white noise, because the phase
// error does not add up from block to block. Standard library only; may run on any thread,
// each object on one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis.h"
#include "meter_state.h"
#include "precise_frequency.h"
#include "run_statistics.h"

namespace timbralon {

// Above this a block's phase counts as no reading: unwrapping from block to block needs the
// phase to a small fraction of a turn, and a tone this far below its noise reads nothing useful.
inline constexpr double kMaxPhaseUncertainty = 0.05;  // radians

// One block's phase of a tone near a given frequency.
struct BlockPhase {
    double Radians = 0;      // the tone's phase at the block's centre, -π..π
    double Uncertainty = 0;  // radians, one standard deviation, from the fit's residual
    double Amplitude = 0;    // sample units
};

// The tone at `hz` (cycles per state.SampleRate frames, before any correction factor) in one
// channel of state.FramesPerBuffer frames at `frames`: a cosine, a sine and a constant fitted by
// least squares under a Hann window. The phase is that of the tone at the block's centre, with
// cos(2π·hz·(n − centre)/rate) as phase 0. None below state.AmplitudeThreshold peak to peak
// (the sensitivity rule of the other readings), above kMaxPhaseUncertainty, or for a frequency
// that is not between 0 and half the rate. The tone must lie within about 1 Hz of `hz` for a
// 0.25 s block: further off, the window takes its amplitude.
std::optional<BlockPhase> MeasureBlockPhase(const MeterState& state, const StereoFrame* frames,
                                            Channel channel, double hz);
// The same from the block's samples at full resolution (PreciseSamples), where a quiet tone's
// phase is not lost in the 16-bit rounding.
std::optional<BlockPhase> MeasureBlockPhase(const MeterState& state, const PreciseSamples& samples,
                                            Channel channel, double hz);

// One channel's phase carried across consecutive blocks: each block's phase less that of a tone
// of exactly Hz() started with the track, unwrapped. The tone's frequency is Hz() plus the
// slope: 2π · (f − Hz()) radians a second.
class PhaseTrack {
public:
    // `hz`: the frequency the block phases are taken at, cycles per `rate_hz` frames.
    PhaseTrack(double hz, std::int64_t frames_per_block, double rate_hz);

    // The next block's phase (Radians of MeasureBlockPhase); returns its unwrapped phase,
    // radians. Each step is taken as the one within half a cycle, so the tone may lie up to
    // half a cycle per block (2 Hz at 0.25 s) from Hz().
    double Add(double block_radians);

    double Hz() const { return hz_; }
    std::int64_t Blocks() const { return blocks_; }
    // The time error of the last block in seconds: its unwrapped phase over 2π·Hz().
    double TimeError() const;

private:
    double hz_;
    double block_cycles_;   // Hz() cycles in one block, less whole cycles
    double centre_cycles_;  // Hz() cycles from a block's start to its centre, less whole cycles
    std::int64_t blocks_ = 0;
    double last_ = 0;  // the last unwrapped phase
};

// A straight line through (block index, phase) by least squares, for the slope and its standard
// uncertainty.
class PhaseLine {
public:
    void Clear();
    // `uncertainty`: the phase's own standard uncertainty, radians.
    void Add(double block, double radians, double uncertainty);
    std::int64_t Count() const { return static_cast<std::int64_t>(points_.size()); }
    // Radians per block; none below two points.
    std::optional<double> Slope() const;
    // One standard deviation of Slope(): from the scatter about the line when it has at least
    // kMinScatterPoints points, else from the larger of the scatter and the phases' own
    // uncertainties, which a few points cannot show.
    std::optional<double> SlopeUncertainty() const;

    static constexpr std::int64_t kMinScatterPoints = 8;

private:
    struct Point {
        double x, y;
    };
    // Kept whole: a phase may run through many radians while scattering by microradians about
    // its line, more than running sums resolve.
    std::vector<Point> points_;
    double variance_sum_ = 0;

    struct Moments {
        double sxx = 0, sxy = 0, rss = 0;
    };
    Moments Fit() const;
};

// How a gate ended: its full length, a gap before the next block (lost frames, or a block in
// which one of its channels gave no reading), or the end of the input.
enum class GateEnd { Full, Gap, Input };

// "full", "gap" or "end".
const char* GateEndText(GateEnd end);

// One gate's readings, corrected by state.CorrectionFactor as the per-block readings are.
struct GateReading {
    std::int64_t FirstBlock = 0;  // blocks of the input before the gate's first
    std::int64_t Blocks = 0;
    GateEnd End = GateEnd::Full;
    std::optional<PreciseReading> Left;
    std::optional<PreciseReading> Right;
};

// The channels a gate follows by their phase (a pulse reference is timed by its edges instead).
struct GateChannels {
    bool left = true;
    bool right = true;
};

// A channel's time error in one block, for the phase output.
struct BlockTimeError {
    std::optional<double> seconds;  // none without a phase in this block
    bool restarted = false;         // the phase began afresh in this block
    double hz = 0;                  // the frequency the phase is taken at, before correction
};

// Gates of `blocks_per_gate` consecutive blocks. A gate's channels are those that give a phase
// in its first block; its frequency is the slope of their phase line. A block in which one of
// them gives none, or frames lost before a block, end the gate before that block, and the next
// gate starts with the next block that reads: a gap is never bridged. A channel's phase is
// carried from gate to gate while it reads without a gap; the frequency its phases are taken at
// comes from the per-block reading of the block where it starts.
class PhaseGate {
public:
    PhaseGate(std::int64_t blocks_per_gate, GateChannels channels);

    // The next block of the input. `gap_before`: frames were lost before it; a channel that is
    // not `*_readable` (samples that are not numbers) gives no reading. `fine`, when given, is
    // the same block at full resolution, which the phases and their seeds then take instead of
    // `frames`. Returns the gate that ended before or with this block.
    std::optional<GateReading> AddBlock(const MeterState& state, const StereoFrame* frames,
                                        bool gap_before, bool left_readable = true,
                                        bool right_readable = true,
                                        const PreciseSamples* fine = nullptr);
    // A block of the input that is not to be measured (it may lie on either side of lost
    // frames): counted, and a gap like lost frames. Returns the gate it ended.
    std::optional<GateReading> SkipBlock(const MeterState& state);
    // The gate still open at the end of the input, ended as GateEnd::Input.
    std::optional<GateReading> Finish(const MeterState& state);

    // The time errors of the block added last.
    const BlockTimeError& LastLeft() const { return last_[0]; }
    const BlockTimeError& LastRight() const { return last_[1]; }

private:
    struct ChannelGate {
        std::optional<PhaseTrack> track;  // while the channel's phase runs without a gap
        bool in_gate = false;
        double gate_hz = 0;  // the track's frequency when the gate began
        PhaseLine line;
    };

    std::int64_t blocks_per_gate_;
    GateChannels channels_;
    ChannelGate gates_[2];
    BlockTimeError last_[2];
    std::int64_t blocks_seen_ = 0;
    std::int64_t gate_first_ = 0;
    std::int64_t gate_blocks_ = 0;  // 0: no gate open

    struct Followed {
        double radians = 0;  // unwrapped
        double uncertainty = 0;
    };
    // The block's phase on `channel`, its track started or carried on; none ends the track.
    std::optional<Followed> Follow(const MeterState& state, const StereoFrame* frames,
                                   const PreciseSamples* fine, Channel channel, bool readable);
    GateReading Close(const MeterState& state, GateEnd end);
};

// The overlapping Allan deviation from phase data (time errors, one a block) kept in segments:
// no second difference spans a break. For phases x_i at blocks of tau0 seconds, at tau = m·tau0
//   sigma²(tau) = Σ (x_{i+2m} − 2x_{i+m} + x_i)² / (2 tau² · terms),
// summed over every i whose three points lie in one segment. White phase noise falls as 1/tau
// here, where the same noise in per-block frequencies falls as 1/sqrt(tau).
class PhaseDeviation {
public:
    // The next block's time error, seconds, in the current segment.
    void Add(double seconds);
    // A gap: the next Add starts a new segment.
    void Break();
    std::int64_t Count() const { return static_cast<std::int64_t>(values_.size()); }

    // Fractional deviations at tau = 1, 2, 4, ... blocks while any segment holds 2m + 1 points.
    std::vector<AllanPoint> Deviations(double block_seconds) const;

private:
    std::vector<double> values_;
    std::vector<std::int64_t> segment_starts_;  // index into values_ of each segment's first
    bool broken_ = true;
};

}  // namespace timbralon
