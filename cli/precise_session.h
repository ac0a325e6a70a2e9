// The command-line meter's per-block output beyond today's TAB lines: the fine readings of
// --precise and --reference, the CSV and JSON lines of --format, the run statistics of --summary
// and the sample clock fit of --clock; --gate and --format phase go to GateSession.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analysis.h"
#include "gate_session.h"
#include "meter_state.h"
#include "options.h"
#include "output_formats.h"
#include "precise_frequency.h"

namespace timbralon {

// The channels of one block whose samples could not all be read (a float sample that is NaN or
// infinite): they give no reading.
struct UnreadableChannels {
    bool left = false;
    bool right = false;
};

class PreciseSession {
public:
    explicit PreciseSession(const MeasureOptions& options);

    // Whether a block's line is today's TAB line of the four display texts, unchanged.
    bool PrintsDisplayLine() const { return display_line_; }

    // The first line of the output (the CSV header); empty for the other formats.
    std::string Header() const;

    // One block's line (ending in '\n'): `time` is the live time stamp, empty without one;
    // `plain` is the frame-counting analysis's reading of the block. The `unreadable` channels
    // give no fine reading. `fine`, when given, is the block at full resolution, which the fine
    // readings then take instead of `frames`. Also collects the values the summary needs.
    std::string Line(const MeterState& state, const StereoFrame* frames, std::string_view time,
                     const BufferReading& plain, UnreadableChannels unreadable,
                     const PreciseSamples* fine = nullptr);

    // Collects the frame-counting frequencies, as computed, for the summary (the default TAB
    // line); a channel that shows no number is a block without a reading.
    void CollectDisplay(const BufferReading& plain);

    // The left channel's fine reading of the latest block in hertz before the correction factor
    // (as the card's clock counts it); none without one or without --precise.
    std::optional<double> LeftUncorrectedHz() const { return left_uncorrected_hz_; }

    // Frames were lost before one of the next `blocks_in_doubt` blocks: a pulse reference's
    // edges and a gate start afresh after them, and those blocks enter no gate.
    void Gap(int blocks_in_doubt) {
        gap_ = true;
        doubtful_blocks_ = blocks_in_doubt;
    }

    // The line of a gate still open when the input ends; empty without one.
    std::string FinalLines(const MeterState& state);

    // A full buffer of `frames` frames arrived at `when` (live runs with --clock).
    void BufferArrived(std::int64_t frames, std::chrono::steady_clock::time_point when);

    // The run summary for standard error; empty without --summary.
    std::string Summary(const MeterState& state) const;

    // The fine readings of the block whose line was made last: under --reference the channel
    // under test corrected, the reference as measured and the clock offset, else each channel
    // as measured and no offset. None before the first line and without --precise.
    const ReferenceReadings& LastPrecise() const { return last_precise_; }

private:
    const MeasureOptions& options_;
    bool display_line_;
    RunStatistics left_;
    RunStatistics right_;
    RunStatistics offset_;
    ClockFit clock_;
    std::optional<double> left_uncorrected_hz_;
    std::int64_t clock_frames_ = 0;
    ReferenceReadings last_precise_;
    std::optional<GateSession> gate_;      // --gate and --format phase
    std::optional<PulseReference> pulse_;  // per block, a reference timed by its edges
    std::int64_t blocks_ = 0;
    bool gap_ = false;
    int doubtful_blocks_ = 0;
};

}  // namespace timbralon
