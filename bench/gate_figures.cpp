// The figures of the README's phase-continuous section, on recordings synthesised as they are
// read (fixed seeds): a 10-minute recording from a card 37 ppm fast with noise at -90 dBFS,
// 1000 Hz reference left and 1000.002345 Hz under test right, read per block (--reference) and
// in gates (--gate) on the same samples, with the Allan deviation of both; a 120 s recording
// with a pulse per second left and 440.125 Hz right; and the CPU time of each reading. Then quiet
// recordings (-60 dBFS) at 16 bits, 24 bits and in floating point, read as the meter reads each:
// a tone in gates, a square reference per block and a pulse per second. Run as
// `gate_figures [SEED]`; the README's figures are the spread over seeds 1 to 5.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "phase_gate.h"
#include "precise_frequency.h"
#include "precise_signals.h"
#include "pulse_edges.h"
#include "pulse_signals.h"
#include "run_statistics.h"

namespace {

using namespace timbralon;
namespace sig = timbralon::signals;

// The card's sample clock runs this many parts per million fast. Tones are moved onto it through
// OnCard and the pulse recordings through card_ppm, and the clock offsets read below are compared
// with it.
constexpr double kPpm = 37;
constexpr double kReferenceHz = 1000;
constexpr double kTestHz = 1000.002345;
// In 16-bit units this is about 1.036. Tone takes it as the noise's rms when it works out the
// signal-to-noise ratio.
constexpr double kNoise = 32768 * 3.1622776601683795e-5;  // -90 dBFS
// One block in seconds at 48000 Hz. It turns block counts into the gates' start times and the
// Allan averaging times.
constexpr double kBlockSeconds = 0.25;

// A card that runs fast takes its samples more often, so a true frequency appears lower in card
// samples by the factor 1 + 37e-6. For example, 1000 Hz becomes about 999.963 Hz.
double OnCard(double hz) { return hz / (1 + kPpm * 1e-6); }

// An amplitude of 16000 has an rms of 16000/√2 ≈ 11314. Over kNoise ≈ 1.036 that gives snr_db ≈
// 80.8, so the noise lands at -90 dBFS whatever the frequency.
sig::Periodic Tone(double true_hz, double phase) {
    return {.hz = OnCard(true_hz),
            .amplitude = 16000,
            .phase = phase,
            .snr_db = 20 * std::log10(16000 / std::numbers::sqrt2 / kNoise)};
}

// Processor time of the whole process from std::clock, in seconds. Taking the difference around a
// call times only that call, and load from other programs does not count.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Prints one row per doubling of averaging time, as many rows as the longer list has. A missing
// entry prints as nan. The phase column is scaled by kTestHz so that both columns are in Hz.
void PrintAllan(const char* label, const std::vector<AllanPoint>& per_block,
                const std::vector<AllanPoint>& phase) {
    std::printf("%s\n  tau (s)   per block (Hz)   from the phase (Hz)\n", label);
    for (std::size_t k = 0; k < std::max(per_block.size(), phase.size()); ++k) {
        // Row k averages 2^k blocks: k = 0 gives 0.25 s and k = 3 gives 2 s. The shift is done in
        // 64 bits.
        const double tau = kBlockSeconds * static_cast<double>(std::int64_t{1} << k);
        std::printf("  %7g   %14.3g   %19.3g\n", tau,
                    k < per_block.size() ? per_block[k].deviation.value_or(NAN) : NAN,
                    k < phase.size() ? phase[k].deviation.value_or(NAN) * kTestHz : NAN);
    }
}

// Reads the same 2400 blocks three ways: per block through MeasurePreciseFrequency and
// ApplyReference, in 120 s phase gates, and in one gate over the whole recording. The first two
// are timed separately.
void TenMinutes(std::uint32_t seed) {
    MeterState state;
    state.SampleRate = 48000;
    const sig::Periodic reference = Tone(kReferenceHz, 0.3);
    const sig::Periodic test = Tone(kTestHz, 1.9);
    constexpr std::int64_t kBlocks = 2400;  // 600 s
    RunStatistics per_block;
    PhaseGate gates(480, {});      // 120 s
    PhaseGate whole(kBlocks, {});  // the whole recording
    // Collects the right channel's time minus the left's after each block, for the Allan deviation
    // taken from the phase.
    PhaseDeviation relative;
    double per_block_cpu = 0, gate_cpu = 0;
    std::vector<GateReading> ended;
    std::optional<GateReading> all;
    for (std::int64_t b = 0; b < kBlocks; ++b) {
        const std::int64_t first = b * kFramesPerBuffer;
        // Each block's noise seed comes from the run's seed and the block index, so a seed repeats
        // its recording exactly. first is the absolute frame index, which keeps each tone's phase
        // continuous from block to block.
        const std::vector<StereoFrame> frames = sig::Stereo(
            sig::PeriodicBlock(reference, seed * 100003 + static_cast<std::uint32_t>(b), first),
            sig::PeriodicBlock(test, seed * 300007 + static_cast<std::uint32_t>(b), first));
        // Only the two readings and their correction are timed. Synthesising the block is left
        // outside the timing.
        double start = CpuSeconds();
        const ReferenceReadings readings =
            ApplyReference(MeasurePreciseFrequency(state, frames.data(), Channel::Left),
                           MeasurePreciseFrequency(state, frames.data(), Channel::Right),
                           Channel::Left, kReferenceHz);
        per_block_cpu += CpuSeconds() - start;
        // Blocks without a corrected right reading are left out, so Count can be below 2400.
        if (readings.right) per_block.Add(readings.right->Frequency);
        start = CpuSeconds();
        const std::optional<GateReading> gate = gates.AddBlock(state, frames.data(), false);
        gate_cpu += CpuSeconds() - start;
        if (gate) ended.push_back(*gate);
        // Added only when both channels have a time from the running gates.
        if (gates.LastLeft().seconds && gates.LastRight().seconds) {
            relative.Add(*gates.LastRight().seconds - *gates.LastLeft().seconds);
        }
        // Keeps the last reading this gate returns. With a length of the whole recording, that is
        // its one reading of all 600 s.
        if (const std::optional<GateReading> g = whole.AddBlock(state, frames.data(), false))
            all = g;
    }
    // Mean and StandardDeviation are dereferenced without a check, so per_block must hold readings
    // by now.
    const double mean_error = *per_block.Mean() - kTestHz;
    // Standard error of the mean: with 2400 readings, the spread divided by about 49.
    const double standard_error =
        *per_block.StandardDeviation() / std::sqrt(static_cast<double>(per_block.Count()));
    std::printf(
        "seed %u: 600 s, card +%g ppm, noise -90 dBFS, %g Hz reference, %.6f Hz under test\n", seed,
        kPpm, kReferenceHz, kTestHz);
    std::printf(
        "per block, mean of %lld corrected readings: error %.3g Hz, standard error %.3g Hz\n",
        static_cast<long long>(per_block.Count()), mean_error, standard_error);
    // Each closed 120 s gate is corrected against the left reference on its own. Its start time is
    // its first block times 0.25 s, so a gate from block 480 prints 120 s.
    for (const GateReading& gate : ended) {
        const ReferenceReadings r =
            ApplyReference(gate.Left, gate.Right, Channel::Left, kReferenceHz);
        std::printf(
            "gate of 120 s from %4.0f s: error %10.3g Hz, sigma %.3g Hz, |error|/sigma %.2f\n",
            static_cast<double>(gate.FirstBlock) * kBlockSeconds, r.right->Frequency - kTestHz,
            r.right->Uncertainty, std::abs(r.right->Frequency - kTestHz) / r.right->Uncertainty);
    }
    if (all) {
        const ReferenceReadings r =
            ApplyReference(all->Left, all->Right, Channel::Left, kReferenceHz);
        // The last figure says how many times smaller the single gate's stated uncertainty is than
        // the standard error of the per-block mean.
        std::printf(
            "one gate of 600 s: error %.3g Hz, sigma %.3g Hz; %.0fx the per-block mean's "
            "standard error\n",
            r.right->Frequency - kTestHz, r.right->Uncertainty,
            standard_error / r.right->Uncertainty);
    }
    // A ratio below 1 means the gates cost less CPU than reading every block.
    std::printf("CPU for 600 s of both channels: per block %.2f s, in gates %.2f s (%.2fx)\n",
                per_block_cpu, gate_cpu, gate_cpu / per_block_cpu);
    PrintAllan("Allan deviation of the channel under test against the reference",
               per_block.AllanDeviations(), relative.Deviations(kBlockSeconds));
}

// The left pulse edges build one clock over all 120 s. The right tone is read by one gate that
// reads only the right channel. The clock's reading then serves as the reference for that gate's
// right reading.
void PulsePerSecond(std::uint32_t seed) {
    MeterState state;
    state.SampleRate = 48000;
    sig::PulseRecording pps({.card_ppm = kPpm, .noise = kNoise}, seed);
    const sig::Periodic test = Tone(440.125, 0.7);
    constexpr std::int64_t kBlocks = 480;  // 120 s
    PhaseGate gate(kBlocks, {.left = false, .right = true});
    RisingEdges edges(Channel::Left);
    EdgeClock clock(1, state.SampleRate);
    std::optional<GateReading> reading;
    for (std::int64_t b = 0; b < kBlocks; ++b) {
        const std::int64_t first = b * kFramesPerBuffer;
        const std::vector<StereoFrame> frames = sig::Stereo(
            pps.Next(),
            sig::PeriodicBlock(test, seed * 7001 + static_cast<std::uint32_t>(b), first));
        // Edges carry absolute frame positions, so the clock sees one timeline across blocks.
        for (const double edge : edges.Feed(frames.data(), kFramesPerBuffer, first, 0))
            clock.Add(edge);
        if (const std::optional<GateReading> g = gate.AddBlock(state, frames.data(), false))
            reading = g;
    }
    // reading is dereferenced without a check, so the gate must have returned a reading by the
    // last block.
    const ReferenceReadings r = ApplyReference(clock.Reading(1), reading->Right, Channel::Left, 1);
    // Relative error in ppm: a reading of 440.12544 Hz gives 1 ppm.
    const double error_ppm = (r.right->Frequency / 440.125 - 1) * 1e6;
    std::printf(
        "120 s, 1 PPS left (+%g ppm card), 440.125 Hz right, one gate: error %.3g ppm, "
        "sigma %.3g ppm; clock offset %.5f ppm, sigma %.2g ppm, from %lld edges\n",
        kPpm, error_ppm, r.right->Uncertainty / 440.125 * 1e6, r.offset->Ppm, r.offset->Uncertainty,
        static_cast<long long>(clock.Edges()));
}

// A recording held at one resolution: the 16-bit frames the meter always has, and for a wider
// format the samples at full resolution beside them.
struct Resolution {
    const char* name;
    double step;  // 16-bit units; 0: floating point
    bool fine;    // whether the samples at full resolution are read
};

// A 24-bit sample has 256 steps per 16-bit step, so its step is 1/256 in 16-bit units. Float
// values are kept unrounded.
constexpr Resolution kResolutions[] = {
    {"16-bit", 1, false}, {"24-bit", 1.0 / 256, true}, {"float", 0, true}};
// Amplitudes in 16-bit units for -60, -110 and -140 dBFS. Each is 32768 times the level taken as a
// ratio.
constexpr double kMinus60dBFS = 32.768;
constexpr double kMinus110dBFS = 0.1036;
constexpr double kMinus140dBFS = 0.003277;

// One block of interleaved values (16-bit units) as `resolution` holds it.
struct HeldBlock {
    std::vector<StereoFrame> frames;
    std::vector<float> fine;
    PreciseSamples samples;
};

// Splits interleaved left and right values into both forms. The frames are rounded and clamped to
// int16. The floats are rounded to the resolution's step, or kept as they are when the step is 0.
// For 32.77 at 24 bits the float is 8389/256 ≈ 32.7695, while the frame holds 33.
HeldBlock Hold(const std::vector<double>& values, const Resolution& resolution) {
    HeldBlock held;
    held.frames.resize(values.size() / 2);
    held.fine.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        // Clamping before the cast makes out-of-range values saturate at -32768 or 32767 instead
        // of going through an undefined conversion.
        const auto rounded =
            static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
        (i % 2 == 0 ? held.frames[i / 2].left : held.frames[i / 2].right) = rounded;
        held.fine[i] = static_cast<float>(
            resolution.step > 0 ? std::round(v / resolution.step) * resolution.step : v);
    }
    // samples points into held.fine's own buffer, so it is valid only while this HeldBlock's fine
    // vector lives.
    held.samples = {.frames = held.fine.data(), .step = resolution.step};
    return held;
}

