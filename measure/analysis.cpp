#include "analysis.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "number_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace timbralon {
namespace {

struct ChannelScan {
    std::int32_t crossings = 0;
    std::int16_t min_sample = 32767;
    std::int16_t max_sample = -32768;
};

template <Channel kChannel>
std::int16_t Sample(const StereoFrame& frame) {
    if constexpr (kChannel == Channel::Left) {
        return frame.left;
    } else {
        return frame.right;
    }
}

// Frames [begin, end) one at a time; `previous` is the sample before `begin` (for frame 0, the
// sample itself, so that its step is 0).
template <Channel kChannel>
void ScanFrames(const StereoFrame* frames, std::int32_t begin, std::int32_t end,
                std::int16_t previous, ChannelScan& result, CrossingScan& scan) {
    for (std::int32_t i = begin; i < end; ++i) {
        const std::int16_t x = Sample<kChannel>(frames[i]);
        // The step wraps like the 16-bit subtraction it stands for: a full-scale rise reads as a
        // fall and the other way round.
        const auto step = static_cast<std::int16_t>(x - previous);
        previous = x;
        if (x < result.min_sample) result.min_sample = x;
        if (x > result.max_sample) result.max_sample = x;
        if (step > 0 && -step < x && x < step && !scan.Latch) {
            if (result.crossings == 1) {
                scan.SecondCrossing = i;
            } else {
                scan.LatestCrossing = i;
            }
            // The latch was clear to count this crossing and stays so when the scan stops here.
            if (++result.crossings == kMaxCrossings) return;
            scan.Latch = true;
        }
        if (step < 0) scan.Latch = false;
    }
}

#if defined(__SSE2__)

constexpr std::int32_t kFramesPerWord = 64;

// Eight consecutive samples of one channel as 16-bit lanes.
template <Channel kChannel>
__m128i LoadSamples(const StereoFrame* frames) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + 4));
    if constexpr (kChannel == Channel::Left) {
        return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low, 16), 16),
                               _mm_srai_epi32(_mm_slli_epi32(high, 16), 16));
    } else {
        return _mm_packs_epi32(_mm_srai_epi32(low, 16), _mm_srai_epi32(high, 16));
    }
}

struct Events {
    __m128i candidates;  // the crossing test without the latch holds
    __m128i falls;       // the step is negative
};

// `last` holds the eight samples before x and gets x.
inline Events Classify(__m128i x, __m128i& last, __m128i& low, __m128i& high) {
    const __m128i previous = _mm_or_si128(_mm_slli_si128(x, 2), _mm_srli_si128(last, 14));
    last = x;
    low = _mm_min_epi16(low, x);
    high = _mm_max_epi16(high, x);
    const __m128i zero = _mm_setzero_si128();
    const __m128i step = _mm_sub_epi16(x, previous);
    // -step < x < step already implies step > 0; a step of -32768 fails x < step.
    const __m128i candidates = _mm_and_si128(_mm_cmpgt_epi16(x, _mm_sub_epi16(zero, step)),
                                             _mm_cmpgt_epi16(step, x));
    return {candidates, _mm_cmpgt_epi16(zero, step)};
}

inline std::int16_t LowestLane(__m128i v) {
    v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm_min_epi16(v, _mm_srli_epi32(v, 16));
    return static_cast<std::int16_t>(_mm_cvtsi128_si32(v));
}

inline std::int16_t HighestLane(__m128i v) {
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    v = _mm_max_epi16(v, _mm_srli_epi32(v, 16));
    return static_cast<std::int16_t>(_mm_cvtsi128_si32(v));
}

inline std::int32_t LowestBit(std::uint64_t bits) { return std::countr_zero(bits); }
inline std::int32_t HighestBit(std::uint64_t bits) { return 63 - std::countl_zero(bits); }

