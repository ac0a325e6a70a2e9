/*
 * Turns each analysed buffer into the trend window's data and answers its queries.
 * MeasureTrendBlock reduces a buffer to an optional number per channel through ShownReading.
 * TrendModel::Add appends the block to a deque in arrival order, drops what is older than
 * kLongestTrendSpan and feeds the per-channel statistics. Line, Histogram and Csv each take a
 * span's blocks through Within and reduce them to chart runs, bin counts or CSV text.
 */
#include "trend_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "output_formats.h"

namespace timbralon {
namespace {

constexpr std::size_t Index(Channel channel) { return static_cast<std::size_t>(channel); }

// A single value, or values that differ by less than this, still get a bin this wide.
constexpr double kNarrowestBinHz = 0.001;

}  // namespace

std::optional<TrendReading> ShownReading(const ChannelReading& reading) {
    // "<<" and the empty text are the meter's two ways of showing no number; a rate or a factor
    // that is not positive and finite shows "+Inf" or "Nan", which is no reading either.
    if (reading.Shown != ReadingShown::Value || !std::isfinite(reading.Frequency) ||
        !std::isfinite(reading.Period)) {
        return std::nullopt;
    }
    // The period is kept in microseconds: 0.00227 s becomes 2270 µs.
    return TrendReading{.period_us = reading.Period * 1e6, .frequency_hz = reading.Frequency};
}

TrendBlock MeasureTrendBlock(const MeterState& state, const StereoFrame* frames,
                             TrendClock::time_point time) {
    // For example, 4800 frames at 48000 per second give 0.1 s; a rate of 0 gives 0 rather than a
    // division by zero.
    TrendBlock block{
        .time = time,
        .block_seconds = state.SampleRate > 0
                             ? static_cast<double>(state.FramesPerBuffer) / state.SampleRate
                             : 0.0,
        .readings = {}};
    // One scan serves both channels, so the loop's order, left then right, decides what the right
    // channel's analysis starts from.
    CrossingScan scan;
    for (const Channel channel : {Channel::Left, Channel::Right}) {
        block.readings[Index(channel)] = ShownReading(AnalyzeChannel(state, frames, channel, scan));
    }
    return block;
}

PrecisePair MeasurePrecisePair(const MeterState& state, const StereoFrame* frames) {
    return {MeasurePreciseFrequency(state, frames, Channel::Left),
            MeasurePreciseFrequency(state, frames, Channel::Right)};
}

void TrendModel::Add(const TrendBlock& block) {
    // An exact comparison with the last length; after construction or Clear that length is 0, so a
    // first block normally resets statistics that are empty anyway.
    if (block.block_seconds != block_seconds_) {
        ResetStatistics();
        block_seconds_ = block.block_seconds;
    }
    blocks_.push_back({.time = block.time, .readings = block.readings});
    // Age is measured from the newest block's time, not the clock: a block at 10:00:00 drops
    // everything before 09:00:00 and keeps a block at exactly 09:00:00.
    while (!blocks_.empty() && blocks_.front().time < block.time - kLongestTrendSpan) {
        blocks_.pop_front();
    }
    for (const Channel channel : {Channel::Left, Channel::Right}) {
        // A channel without a reading adds nothing to its statistics, though the block is still
        // kept and later breaks the chart's run.
        if (const auto& reading = block.readings[Index(channel)]) {
            statistics_[Index(channel)].Add(reading->frequency_hz);
        }
    }
}

void TrendModel::ResetStatistics() { statistics_ = {}; }

void TrendModel::Clear() {
    blocks_.clear();
    statistics_ = {};
    precise_ = {};
    block_seconds_ = 0;
}

const RunStatistics& TrendModel::Statistics(Channel channel) const {
    return statistics_[Index(channel)];
}

std::optional<PreciseReading> TrendModel::LatestPrecise(Channel channel) const {
    return precise_[Index(channel)];
}

std::optional<TrendClock::time_point> TrendModel::Newest() const {
    if (blocks_.empty()) return std::nullopt;
    return blocks_.back().time;
}

std::pair<std::deque<TrendModel::Kept>::const_iterator,
          std::deque<TrendModel::Kept>::const_iterator>
TrendModel::Within(TrendClock::time_point from, TrendClock::time_point to) const {
    // The times rise but for a step of the system clock, which the span then simply follows.
    const auto first = std::find_if(blocks_.begin(), blocks_.end(),
                                    [from](const Kept& kept) { return kept.time >= from; });
    // The search for the end starts at the first match, so the result is one contiguous run with
    // both ends of the span included.
    const auto last =
        std::find_if(first, blocks_.end(), [to](const Kept& kept) { return kept.time > to; });
    return {first, last};
}

std::vector<TrendSegment> TrendModel::Line(Channel channel, TrendClock::time_point from,
                                           TrendClock::time_point to, int max_points) const {
    std::vector<TrendSegment> segments;
    const auto [first, last] = Within(from, to);
    const auto count = std::distance(first, last);
    if (count == 0 || max_points < 1) return segments;
    bool open = false;  // the last segment takes the next point
    // Extends the open run or starts a new one, and a missing point closes the run: readings 5,
    // none, 6, 7 give the runs [5] and [6, 7].
    const auto add = [&](std::optional<TrendPoint> point) {
        if (!point) {
            open = false;
            return;
        }
        if (!open) segments.emplace_back();
        segments.back().push_back(*point);
        open = true;
    };
    if (count <= max_points) {
        for (auto kept = first; kept != last; ++kept) {
            const auto& reading = kept->readings[Index(channel)];
            add(reading ? std::optional(TrendPoint{kept->time, reading->frequency_hz})
                        : std::nullopt);
        }
        return segments;
    }
    // For example, a 60-minute span with 600 points gives 6-second parts: part i takes the blocks
    // from from + 6i s up to before from + 6(i+1) s, and its point sits at from + 6i s + 3 s.
    const auto part = (to - from) / max_points;
    auto kept = first;
    for (int i = 0; i < max_points; ++i) {
        const auto end = i + 1 == max_points ? to : from + part * (i + 1);
        double sum = 0;
        int readings = 0;
        // `kept` carries over from one part to the next, so each block is read once, and the last
        // part takes every block that remains.
        for (; kept != last && (kept->time < end || i + 1 == max_points); ++kept) {
            if (const auto& reading = kept->readings[Index(channel)]) {
                sum += reading->frequency_hz;
                ++readings;
            }
        }
        // The mean counts only blocks with a reading; a part with none becomes a gap.
        add(readings > 0 ? std::optional(TrendPoint{from + part * i + part / 2, sum / readings})
                         : std::nullopt);
    }
    return segments;
}

TrendHistogram TrendModel::Histogram(Channel channel, TrendClock::time_point from,
                                     TrendClock::time_point to, int bins) const {
    TrendHistogram histogram;
    const auto [first, last] = Within(from, to);
    std::optional<double> low;
    std::optional<double> high;
    for (auto kept = first; kept != last; ++kept) {
        if (const auto& reading = kept->readings[Index(channel)]) {
            low = std::min(low.value_or(reading->frequency_hz), reading->frequency_hz);
            high = std::max(high.value_or(reading->frequency_hz), reading->frequency_hz);
        }
    }
    if (!low || bins < 1) return histogram;
    // For example, readings from 440 to 441 Hz in 10 bins give 0.1 Hz bins starting at 440.
    histogram.width_hz = (*high - *low) / bins;
    histogram.lower_hz = *low;
    if (histogram.width_hz < kNarrowestBinHz) {
        histogram.width_hz = kNarrowestBinHz;
        // A narrow range is centred on its midpoint: a single 440 Hz in 10 bins gives 1 mHz bins
        // starting at 439.995.
        histogram.lower_hz = (*low + *high) / 2 - kNarrowestBinHz * bins / 2;
    }
    histogram.counts.assign(static_cast<std::size_t>(bins), 0);
    for (auto kept = first; kept != last; ++kept) {
        if (const auto& reading = kept->readings[Index(channel)]) {
            // The maximum falls on the upper edge, which belongs to the last bin.
            const auto bin = static_cast<std::ptrdiff_t>(
                std::floor((reading->frequency_hz - histogram.lower_hz) / histogram.width_hz));
            // Clamped to 0..bins-1: with lower 440 and width 0.1, a reading of 441 gives index 10
            // and is counted in bin 9.
            ++histogram
                  .counts[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(bin, 0, bins - 1))];
        }
    }
    return histogram;
}

