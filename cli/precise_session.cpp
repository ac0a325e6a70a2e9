/*
 * Produces each block's output line, the CSV header, any final lines and the end-of-run summary
 * from the per-block readings. The constructor picks one of three paths. A gate object takes over
 * everything when --gate or phase output is asked for. Otherwise a pulse timer is built when a
 * reference is given, and it times that channel's edges. Without either, readings come straight
 * from sine fits or from the plain display readings. Line is called once per block and feeds the
 * left_, right_ and offset_ statistics, with a missing reading stored as a gap. BufferArrived
 * gathers frame counts against arrival times for the clock fit, and Summary reads all of these at
 * the end.
 */
#include "precise_session.h"

#include <cmath>
#include <vector>

#include "precise_frequency.h"
#include "run_statistics.h"

namespace timbralon {
namespace {

// A block without a reading stays in the run as a gap, so that the Allan deviation keeps time.
void AddReading(RunStatistics& statistics, const std::optional<PreciseReading>& reading) {
    if (reading) {
        statistics.Add(reading->Frequency);
    } else {
        statistics.AddGap();
    }
}

// Only a reading shown as a value with a finite frequency counts. An empty or non-finite reading
// is stored as a gap, just as AddReading does for a missing precise reading.
void AddPlainReading(RunStatistics& statistics, const ChannelReading& reading) {
    if (reading.Shown == ReadingShown::Value && std::isfinite(reading.Frequency)) {
        statistics.Add(reading.Frequency);
    } else {
        statistics.AddGap();
    }
}

}  // namespace

PreciseSession::PreciseSession(const MeasureOptions& options)
    : options_(options), display_line_(!options.precise && options.format == OutputFormat::Tab) {
    // A gate excludes the pulse timer. With --gate and --reference together, pulse_ stays empty
    // and the reference goes to the gate object along with the options.
    if (options.gate_seconds || options.phase_output) {
        gate_.emplace(options);
    } else if (options.reference) {
        pulse_.emplace(*options.reference);
    }
}

// Outside the gate, only CSV has a header. The fields are built with empty values just for their
// names, choosing in the same order as Line (reference, precise, plain), so the columns line up.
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
                                                           : ReadingFields({}, {});
    fields.insert(fields.end(), readings.begin(), readings.end());
    return CsvHeader(fields);
}

std::string PreciseSession::Line(const MeterState& state, const StereoFrame* frames,
                                 std::string_view time, const BufferReading& plain,
                                 UnreadableChannels unreadable, const PreciseSamples* fine) {
    // The gap flag is read and cleared for this block. The block index counts every call,
    // including skipped ones.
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
        return gate_->Block(state, frames, time, !unreadable.left, !unreadable.right, gap, fine);
    }
    std::vector<OutputField> fields;
    if (options_.timestamps) {
        fields.push_back({.name = "time", .value = std::string(time), .is_text = true});
    }
    std::vector<OutputField> readings;
    if (options_.precise) {
        // Fine samples are used when they are supplied; otherwise the sine fit runs on the block's
        // frames.
        const auto measure = [&](Channel channel) {
            return fine != nullptr ? MeasurePreciseFrequency(state, *fine, channel)
                                   : MeasurePreciseFrequency(state, frames, channel);
        };
        // A reference that is a pulse train or a square wave is timed by its edges.
        bool timed_left = false, timed_right = false;
        std::optional<PreciseReading> timed;
        if (pulse_) {
            const bool reference_left = options_.reference->channel == Channel::Left;
            // The timer gets every block, with the reference channel's readable flag, even before
            // it times edges.
            pulse_->Feed(state, frames, block, gap,
                         reference_left ? !unreadable.left : !unreadable.right, fine);
            if (pulse_->TimesEdges()) {
                (reference_left ? timed_left : timed_right) = true;
                // When edges are being timed, the reference channel's reading comes from the
                // timer, with the correction factor applied. The other channel still gets its sine
                // fit.
                timed = pulse_->BlockReading(state.CorrectionFactor);
            }
        }
        // An edge-timed reading takes precedence over the unreadable flag; otherwise an unreadable
        // channel gives no reading.
        const std::optional<PreciseReading> left = timed_left        ? timed
                                                   : unreadable.left ? std::nullopt
                                                                     : measure(Channel::Left);
        const std::optional<PreciseReading> right = timed_right        ? timed
                                                    : unreadable.right ? std::nullopt
                                                                       : measure(Channel::Right);
        // The reading is the count divided by the factor; the calibration wants the count.
        left_uncorrected_hz_ =
            left ? std::optional<double>(left->Frequency * state.CorrectionFactor) : std::nullopt;
        if (options_.reference) {
            // The statistics get the reference-corrected readings, not the raw ones.
            const ReferenceReadings corrected =
                ApplyReference(left, right, options_.reference->channel, options_.reference->hz);
            AddReading(left_, corrected.left);
            AddReading(right_, corrected.right);
            if (corrected.offset) {
                offset_.Add(corrected.offset->Ppm);
            } else {
                // A block without an offset still counts as a gap, so the offset's Allan deviation
                // keeps time.
                offset_.AddGap();
            }
            readings = ReferenceFields(corrected);
            last_precise_ = corrected;
        } else {
            AddReading(left_, left);
            AddReading(right_, right);
            readings = PreciseFields(left, right);
            last_precise_ = {.left = left, .right = right, .offset = std::nullopt};
        }
    } else {
        // Plain readings are collected into the statistics only when a summary is asked for.
        CollectDisplay(plain);
        readings = ReadingFields(plain.Left, plain.Right);
    }
    fields.insert(fields.end(), readings.begin(), readings.end());
    return FormatLine(options_.format, fields);
}

void PreciseSession::CollectDisplay(const BufferReading& plain) {
    if (!options_.summary) {
        return;
    }
    AddPlainReading(left_, plain.Left);
    AddPlainReading(right_, plain.Right);
}

void PreciseSession::BufferArrived(std::int64_t frames,
                                   std::chrono::steady_clock::time_point when) {
    // Clock points pair a running frame total with the buffer's arrival time in seconds. For
    // example, 480-frame buffers arriving 10 ms apart give (480, t), then (960, t + 0.01).
    if (!options_.clock) {
        return;
    }
    clock_frames_ += frames;
    clock_.Add(clock_frames_, std::chrono::duration<double>(when.time_since_epoch()).count());
}

std::string PreciseSession::FinalLines(const MeterState& state) {
    // Only a gate has lines left to give at the end, since a gate may still be open.
    return gate_ ? gate_->Finish(state) : std::string();
}

std::string PreciseSession::Summary(const MeterState& state) const {
    // --clock switches the summary on at parse time, so this check also covers clock runs.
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
    // The series point at the member statistics, so the table reflects every block fed so far. The
    // offset series is added only with a reference.
    std::vector<SummarySeries> series = {{.name = "left", .unit = "Hz", .statistics = &left_},
                                         {.name = "right", .unit = "Hz", .statistics = &right_}};
    if (options_.reference) {
        series.push_back({.name = "offset", .unit = "ppm", .statistics = &offset_});
    }
    const std::optional<ClockEstimate> clock =
        options_.clock ? clock_.Estimate(nominal_rate) : std::nullopt;
    std::string text = SummaryTable(series, clock);
    // When the fit gives no estimate, a note takes the place of the clock line.
    if (options_.clock && !clock) {
        text += "\ncard clock against the system clock: too few buffers for an estimate\n";
    }
    return text;
}

}  // namespace timbralon
