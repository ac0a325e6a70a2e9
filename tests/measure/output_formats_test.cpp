// The meter's machine-readable texts: plain decimals that read back as the same double, the TAB,
// CSV and JSON lines of each mode with their empty fields, the frame-counting readings' numbers
// as computed, and the summary table.
#include "output_formats.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace timbralon {
namespace {

// Non-finite inputs that PlainDecimal must turn into an empty string; kInf is also used below as
// an infinite period.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// strtod takes the longest number at the start and ignores whatever follows it, and an empty text
// reads back as 0.0.
double ReadBack(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Each expected text has the fewest digits that read back as the same double, with no exponent. So
// 1e-7 comes out as six zeros after the point and then a 1, and 1e22 comes out as a 23-digit
// integer.
TEST(PlainDecimal, ShortestTextWithoutExponent) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {440, "440"},
        {0.1, "0.1"},
        {-41.5, "-41.5"},
        {1e-7, "0.0000001"},
        {2.5e-7, "0.00000025"},
        {1e22, "10000000000000000000000"},
        {439.99999999999994, "439.99999999999994"},
        {12000, "12000"},
        {0, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(PlainDecimal(c.value), c.text);
    // NaN and both infinities give an empty string, which the line formats turn into an empty
    // field or JSON null.
    EXPECT_EQ(PlainDecimal(kNan), "");
    EXPECT_EQ(PlainDecimal(kInf), "");
    EXPECT_EQ(PlainDecimal(-kInf), "");
}

TEST(PlainDecimal, ReadsBackAsTheSameDouble) {
    // These cover the extremes: DBL_MAX has about 309 integer digits, and DBL_MIN and 5e-324 have
    // hundreds of leading zeros. Every one must still come back exactly.
    std::vector<double> values = {DBL_MAX, DBL_MIN, 5e-324, -DBL_MAX, 1.0 / 3, 2.0 / 3 * 1e-300};
    // The fixed seed makes the 2000 random values the same on every run. Exponents from -12 to 9
    // give magnitudes from 1e-12 up to just under 1e10.
    std::mt19937_64 engine(11);
    std::uniform_real_distribution<double> mantissa(1, 10);
    std::uniform_int_distribution<int> exponent(-12, 9);
    for (int i = 0; i < 2000; ++i) {
        values.push_back(mantissa(engine) * std::pow(10.0, exponent(engine)));
    }
    for (const double value : values) {
        const std::string text = PlainDecimal(value);
        // No 'e' or 'E' may appear anywhere, so any exponent form fails this check.
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        // The comparison is exact, with no tolerance, so each value must read back as the
        // identical double.
        EXPECT_EQ(ReadBack(text), value) << text;
    }
}

// RoundedDecimal writes exactly the requested number of decimals. Trailing zeros and a negative
// sign are kept, and zero decimals gives no point at all.
TEST(RoundedDecimal, FixedDecimals) {
    EXPECT_EQ(RoundedDecimal(440.000000123456, 9), "440.000000123");
    EXPECT_EQ(RoundedDecimal(1.25, 0), "1");
    EXPECT_EQ(RoundedDecimal(-0.00004, 6), "-0.000040");
    EXPECT_EQ(RoundedDecimal(1e-9, 2), "0.00");
}

TEST(ParseOutputFormat, KnownNamesOnly) {
    EXPECT_EQ(ParseOutputFormat("tab"), OutputFormat::Tab);
    EXPECT_EQ(ParseOutputFormat("csv"), OutputFormat::Csv);
    EXPECT_EQ(ParseOutputFormat("json"), OutputFormat::Json);
    // Only the exact lowercase names are accepted; a case change, a trailing space, an empty name
    // or an unknown name all give nullopt.
    for (const char* text : {"", "CSV", "json ", "xml"}) {
        EXPECT_FALSE(ParseOutputFormat(text).has_value()) << text;
    }
}

// One block's fields in each mode and each format, with the empty ones.
struct LineCase {
    // Serves as the test name suffix and as the printed parameter.
    const char* name;
    std::vector<OutputField> fields;
    // Each expected text includes its trailing newline.
    const char* tab;
    const char* csv_header;
    const char* csv;
    const char* json;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.name; }

class LineFormats : public testing::TestWithParam<LineCase> {};

// Each format is checked both through its own function and through the FormatLine dispatch, so the
// two paths must agree.
TEST_P(LineFormats, EachFormat) {
    const LineCase& c = GetParam();
    EXPECT_EQ(TabLine(c.fields), c.tab);
    EXPECT_EQ(FormatLine(OutputFormat::Tab, c.fields), c.tab);
    EXPECT_EQ(CsvHeader(c.fields), c.csv_header);
    EXPECT_EQ(CsvLine(c.fields), c.csv);
    EXPECT_EQ(FormatLine(OutputFormat::Csv, c.fields), c.csv);
    EXPECT_EQ(JsonLine(c.fields), c.json);
    EXPECT_EQ(FormatLine(OutputFormat::Json, c.fields), c.json);
}

// The text field is inserted first, so "time" leads the tab line, the CSV header and the JSON
// object. Because is_text is set, JSON quotes the value instead of writing it as a number.
std::vector<OutputField> WithTime(std::vector<OutputField> fields, std::string time) {
    fields.insert(fields.begin(), {.name = "time", .value = std::move(time), .is_text = true});
    return fields;
}

// These values have short exact decimal texts, so the expected lines can spell them out digit for
// digit.
const PreciseReading kLeft{.Frequency = 440.00001234, .Uncertainty = 0.0000005};
const PreciseReading kRight{.Frequency = 1000.5, .Uncertainty = 0.25};

// 0.002272727 s is written as 2272.727 microseconds. The frequency is written with every digit
// rather than rounded the way the display rounds it.
const ChannelReading kPlain440{
    .Period = 0.002272727, .Frequency = 440.0001408000045, .Shown = ReadingShown::Value};
const ChannelReading kPlain100{.Period = 0.01, .Frequency = 100, .Shown = ReadingShown::Value};
// What a channel without a value carries is worked out all the same, and goes nowhere.
const ChannelReading kWeak{.Period = 0.0025, .Frequency = 400, .Shown = ReadingShown::Weak};
// A negative period and a huge frequency still yield only empty fields, because Shown is Nothing.
const ChannelReading kTooFewCrossings{
    .Period = -0.01, .Frequency = 1000000, .Shown = ReadingShown::Nothing};
// Shown is Value, yet the infinite period becomes an empty field while the frequency of 0 is still
// written.
const ChannelReading kInfinitePeriod{.Period = kInf, .Frequency = 0, .Shown = ReadingShown::Value};

// The final lambda names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Modes, LineFormats,
    testing::Values(
        // The numbers as computed: the display shows "2272.7 мкс" and "440.00 Гц" for them.
        LineCase{"frame_counting", ReadingFields(kPlain440, kWeak),
                 "2272.727\t440.0001408000045\t\t\n",
                 "left_period_us,left_frequency_hz,right_period_us,right_frequency_hz\n",
                 "2272.727,440.0001408000045,,\n",
                 "{\"left_period_us\":2272.727,\"left_frequency_hz\":440.0001408000045,"
                 "\"right_period_us\":null,\"right_frequency_hz\":null}\n"},
        LineCase{"frame_counting_empty_left", ReadingFields(kTooFewCrossings, kPlain100),
                 "\t\t10000\t100\n",
                 "left_period_us,left_frequency_hz,right_period_us,right_frequency_hz\n",
                 ",,10000,100\n",
                 "{\"left_period_us\":null,\"left_frequency_hz\":null,"
                 "\"right_period_us\":10000,\"right_frequency_hz\":100}\n"},
        // A rate of 0: the display shows "  +Inf мкс" and " 0.000 Гц".
        LineCase{"frame_counting_infinite_period", ReadingFields(kInfinitePeriod, kInfinitePeriod),
                 "\t0\t\t0\n",
                 "left_period_us,left_frequency_hz,right_period_us,right_frequency_hz\n", ",0,,0\n",
                 "{\"left_period_us\":null,\"left_frequency_hz\":0,"
                 "\"right_period_us\":null,\"right_frequency_hz\":0}\n"},
        LineCase{"precise", PreciseFields(kLeft, kRight), "440.00001234\t0.0000005\t1000.5\t0.25\n",
                 "left_hz,left_sigma_hz,right_hz,right_sigma_hz\n",
                 "440.00001234,0.0000005,1000.5,0.25\n",
                 "{\"left_hz\":440.00001234,\"left_sigma_hz\":0.0000005,"
                 "\"right_hz\":1000.5,\"right_sigma_hz\":0.25}\n"},
        LineCase{"precise_no_right", PreciseFields(kLeft, std::nullopt),
                 "440.00001234\t0.0000005\t\t\n", "left_hz,left_sigma_hz,right_hz,right_sigma_hz\n",
                 "440.00001234,0.0000005,,\n",
                 "{\"left_hz\":440.00001234,\"left_sigma_hz\":0.0000005,"
                 "\"right_hz\":null,\"right_sigma_hz\":null}\n"},
        LineCase{"reference",
                 ReferenceFields({.left = kLeft,
                                  .right = kRight,
                                  .offset = ClockOffset{.Ppm = -41.25, .Uncertainty = 0.5}}),
                 "440.00001234\t0.0000005\t1000.5\t0.25\t-41.25\t0.5\n",
                 "left_hz,left_sigma_hz,right_hz,right_sigma_hz,clock_offset_ppm,"
                 "clock_offset_sigma_ppm\n",
                 "440.00001234,0.0000005,1000.5,0.25,-41.25,0.5\n",
                 "{\"left_hz\":440.00001234,\"left_sigma_hz\":0.0000005,"
                 "\"right_hz\":1000.5,\"right_sigma_hz\":0.25,\"clock_offset_ppm\":-41.25,"
                 "\"clock_offset_sigma_ppm\":0.5}\n"},
        LineCase{"reference_without_reference_reading", ReferenceFields(ReferenceReadings{}),
                 "\t\t\t\t\t\n",
                 "left_hz,left_sigma_hz,right_hz,right_sigma_hz,clock_offset_ppm,"
                 "clock_offset_sigma_ppm\n",
                 ",,,,,\n",
                 "{\"left_hz\":null,\"left_sigma_hz\":null,\"right_hz\":null,"
                 "\"right_sigma_hz\":null,\"clock_offset_ppm\":null,"
                 "\"clock_offset_sigma_ppm\":null}\n"},
        LineCase{"time_stamped",
                 WithTime(PreciseFields(std::nullopt, kRight), "2026-12-16T23:45:01.123+01:00"),
                 "2026-12-16T23:45:01.123+01:00\t\t\t1000.5\t0.25\n",
                 "time,left_hz,left_sigma_hz,right_hz,right_sigma_hz\n",
                 "2026-12-16T23:45:01.123+01:00,,,1000.5,0.25\n",
                 "{\"time\":\"2026-12-16T23:45:01.123+01:00\",\"left_hz\":null,"
                 "\"left_sigma_hz\":null,\"right_hz\":1000.5,\"right_sigma_hz\":0.25}\n"},
        LineCase{"text_that_needs_quoting",
                 {{.name = "note", .value = "a \"b\", c\\", .is_text = true}},
                 "a \"b\", c\\\n",
                 "note\n",
                 "\"a \"\"b\"\", c\\\"\n",
                 "{\"note\":\"a \\\"b\\\", c\\\\\"}\n"}),
    [](const testing::TestParamInfo<LineCase>& row) { return std::string(row.param.name); });

// Values written in each format and read back by splitting the line come back as the same
// doubles.
TEST(LineFormats, NumbersRoundTrip) {
    // The fixed seed 5 makes the readings the same on every run. Frequencies fall in 20 to 20000
    // Hz, uncertainties in 1e-12 to 0.1, and the offset hz/100 - 100 falls in -99.8 to 100 ppm.
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> hz(20, 20000);
    std::uniform_real_distribution<double> exponent(-12, -1);
    for (int i = 0; i < 200; ++i) {
        const PreciseReading left{.Frequency = hz(engine),
                                  .Uncertainty = std::pow(10.0, exponent(engine))};
        const PreciseReading right{.Frequency = hz(engine),
                                   .Uncertainty = std::pow(10.0, exponent(engine))};
        const ClockOffset offset{.Ppm = hz(engine) / 100 - 100,
                                 .Uncertainty = std::pow(10.0, exponent(engine))};
        const std::vector<OutputField> fields =
            ReferenceFields({.left = left, .right = right, .offset = offset});
        // This order matches the field order that ReferenceFields produces in the "reference" case
        // above.
        const std::vector<double> expected = {left.Frequency,  left.Uncertainty,
                                              right.Frequency, right.Uncertainty,
                                              offset.Ppm,      offset.Uncertainty};
        for (const OutputFormat format : {OutputFormat::Tab, OutputFormat::Csv}) {
            const std::string line = FormatLine(format, fields);
            const char separator = format == OutputFormat::Tab ? '\t' : ',';
            std::size_t start = 0;
            for (const double value : expected) {
                // Each field ends at the next separator, or at the newline for the last field.
                // Moving start one past that point skips the separator.
                const std::size_t end = line.find_first_of(std::string{separator, '\n'}, start);
                EXPECT_EQ(ReadBack(line.substr(start, end - start)), value) << line;
                start = end + 1;
            }
        }
        const std::string json = JsonLine(fields);
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const std::string key = "\"" + std::string(fields[k].name) + "\":";
            // The key includes its quotes and colon, so it matches only a whole field name.
            const std::size_t at = json.find(key);
            // ASSERT ends this iteration when the key is missing, so strtod is never given an
            // offset computed from npos.
            ASSERT_NE(at, std::string::npos) << json;
            // strtod stops at the comma or brace after the number.
            EXPECT_EQ(std::strtod(json.c_str() + at + key.size(), nullptr), expected[k]) << json;
        }
    }
}