// The same scan 64 frames at a time. Within a word of 64 frames the latch only matters through
// one rule: a candidate counts when the latest event before it (a candidate or a fall) was a fall,
// or, with no event before it in the word, when the latch entered the word clear. Adding a one
// just above every fall (and at bit 0 for a clear latch) to the mask of frames without an event
// carries that one up through the quiet frames to the next event; where the next event is a
// candidate, the carry lands on it and marks it as counted. A word that would reach the crossing
// limit, and the frames after the last whole word, go through ScanFrames.
template <Channel kChannel>
ChannelScan ScanChannel(const StereoFrame* frames, std::int32_t frame_count, CrossingScan& scan) {
    ChannelScan result;
    if (frame_count <= 0) return result;
    const std::int16_t first = Sample<kChannel>(frames[0]);
    __m128i last = _mm_set1_epi16(first);
    __m128i low = _mm_set1_epi16(result.min_sample);
    __m128i high = _mm_set1_epi16(result.max_sample);
    bool latch_clear = !scan.Latch;
    std::int32_t base = 0;
    for (; base + kFramesPerWord <= frame_count; base += kFramesPerWord) {
        std::uint64_t candidates = 0;
        std::uint64_t falls = 0;
        __m128i word_last = last;
        __m128i word_low = low;
        __m128i word_high = high;
        for (std::int32_t part = 0; part < kFramesPerWord; part += 16) {
            const StereoFrame* const at = frames + base + part;
            const Events a = Classify(LoadSamples<kChannel>(at), word_last, word_low, word_high);
            const Events b =
                Classify(LoadSamples<kChannel>(at + 8), word_last, word_low, word_high);
            candidates |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(
                              _mm_movemask_epi8(_mm_packs_epi16(a.candidates, b.candidates))))
                          << part;
            falls |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(
                         _mm_movemask_epi8(_mm_packs_epi16(a.falls, b.falls))))
                     << part;
        }
        const std::uint64_t quiet = ~(candidates | falls);
        const std::uint64_t counted =
            (quiet + ((falls << 1) | static_cast<std::uint64_t>(latch_clear))) & candidates;
        const auto count = static_cast<std::int32_t>(std::popcount(counted));
        if (result.crossings + count >= kMaxCrossings) break;
        if (count > 0) {
            if (result.crossings == 0) scan.LatestCrossing = base + LowestBit(counted);
            if (result.crossings <= 1 && result.crossings + count >= 2) {
                const std::uint64_t from_second =
                    result.crossings == 0 ? counted & (counted - 1) : counted;
                scan.SecondCrossing = base + LowestBit(from_second);
            }
            if (result.crossings + count >= 3) scan.LatestCrossing = base + HighestBit(counted);
            result.crossings += count;
        }
        const std::uint64_t events = candidates | falls;
        if (events != 0) latch_clear = ((falls >> HighestBit(events)) & 1) != 0;
        last = word_last;
        low = word_low;
        high = word_high;
    }
    scan.Latch = !latch_clear;
    result.min_sample = LowestLane(low);
    result.max_sample = HighestLane(high);
    const std::int16_t previous = base == 0 ? first : Sample<kChannel>(frames[base - 1]);
    ScanFrames<kChannel>(frames, base, frame_count, previous, result, scan);
    return result;
}

#else

template <Channel kChannel>
ChannelScan ScanChannel(const StereoFrame* frames, std::int32_t frame_count, CrossingScan& scan) {
    ChannelScan result;
    if (frame_count > 0) {
        ScanFrames<kChannel>(frames, 0, frame_count, Sample<kChannel>(frames[0]), result, scan);
    }
    return result;
}

#endif

ChannelScan Scan(const MeterState& state, const StereoFrame* frames, Channel channel,
                 CrossingScan& scan) {
    // The frame count is read as a signed 16-bit number; a negative one scans nothing.
    const auto frame_count = static_cast<std::int16_t>(state.FramesPerBuffer);
    return channel == Channel::Left ? ScanChannel<Channel::Left>(frames, frame_count, scan)
                                    : ScanChannel<Channel::Right>(frames, frame_count, scan);
}

// Long double is the wide intermediate; every value that is kept (PeriodFrames, the periods, the
// frequency) is rounded to double where it is stored, and the decimals are decided on the stored
// value. That is what makes a 100 Hz tone at 48000 read exactly 0.01 s and take 0 decimals.
void WorkOutPeriod(const MeterState& state, const ChannelScan& channel_scan,
                   const CrossingScan& scan, ChannelReading& reading) {
    reading.CrossingCount = channel_scan.crossings;
    reading.MinSample = channel_scan.min_sample;
    reading.MaxSample = channel_scan.max_sample;
    const std::int32_t periods = (channel_scan.crossings < 3 ? 3 : channel_scan.crossings) - 2;
    // Wraps like the 32-bit difference it is, whatever indices a caller's scan started with.
    const auto frames_apart = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(scan.LatestCrossing) -
        static_cast<std::uint32_t>(scan.SecondCrossing));
    reading.PeriodFrames =
        static_cast<double>(static_cast<long double>(frames_apart) / periods);
    reading.RawPeriod =
        static_cast<double>(static_cast<long double>(reading.PeriodFrames) / state.SampleRate);
    reading.Period = static_cast<double>(static_cast<long double>(reading.RawPeriod) *
                                         static_cast<long double>(state.CorrectionFactor));
}

