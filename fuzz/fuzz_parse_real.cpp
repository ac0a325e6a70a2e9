// Feeds arbitrary texts of up to 255 bytes to the real-number parser and checks it against a
// grammar of its own, against the C library's conversion, and against the two formats it reads
// back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <string_view>

#include "meter_error.h"
#include "number_text.h"

namespace {

using timbralon::kMaxTextBytes;

void Fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool Accepted(const std::string& text) {
    // The lookahead only demands some character after the sign, so empty and sign-only texts fail.
    // A bare "." or "e5" still matches.
    static const std::regex grammar(R"(^ *[+-]?(?=[\s\S])[0-9]*(\.[0-9]*)?([eE][+-]?[0-9]+)?$)");
    return std::regex_match(text, grammar);
}

// The mantissa digits in front of `end`: what a rejected text reports as its value.
std::string MantissaDigits(std::string_view text, std::size_t end) {
    // Only digits before the first 'e' or 'E' are collected, so exponent digits are never
    // included. For example, "12.5e3" with the full length gives "125".
    std::string digits;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == 'e' || text[i] == 'E') {
            break;
        }
        if (text[i] >= '0' && text[i] <= '9') {
            digits += text[i];
        }
    }
    return digits;
}

bool HasMantissaDigit(std::string_view text) { return !MantissaDigits(text, text.size()).empty(); }

void CheckScientificRoundTrip(long double value, std::string_view source) {
    const std::string text = timbralon::FormatScientific(value);
    // Every scientific text must be exactly 23 characters long.
    if (text.size() != 23) {
        Fail("scientific text not 23 characters", source);
    }
    const timbralon::RealParse back = timbralon::ParseReal(text);
    if (back.code != 0) {
        Fail("scientific text not read back", source);
    }
    // The allowed error is 5.0001e-15 of the magnitude. The denorm_min term lets zero and the
    // tiniest values pass without an exact match, and the sign check keeps -0 apart from 0.
    const long double tolerance =
        std::fabs(value) * 5.0001e-15L + std::numeric_limits<long double>::denorm_min();
    if (std::fabs(back.value - value) > tolerance ||
        std::signbit(back.value) != std::signbit(value)) {
        Fail("scientific text read back to another value", source);
    }
}

void CheckFixedRoundTrip(long double value, int decimals, std::string_view source) {
    if (std::fabs(value) >= 0x1p120L) {
        return;
    }
    // Zero is passed as the second argument and `decimals` as the third. The result must fit the
    // parser's 255-byte limit to be read back at all.
    const std::string text = timbralon::FormatFixed(value, 0, decimals);
    if (text.size() > kMaxTextBytes) {
        Fail("fixed text longer than 255", source);
    }
    const timbralon::RealParse back = timbralon::ParseReal(text);
    if (back.code != 0) {
        Fail("fixed text not read back", source);
    }
    // This is half a unit in the last decimal place, such as 0.005 for two decimals. A small
    // relative slack is added for rounding.
    const long double half_place = 0.5L * std::pow(10.0L, -decimals);
    if (std::fabs(back.value - value) > half_place * (1 + 1e-15L) + std::fabs(value) * 1e-18L) {
        Fail("fixed text more than half a place off", source);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxTextBytes) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool accepted = Accepted(text);

    timbralon::RealParse result;
    try {
        result = timbralon::ParseReal(text);
    } catch (const timbralon::MeterError& error) {
        // The only allowed throw is the overflow message on a text the grammar accepts. strtold
        // must agree by also overflowing to infinity.
        if (error.what() != timbralon::kFloatOverflow || !accepted) {
            Fail("unexpected error", text);
        }
        if (!std::isinf(std::strtold(text.c_str(), nullptr))) {
            Fail("overflow on a value long double holds", text);
        }
        return 0;
    }

    // A code of 0 means the whole text was read, which must match the grammar's verdict.
    if ((result.code == 0) != accepted) {
        Fail("result code disagrees with the grammar", text);
    }
    if (result.code != 0) {
        // A nonzero code is one past the number of bytes read. A code of 3 means two bytes were
        // read, so for "12x" the partial value must be 12.
        if (result.code < 1 || static_cast<std::size_t>(result.code) > size + 1) {
            Fail("result code outside the text", text);
        }
        const std::string digits = MantissaDigits(text, static_cast<std::size_t>(result.code) - 1);
        // The expected partial value comes from the parser itself, applied to the bare digits.
        // With no digits it is 0.
        const long double expected = digits.empty() ? 0.0L : timbralon::ParseReal(digits).value;
        if (result.value != expected) {
            Fail("partial value is not the digits read", text);
        }
        return 0;
    }

    // Where the scale rules do not apply, the value is the correctly rounded one. The locale of
    // a fuzzer process is "C", so strtold reads the point as we do.
    if (HasMantissaDigit(text)) {
        const long double reference = std::strtold(text.c_str(), nullptr);
        // Infinities and magnitudes below 1e-4860 are left out of the comparison.
        if (std::isfinite(reference) && std::fabs(reference) >= 1e-4860L &&
            result.value != reference) {
            Fail("value differs from strtold", text);
        }
    }
    if (std::isfinite(result.value)) {
        CheckScientificRoundTrip(result.value, text);
        // The input length modulo 8 chooses 0 to 7 decimals, so the fixed check covers every
        // precision across inputs.
        CheckFixedRoundTrip(result.value, static_cast<int>(size % 8), text);
    }
    return 0;
}
