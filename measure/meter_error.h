// The system's errors: exceptions whose message is the text the user sees.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace timbralon {

class MeterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kFloatOverflow = "Floating point overflow";
inline constexpr std::string_view kFloatDivisionByZero = "Floating point division by zero";
inline constexpr std::string_view kFloatInvalid = "Invalid floating point operation";
// A settings file that is a device, a FIFO or a socket: it is not read.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// A file error; the message is FileErrorMessage(errno_value), and the errno value stays at hand
// for a caller that shows the system's own text instead of a number.
class FileError : public MeterError {
public:
    explicit FileError(int errno_value);
    int errno_value() const { return errno_value_; }

private:
    int errno_value_;
};

// The name of a file error for an errno value: "File not found", "Invalid filename",
// "Too many open files" or "File access denied"; nothing for the other values.
std::optional<std::string> FileErrorName(int errno_value);

// FileErrorName, or "I/O error N" for the values without a name.
std::string FileErrorMessage(int errno_value);

// Throws FileError(errno_value).
[[noreturn]] void ThrowFileError(int errno_value);

// File bytes as a message quotes them, so that a terminal or an error box shows every byte and
// obeys none: printable UTF-8 (Cyrillic included) stays as it is; each control byte (0x00-0x1F,
// 0x7F), each byte of a C1 control character (U+0080-U+009F) and each byte that is no part of
// valid UTF-8 becomes "\xNN" with two lowercase hex digits. The result holds no NUL byte.
std::string EscapedText(std::string_view bytes);

// The message as an error box or the command line shows it: a full stop is appended when the
// last byte sorts after '.' (a letter, a digit, any byte of a UTF-8 multibyte character).
std::string WithFullStop(std::string_view message);

}  // namespace timbralon
