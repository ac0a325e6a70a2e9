/*
 * Turns the meter's blocks into phase-continuous output: the --gate lines, the per-block phase
 * data, and the summary's gate table and Allan deviations. Block and Skip are called once per
 * block in input order, after Header and before Finish and Summary. On the first of these calls
 * EnsureGate builds the PhaseGate, sized from the block length. Each Block feeds the pps reference
 * and keeps the block's time stamp, then lets the gate take the block and gathers the per-block
 * time errors into the phase series. When a gate ends, GateLine swaps in the pps edge reading,
 * applies the reference, updates the running statistics and drops the stamps it used.
 */
#include "gate_session.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "output_formats.h"

namespace timbralon {
namespace {

// Decimals that show three digits of `spread`.
int DecimalsOf(double spread) {
    // Zero, negative, NaN and infinite spreads fall back to six decimals.
    if (!(spread > 0) || !std::isfinite(spread)) return 6;
    // For example, a spread of 0.0123 gives floor(log10) = −2 and 4 decimals (0.0123), and 5 gives
    // 2 decimals (5.00). The clamp keeps large spreads such as 12345 at 0 decimals instead of −2.
    return std::clamp(2 - static_cast<int>(std::floor(std::log10(spread))), 0, 30);
}

std::string Shown(const std::optional<double>& value, int decimals) {
    // A missing statistic is shown as "-", so a channel without gates still fills its row.
    return value ? RoundedDecimal(*value, decimals) : std::string("-");
}

// Rows of cells in columns two spaces apart, the first column flush left, the others right.
std::string Aligned(const std::vector<std::vector<std::string>>& rows) {
    // Rows may have different lengths, so each column's width is the widest cell in any row that
    // reaches it.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string padding(widths[i] - row[i].size(), ' ');
            // With widths {5, 3}, the row {"ab", "7"} becomes "ab   " then "    7". The trailing
            // trim below removes padding left by a short or empty last cell.
            line += i == 0 ? row[i] + padding : "  " + padding + row[i];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + '\n';
    }
    return text;
}

}  // namespace

PulseReference::PulseReference(const ReferenceOption& reference)
    : reference_(reference), edges_(reference.channel) {}

void PulseReference::Feed(const MeterState& state, const StereoFrame* frames, std::int64_t block,
                          bool gap_before, bool readable, const PreciseSamples* fine) {
    // Edge times are frames counted from the start of the input, so edges of different blocks
    // share one time base.
    const std::int64_t first_frame = block * state.FramesPerBuffer;
    // Lost frames or an unreadable block break continuity. The detector restarts and the running
    // pps clock and the kept edges are dropped, so no reading spans the break.
    if (gap_before || !readable) {
        edges_.Restart();
        if (running_) running_->Clear();
        kept_.clear();
    }
    // Cleared each block, so BlockReading and TimesEdges describe only the block fed last.
    two_level_ = false;
    block_.reset();
    if (!readable) return;
    if (!reference_.pps) {
        two_level_ = fine != nullptr
                         ? IsTwoLevel(*fine, state.FramesPerBuffer, reference_.channel)
                         : IsTwoLevel(frames, state.FramesPerBuffer, reference_.channel);
        // Restarting on a block that is not a square wave keeps an edge before a sine block from
        // pairing with one after it.
        if (!two_level_) {
            edges_.Restart();
            return;
        }
        // A fresh clock each block: a square wave is read from that block's edges alone.
        block_.emplace(reference_.hz, state.SampleRate);
    }
    // Created once and kept until cleared at a gap.
    if (!running_) running_.emplace(reference_.hz, state.SampleRate);
    const std::vector<double> found =
        fine != nullptr
            ? edges_.Feed(*fine, state.FramesPerBuffer, first_frame, state.AmplitudeThreshold)
            : edges_.Feed(frames, state.FramesPerBuffer, first_frame, state.AmplitudeThreshold);
    // Square-wave edges go to the block's clock. Otherwise the edges go to the running pps clock
    // and to kept_ with their block number, for SpanReading.
    for (const double edge : found) {
        if (block_) {
            block_->Add(edge);
        } else {
            running_->Add(edge);
            kept_.emplace_back(block, edge);
        }
    }
}

std::optional<PreciseReading> PulseReference::BlockReading(double correction_factor) const {
    if (block_) return block_->Reading(correction_factor);
    // A tone reference in a non-square block gives nothing here, and so does a pps before its
    // first fed block.
    if (reference_.pps && running_) return running_->Reading(correction_factor);
    return std::nullopt;
}

