/*
 * Pins the exact text of the fixed, scientific and integer formatters and the results of the real
 * and integer parsers, mostly through tables whose rows gtest expands into one named test each
 * through RowName. Format rows fix rounding (ties away from zero on the exact binary value), left
 * padding, the caps on width and decimals, the switch to scientific text for very large values,
 * and the Nan and infinity texts. ParseReal rows expect code 0 for a fully read text and otherwise
 * a position plus the digits gathered so far, while overflow surfaces as a MeterError read back
 * through ErrorOf.
 */
#include "number_text.h"

#include "meter_error.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace timbralon {
namespace {

// Long double special values shared by the format rows, which expect the Nan, +Inf and -Inf texts,
// and by the parse rows that expect an infinite result.
constexpr long double kInf = std::numeric_limits<long double>::infinity();
constexpr long double kNan = std::numeric_limits<long double>::quiet_NaN();

// Runs `call` and returns the MeterError message it threw, or "" when it threw nothing.
template <typename Call>
std::string ErrorOf(Call call) {
    // Only MeterError is caught: any other exception escapes ErrorOf and fails the calling test,
    // and a call that returns normally yields "", which no expected message equals.
    try {
        call();
    } catch (const MeterError& error) {
        return error.what();
    }
    return "";
}

// Names each row of a parameter table after its `name` field.
struct RowName {
    // gtest accepts only letters, digits and underscores in parameter names and needs them unique
    // within an instantiation, so each row name is a single CamelCase word.
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

// One FormatFixed row: the value, the minimum field width, the number of decimals and the whole
// expected text including any padding blanks.
struct FixedCase {
    const char* name;
    long double value;
    int width;
    int decimals;
    std::string expected;
};

class FormatFixedTest : public testing::TestWithParam<FixedCase> {};

TEST_P(FormatFixedTest, WritesExactText) {
    const FixedCase& c = GetParam();
    EXPECT_EQ(FormatFixed(c.value, c.width, c.decimals), c.expected);
}

// 216 is the largest number of decimals FormatFixed writes; the MaxDecimals, DecimalsCappedAt216
// and SmallestValueAtMaxDecimals rows build their expected text from it.
const std::string k216Zeros(216, '0');

// Width pads on the left with blanks and never cuts: 2500 with one decimal is "2500.0", exactly
// six characters, while 1000000 needs seven and is written whole.
INSTANTIATE_TEST_SUITE_P(
    Examples, FormatFixedTest,
    testing::Values(FixedCase{"Period", 2500, 6, 1, "2500.0"},
                    FixedCase{"Frequency", 400, 6, 2, "400.00"},
                    FixedCase{"ZeroPaddedLeft", 0, 6, 3, " 0.000"},
                    FixedCase{"QuarterHalfUp", 0.125, 6, 2, "  0.13"},
                    FixedCase{"CarryAddsDigit", 9.9996, 6, 3, "10.000"},
                    FixedCase{"LongerThanWidthNotCut", 1000000, 6, 0, "1000000"},
                    FixedCase{"Reference", 1000, 9, 3, " 1000.000"},
                    FixedCase{"ReferenceRounded", 123.4567, 9, 3, "  123.457"},
                    FixedCase{"ReferenceLongerThanWidth", 100000, 9, 3, "100000.000"},
                    FixedCase{"NoDecimalsNoPoint", 2500, 6, 0, "  2500"},
                    FixedCase{"CarryAtOneDecimal", 999.95, 6, 1, "1000.0"}),
    RowName());

// Width 0 in these rows means no padding, so each expected text is only the rounded number.
INSTANTIATE_TEST_SUITE_P(
    Rounding, FormatFixedTest,
    testing::Values(
        // Ties go away from zero; printf's ties-to-even would give 2, 0.12 and -2.
        FixedCase{"TieTwoAndHalf", 2.5, 0, 0, "3"},
        FixedCase{"TieMinusTwoAndHalf", -2.5, 0, 0, "-3"}, FixedCase{"TieHalf", 0.5, 0, 0, "1"},
        FixedCase{"TieMinusEighth", -0.125, 0, 2, "-0.13"},
        FixedCase{"TieThreeEighths", 0.375, 0, 2, "0.38"},
        // The nearest double lies below 2.675 and above 99.995.
        FixedCase{"BelowHalfway", 2.675, 0, 2, "2.67"},
        FixedCase{"AboveHalfway", 99.995, 0, 2, "100.00"},
        FixedCase{"JustOverHalfThousandth", 0.0005, 0, 3, "0.001"},
        FixedCase{"JustUnderHalfThousandth", 0.00049999, 0, 3, "0.000"},
        // 1 + 2^-60 has 60 decimals ending in 5: a tie only the full expansion shows.
        FixedCase{"TieAtSixtiethDecimal", 1.0L + 0x1p-60L, 0, 59,
                  "1.00000000000000000086736173798840354720596224069595336914063"}),
    RowName());

// The sign survives rounding to zero, so -0.0 and -0.0004 both show "-0.000". Nan carries no sign
// and infinities always carry one, and like numbers they are padded but never cut.
INSTANTIATE_TEST_SUITE_P(Signs, FormatFixedTest,
                         testing::Values(FixedCase{"NegativeZero", -0.0L, 6, 3, "-0.000"},
                                         FixedCase{"SmallNegativeRoundsToZero", -0.0004, 6, 3,
                                                   "-0.000"},
                                         FixedCase{"Negative", -400, 8, 2, " -400.00"},
                                         FixedCase{"Nan", kNan, 6, 3, "   Nan"},
                                         FixedCase{"PlusInfinity", kInf, 6, 3, "  +Inf"},
                                         FixedCase{"MinusInfinity", -kInf, 6, 3, "  -Inf"},
                                         FixedCase{"NanNotCut", kNan, 2, 0, "Nan"}),
                         RowName());

// From 2^120 up the text turns scientific with width minus 8 significant digits, at least 2 and at
// most 18: width 20 gives 12 digits in exactly 20 characters, and width 30 gives 18 digits plus
// five blanks. The largest value below 2^120 still prints all 37 integer digits.
INSTANTIATE_TEST_SUITE_P(
    Limits, FormatFixedTest,
    testing::Values(
        FixedCase{"LargestBelowTwoTo120", 0x1p120L - 0x1p56L, 0, 0,
                  "1329227995784915872831749466242416640"},
        FixedCase{"TwoTo120Width6", 0x1p120L, 6, 2, " 1.3E+0036"},
        FixedCase{"ScientificWidth9", 1.5e40L, 9, 3, " 1.5E+0040"},
        FixedCase{"ScientificNegative", -0x1p120L, 6, 0, "-1.3E+0036"},
        FixedCase{"ScientificWiderWidth", 1.5e40L, 20, 3, " 1.50000000000E+0040"},
        FixedCase{"ScientificEighteenDigits", 0x1p120L, 30, 0, "     1.32922799578491587E+0036"},
        FixedCase{"MaxDecimals", 1, 0, 216, "1." + k216Zeros},
        FixedCase{"DecimalsCappedAt216", 1, 0, 300, "1." + k216Zeros},
        FixedCase{"NegativeDecimalsAsZero", 2.5, 0, -1, "3"},
        FixedCase{"SmallestValueAtMaxDecimals", std::numeric_limits<long double>::denorm_min(), 0,
                  216, "0." + k216Zeros},
        FixedCase{"NegativeWidthNoPadding", 7, -5, 0, "7"}),
    RowName());

// Width 300 is taken as 255, so the one-character "1" gets 254 blanks in front.
TEST(FormatFixed, WidthCappedAt255) {
    EXPECT_EQ(FormatFixed(1, 300, 0), std::string(254, ' ') + "1");
}

// Longest possible fixed text: a minus, the 37 integer digits of the largest value below 2^120, a
// point and 216 capped decimals make 1 + 37 + 1 + 216 = 255 characters.
TEST(FormatFixed, LongestTextIs255Characters) {
    const std::string text = FormatFixed(-(0x1p120L - 0x1p56L), 0, 300);
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(text.substr(0, 39), "-1329227995784915872831749466242416640.");
}

TEST(FormatFixed, TinyValueShowsItsDigitsAtMaxDecimals) {
    // 2^-700 is 1.9010915...e-211: its sixth significant digit lands on the 216th decimal.
    const std::string text = FormatFixed(0x1p-700L, 0, 216);
    // The first 212 characters are "0." and 210 zeros, so the significant digits begin at the
    // 211th decimal.
    EXPECT_EQ(text.substr(0, 212), "0." + std::string(210, '0'));
    EXPECT_EQ(text.substr(212), "190109");
}

// One FormatScientific row at the default width, where every text, Nan and infinities included, is
// 23 characters long.
struct ScientificCase {
    const char* name;
    long double value;
    std::string expected;
};

class FormatScientificTest : public testing::TestWithParam<ScientificCase> {};

TEST_P(FormatScientificTest, WritesSettingsFileText) {
    const ScientificCase& c = GetParam();
    EXPECT_EQ(FormatScientific(c.value), c.expected);
    // 23 is a sign slot, 15 significant digits with their point and the six-character exponent
    // field: 1 + 16 + 6.
    EXPECT_EQ(FormatScientific(c.value).size(), 23u);
}

// A carry can raise the exponent: 9.999999999999999 rounds its fifteenth digit up and becomes
// 1.00000000000000E+0001. Four exponent digits let long double extremes such as E+4932 and E-4951
// keep the same layout.
INSTANTIATE_TEST_SUITE_P(
    Examples, FormatScientificTest,
    testing::Values(
        ScientificCase{"One", 1, " 1.00000000000000E+0000"},
        ScientificCase{"Period", 0.0025, " 2.50000000000000E-0003"},
        ScientificCase{"Thousand", 1000, " 1.00000000000000E+0003"},
        ScientificCase{"Negative", -1.5, "-1.50000000000000E+0000"},
        ScientificCase{"CorrectionFactor", 1.0006, " 1.00060000000000E+0000"},
        ScientificCase{"Reference", 12345.678, " 1.23456780000000E+0004"},
        ScientificCase{"Zero", 0, " 0.00000000000000E+0000"},
        ScientificCase{"NegativeZero", -0.0L, "-0.00000000000000E+0000"},
        ScientificCase{"CarryIntoExponent", 9.999999999999999, " 1.00000000000000E+0001"},
        // 16 exact digits ending in 5: ties-to-even would keep ...000 and ...002.
        ScientificCase{"TieAwayFromZero", 1000000000000005.0, " 1.00000000000001E+0015"},
        ScientificCase{"NegativeTieAwayFromZero", -1000000000000025.0, "-1.00000000000003E+0015"},
        ScientificCase{"BelowTie", 1000000000000004.0, " 1.00000000000000E+0015"},
        ScientificCase{"LargestDouble", std::numeric_limits<double>::max(),
                       " 1.79769313486232E+0308"},
        ScientificCase{"LargestLongDouble", std::numeric_limits<long double>::max(),
                       " 1.18973149535723E+4932"},
        ScientificCase{"SmallestLongDouble", std::numeric_limits<long double>::denorm_min(),
                       " 3.64519953188247E-4951"},
        ScientificCase{"Nan", kNan, "                    Nan"},
        ScientificCase{"PlusInfinity", kInf, "                   +Inf"},
        ScientificCase{"MinusInfinity", -kInf, "                   -Inf"}),
    RowName());

struct WidthCase {
    const char* name;
    long double value;
    int width;
    std::string expected;
};

class FormatScientificWidthTest : public testing::TestWithParam<WidthCase> {};

// An explicit width uses the same digit rule as the scientific fallback of FormatFixed, width
// minus 8 with a floor of 2: widths 6 and 9 both give two digits, and width 12 gives four.
TEST_P(FormatScientificWidthTest, UsesWidthForDigits) {
    const WidthCase& c = GetParam();
    EXPECT_EQ(FormatScientific(c.value, c.width), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Widths, FormatScientificWidthTest,
                         testing::Values(WidthCase{"Width6TwoDigits", 1.5e40L, 6, " 1.5E+0040"},
                                         WidthCase{"Width9TwoDigits", 1.5e40L, 9, " 1.5E+0040"},
                                         WidthCase{"Width12FourDigits", 1.5e40L, 12,
                                                   " 1.500E+0040"},
                                         WidthCase{"Width30EighteenDigitsPadded", 1.5e40L, 30,
                                                   "     1.50000000000000000E+0040"},
                                         WidthCase{"TwoDigitTieAway", 1.25L, 6, " 1.3E+0000"},
                                         WidthCase{"TwoDigitCarry", 9.96e50L, 6, " 1.0E+0051"},
                                         WidthCase{"NanInWidth", kNan, 6, "   Nan"}),
                         RowName());

// The smallest int32 has no positive int32 of the same magnitude, so its row checks that its
// digits are still written in full.
TEST(FormatInteger, WritesDigitsAndMinusOnly) {
    const struct {
        std::int32_t value;
        const char* expected;
    } cases[] = {{50, "50"},
                 {0, "0"},
                 {-1, "-1"},
                 {2147483647, "2147483647"},
                 {std::numeric_limits<std::int32_t>::min(), "-2147483648"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FormatInteger(c.value), c.expected);
    }
}

// One accepted ParseReal text and its exact long double value. The signbit check in TakesWholeText
// also tells -0 from 0, which EXPECT_EQ alone treats as equal.
struct AcceptCase {
    const char* name;
    std::string text;
    long double value;
};

class ParseRealAcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(ParseRealAcceptTest, TakesWholeText) {
    const AcceptCase& c = GetParam();
    const RealParse result = ParseReal(c.text);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.value, c.value);
    EXPECT_EQ(std::signbit(result.value), std::signbit(c.value));
}

// A lone point, a sign with a point, or an exponent with no mantissa digits still parse as zero
// with the written sign. From exponent 5120 up the result is infinite even for zero digits, as in
// 0e6000, and from -5120 down it is zero even when the value would fit, as with 240 nines at
// e-5120, about 1e-4880.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseRealAcceptTest,
    testing::Values(AcceptCase{"SettingsLine", " 1.00060000000000E+0000", 1.0006L},
                    AcceptCase{"Integer", "48000", 48000}, AcceptCase{"LeadingPoint", ".5", 0.5},
                    AcceptCase{"TrailingPoint", "5.", 5}, AcceptCase{"Exponent", "1e5", 1e5L},
                    AcceptCase{"BlanksSignExponent", "  -2.5E-3", -2.5e-3L},
                    AcceptCase{"LeadingAndTrailingZeros", "0001.500", 1.5},
                    AcceptCase{"PlusSigns", "+1.25E+2", 125}, AcceptCase{"PointAlone", ".", 0},
                    AcceptCase{"NegativePointAlone", "-.", -0.0L},
                    AcceptCase{"ExponentAlone", "e5", 0}, AcceptCase{"NegativeZero", "-0", -0.0L},
                    AcceptCase{"FractionScale", "12.5e-1", 1.25},
                    AcceptCase{"NotExactlyBinary", "0.1", 0.1L},
                    AcceptCase{"ManyDigits", std::string(200, '1') + "e-199",
                               1.111111111111111111111111111111L},
                    AcceptCase{"ManyFractionDigits", "0." + std::string(240, '0') + "1e242", 10},
                    AcceptCase{"NearLargest", "1.18973149535723176502e4932",
                               std::numeric_limits<long double>::max()},
                    AcceptCase{"Subnormal", "1e-4950", 1e-4950L},
                    AcceptCase{"UnderflowToZero", "1e-5119", 0},
                    AcceptCase{"ScaleAtInfinity", "1e5120", kInf},
                    AcceptCase{"ZeroAtInfiniteScale", "0e6000", kInf},
                    AcceptCase{"NegativeAtInfiniteScale", "-0e6000", -kInf},
                    AcceptCase{"ScaleAtZero", "1e-5120", 0},
                    AcceptCase{"NegativeAtZeroScale", "-1e-5120", -0.0L},
                    AcceptCase{"RepresentableButZeroScale", std::string(240, '9') + "e-5120", 0},
                    AcceptCase{"HugeExponent", "1e99999999999999999999", kInf},
                    AcceptCase{"HugeNegativeExponent", "1e-99999999999999999999", 0},
                    AcceptCase{"ZeroDigitsBelowOverflow", "0e5119", 0}),
    RowName());

// One rejected text. Code is the one-based position of the first character that cannot be taken,
// or the length plus one when the text ends too early. Value is the digits read so far, with the
// point, sign and exponent ignored.
struct RejectCase {
    const char* name;
    std::string text;
    long double value;
    std::int32_t code;
};

class ParseRealRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(ParseRealRejectTest, ReportsPositionAndDigitsSoFar) {
    const RejectCase& c = GetParam();
    const RealParse result = ParseReal(c.text);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.value, c.value);
}

