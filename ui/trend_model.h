// The trend window's numbers: each block's readings of both channels kept for the longest span,
// the statistics since the window opened or since its reset, the latest fine readings, and what
// the chart, the histograms and the CSV file are made of. Standard library and the measuring
// layer only; every member runs on the GUI thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "analysis.h"
#include "meter_state.h"
#include "precise_frequency.h"
#include "run_statistics.h"

namespace timbralon {

using TrendClock = std::chrono::system_clock;

// One channel's reading as the meter shows it, in numbers.
struct TrendReading {
    double period_us = 0;
    double frequency_hz = 0;
};

// One block of both channels: the meter's readings, none where it shows "<<" or nothing.
struct TrendBlock {
    TrendClock::time_point time;                          // the buffer's arrival
    double block_seconds = 0;                             // FramesPerBuffer / SampleRate
    std::array<std::optional<TrendReading>, 2> readings;  // by Channel
};

// Both channels' fine readings of one block, by Channel.
using PrecisePair = std::array<std::optional<PreciseReading>, 2>;

// The meter's reading of a channel when it shows a number, none for "<<", an empty text and
// texts that are not finite numbers.
std::optional<TrendReading> ShownReading(const ChannelReading& reading);

// Analyses state.FramesPerBuffer frames at `frames` as the meter does (left, then right with the
// scan the left left behind). Reads the frames only during the call.
TrendBlock MeasureTrendBlock(const MeterState& state, const StereoFrame* frames,
                             TrendClock::time_point time);

// The fine estimator on each channel of state.FramesPerBuffer frames at `frames`.
PrecisePair MeasurePrecisePair(const MeterState& state, const StereoFrame* frames);

// A run of chart points without a gap: (time, hertz).
struct TrendPoint {
    TrendClock::time_point time;
    double hz = 0;
};
using TrendSegment = std::vector<TrendPoint>;

// Counts of readings in `counts.size()` bins of `width_hz` from `lower_hz`.
struct TrendHistogram {
    double lower_hz = 0;
    double width_hz = 0;
    std::vector<std::int64_t> counts;
};

// The spans the window offers, and the longest, which the model keeps.
inline constexpr std::array<int, 3> kTrendSpanMinutes = {1, 10, 60};
inline constexpr std::chrono::minutes kLongestTrendSpan{60};

class TrendModel {
public:
    // Keeps the block, forgets blocks older than kLongestTrendSpan before it, and adds its
    // readings to the statistics; a block of another length than the previous one (the rate
    // changed) starts the statistics again, since an averaging time is counted in blocks.
    void Add(const TrendBlock& block);

    // The statistics start again; the kept readings stay.
    void ResetStatistics();
    // Everything goes: the readings, the statistics and the fine readings.
    void Clear();
    // The fine readings of the latest block that was fitted.
    void SetLatestPrecise(const PrecisePair& precise) { precise_ = precise; }

    const RunStatistics& Statistics(Channel channel) const;
    // The fine reading SetLatestPrecise gave; none before it and when the block had none.
    std::optional<PreciseReading> LatestPrecise(Channel channel) const;
    // Seconds per block of the statistics, 0 before the first block.
    double BlockSeconds() const { return block_seconds_; }
    std::size_t BlockCount() const { return blocks_.size(); }
    std::optional<TrendClock::time_point> Newest() const;

    // The readings of the channel in [from, to] as runs without a gap, at most `max_points`
    // points in all: with more blocks than that, the span is cut into `max_points` equal parts
    // and each part with readings gives their mean at its middle. A block or a part without a
    // reading ends a run.
    std::vector<TrendSegment> Line(Channel channel, TrendClock::time_point from,
                                   TrendClock::time_point to, int max_points) const;

    // The channel's readings in [from, to] in `bins` equal bins from their minimum to their
    // maximum (a width of 1 mHz around a single value); no counts without readings.
    TrendHistogram Histogram(Channel channel, TrendClock::time_point from,
                             TrendClock::time_point to, int bins) const;

    // The blocks in [from, to] in the command-line meter's CSV form with --timestamps: a header
    // line, then per block the local time and both channels' period in microseconds and
    // frequency in hertz, plain decimals, an empty field where there is no reading.
    std::string Csv(TrendClock::time_point from, TrendClock::time_point to) const;

private:
    struct Kept {
        TrendClock::time_point time;
        std::array<std::optional<TrendReading>, 2> readings;
    };
    // The kept blocks in [from, to], oldest first.
    std::pair<std::deque<Kept>::const_iterator, std::deque<Kept>::const_iterator> Within(
        TrendClock::time_point from, TrendClock::time_point to) const;

    std::deque<Kept> blocks_;
    std::array<RunStatistics, 2> statistics_;
    PrecisePair precise_;
    double block_seconds_ = 0;
};

}  // namespace timbralon
