// Per-block precision of the fine frequency reading on synthesised tones (clean, 60 dB and 40 dB
// signal-to-noise, at the three rates), beside the Cramér-Rao bound for the tone in that noise
// and beside the frame-counting reading of the same blocks. Prints one table; every figure is
// relative to the true frequency, in parts per billion (1e-9). Deterministic: fixed seeds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "precise_frequency.h"
#include "precise_signals.h"

namespace {

using namespace timbralon;
namespace sig = timbralon::signals;

// Blocks per row of the main table.
constexpr int kBlocks = 50;

// Relative errors of one reading method. Rms is NAN when nothing read, and printf shows it as nan.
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

// ---- Limits and disturbances ----

// The statistics of one row over its blocks: how many read, their errors in stated
// uncertainties, and the rms error beside the Cramér-Rao bound.
struct Honesty {
    int blocks = 0;
    int readings = 0;
    // Readings more than 5 stated uncertainties from the truth.
    int beyond_5 = 0;
    double worst_z = 0;
    double sum_squares = 0;  // of the errors, Hz²
    // Sum of squared z, for RmsZ. It comes out near 1 when the stated uncertainties match the real
    // errors.
    double sum_z2 = 0;
    // Consecutive readings' differences in their combined stated uncertainty: for noise alone,
    // whose readings have no true frequency, whether the uncertainty covers their scatter.
    std::optional<PreciseReading> previous;
    int pairs = 0;
    double sum_step_z2 = 0;
    double worst_step_z = 0;