// Worked case: in "12.5x" the x is the fifth character, so code 5, and the digits 1, 2, 5 give
// 125. "1e+" ends after three characters, so its code is 4 and its value 1. Tabs are not blanks,
// and a trailing blank is rejected at its own position.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseRealRejectTest,
    testing::Values(
        RejectCase{"LetterAfterFraction", "12.5x", 125, 5},
        RejectCase{"LetterAfterNegative", "-3a", 3, 3},
        RejectCase{"DecimalComma", "1000,5", 1000, 5}, RejectCase{"ThousandsBlank", "1 000", 1, 2},
        RejectCase{"ExponentWithoutDigits", "1E", 1, 3},
        RejectCase{"LowerExponentWithoutDigits", "1e", 1, 3},
        RejectCase{"ExponentSignWithoutDigits", "1e+", 1, 4},
        RejectCase{"ExponentSignThenLetter", "1e-x", 1, 4},
        RejectCase{"LetterAfterExponent", "1.5e3x", 15, 6}, RejectCase{"Empty", "", 0, 1},
        RejectCase{"OnlyBlanks", "   ", 0, 4}, RejectCase{"OnlySign", "+", 0, 2},
        RejectCase{"BlanksAndSign", " -", 0, 3}, RejectCase{"Letters", "abc", 0, 1},
        RejectCase{"TrailingBlank", "12 ", 12, 3}, RejectCase{"TabNotSkipped", "\t1", 0, 1},
        RejectCase{"SecondPoint", "1.5.", 15, 4}, RejectCase{"DoubleSign", "--1", 0, 2},
        RejectCase{"LoneExponentLetter", "e", 0, 2}, RejectCase{"PointInExponent", "2e5.0", 2, 4},
        RejectCase{"ManyDigitsThenLetter", std::string(254, '9') + "x", 1e254L, 255}),
    RowName());

