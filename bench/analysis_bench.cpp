// AnalyzeBuffer on 12000-frame blocks of typical and worst-case signals, by every scan method this
// processor supports, beside a plain pass that only sums the same 24000 samples; prints
// nanoseconds per block and the ratio to the plain pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "signals.h"

namespace {

using timbralon::MeterState;
using timbralon::ScanMethod;
using timbralon::StereoFrame;
namespace signals = timbralon::signals;

constexpr std::string_view kPlainPass = "plain sum";

std::vector<StereoFrame> Block(std::string_view name) {
    if (name == "tone 1 kHz") {
        return signals::Stereo(signals::Tone(1000), signals::Tone(1000, 48000, 8000, 2.0));
    }
    if (name == "noise") return signals::Stereo(signals::Noise(1), signals::Noise(2));
    if (name == "silence") return signals::Stereo(signals::Silence());
    // 5 kHz reaches the 1023-crossing limit at frame 9820 on both channels.
    return signals::Stereo(signals::Tone(5000), signals::Tone(5000, 48000, 8000, 2.0));
}

void AnalyzeBufferBench(benchmark::State& bench_state, std::string_view name, ScanMethod method) {
    const std::vector<StereoFrame> block = Block(name);
    MeterState state;
    state.SampleRate = 48000;
    state.AmplitudeThreshold = 3217;
    const timbralon::DeliverText deliver = [](timbralon::ReadingTarget, std::string_view text) {
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(text.size());
    };
    for (auto _ : bench_state) {
        benchmark::DoNotOptimize(block.data());
        timbralon::DeliverTexts(timbralon::AnalyzeBuffer(state, block.data(), method), deliver);
        benchmark::DoNotOptimize(state.RawPeriod);
    }
}

void PlainSumBench(benchmark::State& bench_state) {
    const std::vector<StereoFrame> block = Block("tone 1 kHz");
    const StereoFrame* const frames = block.data();
    for (auto _ : bench_state) {
        benchmark::DoNotOptimize(frames);
        // A constant count lets the compiler vectorise this loop even at -O2.
        std::int32_t sum = 0;
        for (std::int32_t i = 0; i < timbralon::kFramesPerBuffer; ++i) {
            sum += frames[i].left + frames[i].right;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// Collects each benchmark's CPU time per block for the closing summary: CPU rather than wall time,
// since the machine may be shared and the ratio should not swing with its load.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // With --benchmark_repetitions the fastest repetition is the one least disturbed.
            const std::string name = run.benchmark_name();
            const double ns = run.GetAdjustedCPUTime();
            const auto [entry, added] = ns_per_block_.try_emplace(name, ns);
            if (added) {
                order_.push_back(name);
            } else if (ns < entry->second) {
                entry->second = ns;
            }
        }
    }

    void PrintSummary() const {
        const auto baseline = ns_per_block_.find(std::string(kPlainPass));
        std::printf("\n%-44s %14s %10s\n", "12000-frame block", "CPU ns/block", "ratio");
        for (const std::string& name : order_) {
            const double ns = ns_per_block_.at(name);
            if (baseline != ns_per_block_.end() && baseline->second > 0) {
                std::printf("%-44s %14.0f %9.2fx\n", name.c_str(), ns, ns / baseline->second);
            } else {
                std::printf("%-44s %14.0f\n", name.c_str(), ns);
            }
        }
    }

private:
    std::map<std::string, double> ns_per_block_;
    std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark(std::string(kPlainPass).c_str(), PlainSumBench)
        ->Unit(benchmark::kNanosecond);
    for (const char* name : {"tone 1 kHz", "noise", "silence", "crossing limit"}) {
        for (const ScanMethod method : timbralon::SupportedScanMethods()) {
            const std::string label =
                std::string("AnalyzeBuffer/") + name + "/" + timbralon::ScanMethodName(method);
            benchmark::RegisterBenchmark(label.c_str(), AnalyzeBufferBench, std::string_view(name),
                                         method)
                ->Unit(benchmark::kNanosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