std::string TrendModel::Csv(TrendClock::time_point from, TrendClock::time_point to) const {
    // The names are the command line's, from the one place that names them.
    std::vector<OutputField> fields = ReadingFields({}, {});
    // The time column goes first, so fields[1] to fields[4] are ReadingFields' four fields, filled
    // below as left period, left frequency, right period and right frequency.
    fields.insert(fields.begin(), OutputField{.name = "time", .value = {}, .is_text = true});
    std::string csv = CsvHeader(fields);
    const auto [first, last] = Within(from, to);
    const auto number = [](const std::optional<TrendReading>& reading,
                           double TrendReading::*value) -> std::optional<std::string> {
        if (!reading) return std::nullopt;
        return PlainDecimal((*reading).*value);
    };
    for (auto kept = first; kept != last; ++kept) {
        const auto& left = kept->readings[Index(Channel::Left)];
        const auto& right = kept->readings[Index(Channel::Right)];
        // The same fields serve every row, and all five values are set each time, so nothing from
        // the previous block remains.
        fields[0].value = LocalTimestamp(kept->time);
        fields[1].value = number(left, &TrendReading::period_us);
        fields[2].value = number(left, &TrendReading::frequency_hz);
        fields[3].value = number(right, &TrendReading::period_us);
        fields[4].value = number(right, &TrendReading::frequency_hz);
        csv += CsvLine(fields);
    }
    return csv;
}

}  // namespace timbralon