// Between the two exponent cut-offs, a value too large for long double throws instead of giving
// infinity. ".1e5120" counts as 1e5119 because its fraction digit lowers the scale by one.
TEST(ParseReal, OverflowBelowInfiniteScaleThrows) {
    for (const char* text : {"1e5119", "-1e5119", "1.2e4932", "100e5118", ".1e5120"}) {
        EXPECT_EQ(ErrorOf([&] { ParseReal(text); }), kFloatOverflow) << text;
    }
}

TEST(ParseReal, ReadsWhatScientificFormatWrites) {
    // A fixed seed makes the 2000 values the same on every run, so a failing text can be
    // reproduced.
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    // Exponents within ±300 keep a mantissa below 10 times the power of ten inside the double
    // range.
    std::uniform_int_distribution<int> exponent(-300, 300);
    for (int i = 0; i < 2000; ++i) {
        // Even iterations are positive and odd ones negative, so both signs make the round trip.
        const double value =
            (i % 2 == 0 ? 1 : -1) * mantissa(random) * std::pow(10.0, exponent(random));
        const std::string text = FormatScientific(value);
        const RealParse parsed = ParseReal(text);
        // ASSERT ends the test at the first text that is not read whole, before the tolerance is
        // checked against a meaningless value.
        ASSERT_EQ(parsed.code, 0) << text;
        // Fifteen digits keep the value to half a unit of the fifteenth.
        EXPECT_LE(std::fabs(parsed.value - value), std::fabs(value) * 5.1e-15L) << text;
    }
}

