// The settings file velk.dat and the two rules that turn user input into measurement
// parameters: sensitivity to amplitude threshold, and reference frequency to correction factor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "meter_state.h"

namespace timbralon {

inline constexpr const char* kSettingsFileName = "velk.dat";

// Puts the rate text, exactly as read from line 1, into the rate list (no change event).
using ShowRateText = std::function<void(const std::string&)>;
// Moves the sensitivity slider: clamps to 0..100 and, only when that differs from its position,
// takes it and runs the slider's change handler (see SensitivitySlider).
using SetSliderPosition = std::function<void(std::int32_t)>;

// A slider without a window, with the same contract as the main window's: for the command line
// and the tests.
class SensitivitySlider {
public:
    explicit SensitivitySlider(MeterState& state) : state_(state) {}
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

// Reads the four lines of `file`. Throws MeterError on the first failure; what was set before it
// stays set, and the file is never left open.
void LoadSettings(MeterState& state, const std::filesystem::path& file,
                  const ShowRateText& show_rate_text, const SetSliderPosition& set_slider_position);

// Writes rate_text (cut to 255 bytes), slider_position, ReferenceHz and CorrectionFactor with
// CR LF line ends, and sets Sensitivity := slider_position. Throws MeterError on failure; the
// previous file is replaced only once the new one is complete.
void SaveSettings(MeterState& state, const std::filesystem::path& file, std::string_view rate_text,
                  std::int32_t slider_position);

// ReferenceHz := the typed frequency; CorrectionFactor := (1 / ReferenceHz) / RawPeriod.
// Throws MeterError with a floating-point message; ReferenceHz is stored before the divisions.
void ApplyCalibration(MeterState& state, std::string_view text);

// ReferenceHz in width 9 with 3 decimals, for the calibration box.
std::string CalibrationText(const MeterState& state);

}  // namespace timbralon