    // The step to the previous reading is taken before the early return. previous is replaced even
    // by an empty reading, so a block that does not read breaks the chain, and only neighbouring
    // blocks that both read form a pair. For 1000.10 ± 0.03 Hz after 1000.06 ± 0.04 Hz, the step
    // is 0.04 / 0.05 = 0.8 sigma.
    void Add(const std::optional<PreciseReading>& reading, double hz) {
        ++blocks;
        if (reading && previous) {
            const double step = (reading->Frequency - previous->Frequency) /
                                std::hypot(reading->Uncertainty, previous->Uncertainty);
            ++pairs;
            sum_step_z2 += step * step;
            worst_step_z = std::max(worst_step_z, std::abs(step));
        }
        previous = reading;
        if (!reading) return;
        ++readings;
        const double error = reading->Frequency - hz;
        const double z = error / reading->Uncertainty;
        sum_squares += error * error;
        sum_z2 += z * z;
        worst_z = std::max(worst_z, std::abs(z));
        if (std::abs(z) > 5) ++beyond_5;
    }
    // Each ratio returns 0 for a share, or NAN for an rms, when its count is zero.
    double Share() const { return blocks > 0 ? static_cast<double>(readings) / blocks : 0; }
    double Rms() const { return readings > 0 ? std::sqrt(sum_squares / readings) : NAN; }
    double RmsZ() const { return readings > 0 ? std::sqrt(sum_z2 / readings) : NAN; }
    double RmsStepZ() const { return pairs > 0 ? std::sqrt(sum_step_z2 / pairs) : NAN; }
    double BeyondShare() const {
        return readings > 0 ? static_cast<double>(beyond_5) / readings : 0;
    }
};

// The first block's noise seed; `--seed N` after --limits or --waves picks another run.
std::uint32_t g_seed = 7000;

// One block of the signal read on the left channel: 16-bit samples, or full resolution with
// the given quantisation step (in 16-bit units).
std::optional<PreciseReading> ReadBlock(const sig::Periodic& signal, int b, bool fine,
                                        double step) {
    // Each block gets a fresh meter state with only the rate set, so blocks are read
    // independently.
    MeterState state;
    state.SampleRate = static_cast<std::int32_t>(signal.rate_hz);
    // Seeds run g_seed, g_seed + 1 and so on, one per block. first keeps the phase continuous
    // across blocks.
    const auto seed = g_seed + static_cast<std::uint32_t>(b);
    const std::int64_t first = std::int64_t{b} * kFramesPerBuffer;
    if (!fine) {
        const std::vector<StereoFrame> block = sig::Stereo(sig::PeriodicBlock(signal, seed, first));
        return MeasurePreciseFrequency(state, block.data(), Channel::Left);
    }
    // Full-resolution path: the right channel is zeros, both channels are held at the given step,
    // and then the left is read.
    const std::vector<double> left = sig::PeriodicValues(signal, seed, first);
    const std::vector<float> frames =
        sig::FineStereo(left, std::vector<double>(left.size(), 0.0), step);
    return MeasurePreciseFrequency(state, PreciseSamples{.frames = frames.data(), .step = step},
                                   Channel::Left);
}

// Noise-alone signals have no true frequency, so their errors are taken against 0 Hz. Only their
// share and their consecutive steps are printed.
Honesty RunRow(const sig::Periodic& signal, int blocks, bool fine = false, double step = 1) {
    Honesty row;
    const double truth = signal.tone ? signal.hz : 0;
    for (int b = 0; b < blocks; ++b) row.Add(ReadBlock(signal, b, fine, step), truth);
    return row;
}

// Square and pulse waves, not band-limited (their harmonics above half the rate fold back), at
// several frequencies, duty cycles and rates, clean and with noise: the share that reads, the
// errors in stated sigmas, and the stated sigma over the real scatter of the errors.
void PrintWaves() {
    constexpr int kWaveBlocks = 200;
    std::printf(
        "\nSquare and pulse waves (%d blocks each, 16-bit, amplitude 10000; band-limited ones "
        "have only their harmonics below half the rate): the share that "
        "read, rms error in stated sigmas, the share beyond 5 sigma, the worst, and the mean "
        "stated sigma over the rms error.\n\n",
        kWaveBlocks);
    std::printf("%-40s | %6s %8s %9s %7s %9s\n", "signal", "read", "rms z", "beyond 5", "worst",
                "sigma/rms");
    using sig::Waveform;
    struct Wave {
        Waveform waveform;
        double duty;
        double hz;
        double rate;
        double amplitude = 10000;
    };
    const Wave waves[] = {
        {Waveform::Square, 0.5, 50.3, 192000},
        {Waveform::Square, 0.5, 50.3, 48000},
        {Waveform::Square, 0.5, 1000.7, 48000},
        {Waveform::Square, 0.5, 5000.3, 48000},
        {Waveform::Square, 0.5, 5000.3, 192000},
        {Waveform::Pulse, 0.1, 50.3, 192000},
        {Waveform::Pulse, 0.1, 97.3, 192000},
        {Waveform::Pulse, 0.1, 1000.7, 48000},
        {Waveform::Pulse, 0.1, 5000.3, 192000},
        {Waveform::Pulse, 0.01, 50.3, 192000},
        {Waveform::Pulse, 0.01, 50.3, 48000},
        {Waveform::Pulse, 0.01, 1000.7, 48000},
        {Waveform::Pulse, 0.01, 1000.7, 192000},
        {Waveform::Pulse, 0.01, 5000.3, 192000},
        // Band-limited, the pulses' fundamental at 5000 so that they stay within 16 bits
        {Waveform::BandLimitedSquare, 0.5, 50.3, 192000},
        {Waveform::BandLimitedSquare, 0.5, 1000.7, 48000},
        {Waveform::BandLimitedSquare, 0.5, 5000.3, 48000},
        {Waveform::BandLimitedPulse, 0.1, 50.3, 192000, 5000},
        {Waveform::BandLimitedPulse, 0.1, 97.3, 192000, 5000},
        {Waveform::BandLimitedPulse, 0.1, 97.3, 48000, 5000},
        {Waveform::BandLimitedPulse, 0.1, 1000.7, 48000, 5000},
    };
    // Rows are grouped by SNR: clean, then 40 dB, then 20 dB. Clean is told apart by std::isinf
    // when naming the row.
    for (const double snr : {sig::kClean, 40.0, 20.0}) {
        for (const Wave& w : waves) {
            const sig::Periodic signal{.hz = w.hz,
                                       .rate_hz = w.rate,
                                       .amplitude = w.amplitude,
                                       .waveform = w.waveform,
                                       .snr_db = snr,
                                       .pulse_duty = w.duty};
            Honesty h;
            // Sums the stated uncertainties of the blocks that read, for the mean sigma beside the
            // rms error.
            double stated = 0;
            for (int b = 0; b < kWaveBlocks; ++b) {
                const std::optional<PreciseReading> reading = ReadBlock(signal, b, false, 1);
                h.Add(reading, w.hz);
                if (reading) stated += reading->Uncertainty;
            }
            char name[64];
            const bool limited = w.waveform == Waveform::BandLimitedSquare ||
                                 w.waveform == Waveform::BandLimitedPulse;
            const bool square =
                w.waveform == Waveform::Square || w.waveform == Waveform::BandLimitedSquare;
            // snprintf truncates names longer than 63 characters.
            std::snprintf(name, sizeof name, "%s%s %.0f %% %.1f Hz at %.0f, %s",
                          limited ? "limited " : "", square ? "square" : "pulse", 100 * w.duty,
                          w.hz, w.rate,
                          std::isinf(snr) ? "clean"
                          : snr == 40     ? "40 dB"
                                          : "20 dB");
            // The last column is the mean stated sigma over the rms error. It is 1 when the
            // uncertainty matches the scatter and above 1 when it is stated too wide.
            std::printf("%-40s | %5.1f%% %8.2f %8.1f%% %7.1f %9.2f\n", name, 100 * h.Share(),
                        h.RmsZ(), 100 * h.BeyondShare(), h.worst_z,
                        h.readings > 0 ? stated / h.readings / h.Rms() : NAN);
        }
    }
}

void PrintLimits() {
    constexpr int kSweepBlocks = 40;
    constexpr int kBlocksAtMinus10 = 200;
    std::printf(
        "\nWhere readings stop (white noise, amplitude 10000, 16-bit): the lowest per-sample SNR "
        "at which at least half of %d blocks still read (2 dB steps down from +10 dB); at "
        "-10 dB over %d blocks: the share that read, rms error over the Cramér-Rao bound, the "
        "share of readings beyond 5 stated sigma and the worst in sigmas.\n\n",
        kSweepBlocks, kBlocksAtMinus10);
    std::printf("%7s %9s | %10s | %6s %8s %9s %7s\n", "rate", "tone", "stops", "read", "rms/CRB",
                "beyond 5", "worst");
    struct Tone {
        double rate;
        double hz;
    };
    const Tone tones[] = {{48000, 20},    {48000, 100},    {48000, 1000},  {48000, 19000},
                          {48000, 21600}, {48000, 23520},  {96000, 43200}, {192000, 20},
                          {192000, 5000}, {192000, 86400}, {192000, 94080}};
    for (const Tone& t : tones) {
        double stops = NAN;
        // Steps down from +10 dB and breaks at the first SNR where fewer than half the blocks
        // read, so stops keeps the last SNR that still read. If readings hold at -14 dB and fail
        // at -16, it prints -14. If +10 dB already fails, it stays NAN.
        for (double snr = 10; snr >= -30; snr -= 2) {
            const Honesty row =
                RunRow({.hz = t.hz, .rate_hz = t.rate, .snr_db = snr}, kSweepBlocks);
            if (row.Share() < 0.5) break;
            stops = snr;
        }
        const sig::Periodic signal{.hz = t.hz, .rate_hz = t.rate, .snr_db = -10};
        const Honesty row = RunRow(signal, kBlocksAtMinus10);
        // The Cramér-Rao bound for a tone of this amplitude in this noise at this rate, which no
        // unbiased estimator can beat. An rms/CRB near 1 means the reading's scatter is close to
        // that bound.
        const double bound =
            sig::CramerRaoHz(signal.amplitude, sig::NoiseSigma(signal), signal.rate_hz);
        std::printf("%7.0f %9.1f | %7.0f dB | %5.0f%% %8.2f %8.1f%% %7.1f\n", t.rate, t.hz, stops,
                    100 * row.Share(), row.Rms() / bound, 100 * row.BeyondShare(), row.worst_z);
    }

    constexpr int kDisturbedBlocks = 200;
    std::printf(
        "\nDisturbances (%d blocks each, 16-bit unless said): the share of blocks that read, "
        "their rms error in stated sigmas, the share beyond 5 sigma, the worst; for noise "
        "alone, the share that read is the share of wrong readings, and how far consecutive "
        "ones lie apart in their stated sigmas.\n\n",
        kDisturbedBlocks);
    std::printf("%-52s | %6s %8s %9s %7s\n", "signal", "read", "rms z", "beyond 5", "worst");
    struct Disturbed {
        const char* name;
        sig::Periodic signal;
        // fine and step select ReadBlock's full-resolution path.
        bool fine = false;
        double step = 1;
    };
    using sig::Colour;
    using sig::Waveform;
    const Disturbed rows[] = {
        {.name = "1 kHz, white noise 40 dB", .signal = {.hz = 1000.7, .snr_db = 40}},
        {.name = "1 kHz, spur -60 dB 8 Hz above, clean",
         .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 8}},
        {.name = "1 kHz, spur -60 dB 4 Hz above (the block rate)",
         .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 4}},
        {.name = "1 kHz, spur -40 dB 2.5 Hz above, 60 dB noise",
         .signal = {.hz = 1000.7, .snr_db = 60, .spur = 1e-2, .spur_offset_hz = 2.5}},
        {.name = "1 kHz, spur -20 dB 12 Hz above",
         .signal = {.hz = 1000.7, .spur = 0.1, .spur_offset_hz = 12}},
        // Closer than half a cycle a block (2 Hz at 48000): a slow modulation of the tone.
        {.name = "1 kHz, spur -60 dB 0.3 Hz above (too close to tell)",
         .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 0.3}},
        {.name = "1 kHz, spur -60 dB 0.7 Hz above",
         .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 0.7}},
        {.name = "1 kHz, spur -60 dB 1 Hz above",
         .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 1}},
        {.name = "1 kHz, spur -60 dB 1.3 Hz above",
         .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = 1.3}},
        {.name = "1 kHz, spur -60 dB 1.7 Hz below",
         .signal = {.hz = 1000.7, .spur = 1e-3, .spur_offset_hz = -1.7}},
        {.name = "1 kHz, spur -40 dB 1 Hz above",
         .signal = {.hz = 1000.7, .spur = 1e-2, .spur_offset_hz = 1}},
        {.name = "1 kHz, spur -80 dB 1 Hz above (hidden in its noise)",
         .signal = {.hz = 1000.7, .spur = 1e-4, .spur_offset_hz = 1}},
        {.name = "1 kHz in 2 Hz wide noise about it, 20 dB",
         .signal = {.hz = 1000.7, .snr_db = 20, .colour = Colour::NarrowBand, .band_hz = 2}},
        {.name = "1 kHz in 2 Hz wide noise about it, 40 dB",
         .signal = {.hz = 1000.7, .snr_db = 40, .colour = Colour::NarrowBand, .band_hz = 2}},
        {.name = "1 kHz in brown noise, 0 dB",
         .signal = {.hz = 1000.7, .snr_db = 0, .colour = Colour::Brown}},
        {.name = "1 kHz in pink noise, 0 dB",
         .signal = {.hz = 1000.7, .snr_db = 0, .colour = Colour::Pink}},
        {.name = "1 kHz in 20 Hz wide noise about it, 20 dB",
         .signal = {.hz = 1000.7, .snr_db = 20, .colour = Colour::NarrowBand}},
        {.name = "1 kHz, 256 frames of zeros, 40 dB",
         .signal = {.hz = 1000.7, .snr_db = 40, .dropout_frames = 256}},
        {.name = "1 kHz, 256 frames of zeros, clean",
         .signal = {.hz = 1000.7, .dropout_frames = 256}},
        {.name = "1 kHz, a click of 3 times the tone, 40 dB",
         .signal = {.hz = 1000.7, .snr_db = 40, .click = 3}},
        {.name = "band-limited square 1 kHz, clean",
         .signal = {.hz = 1000, .waveform = Waveform::BandLimitedSquare}},
        {.name = "band-limited square 1 kHz, 60 dB",
         .signal = {.hz = 1000, .waveform = Waveform::BandLimitedSquare, .snr_db = 60}},
        {.name = "pulse 97.3 Hz at 192000, 40 dB",
         .signal = {.hz = 97.3, .rate_hz = 192000, .waveform = Waveform::Pulse, .snr_db = 40}},
        {.name = "white noise alone", .signal = {.snr_db = 0, .tone = false}},
        {.name = "pink noise alone",
         .signal = {.snr_db = 0, .tone = false, .colour = Colour::Pink}},
        {.name = "brown noise alone",
         .signal = {.snr_db = 0, .tone = false, .colour = Colour::Brown}},
        {.name = "20 Hz wide noise alone about 1 kHz",
         .signal = {.hz = 1000, .snr_db = 0, .tone = false, .colour = Colour::NarrowBand}},
        {.name = "2 Hz wide noise alone about 45 Hz",
         .signal =
             {.hz = 45, .snr_db = 0, .tone = false, .colour = Colour::NarrowBand, .band_hz = 2}},
        {.name = "-60 dBFS 1 kHz over -110 dBFS noise, 16-bit",
         .signal = {.hz = 1000.7, .amplitude = 32.768, .snr_db = 47}},
        {.name = "the same, 24-bit",
         .signal = {.hz = 1000.7, .amplitude = 32.768, .snr_db = 47},
         .fine = true,
         .step = 1.0 / 256},
        {.name = "-90 dBFS 1 kHz over -140 dBFS noise, 24-bit",
         .signal = {.hz = 1000.7, .amplitude = 1.036, .snr_db = 47},
         .fine = true,
         .step = 1.0 / 256},
        {.name = "-90 dBFS 1 kHz over -140 dBFS noise, float",
         .signal = {.hz = 1000.7, .amplitude = 1.036, .snr_db = 47},
         .fine = true,
         .step = 0},
    };
    // Rows without a tone leave the z columns blank. They print the share of blocks that read, all
    // of them wrong, and, when there are pairs, how far consecutive readings lie apart in stated
    // sigmas.
    for (const Disturbed& row : rows) {
        const Honesty h = RunRow(row.signal, kDisturbedBlocks, row.fine, row.step);
        if (!row.signal.tone) {
            std::printf("%-52s | %5.1f%% %8s %9s %7s", row.name, 100 * h.Share(), "", "", "");
            if (h.pairs > 0) {
                std::printf("   consecutive: %d pairs, rms %.1f, worst %.1f sigma apart", h.pairs,
                            h.RmsStepZ(), h.worst_step_z);
            }
            std::printf("\n");
            continue;
        }
        std::printf("%-52s | %5.1f%% %8.2f %8.1f%% %7.1f", row.name, 100 * h.Share(), h.RmsZ(),
                    100 * h.BeyondShare(), h.worst_z);
        // Absolute rms error in Hz, printed only when something read.
        if (h.readings > 0) std::printf("   rms %.3g Hz", h.Rms());
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --seed is honoured only as the second and third arguments, after --limits or --waves. The
    // main table uses seeds 500 + block and ignores it.
    if (argc > 3 && std::string_view(argv[2]) == "--seed") {
        g_seed = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    }
    // --limits prints the limits tables and then the wave table.
    if (argc > 1 && std::string_view(argv[1]) == "--limits") {
        PrintLimits();
        PrintWaves();
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--waves") {
        PrintWaves();
        return 0;
    }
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
                // One meter state per row, shared by all its blocks and by both reading methods.
                MeterState state;
                state.SampleRate = static_cast<std::int32_t>(rate);
                Spread fine, counting;
                double stated = 0;
                int fine_none = 0, counting_none = 0;
                // Each block is read twice on the same 16-bit samples: by the fine reading and by
                // frame counting.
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
                    // A fresh scan per block, so counting starts anew in each block.
                    CrossingScan scan;
                    const ChannelReading counted =
                        AnalyzeChannel(state, block.data(), Channel::Left, scan);
                    // Counting gives a reading only with at least kMinCrossingsForReading
                    // crossings. Any other block counts as no reading.
                    if (counted.CrossingCount >= kMinCrossingsForReading) {
                        counting.Add((counted.Frequency - hz) / hz);
                    } else {
                        ++counting_none;
                    }
                }
                // Clean rows take the 16-bit rounding as the noise. Rounding to a step of 1
                // spreads uniformly over ±0.5, with an rms of 1/√12 ≈ 0.289.
                const double noise =
                    std::isinf(snr) ? 1 / std::sqrt(12.0) : sig::NoiseSigma(signal);
                // Made relative like the errors, by dividing by the tone.
                const double bound = sig::CramerRaoHz(signal.amplitude, noise, rate) / hz;
                char snr_text[16];
                std::snprintf(snr_text, sizeof snr_text, std::isinf(snr) ? "clean" : "%.0f dB",
                              snr);
                // Every figure is relative and printed × 1e9 as parts per billion, so 2.5e-9
                // prints as 2.500.
                std::printf("%7.0f %8.1f %6s | %12.3f %12.3f %12.3f | %12.3f | %14.1f", rate, hz,
                            snr_text, fine.Rms() * 1e9, fine.worst * 1e9,
                            fine.readings > 0 ? stated / fine.readings * 1e9 : NAN, bound * 1e9,
                            counting.Rms() * 1e9);
                // Counts of blocks that gave no reading, printed only when either method missed.
                if (fine_none > 0 || counting_none > 0) {
                    std::printf("  (no reading: fine %d, counting %d)", fine_none, counting_none);
                }
                std::printf("\n");
            }
        }
    }
    return 0;
}
