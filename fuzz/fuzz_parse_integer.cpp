// Feeds arbitrary texts of up to 255 bytes to the integer parser and checks it against a grammar
// and arithmetic of its own, its error message, and the integer text read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "meter_error.h"
#include "number_text.h"

namespace {

using timbralon::kMaxTextBytes;

// Aborting makes the fuzzer keep this input as a crash. The text is printed with its length as the
// precision, so no more than its own bytes are written.
void Fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// Digits of `base` as a number, or nothing when it exceeds `limit`.
std::optional<std::uint64_t> DigitsValue(const std::string& digits, int base, std::uint64_t limit) {
    // Each digit is checked against `limit` as soon as it is added. The largest limit is
    // 0xFFFFFFFF, so value * 16 + 15 still fits in 64 bits and never wraps.
    std::uint64_t value = 0;
    for (const char c : digits) {
        // Decimal digits map directly. Letters are lowercased by setting bit 0x20, so 'A' and 'a'
        // both give 10 and 'F' gives 15. Only characters the grammar allowed reach here.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > limit) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<std::int32_t> Expected(const std::string& text) {
    static const std::regex decimal(R"(^ *([+-]?)([0-9]+)$)");
    static const std::regex hexadecimal(R"(^ *([+-]?)(?:\$|x|X|0x|0X)([0-9A-Fa-f]+)$)");
    std::smatch match;
    // Hex is tried first. A text like "0x1F" fails the decimal grammar anyway, while "0" is
    // matched as decimal.
    if (std::regex_match(text, match, hexadecimal)) {
        const auto bits = DigitsValue(match[2], 16, 0xFFFFFFFFu);
        if (!bits) {
            return std::nullopt;
        }
        // Up to 32 bits are read as two's complement, so "$FFFFFFFF" is -1. A minus sign negates
        // that pattern: "-$80000000" gives -2147483648, and "-$1" gives -1.
        const auto value =
            static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*bits)));
        if (match[1] == "-") {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(-value));
        }
        return static_cast<std::int32_t>(value);
    }
    if (std::regex_match(text, match, decimal)) {
        const bool negative = match[1] == "-";
        // A negative decimal may reach 2147483648, so "-2147483648" is valid while "2147483648" is
        // rejected.
        const auto magnitude = DigitsValue(match[2], 10, negative ? 2147483648u : 2147483647u);
        if (!magnitude) {
            return std::nullopt;
        }
        const auto value = static_cast<std::int64_t>(*magnitude);
        // The negation is done in 64 bits, so the magnitude 2147483648 cannot overflow.
        return static_cast<std::int32_t>(negative ? -value : value);
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Longer texts are skipped and not tested.
    if (size > kMaxTextBytes) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = Expected(text);

    std::int32_t value = 0;
    try {
        value = timbralon::ParseInteger(text);
    } catch (const timbralon::MeterError& error) {
        if (expected) {
            Fail("rejected a valid integer", text);
        }
        // The message shows the text whole and safe: no control byte, nothing cut at a NUL.
        const std::string message = timbralon::IntegerErrorMessage(text);
        // The thrown text must be exactly what IntegerErrorMessage builds: a quote first and the
        // fixed phrase inside.
        if (std::string_view(error.what()) != message || !message.starts_with("'") ||
            message.find("' is not a valid integer value") == std::string::npos) {
            Fail("message does not quote the text", text);
        }
        for (const char c : message) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                Fail("message holds a control byte", text);
            }
        }
        return 0;
    }
    // A text the grammar rejects must not be accepted, and an accepted text must give the value
    // computed here.
    if (!expected || *expected != value) {
        Fail("accepted with another value", text);
    }
    // Formatting and reparsing must give back the same value for every 32-bit integer reached.
    if (timbralon::ParseInteger(timbralon::FormatInteger(value)) != value) {
        Fail("integer text not read back", text);
    }
    return 0;
}
