/*
 * Maps errno values to the file error texts the user sees, and builds FileError exceptions from
 * them. Also prepares raw file bytes for quoting in a message. EscapedText walks the bytes one
 * UTF-8 sequence at a time through Utf8SequenceLength. It copies each valid printable sequence as
 * it is and hands each control byte or invalid byte to AppendHex, which writes it as "\xNN".
 */
#include "meter_error.h"

#include <cerrno>

namespace timbralon {

std::optional<std::string> FileErrorName(int errno_value) {
    switch (errno_value) {
    case ENOENT:
        return "File not found";
    case ENOTDIR:
    case ENAMETOOLONG:
        return "Invalid filename";
    case EMFILE:
    case ENFILE:
        return "Too many open files";
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return "File access denied";
    default:
        return std::nullopt;
    }
}

std::string FileErrorMessage(int errno_value) {
    // Values with no case in FileErrorName fall back to the number, so every errno value yields
    // some message.
    return FileErrorName(errno_value).value_or("I/O error " + std::to_string(errno_value));
}

FileError::FileError(int errno_value)
    : MeterError(FileErrorMessage(errno_value)), errno_value_(errno_value) {}

void ThrowFileError(int errno_value) { throw FileError(errno_value); }

namespace {

// The length of the valid UTF-8 sequence that starts bytes[at], or 0 when none starts there.
// Overlong forms, surrogates and code points beyond U+10FFFF are not valid.
std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 the second byte must be A0 or more, which rejects overlong three-byte forms;
        // after ED it must be at most 9F, which rejects the surrogates U+D800-U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 the second byte starts at 90 to reject overlong four-byte forms; after F4 it
        // stops at 8F, so nothing beyond U+10FFFF passes.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off at the end of the view is rejected before
    // any byte past the end is read.
    if (at + length > bytes.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void AppendHex(std::string& text, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text += "\\x";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
}

}  // namespace

std::string EscapedText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = Utf8SequenceLength(bytes, at);
        const auto lead = static_cast<unsigned char>(bytes[at]);
        // C1 controls are C2 80..C2 9F in UTF-8; some terminals obey them like ESC sequences.
        const bool control = length == 1 ? lead < 0x20 || lead == 0x7F
                                         : length == 2 && lead == 0xC2 &&
                                               static_cast<unsigned char>(bytes[at + 1]) < 0xA0;
        if (length == 0 || control) {
            // An invalid byte is escaped alone and the scan resumes at the very next byte, so a
            // valid sequence right after it survives: the bytes C3 41 give "\xc3A".
            const std::size_t count = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < count; ++i) {
                AppendHex(text, static_cast<unsigned char>(bytes[at + i]));
            }
            at += count;
        } else {
            text.append(bytes.substr(at, length));
            at += length;
        }
    }
    return text;
}

std::string WithFullStop(std::string_view message) {
    std::string text(message);
    // '.' is 0x2E, so a message ending in ')', '!', a space or '.' itself gets no stop, while one
    // ending in 'x' or in a byte of 0x80 or above gets one.
    if (!text.empty() &&
        static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
        text += '.';
    }
    return text;
}

}  // namespace timbralon