std::optional<PreciseReading> PulseReference::SpanReading(std::int64_t first, std::int64_t blocks,
                                                          double rate_hz,
                                                          double correction_factor) {
    // A new clock per gate, fed only with the edges whose block lies in the span.
    EdgeClock clock(reference_.hz, rate_hz);
    for (const auto& [block, edge] : kept_) {
        if (block >= first && block < first + blocks) clock.Add(edge);
    }
    // Edges before the span's end are forgotten, later ones stay for the next gate. For example,
    // first 10 and blocks 5 uses blocks 10..14 and erases every edge before block 15.
    std::erase_if(kept_, [&](const auto& kept) { return kept.first < first + blocks; });
    return clock.Reading(correction_factor);
}

GateSession::GateSession(const MeasureOptions& options) : options_(options) {
    // Only a pps reference gets a PulseReference here. A tone reference is read from the gate's
    // own channel readings.
    if (options.reference && options.reference->pps) pulse_.emplace(*options.reference);
}

namespace {

std::vector<OutputField> GateFields(const MeasureOptions& options,
                                    const std::optional<std::string>& time_start,
                                    const std::optional<std::string>& time_end,
                                    const ReferenceReadings& readings,
                                    const std::optional<GateReading>& gate, double block_seconds) {
    std::vector<OutputField> fields;
    if (options.timestamps) {
        fields.push_back({.name = "time_start", .value = time_start, .is_text = true});
        fields.push_back({.name = "time_end", .value = time_end, .is_text = true});
    }
    const std::vector<OutputField> values = options.reference
                                                ? ReferenceFields(readings)
                                                : PreciseFields(readings.left, readings.right);
    fields.insert(fields.end(), values.begin(), values.end());
    // Without a gate the numbers are empty, so the header call below gets the same field names
    // with no values.
    const auto number = [&](double value) -> std::optional<std::string> {
        if (!gate) return std::nullopt;
        return PlainDecimal(value);
    };
    // For example, FirstBlock 20 with 0.1 s blocks gives gate_start_s 2.
    fields.push_back(
        {.name = "gate_start_s",
         .value = number(gate ? static_cast<double>(gate->FirstBlock) * block_seconds : 0)});
    fields.push_back(
        {.name = "gate_s",
         .value = number(gate ? static_cast<double>(gate->Blocks) * block_seconds : 0)});
    fields.push_back(
        {.name = "gate_end",
         .value = gate ? std::optional<std::string>(GateEndText(gate->End)) : std::nullopt,
         .is_text = true});
    return fields;
}

}  // namespace

std::string GateSession::Header() const {
    if (!options_.gate_seconds || options_.format != OutputFormat::Csv) return {};
    // Built from GateFields with empty values, so the header's columns match every gate line.
    return CsvHeader(GateFields(options_, {}, {}, {}, std::nullopt, 0));
}

std::string GateSession::Block(const MeterState& state, const StereoFrame* frames,
                               std::string_view time, bool left_readable, bool right_readable,
                               bool gap_before, const PreciseSamples* fine) {
    // Block numbers count from 0 and include skipped blocks, so they stay aligned with time.
    const std::int64_t block = blocks_++;
    EnsureGate(state);
    if (pulse_) {
        const bool readable =
            options_.reference->channel == Channel::Left ? left_readable : right_readable;
        pulse_->Feed(state, frames, block, gap_before, readable, fine);
    }
    // The blocks' times stay until the gate that holds them has its line: a gap ends the open
    // gate only in AddBlock below, and that gate's line still wants its own first and last.
    if (options_.gate_seconds) times_.emplace_back(block, std::string(time));
    // The gate this block closed, if any (full, or ended by the gap before this block).
    const std::optional<GateReading> ended =
        gate_->AddBlock(state, frames, gap_before, left_readable, right_readable, fine);
    CollectPhases();
    // In phase output every block returns its phase line, and a gate ended here gets no line and
    // is not counted in ended_.
    if (options_.phase_output) return PhaseDataLine(state, block);
    return ended && options_.gate_seconds ? GateLine(state, *ended) : std::string();
}

void GateSession::EnsureGate(const MeterState& state) {
    // The gate needs the block length from the state, so it is built on the first block or skip,
    // not in the constructor.
    if (gate_) return;
    const double block_seconds = static_cast<double>(state.FramesPerBuffer) / state.SampleRate;
    // For example, --gate 1 with 4800 frames at 48000 Hz gives 0.1 s blocks and 10 blocks per
    // gate, never fewer than 2. Without --gate the gate never fills and ends only at a gap or the
    // input's end.
    const std::int64_t blocks =
        options_.gate_seconds
            ? std::max<std::int64_t>(2, std::llround(*options_.gate_seconds / block_seconds))
            : std::numeric_limits<std::int64_t>::max();
    GateChannels channels;
    // The pps channel carries pulses, not a tone, so the gate does not measure it.
    if (pulse_) {
        (options_.reference->channel == Channel::Left ? channels.left : channels.right) = false;
    }
    gate_.emplace(blocks, channels);
}

