#include "analysis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "number_text.h"

// The word-at-a-time scans need SSE2, and the GCC (or Clang) target attributes that let one file
// hold code for AVX2 beside code for any x86-64.
#if defined(__SSE2__) && defined(__GNUC__)
#define TIMBRALON_SCAN_WORDS 1
#include <immintrin.h>
#else
#define TIMBRALON_SCAN_WORDS 0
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

// A whole block frame by frame: the scan on processors without a word-at-a-time method.
template <Channel kChannel>
ChannelScan ScanFrameByFrame(const StereoFrame* frames, std::int32_t frame_count,
                             CrossingScan& scan) {
    ChannelScan result;
    if (frame_count > 0) {
        ScanFrames<kChannel>(frames, 0, frame_count, Sample<kChannel>(frames[0]), result, scan);
    }
    return result;
}

#if TIMBRALON_SCAN_WORDS

constexpr std::int32_t kFramesPerWord = 64;

// What happens in each frame of a word; bit i stands for frame i of the word.
struct WordEvents {
    std::uint64_t candidates;  // the crossing test without the latch holds
    std::uint64_t falls;       // the step is negative
};

inline std::int32_t LowestBit(std::uint64_t bits) { return std::countr_zero(bits); }
inline std::int32_t HighestBit(std::uint64_t bits) { return 63 - std::countl_zero(bits); }

// Counts the crossings of the word at frame `base` into `result` and `scan` and carries the latch
// past it. Within a word the latch only matters through one rule: a candidate counts when the
// latest event before it (a candidate or a fall) was a fall, or, with no event before it in the
// word, when the latch entered the word clear. Adding a one just above every fall (and at bit 0
// for a clear latch) to the mask of frames without an event carries that one up through the quiet
// frames to the next event; where the next event is a candidate, the carry lands on it and marks
// it as counted. Returns false, having changed nothing, when the word would reach the crossing
// limit: the caller then finds the limit frame by frame.
inline bool CountWord(const WordEvents& events, std::int32_t base, bool& latch_clear,
                      ChannelScan& result, CrossingScan& scan) {
    const std::uint64_t quiet = ~(events.candidates | events.falls);
    const std::uint64_t counted =
        (quiet + ((events.falls << 1) | static_cast<std::uint64_t>(latch_clear))) &
        events.candidates;
    // Without POPCNT this is a call into the compiler's runtime, which is why the scan is also
    // compiled for processors that have it (see ScanWordsWithPopcnt).
    const auto count = static_cast<std::int32_t>(std::popcount(counted));
    if (result.crossings + count >= kMaxCrossings) return false;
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
    const std::uint64_t events_mask = events.candidates | events.falls;
    if (events_mask != 0) latch_clear = ((events.falls >> HighestBit(events_mask)) & 1) != 0;
    return true;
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

// The word scan with SSE2, eight samples of one channel to a register. Holds what carries from
// word to word: the samples before the next word, for its first step, and the lane-wise minimum
// and maximum so far.
struct Sse2Words {
    __m128i last;  // its highest lane is the sample before the next word
    __m128i low;
    __m128i high;

    static Sse2Words Start(std::int16_t first) {
        return {_mm_set1_epi16(first), _mm_set1_epi16(32767), _mm_set1_epi16(-32768)};
    }

    // Eight consecutive samples of one channel as 16-bit lanes.
    template <Channel kChannel>
    static __m128i LoadSamples(const StereoFrame* frames) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + 4));
        if constexpr (kChannel == Channel::Left) {
            return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low, 16), 16),
                                   _mm_srai_epi32(_mm_slli_epi32(high, 16), 16));
        } else {
            return _mm_packs_epi32(_mm_srai_epi32(low, 16), _mm_srai_epi32(high, 16));
        }
    }

    // The candidate lanes (-1 where the crossing test without the latch holds, else 0) and the
    // steps, negative for a fall, of the eight samples x, which follow `last`.
    void Classify(__m128i x, __m128i& candidates, __m128i& steps) {
        const __m128i previous = _mm_or_si128(_mm_slli_si128(x, 2), _mm_srli_si128(last, 14));
        last = x;
        low = _mm_min_epi16(low, x);
        high = _mm_max_epi16(high, x);
        steps = _mm_sub_epi16(x, previous);
        // -step < x < step is step > |x|. The saturating negation makes |-32768| 32767, which no
        // 16-bit step exceeds.
        const __m128i magnitude = _mm_max_epi16(x, _mm_subs_epi16(_mm_setzero_si128(), x));
        candidates = _mm_cmpgt_epi16(steps, magnitude);
    }

    // The sign bits of sixteen lanes, eight in each of a and b, as 16 bits in lane order. The
    // saturating pack keeps each lane's sign.
    static std::uint64_t SignBits(__m128i a, __m128i b) {
        return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    }

    // The next 16 frames, from `at`, as bits 0 to 15.
    template <Channel kChannel>
    WordEvents Sixteen(const StereoFrame* at) {
        __m128i candidates_a, steps_a, candidates_b, steps_b;
        Classify(LoadSamples<kChannel>(at), candidates_a, steps_a);
        Classify(LoadSamples<kChannel>(at + 8), candidates_b, steps_b);
        return {SignBits(candidates_a, candidates_b), SignBits(steps_a, steps_b)};
    }

    // The next 64 frames, from `at`.
    template <Channel kChannel>
    WordEvents Word(const StereoFrame* at) {
        const WordEvents a = Sixteen<kChannel>(at);
        const WordEvents b = Sixteen<kChannel>(at + 16);
        const WordEvents c = Sixteen<kChannel>(at + 32);
        const WordEvents d = Sixteen<kChannel>(at + 48);
        return {a.candidates | b.candidates << 16 | c.candidates << 32 | d.candidates << 48,
                a.falls | b.falls << 16 | c.falls << 32 | d.falls << 48};
    }

    std::int16_t Lowest() const { return LowestLane(low); }
    std::int16_t Highest() const { return HighestLane(high); }
};