struct IntegerCase {
    const char* name;
    std::string text;
    std::int32_t value;
};

class ParseIntegerTest : public testing::TestWithParam<IntegerCase> {};

// Both entry points must agree: ParseInteger returns the value, and TryParseInteger returns it
// inside an optional.
TEST_P(ParseIntegerTest, Accepts) {
    EXPECT_EQ(ParseInteger(GetParam().text), GetParam().value);
    EXPECT_EQ(TryParseInteger(GetParam().text), GetParam().value);
}

// $, 0x, 0X, x and X mark hex. Hex digits fill 32 bits that are read as int32, so $FFFFFFFF is -1,
// and a minus negates afterwards, so -$FFFFFFFF is 1 and -$80000000 stays the smallest int32.
// Leading zeros may run past eight hex digits.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseIntegerTest,
    testing::Values(
        IntegerCase{"Rate", "48000", 48000}, IntegerCase{"BlankAndPlus", " +96000", 96000},
        IntegerCase{"LeadingZeros", "007", 7}, IntegerCase{"MinusZero", "-0", 0},
        IntegerCase{"Dollar", "$10", 16}, IntegerCase{"ZeroX", "0x1f", 31},
        IntegerCase{"UpperZeroX", "0XfF", 255}, IntegerCase{"LowerX", "x10", 16},
        IntegerCase{"UpperX", "X1F", 31}, IntegerCase{"NegativeHex", "-$10", -16},
        IntegerCase{"HexAllOnes", "$FFFFFFFF", -1},
        IntegerCase{"NegativeHexAllOnes", "-$FFFFFFFF", 1},
        IntegerCase{"HexTopBit", "$80000000", std::numeric_limits<std::int32_t>::min()},
        IntegerCase{"NegativeHexTopBit", "-$80000000", std::numeric_limits<std::int32_t>::min()},
        IntegerCase{"HexLeadingZeros", "$0000000000000010", 16},
        IntegerCase{"Largest", "2147483647", 2147483647},
        IntegerCase{"Smallest", "-2147483648", std::numeric_limits<std::int32_t>::min()},
        IntegerCase{"DecimalLeadingZeros", "-00000000002147483648",
                    std::numeric_limits<std::int32_t>::min()}),
    RowName());

