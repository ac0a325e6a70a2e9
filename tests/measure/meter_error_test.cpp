// How messages quote file bytes: shown, never obeyed by a terminal, never cut short.
#include "meter_error.h"

#include <gtest/gtest.h>

#include <string>

namespace timbralon {
namespace {

TEST(EscapedText, ShowsControlAndInvalidBytesAsLowercaseHex) {
    // The NUL row gives an explicit length of 6 so the embedded zero byte stays in the string
    // instead of ending it, and the literal is split so the zeros after it are not read as part of
    // the octal escape.
    const struct {
        // Each row pairs raw bytes with the exact text EscapedText must return: valid UTF-8
        // outside the control ranges passes through as written, while each C0 control, DEL, C1
        // control or byte of a malformed sequence becomes its own two-digit \x escape.
        const char* name;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {.name = "printable ASCII", .bytes = "48000 x$", .shown = "48000 x$"},
        {.name = "NUL",
         .bytes = std::string("48\0"
                              "000",
                              6),
         .shown = "48\\x00000"},
        {.name = "terminal title and clear screen",
         .bytes = "\x1b]0;pwned\x07\x1b[2J",
         .shown = "\\x1b]0;pwned\\x07\\x1b[2J"},
        {.name = "CR LF TAB DEL", .bytes = "\r\n\t\x7f", .shown = "\\x0d\\x0a\\x09\\x7f"},
        {.name = "Cyrillic", .bytes = "Тимбралон", .shown = "Тимбралон"},
        {.name = "four-byte character", .bytes = "\xF0\x9F\x8E\xB5", .shown = "\xF0\x9F\x8E\xB5"},
        {.name = "byte order mark kept",
         .bytes = "\xEF\xBB\xBF"
                  "1",
         .shown = "\xEF\xBB\xBF"
                  "1"},
        {.name = "Windows-1251 byte", .bytes = "\xE3\xF6", .shown = "\\xe3\\xf6"},
        {.name = "cut multibyte character", .bytes = "\xD0", .shown = "\\xd0"},
        {.name = "overlong slash", .bytes = "\xC0\xAF", .shown = "\\xc0\\xaf"},
        {.name = "surrogate", .bytes = "\xED\xA0\x80", .shown = "\\xed\\xa0\\x80"},
        {.name = "beyond U+10FFFF", .bytes = "\xF4\x90\x80\x80", .shown = "\\xf4\\x90\\x80\\x80"},
        {.name = "C1 control CSI",
         .bytes = "\xC2\x9B"
                  "2J",
         .shown = "\\xc2\\x9b2J"},
        {.name = "no-break space after C1", .bytes = "\xC2\xA0", .shown = "\xC2\xA0"},
    };
    // Cut, overlong, surrogate and above-U+10FFFF sequences are escaped byte by byte, so none of
    // their bytes reaches the output raw; the no-break space row shows that only the C1 range
    // after a C2 lead byte is treated as control.
    for (const auto& c : cases) {
        // The row name is streamed into any failure, and EXPECT_EQ lets the remaining rows run
        // after one fails.
        EXPECT_EQ(EscapedText(c.bytes), c.shown) << c.name;
    }
}

}  // namespace
}  // namespace timbralon
