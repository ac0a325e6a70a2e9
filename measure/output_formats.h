// The command-line meter's machine-readable texts: plain decimal numbers, one block's named
// fields as a TAB, CSV or JSON line, and the run summary's table. Plain functions of values; none
// depends on the locale, none keeps state.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "precise_frequency.h"
#include "run_statistics.h"

namespace timbralon {

enum class OutputFormat { Tab, Csv, Json };

// "tab", "csv" or "json"; none for anything else.
std::optional<OutputFormat> ParseOutputFormat(std::string_view text);

// The shortest decimal text that reads back as the same double, never with an exponent:
// "440.00000123", "0.0000001", "-41.5", "12000". Empty for NaN and infinities.
std::string PlainDecimal(double value);

// `value` rounded to `decimals` decimals (0 to 30), no exponent: PlainDecimal's form for tables.
std::string RoundedDecimal(double value, int decimals);

// One named field of a block's line. A number is a plain decimal text; a text field (a time
// stamp) is quoted in JSON and, where it needs it, in CSV. No value is an empty field in TAB and
// CSV lines and null in JSON.
struct OutputField {
    std::string_view name;
    std::optional<std::string> value;
    bool is_text = false;
};

// The values joined by TAB, then '\n'.
std::string TabLine(std::span<const OutputField> fields);
// The names joined by commas, then '\n': the first line of a CSV output.
std::string CsvHeader(std::span<const OutputField> fields);
// The values joined by commas, then '\n'.
std::string CsvLine(std::span<const OutputField> fields);
// {"name":value,...} and '\n'.
std::string JsonLine(std::span<const OutputField> fields);
// The line of `fields` in `format`.
std::string FormatLine(OutputFormat format, std::span<const OutputField> fields);

// The fields of the frame-counting readings, in the order of the display texts: left_period_us,
// left_frequency_hz, right_period_us, right_frequency_hz. The corrected period and the frequency
// as computed, not as rounded for the display; a channel that shows no number ("<<" or nothing)
// and a number that is not finite give no value.
std::vector<OutputField> ReadingFields(const ChannelReading& left, const ChannelReading& right);

// The fields of a fine reading: left_hz, left_sigma_hz, right_hz, right_sigma_hz.
std::vector<OutputField> PreciseFields(const std::optional<PreciseReading>& left,
                                       const std::optional<PreciseReading>& right);

// The fields under a reference: the four of PreciseFields (the channel under test corrected, the
// reference channel as measured), then clock_offset_ppm and its standard uncertainty
// clock_offset_sigma_ppm.
std::vector<OutputField> ReferenceFields(const ReferenceReadings& readings);

// "2026-12-16T23:45:01.123+01:00": the local time of `when` with milliseconds and the UTC offset,
// the time field of the lines with time stamps.
std::string LocalTimestamp(std::chrono::system_clock::time_point when);

// One row of the summary: a series and the unit of its values ("Hz", "ppm").
struct SummarySeries {
    std::string_view name;
    std::string_view unit;
    const RunStatistics* statistics = nullptr;
};

// The run summary, a short table aligned in columns: per series its blocks, the readings among
// them, mean, standard deviation, minimum and maximum, then the overlapping Allan deviation of
// each series at tau = 1, 2, 4, ... blocks, then the card clock against the system clock when
// `clock` is given. Numbers are rounded to show three digits of the standard deviation (or of the
// deviation itself); "-" stands where a run is too short or its gaps leave no pair.
std::string SummaryTable(std::span<const SummarySeries> series,
                         const std::optional<ClockEstimate>& clock);

}  // namespace timbralon
