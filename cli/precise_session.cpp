#include "precise_session.h"

#include <charconv>
#include <vector>

#include "precise_frequency.h"
#include "run_statistics.h"

namespace timbralon {
namespace {

// The display texts in the order AnalyzeBuffer delivers them.
constexpr std::size_t kLeftPeriod = 0;
constexpr std::size_t kLeftFrequency = 1;
constexpr std::size_t kRightPeriod = 2;
constexpr std::size_t kRightFrequency = 3;

std::optional<double> DisplayValue(std::string_view text) {
    const std::optional<std::string> number = DisplayNumber(text);
    if (!number) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] =
        std::from_chars(number->data(), number->data() + number->size(), value);
    if (error != std::errc() || end != number->data() + number->size()) {
        return std::nullopt;
    }
    return value;
}

void AddReading(RunStatistics& statistics, const std::optional<PreciseReading>& reading) {
    if (reading) {
        statistics.Add(reading->Frequency);
    }
}

}  // namespace

PreciseSession::PreciseSession(const MeasureOptions& options)
    : options_(options), display_line_(!options.precise && options.format == OutputFormat::Tab) {
    if (options.gate_seconds || options.phase_output) {
        gate_.emplace(options);
    } else if (options.reference) {
        pulse_.emplace(*options.reference);
    }
}

std::string PreciseSession::Header() const {
    if (gate_) {
        return gate_->Header();
    }
    if (options_.format != OutputFormat::Csv) {
        return {};
    }
    std::vector<OutputField> fields;
    if (options_.timestamps) {
        fields.push_back({.name = "time", .value = std::nullopt, .is_text = true});
    }
    std::vector<OutputField> readings = options_.reference ? ReferenceFields({})
                                        : options_.precise ? PreciseFields({}, {})
                                                           : ReadingFields({}, {}, {}, {});
    fields.insert(fields.end(), readings.begin(), readings.end());
    return CsvHeader(fields);
}

std::string PreciseSession::Line(const MeterState& state, const StereoFrame* frames,
                                 std::string_view time, const std::array<std::string, 4>& texts,
                                 UnreadableChannels unreadable) {
    const bool gap = gap_;
    gap_ = false;
    const std::int64_t block = blocks_++;
    if (gate_) {
        // A block that may lie before or after the loss: the gate's phases cannot use it.
        if (doubtful_blocks_ > 1) {
            --doubtful_blocks_;
            gap_ = true;
            return gate_->Skip(state);
        }
        doubtful_blocks_ = 0;
        return gate_->Block(state, frames, time, !unreadable.left, !unreadable.right, gap);
    }
    std::vector<OutputField> fields;
    if (options_.timestamps) {
        fields.push_back({.name = "time", .value = std::string(time), .is_text = true});
    }
    std::vector<OutputField> readings;
    if (options_.precise) {
        // A reference that is a pulse train or a square wave is timed by its edges.
        bool timed_left = false, timed_right = false;
        std::optional<PreciseReading> timed;
        if (pulse_) {
            const bool reference_left = options_.reference->channel == Channel::Left;
            pulse_->Feed(state, frames, block, gap,
                         reference_left ? !unreadable.left : !unreadable.right);
            if (pulse_->TimesEdges()) {
                (reference_left ? timed_left : timed_right) = true;
                timed = pulse_->BlockReading(state.CorrectionFactor);
            }
        }
        const std::optional<PreciseReading> left =
            timed_left        ? timed
            : unreadable.left ? std::nullopt
                              : MeasurePreciseFrequency(state, frames, Channel::Left);
        const std::optional<PreciseReading> right =
            timed_right        ? timed
            : unreadable.right ? std::nullopt
                               : MeasurePreciseFrequency(state, frames, Channel::Right);
        if (options_.reference) {
            const ReferenceReadings corrected =
                ApplyReference(left, right, options_.reference->channel, options_.reference->hz);
            AddReading(left_, corrected.left);
            AddReading(right_, corrected.right);
            if (corrected.offset) {
                offset_.Add(corrected.offset->Ppm);
            }
            readings = ReferenceFields(corrected);
        } else {
            AddReading(left_, left);
            AddReading(right_, right);
            readings = PreciseFields(left, right);
        }
    } else {
        CollectDisplay(texts);
        readings = ReadingFields(texts[kLeftPeriod], texts[kLeftFrequency], texts[kRightPeriod],
                                 texts[kRightFrequency]);
    }
    fields.insert(fields.end(), readings.begin(), readings.end());
    return FormatLine(options_.format, fields);
}

void PreciseSession::CollectDisplay(const std::array<std::string, 4>& texts) {
    if (!options_.summary) {
        return;
    }
    if (const std::optional<double> left = DisplayValue(texts[kLeftFrequency])) {
        left_.Add(*left);
    }
    if (const std::optional<double> right = DisplayValue(texts[kRightFrequency])) {
        right_.Add(*right);
    }
}

void PreciseSession::BufferArrived(std::int64_t frames,
                                   std::chrono::steady_clock::time_point when) {
    if (!options_.clock) {
        return;
    }
    clock_frames_ += frames;
    clock_.Add(clock_frames_, std::chrono::duration<double>(when.time_since_epoch()).count());
}

std::string PreciseSession::FinalLines(const MeterState& state) {
    return gate_ ? gate_->Finish(state) : std::string();
}

std::string PreciseSession::Summary(const MeterState& state) const {
    if (!options_.summary) {
        return {};
    }
    const double nominal_rate = state.SampleRate;
    if (gate_) {
        std::string text = gate_->Summary(state);
        if (options_.clock) {
            // The clock's line as the per-block table ends with it, without that table's header.
            const std::optional<ClockEstimate> clock = clock_.Estimate(nominal_rate);
            text += clock ? SummaryTable({}, clock).substr(SummaryTable({}, std::nullopt).size())
                          : "\ncard clock against the system clock: too few buffers for an "
                            "estimate\n";
        }
        return text;
    }
    std::vector<SummarySeries> series = {{.name = "left", .unit = "Hz", .statistics = &left_},
                                         {.name = "right", .unit = "Hz", .statistics = &right_}};
    if (options_.reference) {
        series.push_back({.name = "offset", .unit = "ppm", .statistics = &offset_});
    }
    const std::optional<ClockEstimate> clock =
        options_.clock ? clock_.Estimate(nominal_rate) : std::nullopt;
    std::string text = SummaryTable(series, clock);
    if (options_.clock && !clock) {
        text += "\ncard clock against the system clock: too few buffers for an estimate\n";
    }
    return text;
}

}  // namespace timbralon
