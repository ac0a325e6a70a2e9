// Loads arbitrary bytes as a settings file from disk: the only errors allowed are the meter's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "meter_error.h"
#include "number_text.h"
#include "settings.h"

namespace {

// One file for the whole run, rewritten for every input and removed at exit.
const std::string& InputFile() {
    static const std::string path = [] {
        const char* directory = std::getenv("TMPDIR");
        std::string pattern = std::string(directory ? directory : "/tmp") + "/velk.dat.XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            std::abort();
        }
        ::close(fd);
        return pattern;
    }();
    static const bool removed_at_exit = std::atexit([] { ::unlink(InputFile().c_str()); }) == 0;
    static_cast<void>(removed_at_exit);
    return path;
}

void WriteInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(InputFile().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        std::abort();
    }
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0) {
            std::abort();
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WriteInput(data, size);
    timbralon::MeterState state;
    timbralon::SensitivitySlider slider(state);
    std::string rate_text;
    try {
        timbralon::LoadSettings(
            state, InputFile(), [&](const std::string& text) { rate_text = text; },
            [&](std::int32_t position) { slider.SetPosition(position); });
    } catch (const timbralon::MeterError& error) {
        // The message may quote the file's bytes, but never a control byte that a terminal or
        // an error box would obey or cut at.
        for (const char* c = error.what(); *c != '\0'; ++c) {
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
                std::abort();
            }
        }
        return 0;
    }
    // A loaded file always yields a rate text that fits the rate list and a slider in range.
    if (rate_text.size() > timbralon::kMaxTextBytes || slider.Position() < 0 ||
        slider.Position() > 100) {
        std::abort();
    }
    return 0;
}