// Rejected texts include decimals outside int32, hex needing more than 32 bits such as $100000000,
// a bare prefix or sign, blanks anywhere but in front, and a sign or blank between a prefix and
// its digits. TryParseInteger returns nullopt for the same texts.
TEST(ParseInteger, RejectsWithWholeTextInMessage) {
    for (const std::string text : {"2147483648", "-2147483649", "4294967295",
                                   "48000 ",     "48 000",      "1e3",
                                   "$",          "0x",          "+",
                                   "",           "$100000000",  "0x-1",
                                   "$ 10",       "- 5",         "+-5",
                                   "5-",         "1.0",         "0x1g",
                                   "   ",        "0x1f ",       "99999999999999999999"}) {
        EXPECT_EQ(ErrorOf([&] { ParseInteger(text); }),
                  "'" + text + "' is not a valid integer value")
            << "'" << text << "'";
        EXPECT_EQ(TryParseInteger(text), std::nullopt) << "'" << text << "'";
    }
}

// The message quotes the text so that a terminal or an error box shows every byte of it and
// obeys none.
TEST(ParseInteger, MessageShowsControlAndInvalidBytesAsHex) {
    // Each expected message escapes the text as the EscapedText rows do. A leading byte order mark
    // is kept as written and named in an added clause.
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {.name = "tab", .text = "\t5", .message = "'\\x095' is not a valid integer value"},
        {.name = "nul does not cut the message",
         .text = std::string("48\0"
                             "000",
                             6),
         .message = "'48\\x00000' is not a valid integer value"},
        {.name = "cyrillic as it is",
         .text = "48000 Гц",
         .message = "'48000 Гц' is not a valid integer value"},
        {.name = "byte order mark named",
         .text = "\xEF\xBB\xBF"
                 "48000",
         .message = "'\xEF\xBB\xBF"
                    "48000' is not a valid integer value; it starts with the "
                    "byte order mark U+FEFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { ParseInteger(c.text); }), c.message) << c.name;
    }
}

