// The command-line meter's per-block output beyond today's TAB lines: the fine readings of
// --precise and --reference, the CSV and JSON lines of --format, the run statistics of --summary
// and the sample clock fit of --clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis.h"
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

    // Collects the display line's frequencies for the summary (the default TAB line).
    void CollectDisplay(const std::array<std::string, 4>& texts);

    // A full buffer of `frames` frames arrived at `when` (live runs with --clock).
    void BufferArrived(std::int64_t frames, std::chrono::steady_clock::time_point when);

    // The run summary for standard error; empty without --summary.
    std::string Summary(double nominal_rate) const;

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
    std::int64_t clock_frames_ = 0;
    ReferenceReadings last_precise_;
};

}  // namespace timbralon
