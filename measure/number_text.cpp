#include "number_text.h"

#include "meter_error.h"

#include <locale.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace timbralon {

namespace {

// The fixed format splits the value into a 64-bit mantissa and a power of two; that needs the
// x87 extended format (or a narrower one).
static_assert(std::numeric_limits<long double>::digits <= 64);
static_assert(std::numeric_limits<long double>::max_exponent >= 1024);

// Wide enough for every integer part below 2^120 and for a 64 x 64-bit product.
__extension__ typedef unsigned __int128 UInt128;

constexpr int kMaxWidth = 255;
constexpr int kMaxDecimals = 216;
constexpr int kMinSignificant = 2;
constexpr int kMaxSignificant = 18;
// Digits asked of the exact conversion for the scientific layout: far more than the 18 shown, so
// that a digit 5 followed by zeros here is a true halfway value for every practical purpose.
constexpr int kScientificDigits = 40;
// Scales beyond these give infinity or zero whatever the digits.
constexpr long long kInfiniteScale = 5120;
// Exponent digits stop counting here; any larger exponent is already far past kInfiniteScale.
constexpr long long kExponentCap = 1'000'000'000;

std::string PadLeft(std::string text, int width) {
    width = std::min(width, kMaxWidth);
    if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
        text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
    }
    return text;
}

std::string NonFiniteText(long double value) {
    if (std::isnan(value)) {
        return "Nan";
    }
    return std::signbit(value) ? "-Inf" : "+Inf";
}

