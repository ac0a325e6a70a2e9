// The command-line meter's phase-continuous output: the lines of --gate, the phase data of
// --format phase, the pulse and square references of --reference, and their part of the summary.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meter_state.h"
#include "options.h"
#include "phase_gate.h"
#include "precise_frequency.h"
#include "pulse_edges.h"
#include "run_statistics.h"

namespace timbralon {

// The reference channel timed by its rising edges: always for a pps, and for a reference of
// known frequency in the blocks where it is a square wave (a tone is fitted as before).
class PulseReference {
public:
    explicit PulseReference(const ReferenceOption& reference);

    // Block `block` of the input (blocks counted from 0 as they are measured). `gap_before`:
    // frames were lost before it; `readable`: the reference channel's samples could all be read.
    // `fine`, when given, is the block at full resolution, which the edges are then timed in.
    void Feed(const MeterState& state, const StereoFrame* frames, std::int64_t block,
              bool gap_before, bool readable, const PreciseSamples* fine = nullptr);

    // Whether the block fed last is read from its edges rather than as a tone.
    bool TimesEdges() const { return reference_.pps || two_level_; }
    // The reference as the card reads it for the block fed last: a pps from every edge since
    // the start or the last gap, a square wave from the block's own edges.
    std::optional<PreciseReading> BlockReading(double correction_factor) const;
    // A pps over blocks first..first + blocks − 1, for a gate; forgets the edges before the
    // span's end.
    std::optional<PreciseReading> SpanReading(std::int64_t first, std::int64_t blocks,
                                              double rate_hz, double correction_factor);

private:
    ReferenceOption reference_;
    RisingEdges edges_;
    std::optional<EdgeClock> running_;  // a pps since the start or the last gap
    std::optional<EdgeClock> block_;    // a square wave's edges in the block fed last
    std::vector<std::pair<std::int64_t, double>> kept_;  // (block, edge) for gates
    bool two_level_ = false;
};

class GateSession {
public:
    explicit GateSession(const MeasureOptions& options);

    // The first line of the output (the CSV header of the gate lines); empty otherwise.
    std::string Header() const;

    // One block: the text it ends (a gate's line, the block's phase line, or nothing). `time` is
    // the block's live time stamp, empty without one. `fine`, when given, is the block at full
    // resolution, which the phases and a pulse reference's edges then take instead of `frames`.
    std::string Block(const MeterState& state, const StereoFrame* frames, std::string_view time,
                      bool left_readable, bool right_readable, bool gap_before,
                      const PreciseSamples* fine = nullptr);

    // A block that no gate may take in (it may lie on either side of lost frames): counted,
    // not measured; the gate open before it has ended at the gap. Returns that gate's line.
    std::string Skip(const MeterState& state);

    // The line of the gate still open when the input ends; empty without one.
    std::string Finish(const MeterState& state);

    // The summary of the gates and the Allan deviation from the phase.
    std::string Summary(const MeterState& state) const;

private:
    const MeasureOptions& options_;
    std::optional<PhaseGate> gate_;
    std::optional<PulseReference> pulse_;
    std::int64_t blocks_ = 0;
    std::deque<std::pair<std::int64_t, std::string>> times_;  // the open gate's blocks' stamps
    // Time errors per block for the summary: each channel, and the one under test against the
    // reference.
    PhaseDeviation left_phase_, right_phase_, relative_phase_;
    double left_hz_ = 0, right_hz_ = 0;
    RunStatistics left_, right_, offset_;
    std::int64_t ended_[3] = {};  // gates by GateEnd

    void EnsureGate(const MeterState& state);
    std::string GateLine(const MeterState& state, const GateReading& gate);
    std::string PhaseDataLine(const MeterState& state, std::int64_t block);
    void CollectPhases();
};

}  // namespace timbralon