// The word scan with AVX2, sixteen samples of one channel to a register; the same lanes and the
// same tests as Sse2Words, twice as wide. Every function that touches a 256-bit register is
// compiled for AVX2 on its own, so the rest of the program stays baseline x86-64.
#define TIMBRALON_AVX2 __attribute__((target("avx2,popcnt")))

struct Avx2Words {
    __m256i last;  // its highest lane is the sample before the next word
    __m256i low;
    __m256i high;

    TIMBRALON_AVX2 static Avx2Words Start(std::int16_t first) {
        return {_mm256_set1_epi16(first), _mm256_set1_epi16(32767), _mm256_set1_epi16(-32768)};
    }

    // Puts 64-bit quarters 0 1 2 3 in the order 0 2 1 3: the 128-bit packs work within each half
    // of the register, and this puts their output back in frame order.
    TIMBRALON_AVX2 static __m256i InFrameOrder(__m256i packed) {
        return _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
    }

    // Sixteen consecutive samples of one channel as 16-bit lanes in frame order.
    template <Channel kChannel>
    TIMBRALON_AVX2 static __m256i LoadSamples(const StereoFrame* frames) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + 8));
        // Each frame is a 32-bit lane. Its sample of the channel, zero-extended, passes the
        // unsigned saturating pack unchanged.
        if constexpr (kChannel == Channel::Left) {
            const __m256i low_half = _mm256_set1_epi32(0xffff);
            return InFrameOrder(_mm256_packus_epi32(_mm256_and_si256(low, low_half),
                                                    _mm256_and_si256(high, low_half)));
        } else {
            return InFrameOrder(
                _mm256_packus_epi32(_mm256_srli_epi32(low, 16), _mm256_srli_epi32(high, 16)));
        }
    }

    // The candidate lanes and the steps of the sixteen samples x, which follow `last`.
    TIMBRALON_AVX2 void Classify(__m256i x, __m256i& candidates, __m256i& steps) {
        // x moved up one lane with the highest lane of `last` below it; the byte shift works
        // within each half, so the lane that crosses from one half to the other comes in through
        // [last's high half, x's low half].
        const __m256i carry = _mm256_permute2x128_si256(last, x, 0x21);
        const __m256i previous = _mm256_alignr_epi8(x, carry, 14);
        last = x;
        low = _mm256_min_epi16(low, x);
        high = _mm256_max_epi16(high, x);
        steps = _mm256_sub_epi16(x, previous);
        // |x| as in Sse2Words::Classify.
        const __m256i magnitude = _mm256_max_epi16(x, _mm256_subs_epi16(_mm256_setzero_si256(), x));
        candidates = _mm256_cmpgt_epi16(steps, magnitude);
    }

    // The sign bits of thirty-two lanes, sixteen in each of a and b, as 32 bits in lane order.
    TIMBRALON_AVX2 static std::uint64_t SignBits(__m256i a, __m256i b) {
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(InFrameOrder(_mm256_packs_epi16(a, b))));
    }

    // The next 32 frames, from `at`, as bits 0 to 31.
    template <Channel kChannel>
    TIMBRALON_AVX2 WordEvents ThirtyTwo(const StereoFrame* at) {
        __m256i candidates_a, steps_a, candidates_b, steps_b;
        Classify(LoadSamples<kChannel>(at), candidates_a, steps_a);
        Classify(LoadSamples<kChannel>(at + 16), candidates_b, steps_b);
        return {SignBits(candidates_a, candidates_b), SignBits(steps_a, steps_b)};
    }

    // The next 64 frames, from `at`.
    template <Channel kChannel>
    TIMBRALON_AVX2 WordEvents Word(const StereoFrame* at) {
        const WordEvents a = ThirtyTwo<kChannel>(at);
        const WordEvents b = ThirtyTwo<kChannel>(at + 32);
        return {a.candidates | b.candidates << 32, a.falls | b.falls << 32};
    }

    TIMBRALON_AVX2 std::int16_t Lowest() const {
        return LowestLane(
            _mm_min_epi16(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1)));
    }
    TIMBRALON_AVX2 std::int16_t Highest() const {
        return HighestLane(
            _mm_max_epi16(_mm256_castsi256_si128(high), _mm256_extracti128_si256(high, 1)));
    }
};