std::string IntegerDigits(UInt128 value) {
    std::array<char, 40> buffer{};
    std::size_t begin = buffer.size();
    do {
        buffer[--begin] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(buffer.data() + begin, buffer.size() - begin);
}

// The digits of magnitude (finite, below 2^120) rounded half away from zero to `decimals`
// places, as "integer.fraction" (no point when decimals is 0). The value is taken apart as
// mantissa * 2^exponent and its fraction expanded digit by digit in exact binary fixed point, so
// a halfway case is seen as exactly that.
std::string FixedDigits(long double magnitude, int decimals) {
    std::uint64_t mantissa = 0;
    int exponent = 0;
    if (magnitude != 0) {
        int binary_exponent = 0;
        const long double fraction = std::frexp(magnitude, &binary_exponent);
        mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
        exponent = binary_exponent - 64;
    }

    UInt128 integer = 0;
    // Fraction bits as a little-endian number of `words` words below the binary point. Enough for
    // every value that does not round to zero: see the early return below.
    constexpr int kFractionWords = (4 * kMaxDecimals + 65 + 63) / 64;
    std::array<std::uint64_t, kFractionWords> fraction{};
    int words = 0;

    if (exponent >= 0) {
        integer = static_cast<UInt128>(mantissa) << exponent;
    } else {
        const int fraction_bits = -exponent;
        // Below 2^(64 - fraction_bits) <= 2^(-4 * decimals - 1) < 10^-decimals / 2 the value rounds
        // to zero at any digit it could show.
        if (fraction_bits >= 4 * decimals + 65) {
            std::string zero = "0";
            if (decimals > 0) {
                zero += '.';
                zero.append(static_cast<std::size_t>(decimals), '0');
            }
            return zero;
        }
        std::uint64_t fraction_part = mantissa;
        if (fraction_bits < 64) {
            integer = mantissa >> fraction_bits;
            fraction_part = mantissa & ((std::uint64_t{1} << fraction_bits) - 1);
        }
        words = (fraction_bits + 63) / 64;
        const int shift = 64 * words - fraction_bits;
        const UInt128 aligned = static_cast<UInt128>(fraction_part) << shift;
        fraction[0] = static_cast<std::uint64_t>(aligned);
        if (words > 1) {
            fraction[1] = static_cast<std::uint64_t>(aligned >> 64);
        }
    }

    std::string digits;
    digits.reserve(static_cast<std::size_t>(decimals));
    for (int place = 0; place < decimals; ++place) {
        std::uint64_t carry = 0;
        for (int word = 0; word < words; ++word) {
            const UInt128 product = static_cast<UInt128>(fraction[word]) * 10 + carry;
            fraction[word] = static_cast<std::uint64_t>(product);
            carry = static_cast<std::uint64_t>(product >> 64);
        }
        digits += static_cast<char>('0' + carry);
    }

    // The remainder is at least one half of the last place exactly when its top bit is set.
    const bool round_up = words > 0 && (fraction[words - 1] >> 63) != 0;
    if (round_up) {
        std::size_t place = digits.size();
        while (place > 0 && digits[place - 1] == '9') {
            digits[--place] = '0';
        }
        if (place > 0) {
            ++digits[place - 1];
        } else {
            ++integer;
        }
    }

    std::string text = IntegerDigits(integer);
    if (decimals > 0) {
        text += '.';
        text += digits;
    }
    return text;
}

locale_t CLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

// Digits, an optional "e" and a scale: the only characters handed to the C library, whose
// conversion rounds to nearest.
long double DecimalValue(const std::string& number) {
    return strtold_l(number.c_str(), nullptr, CLocale());
}

// The digits read so far as one whole number.
long double WholeNumber(const std::string& digits) {
    return digits.empty() ? 0.0L : DecimalValue(digits);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigitValue(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string FormatFixed(long double value, int width, int decimals) {
    if (!std::isfinite(value)) {
        return PadLeft(NonFiniteText(value), width);
    }
    const long double magnitude = std::fabs(value);
    if (magnitude >= 0x1p120L) {
        return FormatScientific(value, width);
    }
    decimals = std::clamp(decimals, 0, kMaxDecimals);
    std::string text = std::signbit(value) ? "-" : "";
    text += FixedDigits(magnitude, decimals);
    return PadLeft(std::move(text), width);
}

std::string FormatScientific(long double value) { return FormatScientific(value, 23); }

std::string FormatScientific(long double value, int width) {
    width = std::min(width, kMaxWidth);
    if (!std::isfinite(value)) {
        return PadLeft(NonFiniteText(value), width);
    }
    const int significant = std::clamp(width - 8, kMinSignificant, kMaxSignificant);

    // "d.ddd...e+xx": to_chars gives the correctly rounded digits of the exact binary value
    // without regard to the locale.
    std::array<char, 64> buffer{};
    const auto converted =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                      std::chars_format::scientific, kScientificDigits - 1);
    std::string digits;
    digits += buffer[0];
    digits.append(buffer.data() + 2, kScientificDigits - 1);
    const char* exponent_text = buffer.data() + 2 + (kScientificDigits - 1) + 1;
    if (*exponent_text == '+') {
        ++exponent_text;
    }
    int exponent = 0;
    std::from_chars(exponent_text, converted.ptr, exponent);

    std::string mantissa = digits.substr(0, static_cast<std::size_t>(significant));
    if (digits[static_cast<std::size_t>(significant)] >= '5') {
        std::size_t place = mantissa.size();
        while (place > 0 && mantissa[place - 1] == '9') {
            mantissa[--place] = '0';
        }
        if (place > 0) {
            ++mantissa[place - 1];
        } else {
            mantissa.insert(0, 1, '1');
            mantissa.pop_back();
            ++exponent;
        }
    }

    std::string text = std::signbit(value) ? "-" : " ";
    text += mantissa[0];
    text += '.';
    text.append(mantissa, 1);
    text += 'E';
    text += exponent < 0 ? '-' : '+';
    const std::string exponent_digits = std::to_string(std::abs(exponent));
    text.append(4 - std::min<std::size_t>(4, exponent_digits.size()), '0');
    text += exponent_digits;
    return PadLeft(std::move(text), width);
}

std::string FormatInteger(std::int32_t value) { return std::to_string(value); }

RealParse ParseReal(std::string_view text) {
    const std::size_t length = text.size();
    std::size_t position = 0;
    std::string digits;
    const auto reject = [&](std::size_t at) {
        return RealParse{WholeNumber(digits), static_cast<std::int32_t>(at + 1)};
    };

    while (position < length && text[position] == ' ') {
        ++position;
    }
    bool negative = false;
    if (position < length && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    if (position == length) {
        return reject(length);
    }
    while (position < length && IsDigit(text[position])) {
        digits += text[position++];
    }
    long long fraction_digits = 0;
    if (position < length && text[position] == '.') {
        ++position;
        while (position < length && IsDigit(text[position])) {
            digits += text[position++];
            ++fraction_digits;
        }
    }
    long long exponent = 0;
    if (position < length && (text[position] == 'E' || text[position] == 'e')) {
        ++position;
        bool exponent_negative = false;
        if (position < length && (text[position] == '+' || text[position] == '-')) {
            exponent_negative = text[position] == '-';
            ++position;
        }
        if (position == length) {
            return reject(length);
        }
        if (!IsDigit(text[position])) {
            return reject(position);
        }
        while (position < length && IsDigit(text[position])) {
            exponent = std::min(exponent * 10 + (text[position++] - '0'), kExponentCap);
        }
        if (exponent_negative) {
            exponent = -exponent;
        }
    }
    if (position != length) {
        return reject(position);
    }

    const long long scale = exponent - fraction_digits;
    long double magnitude = 0;
    if (scale >= kInfiniteScale) {
        magnitude = std::numeric_limits<long double>::infinity();
    } else if (scale > -kInfiniteScale) {
        const std::size_t first_nonzero = digits.find_first_not_of('0');
        if (first_nonzero != std::string::npos) {
            magnitude = DecimalValue(digits.substr(first_nonzero) + 'e' + std::to_string(scale));
            if (std::isinf(magnitude)) {
                throw MeterError(std::string(kFloatOverflow));
            }
        }
    }
    return RealParse{negative ? -magnitude : magnitude, 0};
}

std::optional<std::int32_t> TryParseInteger(std::string_view text) {
    const std::size_t length = text.size();
    std::size_t position = 0;
    while (position < length && text[position] == ' ') {
        ++position;
    }
    bool negative = false;
    if (position < length && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }

    const std::string_view rest = text.substr(position);
    std::uint32_t bits = 0;
    std::size_t prefix = 0;
    if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
        prefix = 1;
    } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        prefix = 2;
    }
    if (prefix > 0) {
        const std::string_view hex = rest.substr(prefix);
        if (hex.empty()) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (const char c : hex) {
            const int digit = HexDigitValue(c);
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<std::uint64_t>(digit);
            if (value > 0xFFFF'FFFFu) {
                return std::nullopt;
            }
        }
        bits = static_cast<std::uint32_t>(value);
    } else {
        if (rest.empty()) {
            return std::nullopt;
        }
        const std::uint64_t limit = negative ? 0x8000'0000u : 0x7FFF'FFFFu;
        std::uint64_t value = 0;
        for (const char c : rest) {
            if (!IsDigit(c)) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > limit) {
                return std::nullopt;
            }
        }
        bits = static_cast<std::uint32_t>(value);
    }
    // The sign applies to the 32-bit pattern, so "-$80000000" stays -2147483648 as it does in
    // two's complement.
    return static_cast<std::int32_t>(negative ? 0u - bits : bits);
}

