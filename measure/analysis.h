// The channel analysis: one buffer of stereo frames in, four display texts out, by counting the
// rising zero crossings of each channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "meter_state.h"

namespace timbralon {

// The four labels of the main window the analysis writes, in delivery order.
enum class ReadingTarget { Label4, Label2, Label9, Label1 };

// Receives one text for one label; called four times per buffer, in the order of ReadingTarget.
using DeliverText = std::function<void(ReadingTarget, std::string_view)>;

enum class Channel { Left = 0, Right = 1 };

struct CrossingScan {
    bool Latch = false;
    std::int32_t SecondCrossing = 0;
    std::int32_t LatestCrossing = 0;
};

struct ChannelReading {
    std::int32_t CrossingCount = 0;
    std::int16_t MinSample = 32767;
    std::int16_t MaxSample = -32768;
    double PeriodFrames = 0;
    double RawPeriod = 0;   // seconds, before the correction
    double Period = 0;      // seconds, corrected
    double Frequency = 0;   // hertz
    std::string PeriodText;
    std::string FrequencyText;
};

inline constexpr int kMaxCrossings = 1023;
inline constexpr int kMinCrossingsForReading = 4;

// Scans one channel of state.FramesPerBuffer frames at `frames`, continuing `scan`.
ChannelReading AnalyzeChannel(const MeterState& state, const StereoFrame* frames, Channel channel,
                              CrossingScan& scan);

// Analyses the left then the right channel of state.FramesPerBuffer frames at `frames` (the
// caller's buffer, read only during the call), stores the left channel's uncorrected period in
// state.RawPeriod and delivers Label4, Label2, Label9, Label1 in that order. Never throws.
void AnalyzeBuffer(MeterState& state, const StereoFrame* frames, const DeliverText& deliver);

}  // namespace timbralon
