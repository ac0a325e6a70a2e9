// Per-block precision of the fine frequency reading on synthesised tones (clean, 60 dB and 40 dB
// signal-to-noise, at the three rates), beside the Cramér-Rao bound for the tone in that noise
// and beside the frame-counting reading of the same blocks. Prints one table; every figure is
// relative to the true frequency, in parts per billion (1e-9). Deterministic: fixed seeds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "analysis.h"
#include "precise_frequency.h"
#include "precise_signals.h"

namespace {

using namespace timbralon;
namespace sig = timbralon::signals;

constexpr int kBlocks = 50;

struct Spread {
    double sum_squares = 0;
    double worst = 0;
    int readings = 0;

    void Add(double relative_error) {
        sum_squares += relative_error * relative_error;
        worst = std::max(worst, std::abs(relative_error));
        ++readings;
    }
    double Rms() const { return readings > 0 ? std::sqrt(sum_squares / readings) : NAN; }
};

}  // namespace

int main() {
    const double rates[] = {48000, 96000, 192000};
    // Tones whose period is no whole number of frames at any of the rates, where the frame
    // counting would be exact by luck.
    const double tones[] = {47.3, 440, 997, 4999.7, 15013};
    const double snrs[] = {sig::kClean, 60, 40};
    std::printf(
        "Relative to the true frequency, in parts per billion (1e-9); %d blocks of 12000 "
        "frames per row, amplitude 10000.\n",
        kBlocks);
    std::printf(
        "fine: rms error, worst error, mean stated uncertainty; bound: Cramér-Rao for the "
        "added noise (clean rows: for the 16-bit rounding as noise); counting: the "
        "frame-counting reading, rms error.\n\n");
    std::printf("%7s %8s %6s | %12s %12s %12s | %12s | %14s\n", "rate", "tone", "SNR", "fine rms",
                "fine worst", "fine stated", "bound", "counting rms");
    for (const double snr : snrs) {
        for (const double rate : rates) {
            for (const double hz : tones) {
                const sig::Periodic signal{.hz = hz, .rate_hz = rate, .snr_db = snr};
                MeterState state;
                state.SampleRate = static_cast<std::int32_t>(rate);
                Spread fine, counting;
                double stated = 0;
                int fine_none = 0, counting_none = 0;
                for (int b = 0; b < kBlocks; ++b) {
                    const std::vector<StereoFrame> block =
                        sig::Stereo(sig::PeriodicBlock(signal, 500 + static_cast<std::uint32_t>(b),
                                                       std::int64_t{b} * kFramesPerBuffer));
                    const std::optional<PreciseReading> reading =
                        MeasurePreciseFrequency(state, block.data(), Channel::Left);
                    if (reading) {
                        fine.Add((reading->Frequency - hz) / hz);
                        stated += reading->Uncertainty / hz;
                    } else {
                        ++fine_none;
                    }
                    CrossingScan scan;
                    const ChannelReading counted =
                        AnalyzeChannel(state, block.data(), Channel::Left, scan);
                    if (counted.CrossingCount >= kMinCrossingsForReading) {
                        counting.Add((counted.Frequency - hz) / hz);
                    } else {
                        ++counting_none;
                    }
                }
                const double noise =
                    std::isinf(snr) ? 1 / std::sqrt(12.0) : sig::NoiseSigma(signal);
                const double bound = sig::CramerRaoHz(signal.amplitude, noise, rate) / hz;
                char snr_text[16];
                std::snprintf(snr_text, sizeof snr_text, std::isinf(snr) ? "clean" : "%.0f dB",
                              snr);
                std::printf("%7.0f %8.1f %6s | %12.3f %12.3f %12.3f | %12.3f | %14.1f", rate, hz,
                            snr_text, fine.Rms() * 1e9, fine.worst * 1e9,
                            fine.readings > 0 ? stated / fine.readings * 1e9 : NAN, bound * 1e9,
                            counting.Rms() * 1e9);
                if (fine_none > 0 || counting_none > 0) {
                    std::printf("  (no reading: fine %d, counting %d)", fine_none, counting_none);
                }
                std::printf("\n");
            }
        }
    }
    return 0;
}
