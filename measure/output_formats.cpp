/*
 * Builds the command-line meter's machine-readable output: fixed-notation decimal texts from
 * std::to_chars, one block's named fields joined into TAB, CSV or JSON lines, the field lists of
 * the frame-counting, fine and reference readings, a local time stamp, and the run summary table.
 * The field builders pass each optional double through Number, so an absent or non-finite value
 * becomes an empty TAB or CSV cell or a JSON null. FormatLine chooses the joiner for a format.
 * SummaryTable reads each series through its RunStatistics pointer, rounds its numbers with
 * DecimalsFor and lines them up with Aligned. No state is kept between calls.
 */
#include "output_formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace timbralon {
namespace {

// Enough for any double in fixed notation: 309 digits before the point, or 324 after it.
constexpr std::size_t kDecimalBytes = 400;

// The summary table's cell for an absent or non-finite number; block lines use an empty field or
// null instead.
constexpr std::string_view kNoValue = "-";

// Quotes only when needed: a value holding a comma, quote, CR or LF is wrapped in quotes with each
// inner quote doubled, so a"b,c becomes "a""b,c". An absent value gives an empty field.
std::string CsvValue(const OutputField& field) {
    if (!field.value) return {};
    const std::string& value = *field.value;
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string JsonString(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

// The separator goes only between fields, and the line always ends in '\n', so an empty span gives
// "\n".
template <typename Text>
std::string Joined(std::span<const OutputField> fields, char separator, Text text) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += separator;
        line += text(fields[i]);
    }
    return line + '\n';
}

// Filters out non-finite values before PlainDecimal, so a field never carries PlainDecimal's empty
// text as a number.
std::optional<std::string> Number(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return PlainDecimal(*value);
}

// Decimals that show three significant digits of `spread` (a deviation), at most 15.
int DecimalsFor(double spread) {
    // NaN, zero, negative and infinite spreads give -1, which makes Rounded use the shortest text.
    // Example: spread 0.0123 gives log10 -1.91, floor -2 and 2 - (-2) = 4 decimals. Spread 250
    // gives floor 2 and 0 decimals.
    if (!(spread > 0) || !std::isfinite(spread)) return -1;
    return std::clamp(2 - static_cast<int>(std::floor(std::log10(spread))), 0, 15);
}

std::string Rounded(const std::optional<double>& value, int decimals) {
    // A decimals value of -1 from DecimalsFor selects PlainDecimal's shortest form.
    if (!value || !std::isfinite(*value)) return std::string(kNoValue);
    return decimals < 0 ? PlainDecimal(*value) : RoundedDecimal(*value, decimals);
}

// Rows of cells, the first column left-aligned and the others right-aligned, two blanks apart.
std::string Aligned(const std::vector<std::vector<std::string>>& rows) {
    // Each column's width is the longest cell in it. Rows may differ in length, and a shorter row
    // just ends early.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        // The first cell is padded on the right, so a row holding only that cell ends in blanks.
        // The loop below trims them.
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string padding(widths[i] - row[i].size(), ' ');
            if (i == 0) {
                line += row[i] + padding;
            } else {
                line += "  " + padding + row[i];
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + '\n';
    }
    return text;
}

std::string SeriesLabel(const SummarySeries& series) {
    return std::string(series.name) + " (" + std::string(series.unit) + ")";
}

}  // namespace

std::optional<OutputFormat> ParseOutputFormat(std::string_view text) {
    // The match is exact and case-sensitive.
    if (text == "tab") return OutputFormat::Tab;
    if (text == "csv") return OutputFormat::Csv;
    if (text == "json") return OutputFormat::Json;
    return std::nullopt;
}

std::string PlainDecimal(double value) {
    if (!std::isfinite(value)) return {};
    char buffer[kDecimalBytes];
    // Without a precision, fixed to_chars gives the shortest digits that round-trip. kDecimalBytes
    // covers both 1e308 and the smallest subnormal.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

std::string RoundedDecimal(double value, int decimals) {
    if (!std::isfinite(value)) return {};
    char buffer[kDecimalBytes];
    // Decimals are clamped to 0–30, so 309 integer digits, sign, point and 30 decimals still fit
    // in 400 bytes.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::fixed, std::clamp(decimals, 0, 30));
    return std::string(buffer, result.ptr);
}

std::string TabLine(std::span<const OutputField> fields) {
    // An absent value becomes an empty cell. Values are not quoted.
    return Joined(fields, '\t', [](const OutputField& f) { return f.value.value_or(""); });
}

std::string CsvHeader(std::span<const OutputField> fields) {
    // Names go out as they are, without CSV quoting.
    return Joined(fields, ',', [](const OutputField& f) { return std::string(f.name); });
}

std::string CsvLine(std::span<const OutputField> fields) { return Joined(fields, ',', CsvValue); }

// Numbers are inserted unquoted as the field's text holds them, so a number field must already be
// valid JSON. Text fields go through JsonString.
std::string JsonLine(std::span<const OutputField> fields) {
    std::string line = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const OutputField& field = fields[i];
        if (i > 0) line += ',';
        line += JsonString(field.name) + ':';
        if (!field.value) {
            line += "null";
        } else if (field.is_text) {
            line += JsonString(*field.value);
        } else {
            line += *field.value;
        }
    }
    return line + "}\n";
}

std::string FormatLine(OutputFormat format, std::span<const OutputField> fields) {
    switch (format) {
    case OutputFormat::Tab:
        return TabLine(fields);
    case OutputFormat::Csv:
        return CsvLine(fields);
    case OutputFormat::Json:
        return JsonLine(fields);
    }
    // Reached only for a value outside the three enumerators.
    return TabLine(fields);
}

