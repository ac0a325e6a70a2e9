// The five number conversions behind every text the meter shows, writes or reads: the fixed and
// scientific formats, the integer text and the real and integer parsers. None depends on the
// locale, none keeps state, and all may run on any thread. Texts are at most 255 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timbralon {

// The longest text the meter makes, reads or keeps: a settings line, a rate or calibration text,
// the start-up folder and the help path are cut to it.
inline constexpr std::size_t kMaxTextBytes = 255;

// value right-aligned in at least `width` characters with `decimals` decimals, rounded half away
// from zero on the exact binary value. "Nan", "+Inf", "-Inf" for non-finite values; magnitudes of
// 2^120 and more switch to the scientific layout with that width. A negative sign stays, also on
// zero ("-0.000"). Width is capped at 255 and decimals at 216; negative ones count as 0.
std::string FormatFixed(long double value, int width, int decimals);

// The 23-character form of the settings file: " 1.00000000000000E+0003", 15 significant digits
// rounded half away from zero; "-" in front of negative values, negative zero included.
std::string FormatScientific(long double value);

// The same layout with another width: max(2, min(18, width - 8)) significant digits.
std::string FormatScientific(long double value, int width);

// The meter's period text: `seconds` in microseconds, width 6, with 0 decimals from 10000 µs up,
// 1 from 1000 µs, 2 from 100 µs and 3 below (decided on the seconds: below 0.01, 0.001, 0.0001),
// then " мкс": "2500.0 мкс", " 10000 мкс". NaN keeps 0 decimals.
std::string PeriodText(double seconds);

// The meter's frequency text: `hertz` in width 6 with 3 decimals, 2 when ln(hertz) × 0.4343
// exceeds 2, 1 when it exceeds 3, 0 from 4 up, then " Гц": "400.00 Гц", "  9999 Гц". 0, negative
// and NaN values keep 3 decimals.
std::string FrequencyText(double hertz);

// Decimal digits of value, "-" for negatives, nothing else.
std::string FormatInteger(std::int32_t value);

struct RealParse {
    long double value = 0;
    // 0 when the whole text was taken, else the 1-based position of the first byte that did not
    // fit (the length plus 1 when the text ended too early).
    std::int32_t code = 0;
};

// Reads a decimal number with optional sign, point and exponent. Never fails on syntax (the code
// says where it stopped, and the value is then the mantissa digits read so far as one whole
// number). A scale (exponent minus decimals) of 5120 or more gives infinity, -5120 or less zero,
// both with the text's sign; between them throws MeterError(kFloatOverflow) when the value
// overflows long double.
RealParse ParseReal(std::string_view text);

// Decimal or hexadecimal ("$", "x", "0x") 32-bit integer, after optional blanks and a sign;
// nothing when the text is anything else.
std::optional<std::int32_t> TryParseInteger(std::string_view text);

// TryParseInteger that throws MeterError(IntegerErrorMessage(text)) when the text is no integer.
std::int32_t ParseInteger(std::string_view text);

// "'<text>' is not a valid integer value", with the text through EscapedText; a text that starts
// with a UTF-8 byte order mark, invisible on a screen, gets "; it starts with the byte order
// mark U+FEFF" after it.
std::string IntegerErrorMessage(std::string_view text);

// Stores a parser result into a 64-bit float: throws MeterError(kFloatOverflow) when a finite
// value lies beyond double's range; infinities and NaN pass unchanged, tiny values go to
// subnormals or zero.
double StoreDouble(long double value);

}  // namespace timbralon
