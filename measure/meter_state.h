// The process-wide record of settings and results that the analysis, the settings file and the
// capture ring read and write. A program holds exactly one; tests make their own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace timbralon {

// One captured frame: the left sample, then the right, each signed 16-bit little-endian PCM.
struct StereoFrame {
    std::int16_t left;
    std::int16_t right;
};
static_assert(sizeof(StereoFrame) == 4);

// One sample of the -1..1 range as 16-bit PCM does it: times 32768, clipped, rounded to the
// nearest (halves to even); a finite value of any size clips. The rule for every floating-point
// input, recorded or live.
inline std::int16_t SampleFromFloat(double value) {
    return static_cast<std::int16_t>(std::lrint(std::clamp(value * 32768.0, -32768.0, 32767.0)));
}

inline constexpr std::int32_t kFramesPerBuffer = 12000;

struct MeterState {
    std::int32_t SampleRate = 0;          // frames per second
    std::int32_t Sensitivity = 0;         // slider position, 0..100 (a negative file value stays)
    std::int32_t AmplitudeThreshold = 0;  // minimum peak-to-peak amplitude, sample units
    double ReferenceHz = 0;               // last frequency typed for calibration
    // 1 until a settings file supplies line 4: a factor of 0 would turn every period into 0.
    double CorrectionFactor = 1;
    double RawPeriod = 0;  // seconds: the left channel's last uncorrected period
    std::int32_t FramesPerBuffer = kFramesPerBuffer;  // 1..16383
    std::string StartupDir;                           // at most 255 bytes
};

}  // namespace timbralon