// The scan 64 frames at a time with Words (Sse2Words or Avx2Words). A word that would reach the
// crossing limit, and the frames after the last whole word, go through ScanFrames.
template <Channel kChannel, typename Words>
ChannelScan ScanWords(const StereoFrame* frames, std::int32_t frame_count, CrossingScan& scan) {
    ChannelScan result;
    if (frame_count <= 0) return result;
    const std::int16_t first = Sample<kChannel>(frames[0]);
    Words words = Words::Start(first);
    bool latch_clear = !scan.Latch;
    std::int32_t base = 0;
    for (; base + kFramesPerWord <= frame_count; base += kFramesPerWord) {
        // The word's minimum and maximum count only once the word is taken whole: where it would
        // reach the limit, ScanFrames redoes it and stops at the limit's frame.
        Words next = words;
        const WordEvents events = next.template Word<kChannel>(frames + base);
        if (!CountWord(events, base, latch_clear, result, scan)) break;
        words = next;
    }
    scan.Latch = !latch_clear;
    result.min_sample = words.Lowest();
    result.max_sample = words.Highest();
    const std::int16_t previous = base == 0 ? first : Sample<kChannel>(frames[base - 1]);
    ScanFrames<kChannel>(frames, base, frame_count, previous, result, scan);
    return result;
}

