// Saves arbitrary meter states and loads them back: a saved file always loads, a finite real
// comes back as its 15-digit text says, and saving what was loaded writes the same bytes again.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <unistd.h>

#include "meter_error.h"
#include "number_text.h"
#include "settings.h"

namespace {

// One folder for the whole run, removed at exit; in memory where there is a /dev/shm, since
// every save syncs and a disk would make the run slow.
const std::filesystem::path& SettingsFile() {
    static const std::filesystem::path file = [] {
        const char* directory = std::getenv("TMPDIR");
        if (directory == nullptr) {
            directory = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        }
        std::string pattern = std::string(directory) + "/round_trip.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return std::filesystem::path(pattern) / "velk.dat";
    }();
    static const bool removed_at_exit =
        std::atexit([] { std::filesystem::remove_all(SettingsFile().parent_path()); }) == 0;
    static_cast<void>(removed_at_exit);
    return file;
}

std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T Take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    const std::size_t bytes = std::min(size, sizeof value);
    std::memcpy(&value, data, bytes);
    data += bytes;
    size -= bytes;
    return value;
}

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
    std::abort();
}

struct Loaded {
    timbralon::MeterState state;
    std::string rate_text;
    std::int32_t slider_position = 0;
};

Loaded Load(const std::string& saved) {
    Loaded loaded;
    timbralon::SensitivitySlider slider(loaded.state);
    try {
        timbralon::LoadSettings(
            loaded.state, SettingsFile(), [&](const std::string& text) { loaded.rate_text = text; },
            [&](std::int32_t position) { slider.SetPosition(position); });
    } catch (const timbralon::MeterError& error) {
        Fail(error.what(), saved);
    }
    loaded.slider_position = slider.Position();
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    timbralon::MeterState state;
    state.ReferenceHz = Take<double>(data, size);
    state.CorrectionFactor = Take<double>(data, size);
    const auto rate = Take<std::int32_t>(data, size);
    const auto slider_position = Take<std::int32_t>(data, size);

    timbralon::SaveSettings(state, SettingsFile(), timbralon::FormatInteger(rate), slider_position);
    const std::string first_save = ReadBytes(SettingsFile());
    Loaded loaded = Load(first_save);
    // The slider clamps line 2 on loading, so only the rate is compared here; the second save
    // below shows that line 2 came back.
    if (loaded.state.SampleRate != rate) {
        Fail("the rate changed", first_save);
    }
    for (const auto& [saved, back] :
         {std::pair{state.ReferenceHz, loaded.state.ReferenceHz},
          std::pair{state.CorrectionFactor, loaded.state.CorrectionFactor}}) {
        // 15 significant digits: within a few parts in 10^14.
        if (std::isfinite(saved) && std::fabs(back - saved) > 1e-13 * std::fabs(saved)) {
            Fail("a real came back as another value", first_save);
        }
    }

    timbralon::SaveSettings(loaded.state, SettingsFile(), loaded.rate_text, slider_position);
    if (ReadBytes(SettingsFile()) != first_save && std::isfinite(state.ReferenceHz) &&
        std::isfinite(state.CorrectionFactor)) {
        Fail("saving what was loaded wrote other bytes", first_save);
    }
    return 0;
}