std::vector<OutputField> ReadingFields(const ChannelReading& left, const ChannelReading& right) {
    const auto shown = [](const ChannelReading& reading, double value) {
        // Only a channel whose Shown is Value gives a number; Number then drops a non-finite one.
        return reading.Shown == ReadingShown::Value ? Number(value) : std::nullopt;
    };
    // Microseconds as the period text shows them, from the same wide product.
    const auto microseconds = [](const ChannelReading& reading) {
        // The product is taken in long double and then narrowed, like the period text's
        // computation.
        return static_cast<double>(static_cast<long double>(reading.Period) * 1000000);
    };
    return {{.name = "left_period_us", .value = shown(left, microseconds(left))},
            {.name = "left_frequency_hz", .value = shown(left, left.Frequency)},
            {.name = "right_period_us", .value = shown(right, microseconds(right))},
            {.name = "right_frequency_hz", .value = shown(right, right.Frequency)}};
}

std::string LocalTimestamp(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    const std::time_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date_time[32];
    std::strftime(date_time, sizeof date_time, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // "+0100"
    char text[64];
    // The %.3s and %.2s split "+0100" into "+01" and "00", giving "+01:00".
    std::snprintf(text, sizeof text, "%s.%03lld%.3s:%.2s", date_time,
                  static_cast<long long>(millis), zone, zone + 3);
    return text;
}

std::vector<OutputField> PreciseFields(const std::optional<PreciseReading>& left,
                                       const std::optional<PreciseReading>& right) {
    const auto frequency = [](const std::optional<PreciseReading>& reading) {
        // An absent reading leaves both of its fields without a value.
        return reading ? Number(reading->Frequency) : std::nullopt;
    };
    const auto uncertainty = [](const std::optional<PreciseReading>& reading) {
        return reading ? Number(reading->Uncertainty) : std::nullopt;
    };
    return {{.name = "left_hz", .value = frequency(left)},
            {.name = "left_sigma_hz", .value = uncertainty(left)},
            {.name = "right_hz", .value = frequency(right)},
            {.name = "right_sigma_hz", .value = uncertainty(right)}};
}

std::vector<OutputField> ReferenceFields(const ReferenceReadings& readings) {
    std::vector<OutputField> fields = PreciseFields(readings.left, readings.right);
    // An absent offset gives null or empty values for both offset fields.
    fields.push_back({.name = "clock_offset_ppm",
                      .value = readings.offset ? Number(readings.offset->Ppm) : std::nullopt});
    fields.push_back(
        {.name = "clock_offset_sigma_ppm",
         .value = readings.offset ? Number(readings.offset->Uncertainty) : std::nullopt});
    return fields;
}

std::string SummaryTable(std::span<const SummarySeries> series,
                         const std::optional<ClockEstimate>& clock) {
    std::vector<std::vector<std::string>> rows = {
        {"", "blocks", "readings", "mean", "std", "min", "max"}};
    std::size_t longest_allan = 0;
    std::vector<std::vector<AllanPoint>> allan;
    for (const SummarySeries& s : series) {
        // statistics must point to a RunStatistics; it is dereferenced without a check.
        const RunStatistics& stats = *s.statistics;
        const std::optional<double> deviation = stats.StandardDeviation();
        // A series with no deviation uses value_or(0), so DecimalsFor gives -1 and shortest texts.
        const int decimals = DecimalsFor(deviation.value_or(0));
        rows.push_back({SeriesLabel(s), std::to_string(stats.Blocks()),
                        std::to_string(stats.Count()), Rounded(stats.Mean(), decimals),
                        Rounded(deviation, decimals), Rounded(stats.Min(), decimals),
                        Rounded(stats.Max(), decimals)});
        allan.push_back(stats.AllanDeviations());
        longest_allan = std::max(longest_allan, allan.back().size());
    }
    std::string text = Aligned(rows);
    if (longest_allan > 0) {
        std::vector<std::vector<std::string>> allan_rows = {{"Allan deviation"}};
        for (const SummarySeries& s : series) allan_rows[0].push_back(SeriesLabel(s));
        for (std::size_t k = 0; k < longest_allan; ++k) {
            // Row k is labelled 2^k blocks: tau 1 block, 2 blocks, 4 blocks and so on.
            const std::int64_t blocks = std::int64_t{1} << k;
            std::vector<std::string> row = {"tau " + std::to_string(blocks) +
                                            (blocks == 1 ? " block" : " blocks")};
            for (const std::vector<AllanPoint>& points : allan) {
                // A series with fewer points than the longest one shows "-" in the rows beyond its
                // end.
                const std::optional<double> deviation =
                    k < points.size() ? points[k].deviation : std::nullopt;
                row.push_back(Rounded(deviation, DecimalsFor(deviation.value_or(0))));
            }
            allan_rows.push_back(row);
        }
        text += '\n' + Aligned(allan_rows);
    }
    if (clock) {
        // One decimal fewer than DecimalsFor, and never below 0. Uncertainty 0.034 gives 4 - 1 = 3
        // decimals. A zero uncertainty gives 0 decimals, not the shortest text.
        const int decimals = std::max(0, DecimalsFor(clock->Uncertainty) - 1);
        text +=
            "\ncard clock against the system clock: " + std::string(clock->Ppm >= 0 ? "+" : "") +
            Rounded(clock->Ppm, decimals) + " ppm, standard uncertainty " +
            Rounded(clock->Uncertainty, decimals) + " ppm, from " + std::to_string(clock->Buffers) +
            " buffers over " + RoundedDecimal(clock->Seconds, 1) + " s\n";
    }
    return text;
}

}  // namespace timbralon