// The number text as it shows, or what replaces it: nothing for fewer than 4 crossings, "<<" for
// a weak signal, which is decided last and so wins.
std::string Shown(const MeterState& state, const ChannelReading& reading,
                  std::string (*number_text)(const ChannelReading&)) {
    const std::int32_t peak_to_peak =
        static_cast<std::int32_t>(reading.MaxSample) - static_cast<std::int32_t>(reading.MinSample);
    if (peak_to_peak < state.AmplitudeThreshold) return "<<";
    if (reading.CrossingCount < kMinCrossingsForReading) return {};
    return number_text(reading);
}

std::string PeriodNumberText(const ChannelReading& reading) {
    const double seconds = reading.Period;
    // NaN fails every test and keeps 0 decimals.
    int decimals = 0;
    if (seconds < 0.01) decimals = 1;
    if (seconds < 0.001) decimals = 2;
    if (seconds < 0.0001) decimals = 3;
    return FormatFixed(static_cast<long double>(seconds) * 1000000, 6, decimals) + " мкс";
}

void WorkOutFrequency(ChannelReading& reading) {
    double seconds = reading.Period;
    if (seconds < 0.000001) seconds = 0.000001;
    reading.Frequency = static_cast<double>(1.0L / static_cast<long double>(seconds));
}

std::string FrequencyNumberText(const ChannelReading& reading) {
    // 0.4343 rather than 1/ln 10 places the limits at about 99.9941, 999.912 and 9998.83 Hz. An
    // infinite period makes the frequency 0, its decade value -Inf and so 3 decimals; NaN fails
    // every test and also keeps 3.
    const long double decade = std::log(static_cast<long double>(reading.Frequency)) * 0.4343L;
    int decimals = 3;
    if (decade > 2) decimals = 2;
    if (decade > 3) decimals = 1;
    if (decade >= 4) decimals = 0;
    return FormatFixed(static_cast<long double>(reading.Frequency), 6, decimals) + " Гц";
}

// Steps 2 to 5 for one channel; after_period runs once the period text is made and before the
// frequency is worked out, which is where AnalyzeBuffer stores RawPeriod and delivers the text.
template <typename AfterPeriod>
ChannelReading Analyze(const MeterState& state, const StereoFrame* frames, Channel channel,
                       CrossingScan& scan, AfterPeriod after_period) {
    ChannelReading reading;
    WorkOutPeriod(state, Scan(state, frames, channel, scan), scan, reading);
    reading.PeriodText = Shown(state, reading, PeriodNumberText);
    after_period(reading);
    WorkOutFrequency(reading);
    reading.FrequencyText = Shown(state, reading, FrequencyNumberText);
    return reading;
}

}  // namespace

ChannelReading AnalyzeChannel(const MeterState& state, const StereoFrame* frames, Channel channel,
                              CrossingScan& scan) {
    return Analyze(state, frames, channel, scan, [](const ChannelReading&) {});
}

void AnalyzeBuffer(MeterState& state, const StereoFrame* frames, const DeliverText& deliver) {
    // A block is measured on its own: the left scan starts with the latch clear and both indices
    // at 0, so a rise in the very first frames counts.
    CrossingScan scan;
    const ChannelReading left =
        Analyze(state, frames, Channel::Left, scan, [&](const ChannelReading& reading) {
            state.RawPeriod = reading.RawPeriod;
            deliver(ReadingTarget::Label4, reading.PeriodText);
        });
    deliver(ReadingTarget::Label2, left.FrequencyText);
    // The right channel carries on with the latch and the indices the left scan left behind.
    const ChannelReading right =
        Analyze(state, frames, Channel::Right, scan, [&](const ChannelReading& reading) {
            deliver(ReadingTarget::Label9, reading.PeriodText);
        });
    deliver(ReadingTarget::Label1, right.FrequencyText);
}

}  // namespace timbralon