std::int32_t ParseInteger(std::string_view text) {
    const std::optional<std::int32_t> value = TryParseInteger(text);
    if (!value) {
        throw MeterError(IntegerErrorMessage(text));
    }
    return *value;
}

std::string IntegerErrorMessage(std::string_view text) {
    std::string message = "'" + EscapedText(text) + "' is not a valid integer value";
    if (text.starts_with("\xEF\xBB\xBF")) {
        message += "; it starts with the byte order mark U+FEFF";
    }
    return message;
}

double StoreDouble(long double value) {
    // Halfway between the largest double and 2^1024: from here on the rounding gives infinity.
    constexpr long double kOverflowLimit = 0x1.fffffffffffff8p1023L;
    if (std::isfinite(value) && std::fabs(value) >= kOverflowLimit) {
        throw MeterError(std::string(kFloatOverflow));
    }
    return static_cast<double>(value);
}

std::string PeriodText(double seconds) {
    // NaN fails every test and keeps 0 decimals.
    int decimals = 0;
    if (seconds < 0.01) decimals = 1;
    if (seconds < 0.001) decimals = 2;
    if (seconds < 0.0001) decimals = 3;
    return FormatFixed(static_cast<long double>(seconds) * 1000000, 6, decimals) + " мкс";
}

std::string FrequencyText(double hertz) {
    // 0.4343 rather than 1/ln 10 places the limits at about 99.9941, 999.912 and 9998.83 Hz. A
    // frequency of 0 has the decade value -Inf and so 3 decimals; NaN and negative values fail
    // every test and also keep 3.
    const long double decade = std::log(static_cast<long double>(hertz)) * 0.4343L;
    int decimals = 3;
    if (decade > 2) decimals = 2;
    if (decade > 3) decimals = 1;
    if (decade >= 4) decimals = 0;
    return FormatFixed(static_cast<long double>(hertz), 6, decimals) + " Гц";
}

}  // namespace timbralon
