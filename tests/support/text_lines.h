// Splitting the command-line meter's output into lines and fields, for the tests that read it.
#pragma once

#include <string>
#include <vector>

namespace timbralon::test {

// `text` cut at every `separator`; an empty text is one empty part.
inline std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// The lines of `text` without their '\n'; a last line without one counts too.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines = Split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace timbralon::test
