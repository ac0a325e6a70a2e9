// The channel analysis: one buffer of stereo frames in, four display texts out, by counting the
// rising zero crossings of each channel.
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

struct ChannelReading {
    std::int32_t CrossingCount = 0;  // 0 to kMaxCrossings
    std::int16_t MinSample = 32767;  // over the frames scanned
    std::int16_t MaxSample = -32768;
    double PeriodFrames = 0;    // frames from the 2nd to the latest crossing per period
    double RawPeriod = 0;       // seconds, before the correction
    double Period = 0;          // seconds, corrected
    double Frequency = 0;       // hertz
    std::string PeriodText;     // "2500.0 мкс", "" below 4 crossings, "<<" when weak
    std::string FrequencyText;  // "400.00 Гц", "" or "<<" likewise
};

inline constexpr int kMaxCrossings = 1023;
inline constexpr int kMinCrossingsForReading = 4;

// Whether `reading` shows its numbers rather than "<<" (a peak-to-peak amplitude below
// state.AmplitudeThreshold) or nothing (fewer than kMinCrossingsForReading crossings).
bool ShowsNumbers(const MeterState& state, const ChannelReading& reading);

// Scans one channel of state.FramesPerBuffer frames at `frames`, continuing `scan`, and works out
// its period and frequency texts. The scan stops at the kMaxCrossings-th crossing with scan.Latch
// clear. Reads state.SampleRate, CorrectionFactor and AmplitudeThreshold and changes only `scan`.
// A rate of 0 or a non-finite factor gives "+Inf", "Nan" and the like in the texts, never an
// error.
ChannelReading AnalyzeChannel(const MeterState& state, const StereoFrame* frames, Channel channel,
                              CrossingScan& scan);

// Analyses the left then the right channel of state.FramesPerBuffer frames at `frames` (the
// caller's buffer, read only during the call), stores the left channel's uncorrected period in
// state.RawPeriod before the first delivery and delivers Label4, Label2, Label9, Label1 in that
// order, each exactly once. Leaves the thread's priority alone: raising it is the capture's
// business. Raises no error of its own, whatever the rate and the factor.
void AnalyzeBuffer(MeterState& state, const StereoFrame* frames, const DeliverText& deliver);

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
void AnalyzeBuffer(MeterState& state, const StereoFrame* frames, const DeliverText& deliver,
                   ScanMethod method);

}  // namespace timbralon