// Blanks inside the quotes are kept as written, and the empty text still gets its pair of quotes.
TEST(ParseInteger, MessageQuotesEmptyAndBlankedTexts) {
    EXPECT_EQ(ErrorOf([] { ParseInteger(""); }), "'' is not a valid integer value");
    EXPECT_EQ(ErrorOf([] { ParseInteger(" 48000x"); }), "' 48000x' is not a valid integer value");
}

// StoreDouble rounds to the nearest double. 0x1.fffffffffffff7fep1023 lies just below the halfway
// point above the largest double, so it rounds down to that double. 1e-400 lies below half the
// smallest subnormal and becomes 0.
TEST(StoreDouble, KeepsValuesDoubleCanHold) {
    const struct {
        const char* name;
        long double value;
        double expected;
    } cases[] = {
        {"Ordinary", 1.0006L, 1.0006},
        {"LargestDouble", std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
        {"RoundsDownToLargest", 0x1.fffffffffffff7fep1023L, std::numeric_limits<double>::max()},
        {"Subnormal", 0x1p-1070L, 0x1p-1070},
        {"UnderflowToZero", 1e-400L, 0},
        {"PlusInfinity", kInf, std::numeric_limits<double>::infinity()},
        {"MinusInfinity", -kInf, -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoreDouble(c.value), c.expected) << c.name;
    }
    // Nan is checked with isnan because it compares unequal to itself, and -0 through signbit
    // because -0 == 0.
    EXPECT_TRUE(std::isnan(StoreDouble(kNan)));
    EXPECT_TRUE(std::signbit(StoreDouble(-0.0L)));
}

// 0x1.fffffffffffff8p1023 lies exactly halfway between the largest double and 2^1024, the first
// value that rounding carries past the range, so it throws like the larger finite values.
// Infinities pass through instead.
TEST(StoreDouble, ThrowsBeyondDoubleRange) {
    for (const long double value :
         {0x1.fffffffffffff8p1023L, 1e400L, -1e400L, std::numeric_limits<long double>::max()}) {
        EXPECT_EQ(ErrorOf([&] { StoreDouble(value); }), kFloatOverflow);
    }
}

// The program runs with the user's locale (the GUI library sets it); a comma decimal mark there
// must not reach the texts.
TEST(NumberText, IgnoresUserLocale) {
    // setlocale returns a pointer that later calls may overwrite, so the current name is copied
    // into a string before switching.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // Either of two common decimal-comma locales will do. A failed setlocale leaves the locale
    // unchanged, so the skip needs no restore.
    if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr &&
        std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    const std::string fixed = FormatFixed(2.5, 6, 1);
    const std::string scientific = FormatScientific(1.0006);
    const RealParse parsed = ParseReal("1.5");
    // Restored right after the three calls, so the checks and every later test run under the
    // previous locale.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(fixed, "   2.5");
    EXPECT_EQ(scientific, " 1.00060000000000E+0000");
    EXPECT_EQ(parsed.value, 1.5);
    EXPECT_EQ(parsed.code, 0);
}

}  // namespace
}  // namespace timbralon
