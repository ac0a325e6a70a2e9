#include "meter_error.h"

#include <cerrno>

namespace timbralon {

std::string FileErrorMessage(int errno_value) {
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
        return "I/O error " + std::to_string(errno_value);
    }
}

void ThrowFileError(int errno_value) {
    throw MeterError(FileErrorMessage(errno_value));
}

std::string WithFullStop(std::string_view message) {
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
        text += '.';
    }
    return text;
}

}  // namespace timbralon