// Accumulates over several readings: the squared errors, the stated sigmas and the worst error in
// sigmas. Print divides by count, so it assumes at least one reading.
struct Spread {
    double squares = 0, sigmas = 0, worst = 0;
    int count = 0;
    void Add(double error, double sigma) {
        squares += error * error;
        sigmas += sigma;
        worst = std::max(worst, std::abs(error) / sigma);
        ++count;
    }
    void Print(const char* what, const char* unit) const {
        std::printf("  %-28s rms error %9.3g %s, mean sigma %9.3g %s, worst %.2f sigma (%d)\n",
                    what, std::sqrt(squares / count), unit, sigmas / count, unit, worst, count);
    }
};

// Each pass over kResolutions reseeds its noise with the same seed. The three resolutions
// therefore hold the same underlying values and differ only in how they are held.
void Quiet(std::uint32_t seed) {
    MeterState state;
    state.SampleRate = 48000;
    std::printf("quiet recordings, -60 dBFS, card +%g ppm for the references\n", kPpm);
    // A tone left and right over noise at -110 dBFS, 60 s in gates of 10 s.
    for (const Resolution& resolution : kResolutions) {
        std::mt19937_64 engine(seed);
        std::normal_distribution<double> noise(0.0, kMinus110dBFS);
        // Gates of 40 blocks, 10 s each; the 240 blocks give six of them.
        PhaseGate gates(40, {});
        Spread left, right;
        for (std::int64_t b = 0; b < 240; ++b) {
            std::vector<double> values(2 * kFramesPerBuffer);
            for (std::int32_t i = 0; i < kFramesPerBuffer; ++i) {
                // Time is taken from the absolute frame index at exactly 48000 Hz, so these tones
                // carry no card offset.
                const double t = static_cast<double>(b * kFramesPerBuffer + i) / 48000;
                const auto k = static_cast<std::size_t>(i);
                values[2 * k] = kMinus60dBFS * std::sin(2 * std::numbers::pi * kTestHz * t + 0.3) +
                                noise(engine);
                values[2 * k + 1] =
                    kMinus60dBFS * std::sin(2 * std::numbers::pi * 440.125 * t + 1.9) +
                    noise(engine);
            }
            const HeldBlock held = Hold(values, resolution);
            // The 16-bit pass passes no fine samples, so the gates read the frames alone.
            const std::optional<GateReading> gate =
                gates.AddBlock(state, held.frames.data(), false, true, true,
                               resolution.fine ? &held.samples : nullptr);
            // A gate counts only when both channels read.
            if (gate && gate->Left && gate->Right) {
                left.Add(gate->Left->Frequency - kTestHz, gate->Left->Uncertainty);
                right.Add(gate->Right->Frequency - 440.125, gate->Right->Uncertainty);
            }
        }
        std::printf("%s, noise -110 dBFS, gates of 10 s\n", resolution.name);
        left.Print("1000.002345 Hz", "Hz");
        right.Print("440.125 Hz", "Hz");
    }
    // A 1000 Hz square reference read per block (its own 250 edges), noise -110 dBFS, 10 s; and
    // a pulse per second over 120 s with noise at -140 dBFS, read as one clock.
    for (const Resolution& resolution : kResolutions) {
        // A square between -60 and +60 dBFS with its first edge 0.3 ms in. It is reseeded per
        // resolution like the tones.
        sig::PulseRecording square({.edges_hz = 1000,
                                    .duty = 0.5,
                                    .card_ppm = kPpm,
                                    .first_edge_seconds = 0.0003,
                                    .low = -kMinus60dBFS,
                                    .high = kMinus60dBFS,
                                    .noise = kMinus110dBFS},
                                   seed);
        // seed + 1000 gives the pulse train noise that differs from the square's.
        sig::PulseRecording pps(
            {.card_ppm = kPpm, .low = -kMinus60dBFS, .high = kMinus60dBFS, .noise = kMinus140dBFS},
            seed + 1000);
        RisingEdges square_edges(Channel::Left);
        RisingEdges pps_edges(Channel::Right);
        EdgeClock pps_clock(1, state.SampleRate);
        Spread blocks;
        for (std::int64_t b = 0; b < 480; ++b) {
            const std::int64_t first = b * kFramesPerBuffer;
            const std::vector<double> pulses = pps.NextValues();
            // The square runs only for the first 40 blocks, 10 s. After that the left channel is
            // zeros and its edges are no longer fed.
            const std::vector<double> squares =
                b < 40 ? square.NextValues() : std::vector<double>(kFramesPerBuffer);
            std::vector<double> values(2 * kFramesPerBuffer);
            for (std::size_t i = 0; i < pulses.size(); ++i) {
                values[2 * i] = squares[i];
                values[2 * i + 1] = pulses[i];
            }
            const HeldBlock held = Hold(values, resolution);
            // Full-resolution passes feed the held floats; the 16-bit pass feeds the frames.
            const auto feed = [&](RisingEdges& edges) {
                return resolution.fine ? edges.Feed(held.samples, kFramesPerBuffer, first, 0)
                                       : edges.Feed(held.frames.data(), kFramesPerBuffer, first, 0);
            };
            if (b < 40) {
                // A fresh 1000 Hz clock per block, so each block's offset rests only on that
                // block's own edges.
                EdgeClock clock(1000, state.SampleRate);
                for (const double edge : feed(square_edges)) clock.Add(edge);
                if (const std::optional<PreciseReading> r = clock.Reading(1)) {
                    const ClockOffset offset = ReferenceClockOffset(*r, 1000);
                    blocks.Add(offset.Ppm - kPpm, offset.Uncertainty);
                }
            }
            // The pulse clock keeps every edge across all 480 blocks.
            for (const double edge : feed(pps_edges)) pps_clock.Add(edge);
        }
        std::printf("%s\n", resolution.name);
        blocks.Print("square per block (ppm)", "ppm");
        // The pulse clock's reading is dereferenced without a check.
        const ClockOffset offset = ReferenceClockOffset(*pps_clock.Reading(1), 1);
        std::printf("  %-28s error %.3g ppm, sigma %.3g ppm, from %lld edges\n", "pps over 120 s",
                    offset.Ppm - kPpm, offset.Uncertainty,
                    static_cast<long long>(pps_clock.Edges()));
    }
}

}  // namespace

// SEED is read as a decimal number. Without it the seed is 1, and text that is not a number gives
// 0.
int main(int argc, char** argv) {
    const auto seed = static_cast<std::uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1);
    TenMinutes(seed);
    PulsePerSecond(seed);
    Quiet(seed);
    return 0;
}
