// The channel analysis: one buffer of stereo frames in, each channel's period and frequency out,
// by counting the rising zero crossings of each channel; and the four display texts made from
// them for the window and the plain lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "meter_state.h"

namespace timbralon {

// The four labels of the main window the analysis writes, in delivery order.
enum class ReadingTarget { Label4, Label2, Label9, Label1 };

// Receives one text for one label; called four times per buffer, in the order of ReadingTarget.
using DeliverText = std::function<void(ReadingTarget, std::string_view)>;

enum class Channel { Left = 0, Right = 1 };

// The scan state of one AnalyzeBuffer call, shared by the left scan and then the right one.
struct CrossingScan {
    bool Latch = false;               // set by a counted crossing, cleared by every falling step
    std::int32_t SecondCrossing = 0;  // frame index of the 2nd crossing counted
    std::int32_t LatestCrossing = 0;  // the latest counted other than the 2nd (the 1st until a 3rd)
};

// What a channel's reading shows: its numbers, nothing, or "<<".
enum class ReadingShown {
    Value,    // the period and the frequency
    Nothing,  // fewer than kMinCrossingsForReading crossings: empty texts
    Weak,     // peak-to-peak amplitude below AmplitudeThreshold: "<<", which wins over Nothing
};

struct ChannelReading {
    std::int32_t CrossingCount = 0;  // 0 to kMaxCrossings
    std::int16_t MinSample = 32767;  // over the frames scanned
    std::int16_t MaxSample = -32768;
    double PeriodFrames = 0;  // frames from the 2nd to the latest crossing per period
    double RawPeriod = 0;     // seconds, before the correction
    double Period = 0;        // seconds, corrected
    double Frequency = 0;     // hertz, 1 / Period with the period at least 0.000001 s
    // The numbers above are worked out whatever this says; only a Value is shown.
    ReadingShown Shown = ReadingShown::Nothing;
};

// Both channels of one buffer.
struct BufferReading {
    ChannelReading Left;
    ChannelReading Right;
};

// Receives the readings of each buffer analysed.
using DeliverReading = std::function<void(const BufferReading&)>;

inline constexpr int kMaxCrossings = 1023;
inline constexpr int kMinCrossingsForReading = 4;

// Whether `reading` shows its numbers rather than "<<" (a peak-to-peak amplitude below
// state.AmplitudeThreshold) or nothing (fewer than kMinCrossingsForReading crossings).
bool ShowsNumbers(const MeterState& state, const ChannelReading& reading);

// Scans one channel of state.FramesPerBuffer frames at `frames`, continuing `scan`, and works out
// its period and frequency. The scan stops at the kMaxCrossings-th crossing with scan.Latch
// clear. Reads state.SampleRate, CorrectionFactor and AmplitudeThreshold and changes only `scan`.
// A rate of 0 or a non-finite factor gives infinite or NaN numbers, never an error.
ChannelReading AnalyzeChannel(const MeterState& state, const StereoFrame* frames, Channel channel,
                              CrossingScan& scan);

// Analyses the left then the right channel of state.FramesPerBuffer frames at `frames` (the
// caller's buffer, read only during the call) and stores the left channel's uncorrected period
// in state.RawPeriod. Leaves the thread's priority alone: raising it is the capture's business.
// Raises no error of its own, whatever the rate and the factor.
BufferReading AnalyzeBuffer(MeterState& state, const StereoFrame* frames);

// The display texts of a reading: "2500.0 мкс" and "400.00 Гц" for a Value (PeriodText and
// FrequencyText of its corrected period and frequency), "" for Nothing, "<<" when Weak.
std::string ShownPeriodText(const ChannelReading& reading);
std::string ShownFrequencyText(const ChannelReading& reading);

// Delivers the four display texts of `reading` to Label4, Label2, Label9, Label1, in that order,
// each exactly once.
void DeliverTexts(const BufferReading& reading, const DeliverText& deliver);

// How the scan goes through a channel's frames. Every method gives the same readings; the
// analysis takes the fastest this processor supports, and the tests and benchmarks compare them.
enum class ScanMethod {
    FrameByFrame,  // plain C++, on any processor
    Sse2,          // 64 frames a step with SSE2, on any x86-64
    Sse2Popcnt,    // the same with the POPCNT instruction
    Avx2,          // 64 frames a step with AVX2 (and POPCNT)
};

// The methods this processor supports, slowest first: FrameByFrame always, the fastest last.
std::vector<ScanMethod> SupportedScanMethods();

// "frame by frame", "SSE2", "SSE2+POPCNT" or "AVX2".
const char* ScanMethodName(ScanMethod method);

// AnalyzeChannel and AnalyzeBuffer with the given scan method rather than the fastest; a method
// the processor does not support runs frame by frame.
ChannelReading AnalyzeChannel(const MeterState& state, const StereoFrame* frames, Channel channel,
                              CrossingScan& scan, ScanMethod method);
BufferReading AnalyzeBuffer(MeterState& state, const StereoFrame* frames, ScanMethod method);

}  // namespace timbralon