// The entry points of the three word scans. `flatten` compiles everything they call into them,
// under their own target: so std::popcount becomes the POPCNT instruction in the last two, and the
// AVX2 helpers, which could not be inlined into baseline code, are inlined here.
template <Channel kChannel>
ChannelScan ScanWordsWithSse2(const StereoFrame* frames, std::int32_t frame_count,
                              CrossingScan& scan) {
    return ScanWords<kChannel, Sse2Words>(frames, frame_count, scan);
}

template <Channel kChannel>
__attribute__((target("popcnt"), flatten)) ChannelScan ScanWordsWithPopcnt(
    const StereoFrame* frames, std::int32_t frame_count, CrossingScan& scan) {
    return ScanWords<kChannel, Sse2Words>(frames, frame_count, scan);
}

template <Channel kChannel>
TIMBRALON_AVX2 __attribute__((flatten)) ChannelScan ScanWordsWithAvx2(const StereoFrame* frames,
                                                                      std::int32_t frame_count,
                                                                      CrossingScan& scan) {
    return ScanWords<kChannel, Avx2Words>(frames, frame_count, scan);
}

#undef TIMBRALON_AVX2

#endif

template <Channel kChannel>
ChannelScan ScanChannel(const StereoFrame* frames, std::int32_t frame_count, CrossingScan& scan,
                        ScanMethod method) {
    switch (method) {
#if TIMBRALON_SCAN_WORDS
    case ScanMethod::Sse2:
        return ScanWordsWithSse2<kChannel>(frames, frame_count, scan);
    case ScanMethod::Sse2Popcnt:
        return ScanWordsWithPopcnt<kChannel>(frames, frame_count, scan);
    case ScanMethod::Avx2:
        return ScanWordsWithAvx2<kChannel>(frames, frame_count, scan);
#endif
    default:
        return ScanFrameByFrame<kChannel>(frames, frame_count, scan);
    }
}

ChannelScan Scan(const MeterState& state, const StereoFrame* frames, Channel channel,
                 CrossingScan& scan, ScanMethod method) {
    // The frame count is read as a signed 16-bit number; a negative one scans nothing.
    const auto frame_count = static_cast<std::int16_t>(state.FramesPerBuffer);
    return channel == Channel::Left
               ? ScanChannel<Channel::Left>(frames, frame_count, scan, method)
               : ScanChannel<Channel::Right>(frames, frame_count, scan, method);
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
    const auto frames_apart =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(scan.LatestCrossing) -
                                  static_cast<std::uint32_t>(scan.SecondCrossing));
    reading.PeriodFrames = static_cast<double>(static_cast<long double>(frames_apart) / periods);
    reading.RawPeriod =
        static_cast<double>(static_cast<long double>(reading.PeriodFrames) / state.SampleRate);
    reading.Period = static_cast<double>(static_cast<long double>(reading.RawPeriod) *
                                         static_cast<long double>(state.CorrectionFactor));
}

// "<<" for a weak signal is decided last and so wins over too few crossings.
ReadingShown Shows(const MeterState& state, const ChannelReading& reading) {
    const std::int32_t peak_to_peak =
        static_cast<std::int32_t>(reading.MaxSample) - static_cast<std::int32_t>(reading.MinSample);
    if (peak_to_peak < state.AmplitudeThreshold) return ReadingShown::Weak;
    if (reading.CrossingCount < kMinCrossingsForReading) return ReadingShown::Nothing;
    return ReadingShown::Value;
}

void WorkOutFrequency(ChannelReading& reading) {
    double seconds = reading.Period;
    if (seconds < 0.000001) seconds = 0.000001;
    reading.Frequency = static_cast<double>(1.0L / static_cast<long double>(seconds));
}

// Steps 2 to 5 for one channel, as numbers.
ChannelReading Analyze(const MeterState& state, const StereoFrame* frames, Channel channel,
                       CrossingScan& scan, ScanMethod method) {
    ChannelReading reading;
    WorkOutPeriod(state, Scan(state, frames, channel, scan, method), scan, reading);
    WorkOutFrequency(reading);
    reading.Shown = Shows(state, reading);
    return reading;
}