std::string GateSession::Skip(const MeterState& state) {
    // Counted so that later block numbers and gate start times stay right. No time stamp is kept
    // and the pulse reference is not fed.
    ++blocks_;
    EnsureGate(state);
    const std::optional<GateReading> ended = gate_->SkipBlock(state);
    CollectPhases();
    return ended && options_.gate_seconds ? GateLine(state, *ended) : std::string();
}

std::string GateSession::Finish(const MeterState& state) {
    // No line before the first block, or without --gate.
    if (!gate_ || !options_.gate_seconds) return {};
    const std::optional<GateReading> ended = gate_->Finish(state);
    return ended ? GateLine(state, *ended) : std::string();
}

void GateSession::CollectPhases() {
    // A block without a time error breaks the series. A restarted phase breaks it before the value
    // is added, so no Allan term spans the jump.
    const auto collect = [](PhaseDeviation& deviation, const BlockTimeError& error) {
        if (!error.seconds) {
            deviation.Break();
            return;
        }
        if (error.restarted) deviation.Break();
        deviation.Add(*error.seconds);
    };
    const BlockTimeError& left = gate_->LastLeft();
    const BlockTimeError& right = gate_->LastRight();
    collect(left_phase_, left);
    collect(right_phase_, right);
    // The tone's frequency from the last block that had a time error, used by Summary to turn
    // fractional deviations into hertz.
    if (left.seconds) left_hz_ = left.hz;
    if (right.seconds) right_hz_ = right.hz;
    if (options_.reference && !options_.reference->pps) {
        const bool reference_left = options_.reference->channel == Channel::Left;
        const BlockTimeError& test = reference_left ? right : left;
        const BlockTimeError& reference = reference_left ? left : right;
        if (test.seconds && reference.seconds) {
            // The test channel's error minus the reference's, restarted when either one restarted.
            collect(relative_phase_, {.seconds = *test.seconds - *reference.seconds,
                                      .restarted = test.restarted || reference.restarted,
                                      .hz = test.hz});
        } else {
            relative_phase_.Break();
        }
    }
}

std::string GateSession::PhaseDataLine(const MeterState& state, std::int64_t block) {
    const BlockTimeError& left = gate_->LastLeft();
    const BlockTimeError& right = gate_->LastRight();
    std::vector<BlockTimeError> columns;
    if (options_.reference) {
        const bool reference_left = options_.reference->channel == Channel::Left;
        const BlockTimeError& test = reference_left ? right : left;
        const BlockTimeError& reference = reference_left ? left : right;
        // A pps is absent from the gate's channels, so the test channel's own error is the column.
        if (options_.reference->pps) {
            columns.push_back(test);
        } else if (test.seconds && reference.seconds) {
            columns.push_back({.seconds = *test.seconds - *reference.seconds,
                               .restarted = test.restarted || reference.restarted,
                               .hz = test.hz});
        } else {
            columns.push_back({});
        }
    } else {
        columns = {left, right};
    }
    std::string text;
    // The marker goes before the line of the block where a phase restarted, never before the first
    // block.
    if (block > 0 && std::any_of(columns.begin(), columns.end(),
                                 [](const BlockTimeError& c) { return c.restarted; })) {
        text = "# phase restarts\n";
    }
    const double block_seconds = static_cast<double>(state.FramesPerBuffer) / state.SampleRate;
    // Each line is stamped at its block's midpoint: block 3 with 0.1 s blocks gives 0.35.
    text += PlainDecimal((static_cast<double>(block) + 0.5) * block_seconds);
    for (const BlockTimeError& column : columns) {
        text += ' ';
        text += column.seconds ? PlainDecimal(*column.seconds) : std::string("nan");
    }
    return text + '\n';
}