TEST(SummaryTable, HandExampleAligned) {
    // For the readings 1, 3, 2, 5, 4 the mean is 3 and the std is sqrt(10/4) = 1.58, which divides
    // by n-1; dividing by n would give 1.41.
    RunStatistics left;
    for (const double value : {1, 3, 2, 5, 4}) left.Add(value);
    // Blocks without a reading count as blocks, not as readings.
    RunStatistics right;
    // One reading surrounded by gaps gives 5 blocks and 1 reading, and a single reading shows "-"
    // for std.
    right.AddGap();
    right.Add(440.5);
    for (int i = 0; i < 3; ++i) right.AddGap();
    // Five gaps and no readings leave every statistic as "-".
    RunStatistics empty;
    for (int i = 0; i < 5; ++i) empty.AddGap();
    const SummarySeries series[] = {{.name = "left", .unit = "Hz", .statistics = &left},
                                    {.name = "right", .unit = "Hz", .statistics = &right},
                                    {.name = "offset", .unit = "ppm", .statistics = &empty}};
    // The Allan figures use readings in insertion order. For tau 1, the differences 2, -1, 3, -1
    // give sqrt(15/8) = 1.37. For tau 2, the overlapping pair means 2, 2.5, 3.5, 4.5 give
    // differences 1.5 and 2, and sqrt(6.25/4) = 1.25. Series with fewer than two readings show
    // "-".
    EXPECT_EQ(SummaryTable(series, std::nullopt),
              "              blocks  readings   mean   std    min    max\n"
              "left (Hz)          5         5   3.00  1.58   1.00   5.00\n"
              "right (Hz)         5         1  440.5     -  440.5  440.5\n"
              "offset (ppm)       5         0      -     -      -      -\n"
              "\n"
              "Allan deviation  left (Hz)  right (Hz)  offset (ppm)\n"
              "tau 1 block           1.37           -             -\n"
              "tau 2 blocks          1.25           -             -\n");
}

TEST(SummaryTable, ClockLine) {
    RunStatistics left;
    left.Add(1000);
    const SummarySeries series[] = {{.name = "left", .unit = "Hz", .statistics = &left}};
    // The expected line shows the ppm with an explicit sign and two decimals (12.3456 becomes
    // +12.35), the seconds with one decimal (128.04 becomes 128.0), and the buffers as an integer.
    const std::string text = SummaryTable(
        series,
        ClockEstimate{.Ppm = 12.3456, .Uncertainty = 0.41, .Seconds = 128.04, .Buffers = 512});
    EXPECT_NE(text.find("\ncard clock against the system clock: +12.35 ppm, standard "
                        "uncertainty 0.41 ppm, from 512 buffers over 128.0 s\n"),
              std::string::npos)
        << text;
    // No Allan section for a single block.
    EXPECT_EQ(text.find("Allan"), std::string::npos) << text;
}

}  // namespace
}  // namespace timbralon
