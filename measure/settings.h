// The settings file velk.dat and the two rules that turn user input into measurement
// parameters: sensitivity to amplitude threshold, and reference frequency to correction factor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "meter_state.h"

namespace timbralon {

inline constexpr const char* kSettingsFileName = "velk.dat";

// The sensitivity slider's range: 0 is the most sensitive, kSliderMax the least.
inline constexpr std::int32_t kSliderMin = 0;
inline constexpr std::int32_t kSliderMax = 100;

constexpr std::int32_t ClampSliderPosition(std::int32_t position) {
    return std::clamp(position, kSliderMin, kSliderMax);
}

// Puts the rate text, exactly as read from line 1, into the rate list (no change event).
using ShowRateText = std::function<void(const std::string&)>;
// Moves the sensitivity slider: clamps to 0..100 and, only when that differs from its position,
// takes it and runs the slider's change handler (see SensitivitySlider).
using SetSliderPosition = std::function<void(std::int32_t)>;

// A slider without a window, with the same contract as the main window's: for the command line
// and the tests.
class SensitivitySlider {
public:
    // `state` must outlive the slider.
    explicit SensitivitySlider(MeterState& state) : state_(state) {}
    // Clamps to 0..100; only when that differs from the current position, takes it and runs
    // TrackBar1Change. Starts at 0.
    void SetPosition(std::int32_t position);
    std::int32_t Position() const { return position_; }

private:
    MeterState& state_;
    std::int32_t position_ = 0;
};

// AmplitudeThreshold := round(Sensitivity / 100 * 32168).
void ApplySensitivityRule(MeterState& state);

// The slider's change handler: Sensitivity := position, then the sensitivity rule.
void TrackBar1Change(MeterState& state, std::int32_t position);

// Reads the four lines of `file` (lines end at LF or CR LF, only their first 255 bytes count,
// missing lines read as empty): SampleRate and the rate text, Sensitivity through the slider and
// the sensitivity rule, ReferenceHz, CorrectionFactor. Throws MeterError on the first failure;
// what was set before it stays set, and the file is never left open. Only a regular file is
// read: anything else (a device, a FIFO) fails with kNotRegularFile, without waiting. Takes no
// lock. Called on the GUI thread, like everything here.
void LoadSettings(MeterState& state, const std::filesystem::path& file,
                  const ShowRateText& show_rate_text, const SetSliderPosition& set_slider_position);

// Writes rate_text (cut to 255 bytes), slider_position, ReferenceHz and CorrectionFactor with
// CR LF line ends, and sets Sensitivity := slider_position once the file is open. Throws
// MeterError on failure. A regular file is replaced only once the new one is complete and keeps
// its mode; a symlink keeps pointing at its target, which is replaced; anything else (a device,
// a FIFO) is written in place. Where the directory refuses a new file, a writable regular file
// is overwritten in place without being emptied first, so that neither a kill nor a write error
// leaves it empty or with partial lines. Temporary files that killed saves left beside the file
// are deleted. The reals are written so that the next load gives them back (a value that would
// round up beyond a double's range is rounded towards zero).
void SaveSettings(MeterState& state, const std::filesystem::path& file, std::string_view rate_text,
                  std::int32_t slider_position);

// Throws the FileError that SaveSettings would throw for `file` when, as far as can be told
// without writing, it could not be saved: a folder that is missing or takes no new file, a file
// that may not be written, a directory, a symlink that cannot be followed. Writes nothing; a
// save that passes can still fail (a full disk, a FIFO without a reader).
void CheckSettingsWritable(const std::filesystem::path& file);

// ReferenceHz := the typed frequency (first 255 bytes, whatever the parser's code);
// CorrectionFactor := (1 / ReferenceHz) / RawPeriod, each quotient stored as a double. Throws
// MeterError with a floating-point message; ReferenceHz is stored before the divisions, and
// CorrectionFactor keeps its value on any error. Division by zero, overflow of a quotient, 0/0,
// inf/inf and a NaN operand are errors; an infinite reference gives the factor 0.
void ApplyCalibration(MeterState& state, std::string_view text);

// ReferenceHz in width 9 with 3 decimals, for the calibration box.
std::string CalibrationText(const MeterState& state);

}  // namespace timbralon