std::string GateSession::GateLine(const MeterState& state, const GateReading& gate) {
    ++ended_[static_cast<int>(gate.End)];
    ReferenceReadings readings{.left = gate.Left, .right = gate.Right, .offset = std::nullopt};
    if (options_.reference) {
        std::optional<PreciseReading> left = gate.Left;
        std::optional<PreciseReading> right = gate.Right;
        if (pulse_) {
            (options_.reference->channel == Channel::Left ? left : right) = pulse_->SpanReading(
                gate.FirstBlock, gate.Blocks, state.SampleRate, state.CorrectionFactor);
        }
        readings = ApplyReference(left, right, options_.reference->channel, options_.reference->hz);
        if (readings.offset) offset_.Add(readings.offset->Ppm);
    }
    if (readings.left) left_.Add(readings.left->Frequency);
    if (readings.right) right_.Add(readings.right->Frequency);

    std::optional<std::string> time_start, time_end;
    // A gate that begins or ends on a skipped block finds no stamp for that end, and that field
    // stays empty.
    for (const auto& [block, stamp] : times_) {
        if (block == gate.FirstBlock) time_start = stamp;
        if (block == gate.FirstBlock + gate.Blocks - 1) time_end = stamp;
    }
    const std::int64_t end = gate.FirstBlock + gate.Blocks;
    // Stamps up to the gate's end are used. Those of the next open gate remain.
    std::erase_if(times_, [end](const auto& entry) { return entry.first < end; });
    const double block_seconds = static_cast<double>(state.FramesPerBuffer) / state.SampleRate;
    return FormatLine(options_.format,
                      GateFields(options_, time_start, time_end, readings, gate, block_seconds));
}

std::string GateSession::Summary(const MeterState& state) const {
    const double block_seconds = static_cast<double>(state.FramesPerBuffer) / state.SampleRate;
    std::string text;
    struct Series {
        std::string label;
        const RunStatistics* statistics;
    };
    if (options_.gate_seconds) {
        text += "gates: " + std::to_string(ended_[0] + ended_[1] + ended_[2]) + " (" +
                std::to_string(ended_[static_cast<int>(GateEnd::Full)]) + " full, " +
                std::to_string(ended_[static_cast<int>(GateEnd::Gap)]) + " ended by a gap, " +
                std::to_string(ended_[static_cast<int>(GateEnd::Input)]) +
                " by the end of the input)\n";
        std::vector<Series> series = {{"left (Hz)", &left_}, {"right (Hz)", &right_}};
        if (options_.reference) series.push_back({"offset (ppm)", &offset_});
        std::vector<std::vector<std::string>> rows = {{"", "gates", "mean", "std", "min", "max"}};
        for (const Series& s : series) {
            const std::optional<double> deviation = s.statistics->StandardDeviation();
            // Without a standard deviation, DecimalsOf gets 0 and shows six decimals.
            const int decimals = DecimalsOf(deviation.value_or(0));
            rows.push_back({s.label, std::to_string(s.statistics->Count()),
                            Shown(s.statistics->Mean(), decimals), Shown(deviation, decimals),
                            Shown(s.statistics->Min(), decimals),
                            Shown(s.statistics->Max(), decimals)});
        }
        text += Aligned(rows);
    }
    // Fractional deviations times each tone's frequency: hertz, as the per-block summary says.
    struct PhaseSeries {
        std::string label;
        const PhaseDeviation* deviation;
        double hz;
    };
    const double left_hz = left_hz_;
    const double right_hz = right_hz_;
    std::vector<PhaseSeries> phases = {{"left (Hz)", &left_phase_, left_hz},
                                       {"right (Hz)", &right_phase_, right_hz}};
    if (options_.reference && !options_.reference->pps) {
        const bool reference_left = options_.reference->channel == Channel::Left;
        phases.push_back({reference_left ? "right against left (Hz)" : "left against right (Hz)",
                          &relative_phase_, reference_left ? right_hz : left_hz});
    }
    std::vector<std::vector<AllanPoint>> points;
    std::size_t longest = 0;
    for (const PhaseSeries& p : phases) {
        points.push_back(p.deviation->Deviations(block_seconds));
        longest = std::max(longest, points.back().size());
    }
    // Without phase points, the summary holds only the gate table, or is empty.
    if (longest == 0) return text;
    std::vector<std::vector<std::string>> rows = {{"Allan deviation from the phase"}};
    for (const PhaseSeries& p : phases) rows[0].push_back(p.label);
    for (std::size_t k = 0; k < longest; ++k) {
        // Row k is at 2^k blocks: with 0.1 s blocks, tau is 0.1, 0.2, 0.4 s and so on.
        const double tau = static_cast<double>(std::int64_t{1} << k) * block_seconds;
        std::vector<std::string> row = {"tau " + PlainDecimal(tau) + " s"};
        for (std::size_t i = 0; i < phases.size(); ++i) {
            // "-" where a series has fewer points, its tone frequency is still unknown (0), or the
            // point has no deviation.
            if (k < points[i].size() && phases[i].hz > 0 && points[i][k].deviation) {
                const double hz = *points[i][k].deviation * phases[i].hz;
                row.push_back(RoundedDecimal(hz, DecimalsOf(hz)));
            } else {
                row.push_back("-");
            }
        }
        rows.push_back(row);
    }
    // A blank line separates the two tables only when the gate table is present.
    return text + (text.empty() ? "" : "\n") + Aligned(rows);
}

}  // namespace timbralon