std::string Shown(const ChannelReading& reading, std::string (*number_text)(double), double value) {
    switch (reading.Shown) {
    case ReadingShown::Value:
        return number_text(value);
    case ReadingShown::Weak:
        return "<<";
    case ReadingShown::Nothing:
        break;
    }
    return {};
}

// The method itself when this processor supports it, else the one that runs anywhere.
ScanMethod Supported(ScanMethod method) {
    static const std::vector<ScanMethod> supported = SupportedScanMethods();
    return std::find(supported.begin(), supported.end(), method) != supported.end()
               ? method
               : ScanMethod::FrameByFrame;
}

ScanMethod Fastest() {
    static const ScanMethod fastest = SupportedScanMethods().back();
    return fastest;
}

}  // namespace

bool ShowsNumbers(const MeterState& state, const ChannelReading& reading) {
    return Shows(state, reading) == ReadingShown::Value;
}

std::vector<ScanMethod> SupportedScanMethods() {
    std::vector<ScanMethod> methods = {ScanMethod::FrameByFrame};
#if TIMBRALON_SCAN_WORDS
    methods.push_back(ScanMethod::Sse2);
    if (__builtin_cpu_supports("popcnt")) {
        methods.push_back(ScanMethod::Sse2Popcnt);
        // The check for AVX2 includes the operating system's saving of the 256-bit registers.
        if (__builtin_cpu_supports("avx2")) methods.push_back(ScanMethod::Avx2);
    }
#endif
    return methods;
}

const char* ScanMethodName(ScanMethod method) {
    switch (method) {
    case ScanMethod::FrameByFrame:
        return "frame by frame";
    case ScanMethod::Sse2:
        return "SSE2";
    case ScanMethod::Sse2Popcnt:
        return "SSE2+POPCNT";
    case ScanMethod::Avx2:
        return "AVX2";
    }
    return "?";
}

ChannelReading AnalyzeChannel(const MeterState& state, const StereoFrame* frames, Channel channel,
                              CrossingScan& scan) {
    return Analyze(state, frames, channel, scan, Fastest());
}

ChannelReading AnalyzeChannel(const MeterState& state, const StereoFrame* frames, Channel channel,
                              CrossingScan& scan, ScanMethod method) {
    return Analyze(state, frames, channel, scan, Supported(method));
}

BufferReading AnalyzeBuffer(MeterState& state, const StereoFrame* frames) {
    return AnalyzeBuffer(state, frames, Fastest());
}

BufferReading AnalyzeBuffer(MeterState& state, const StereoFrame* frames, ScanMethod method) {
    method = Supported(method);
    // A block is measured on its own: the left scan starts with the latch clear and both indices
    // at 0, so a rise in the very first frames counts.
    CrossingScan scan;
    BufferReading reading;
    reading.Left = Analyze(state, frames, Channel::Left, scan, method);
    state.RawPeriod = reading.Left.RawPeriod;
    // The right channel carries on with the latch and the indices the left scan left behind.
    reading.Right = Analyze(state, frames, Channel::Right, scan, method);
    return reading;
}

std::string ShownPeriodText(const ChannelReading& reading) {
    return Shown(reading, PeriodText, reading.Period);
}

std::string ShownFrequencyText(const ChannelReading& reading) {
    return Shown(reading, FrequencyText, reading.Frequency);
}

void DeliverTexts(const BufferReading& reading, const DeliverText& deliver) {
    deliver(ReadingTarget::Label4, ShownPeriodText(reading.Left));
    deliver(ReadingTarget::Label2, ShownFrequencyText(reading.Left));
    deliver(ReadingTarget::Label9, ShownPeriodText(reading.Right));
    deliver(ReadingTarget::Label1, ShownFrequencyText(reading.Right));
}

}  // namespace timbralon
