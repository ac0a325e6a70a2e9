// The command-line meter's per-block output beyond today's TAB lines: the fine readings of
// --precise and --reference, the CSV and JSON lines of --format, the run statistics of --summary
// and the sample clock fit of --clock; --gate and --format phase go to GateSession.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis.h"
#include "gate_session.h"
#include "meter_state.h"
#include "options.h"
#include "output_formats.h"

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
    // `texts` are the frame-counting analysis's four display texts in the order they are
    // delivered. The `unreadable` channels give no fine reading. Also collects the values the
    // summary needs.
    std::string Line(const MeterState& state, const StereoFrame* frames, std::string_view time,
                     const std::array<std::string, 4>& texts, UnreadableChannels unreadable);

    // Frames were lost before one of the next `blocks_in_doubt` blocks: a pulse reference's
    // edges and a gate start afresh after them, and those blocks enter no gate.
    void Gap(int blocks_in_doubt) {
        gap_ = true;
        doubtful_blocks_ = blocks_in_doubt;
    }

    // The line of a gate still open when the input ends; empty without one.
    std::string FinalLines(const MeterState& state);

    // Collects the display line's frequencies for the summary (the default TAB line).
    void CollectDisplay(const std::array<std::string, 4>& texts);

    // A full buffer of `frames` frames arrived at `when` (live runs with --clock).
    void BufferArrived(std::int64_t frames, std::chrono::steady_clock::time_point when);

    // The run summary for standard error; empty without --summary.
    std::string Summary(const MeterState& state) const;

private:
    const MeasureOptions& options_;
    bool display_line_;
    RunStatistics left_;
    RunStatistics right_;
    RunStatistics offset_;
    ClockFit clock_;
    std::int64_t clock_frames_ = 0;
    std::optional<GateSession> gate_;      // --gate and --format phase
    std::optional<PulseReference> pulse_;  // per block, a reference timed by its edges
    std::int64_t blocks_ = 0;
    bool gap_ = false;
    int doubtful_blocks_ = 0;
};

}  // namespace timbralon
