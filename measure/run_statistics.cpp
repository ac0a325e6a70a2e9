#include "run_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace timbralon {

void RunStatistics::Add(double value) {
    values_.push_back(value);
    const auto n = static_cast<double>(++count_);
    const double delta = value - mean_;
    mean_ += delta / n;
    squares_ += delta * (value - mean_);
    if (count_ == 1) {
        min_ = max_ = value;
    } else {
        min_ = std::min(min_, value);
        max_ = std::max(max_, value);
    }
}

void RunStatistics::AddGap() { values_.push_back(std::numeric_limits<double>::quiet_NaN()); }

std::optional<double> RunStatistics::Mean() const {
    if (count_ == 0) return std::nullopt;
    return mean_;
}

std::optional<double> RunStatistics::StandardDeviation() const {
    if (count_ < 2) return std::nullopt;
    return std::sqrt(squares_ / static_cast<double>(count_ - 1));
}

std::optional<double> RunStatistics::Min() const {
    if (count_ == 0) return std::nullopt;
    return min_;
}

std::optional<double> RunStatistics::Max() const {
    if (count_ == 0) return std::nullopt;
    return max_;
}

std::vector<AllanPoint> RunStatistics::AllanDeviations() const {
    std::vector<AllanPoint> points;
    const std::size_t count = values_.size();
    if (count < 3) return points;
    // Prefix sums of the values less the first reading: the differences that matter may lie nine
    // digits below the values themselves, and the sums of the raw values would swallow them. A
    // gap adds nothing to the sums and one to the gaps' prefix count, which tells whether a
    // stretch of blocks is whole.
    const auto first = std::find_if(values_.begin(), values_.end(),
                                    [](double value) { return !std::isnan(value); });
    const double origin = first == values_.end() ? 0 : *first;
    std::vector<double> prefix(count + 1, 0);
    std::vector<std::size_t> gaps(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const bool gap = std::isnan(values_[i]);
        prefix[i + 1] = prefix[i] + (gap ? 0 : values_[i] - origin);
        gaps[i + 1] = gaps[i] + (gap ? 1 : 0);
    }
    for (std::size_t m = 1; 2 * m + 1 <= count; m *= 2) {
        std::size_t terms = 0;
        double sum = 0;
        for (std::size_t j = 0; j + 2 * m <= count; ++j) {
            if (gaps[j + 2 * m] != gaps[j]) continue;
            // Σ_{i=j}^{j+m-1} (y_{i+m} - y_i): the later m values' sum less the earlier m's.
            const double difference =
                (prefix[j + 2 * m] - prefix[j + m]) - (prefix[j + m] - prefix[j]);
            sum += difference * difference;
            ++terms;
        }
        const auto md = static_cast<double>(m);
        AllanPoint point{.blocks = static_cast<std::int64_t>(m),
                         .deviation = std::nullopt,
                         .terms = static_cast<std::int64_t>(terms)};
        if (terms > 0)
            point.deviation = std::sqrt(sum / (2 * md * md * static_cast<double>(terms)));
        points.push_back(point);
    }
    return points;
}

void ClockFit::Add(std::int64_t frames, double seconds) {
    if (count_ == 0) {
        first_frames_ = frames;
        first_seconds_ = seconds;
    }
    ++count_;
    last_seconds_ = seconds;
    const auto x = static_cast<double>(frames - first_frames_);
    const double y = seconds - first_seconds_;
    const auto n = static_cast<double>(count_);
    const double dx = x - mean_x_;
    const double dy = y - mean_y_;
    mean_x_ += dx / n;
    mean_y_ += dy / n;
    sxx_ += dx * (x - mean_x_);
    sxy_ += dx * (y - mean_y_);
    syy_ += dy * (y - mean_y_);
}

std::optional<ClockEstimate> ClockFit::Estimate(double nominal_rate_hz) const {
    if (count_ < 3 || !(sxx_ > 0) || !(nominal_rate_hz > 0)) return std::nullopt;
    const double slope = sxy_ / sxx_;  // seconds per frame
    if (!(slope > 0)) return std::nullopt;
    const double residual = std::max(0.0, syy_ - slope * sxy_);
    const double slope_sigma = std::sqrt(residual / static_cast<double>(count_ - 2) / sxx_);
    // The card delivers 1 / slope frames a second.
    const double ratio = 1 / (slope * nominal_rate_hz);
    return ClockEstimate{.Ppm = (ratio - 1) * 1e6,
                         .Uncertainty = ratio * slope_sigma / slope * 1e6,
                         .Seconds = last_seconds_ - first_seconds_,
                         .Buffers = count_};
}

}  // namespace timbralon
