// The fine frequency reading (MeasurePreciseFrequency on both channels) on 12000-frame blocks
// beside today's frame-counting AnalyzeBuffer on the same blocks; prints CPU nanoseconds per
// block, the ratio to AnalyzeBuffer, and the share of one core that the fine reading of both
// channels would take at 192000 Hz (16 blocks a second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "precise_frequency.h"
#include "precise_signals.h"

namespace {

using timbralon::Channel;
using timbralon::MeterState;
using timbralon::StereoFrame;
namespace signals = timbralon::signals;

// The sample rate appears in both channels' signals and, through Meter, in the meter state; these
// must agree.
struct BlockKind {
    const char* name;
    double rate_hz;
    signals::Periodic left;
    signals::Periodic right;
};

// Each name becomes a benchmark label and a key of the summary map, so names must differ.
const BlockKind kBlocks[] = {
    {"tone 1 kHz at 48000",
     48000,
     {.hz = 1000, .rate_hz = 48000},
     {.hz = 1000, .rate_hz = 48000, .amplitude = 8000, .phase = 2.0}},
    {"tones 440 Hz, 60 dB, at 192000",
     192000,
     {.hz = 440, .rate_hz = 192000, .snr_db = 60},
     {.hz = 440, .rate_hz = 192000, .phase = 2.0, .snr_db = 60}},
    {"tones 20 kHz, 20 dB, at 48000",
     48000,
     {.hz = 20000, .rate_hz = 48000, .snr_db = 20},
     {.hz = 20000, .rate_hz = 48000, .phase = 2.0, .snr_db = 20}},
    {"square 1 kHz and pulse 97 Hz at 96000",
     96000,
     {.hz = 1000, .rate_hz = 96000, .waveform = signals::Waveform::Square},
     {.hz = 97.3, .rate_hz = 96000, .waveform = signals::Waveform::Pulse, .snr_db = 40}},
};

// Fixed seeds 1 and 2 for the two channels, so every run times the same samples.
std::vector<StereoFrame> Block(const BlockKind& kind) {
    return signals::Stereo(signals::PeriodicBlock(kind.left, 1),
                           signals::PeriodicBlock(kind.right, 2));
}

// The threshold of 3217 matches the analysis benchmark's.
MeterState Meter(const BlockKind& kind) {
    MeterState state;
    state.SampleRate = static_cast<std::int32_t>(kind.rate_hz);
    state.AmplitudeThreshold = 3217;
    return state;
}

// Both channels are read in each iteration. The results pass through DoNotOptimize so that the
// compiler cannot drop the calls.
void PreciseBench(benchmark::State& bench_state, const BlockKind* kind) {
    const std::vector<StereoFrame> block = Block(*kind);
    const MeterState state = Meter(*kind);
    for (auto _ : bench_state) {
        benchmark::DoNotOptimize(block.data());
        auto left = timbralon::MeasurePreciseFrequency(state, block.data(), Channel::Left);
        auto right = timbralon::MeasurePreciseFrequency(state, block.data(), Channel::Right);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
    }
}

// state is not const and carries over from one iteration to the next. Reading RawPeriod afterwards
// keeps AnalyzeBuffer's work from being dropped.
void AnalyzeBufferBench(benchmark::State& bench_state, const BlockKind* kind) {
    const std::vector<StereoFrame> block = Block(*kind);
    MeterState state = Meter(*kind);
    const timbralon::DeliverText deliver = [](timbralon::ReadingTarget, std::string_view text) {
        benchmark::DoNotOptimize(text.data());
    };
    for (auto _ : bench_state) {
        benchmark::DoNotOptimize(block.data());
        timbralon::DeliverTexts(timbralon::AnalyzeBuffer(state, block.data()), deliver);
        benchmark::DoNotOptimize(state.RawPeriod);
    }
}

std::string Label(const char* method, const BlockKind& kind) {
    return std::string(method) + "/" + kind.name;
}

// Keeps the fastest repetition's CPU time of each benchmark for the closing table: CPU rather
// than wall time, since the machine may be shared.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Only iteration runs are kept, so aggregates from --benchmark_repetitions are skipped. Of
    // repeated runs, the fastest CPU time is kept.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            const double ns = run.GetAdjustedCPUTime();
            const auto [entry, added] = ns_per_block_.try_emplace(name, ns);
            if (!added && ns < entry->second) entry->second = ns;
        }
    }

    // A row is skipped when either of its benchmarks was filtered out. The core share assumes 16
    // blocks a second: 50000 ns a block gives 50000 × 16 / 1e9 × 100 = 0.08 %.
    void PrintSummary() const {
        std::printf("\n%-40s %14s %14s %8s %12s\n", "12000-frame block, both channels",
                    "precise ns", "Analyze ns", "ratio", "core @192k");
        for (const BlockKind& kind : kBlocks) {
            const auto precise = ns_per_block_.find(Label("precise", kind));
            const auto analyze = ns_per_block_.find(Label("AnalyzeBuffer", kind));
            if (precise == ns_per_block_.end() || analyze == ns_per_block_.end()) continue;
            // 192000 / 12000 = 16 blocks a second.
            const double core_percent = precise->second * 16 / 1e9 * 100;
            std::printf("%-40s %14.0f %14.0f %7.1fx %11.2f%%\n", kind.name, precise->second,
                        analyze->second, precise->second / analyze->second, core_percent);
        }
    }

private:
    std::map<std::string, double> ns_per_block_;
};

}  // namespace

// Each benchmark gets a pointer into kBlocks, which lives for the whole run.
int main(int argc, char** argv) {
    for (const BlockKind& kind : kBlocks) {
        benchmark::RegisterBenchmark(Label("precise", kind).c_str(), PreciseBench, &kind)
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark(Label("AnalyzeBuffer", kind).c_str(), AnalyzeBufferBench,
                                     &kind)
            ->Unit(benchmark::kNanosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
