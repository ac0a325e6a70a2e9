// Statistics over a run of readings, one value or a gap per block: count, mean, standard
// deviation, extremes and the overlapping Allan deviation; and the fit of the sound card's sample
// clock against the system's clock from the buffers' arrival times. Standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace timbralon {

// The overlapping Allan deviation at an averaging time of `blocks` blocks.
struct AllanPoint {
    std::int64_t blocks = 0;  // tau, in blocks: 1, 2, 4, ...
    // In the unit of the values; none when the gaps leave no pair of whole averages.
    std::optional<double> deviation;
    std::int64_t terms = 0;  // the overlapping differences averaged
};

// Collects one value per block (a frequency in Hz, an offset in ppm), or a gap for a block
// without a reading, and keeps them all in their order, which the Allan deviation needs: 8 bytes
// a block, 2.7 MB for a day at 48000 Hz.
class RunStatistics {
public:
    // The next block's reading.
    void Add(double value);
    // The next block, which gave no reading.
    void AddGap();

    // Blocks, gaps included.
    std::int64_t Blocks() const { return static_cast<std::int64_t>(values_.size()); }
    // Readings: blocks less gaps.
    std::int64_t Count() const { return count_; }
    // None without values.
    std::optional<double> Mean() const;
    // The sample standard deviation (n - 1 in the denominator); none below two values.
    std::optional<double> StandardDeviation() const;
    std::optional<double> Min() const;
    std::optional<double> Max() const;

    // The overlapping Allan deviation at tau = 1, 2, 4, ... blocks, as far as the run allows:
    // tau = m needs 2m + 1 blocks. For M blocks with values y_i it is the square root of
    //   1 / (2 m² N) · Σ_j (Σ_{i=j}^{j+m-1} (y_{i+m} - y_i))²,
    // the sum over the N starts j in 0 .. M - 2m whose 2m blocks j .. j + 2m - 1 all gave a
    // reading: a pair of averages with a gap in either is skipped, and the time between blocks
    // stays as recorded. The result is in the unit of the values; divide by the mean for the
    // fractional deviation.
    std::vector<AllanPoint> AllanDeviations() const;

private:
    std::vector<double> values_;  // NaN for a gap
    std::int64_t count_ = 0;
    // Running mean and sum of squared deviations (Welford), exact enough for values that differ
    // in their ninth digit.
    double mean_ = 0;
    double squares_ = 0;
    double min_ = 0;
    double max_ = 0;
};

struct ClockEstimate {
    double Ppm = 0;          // positive when the card delivers frames faster than nominal
    double Uncertainty = 0;  // ppm, one standard deviation, from the scatter about the line
    double Seconds = 0;      // the span of the arrival times fitted
    std::int64_t Buffers = 0;
};

// The least-squares line through (frames delivered, arrival time): its slope is the card's true
// seconds per frame. The uncertainty treats the arrival jitter as independent from buffer to
// buffer; the result is only as good as the system clock and the run's length.
class ClockFit {
public:
    // `frames`: frames delivered up to and including this buffer; `seconds`: its arrival on the
    // system's monotonic clock.
    void Add(std::int64_t frames, double seconds);

    // None below three buffers or when the times do not advance.
    std::optional<ClockEstimate> Estimate(double nominal_rate_hz) const;

private:
    std::int64_t count_ = 0;
    std::int64_t first_frames_ = 0;
    double first_seconds_ = 0;
    double last_seconds_ = 0;
    // Running means and co-moments of x = frames - first, y = seconds - first.
    double mean_x_ = 0, mean_y_ = 0, sxx_ = 0, sxy_ = 0, syy_ = 0;
};

}  // namespace timbralon
