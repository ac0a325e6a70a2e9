// The command-line meter's gates, phase data and pulse references, run as a real process on
// recordings synthesised at run time and written to disk: a card whose clock runs 37 ppm fast,
// noise at -90 dBFS, a sine, a square wave or a pulse per second as the reference.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "measure_process.h"
#include "precise_signals.h"
#include "pulse_signals.h"
#include "text_lines.h"

namespace fs = std::filesystem;
using timbralon::measure_process::RunResult;

namespace {

namespace sig = timbralon::signals;
using timbralon::StereoFrame;
constexpr int kBlockFrames = timbralon::kFramesPerBuffer;
constexpr double kPpm = 37;
constexpr double kMinus90dBFS = 1.04;

double OnCard(double hz) { return hz / (1 + kPpm * 1e-6); }

sig::Periodic Tone(double true_hz, double phase) {
    return {.hz = OnCard(true_hz),
            .amplitude = 16000,
            .phase = phase,
            .snr_db = 20 * std::log10(16000 / std::numbers::sqrt2 / kMinus90dBFS)};
}

using timbralon::test::Lines;
using timbralon::test::Split;

// The CSV output as one map of field name to value a line.
std::vector<std::map<std::string, std::string>> CsvRows(const std::string& text) {
    const std::vector<std::string> lines = Lines(text);
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty()) return rows;
    const std::vector<std::string> names = Split(lines[0], ',');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> values = Split(lines[i], ',');
        EXPECT_EQ(values.size(), names.size()) << lines[i];
        std::map<std::string, std::string> row;
        for (std::size_t k = 0; k < names.size() && k < values.size(); ++k)
            row[names[k]] = values[k];
        rows.push_back(row);
    }
    return rows;
}

double Number(const std::string& text) {
    EXPECT_FALSE(text.empty());
    return text.empty() ? std::numeric_limits<double>::quiet_NaN() : std::stod(text);
}

class GateCommand : public timbralon::measure_process::MeasureProcessTest {
protected:
    // A recording of `blocks` blocks from `block(index)`; as 32-bit float when `nan_block` is
    // given, whose left channel then holds a sample that is not a number.
    fs::path Write(int blocks, const std::function<std::vector<StereoFrame>(int)>& block,
                   std::optional<int> nan_block = std::nullopt) {
        const fs::path path = dir_ / ("recording-" + std::to_string(files_++) + ".wav");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | (nan_block ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        for (int b = 0; b < blocks; ++b) {
            const std::vector<StereoFrame> frames = block(b);
            if (nan_block) {
                std::vector<float> samples;
                for (const StereoFrame& frame : frames) {
                    samples.push_back(static_cast<float>(frame.left / 32768.0));
                    samples.push_back(static_cast<float>(frame.right / 32768.0));
                }
                if (b == *nan_block) samples[100] = std::numeric_limits<float>::quiet_NaN();
                sf_writef_float(file, samples.data(), kBlockFrames);
            } else {
                sf_writef_short(file, reinterpret_cast<const short*>(frames.data()), kBlockFrames);
            }
        }
        sf_close(file);
        return path;
    }

    // 1000 Hz reference left, 1000.002345 Hz under test right.
    fs::path ReferenceRecording(int blocks, std::optional<int> nan_block = std::nullopt) {
        const sig::Periodic left = Tone(1000, 0.3);
        const sig::Periodic right = Tone(1000.002345, 1.9);
        return Write(
            blocks,
            [&](int b) {
                const std::int64_t first = std::int64_t{b} * kBlockFrames;
                return sig::Stereo(sig::PeriodicBlock(left, 100 + b, first),
                                   sig::PeriodicBlock(right, 5000 + b, first));
            },
            nan_block);
    }

    int files_ = 0;
};

TEST_F(GateCommand, AGateReadsTheToneUnderTestAgainstTheReference) {
    // 30 s, a quarter of the gate the README's figure uses.
    const fs::path wav = ReferenceRecording(120);
    const RunResult result =
        Run({"--gate", "30", "--reference", "left=1000", "--format", "csv", "--summary", wav});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto rows = CsvRows(result.out);
    ASSERT_EQ(rows.size(), 1u) << result.out;
    const auto& row = rows[0];
    const double error = Number(row.at("right_hz")) - 1000.002345;
    const double sigma = Number(row.at("right_sigma_hz"));
    EXPECT_LT(std::abs(error), 2e-8);
    EXPECT_LE(std::abs(error), 3 * sigma);
    EXPECT_LT(sigma, 1e-8);
    EXPECT_NEAR(Number(row.at("clock_offset_ppm")), kPpm, 1e-4);
    EXPECT_NEAR(Number(row.at("left_hz")), OnCard(1000), 1e-7);
    EXPECT_EQ(row.at("gate_start_s"), "0");
    EXPECT_EQ(row.at("gate_s"), "30");
    EXPECT_EQ(row.at("gate_end"), "full");

    // The Allan deviation of the phase against the reference falls as 1/tau (white phase
    // noise): 16 times over tau 0.25 s to 4 s, where per-block readings fall 4 times.
    const std::vector<std::string> summary = Lines(result.err);
    std::map<std::string, double> against;
    bool in_table = false;
    for (const std::string& line : summary) {
        if (line.starts_with("Allan deviation from the phase")) {
            in_table = true;
            EXPECT_NE(line.find("right against left (Hz)"), std::string::npos) << line;
            continue;
        }
        if (in_table && line.starts_with("tau ")) {
            const std::size_t unit = line.find(" s ");
            const std::size_t last = line.find_last_of(' ');
            against[line.substr(4, unit - 4)] = std::stod(line.substr(last + 1));
        }
    }
    ASSERT_TRUE(against.count("0.25") && against.count("4")) << result.err;
    EXPECT_GT(against["0.25"] / against["4"], 10) << result.err;
    EXPECT_NE(result.err.find("gates: 1 (1 full, 0 ended by a gap, 0 by the end of the input)"),
              std::string::npos)
        << result.err;
}

TEST_F(GateCommand, AGapEndsTheGateAndTheNextStartsAfterIt) {
    // Block 3 has a sample that is not a number on the left: the gate of blocks 0..2 ends
    // there; the next starts with block 3 without the left channel, and the input ends
    // one block into the fourth, too short for a line through the phase.
    const fs::path wav = ReferenceRecording(14, 3);
    const RunResult result = Run({"--gate", "1.25", "--format", "csv", wav});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto rows = CsvRows(result.out);
    ASSERT_EQ(rows.size(), 4u) << result.out;
    struct Gate {
        std::string start, seconds, end;
        bool left, right;
        bool operator==(const Gate&) const = default;
    };
    std::vector<Gate> got;
    for (const auto& row : rows) {
        got.push_back({row.at("gate_start_s"), row.at("gate_s"), row.at("gate_end"),
                       !row.at("left_hz").empty(), !row.at("right_hz").empty()});
    }
    const std::vector<Gate> expected = {{"0", "0.75", "gap", true, true},
                                        {"0.75", "1.25", "full", false, true},
                                        {"2", "1.25", "full", true, true},
                                        {"3.25", "0.25", "end", false, false}};
    EXPECT_TRUE(got == expected) << result.out;
}

TEST_F(GateCommand, PhaseDataForFrequencyStabilityTools) {
    const fs::path wav = ReferenceRecording(12, 5);
    const RunResult plain = Run({"--format", "phase", wav});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::string> lines = Lines(plain.out);
    // A line a block, and one where the phase restarts after the block without a reading.
    ASSERT_EQ(lines.size(), 13u) << plain.out;
    EXPECT_EQ(Split(lines[0], ' ').size(), 3u);
    EXPECT_EQ(Split(lines[0], ' ')[0], "0.125");
    EXPECT_EQ(Split(lines[5], ' ')[1], "nan") << lines[5];
    EXPECT_EQ(lines[6], "# phase restarts");
    EXPECT_EQ(Split(lines[7], ' ')[0], "1.625");

    const RunResult against = Run({"--format", "phase", "--reference", "left=1000", wav});
    ASSERT_EQ(against.status, 0) << against.err;
    const std::vector<std::string> relative = Lines(against.out);
    ASSERT_EQ(relative.size(), 13u);
    // Each block's time error of the tone under test against the reference lies on a line
    // (the tones are steady): second differences within the noise's, about 0.5 ns here,
    // where a slipped cycle would be 1 ms.
    for (std::size_t i = 0; i + 2 < 5; ++i) {
        const auto x = [&](std::size_t k) { return std::stod(Split(relative[k], ' ')[1]); };
        EXPECT_LT(std::abs(x(i + 2) - 2 * x(i + 1) + x(i)), 5e-9) << against.out;
    }
    EXPECT_EQ(Split(relative[5], ' ')[1], "nan");
}

TEST_F(GateCommand, APulsePerSecondCorrectsTheToneUnderTest) {
    // A 100 ms pulse a second on the left, 440.125 Hz under test on the right, 20 s.
    sig::PulseRecording pps({.card_ppm = kPpm, .noise = kMinus90dBFS});
    const sig::Periodic test = Tone(440.125, 0.7);
    const fs::path wav = Write(80, [&](int b) {
        return sig::Stereo(pps.Next(),
                           sig::PeriodicBlock(test, 300 + b, std::int64_t{b} * kBlockFrames));
    });
    const RunResult gated =
        Run({"--gate", "20", "--reference", "left=pps", "--format", "csv", wav});
    ASSERT_EQ(gated.status, 0) << gated.err;
    const auto rows = CsvRows(gated.out);
    ASSERT_EQ(rows.size(), 1u) << gated.out;
    const double error = Number(rows[0].at("right_hz")) - 440.125;
    EXPECT_LT(std::abs(error), 440.125 * 1e-7);
    EXPECT_LE(std::abs(error), 3 * Number(rows[0].at("right_sigma_hz")));
    EXPECT_NEAR(Number(rows[0].at("clock_offset_ppm")), kPpm, 0.01);
    EXPECT_NEAR(Number(rows[0].at("left_hz")), OnCard(1), 1e-8);

    // Per block, the clock comes from every edge so far: none before the third.
    const RunResult blocks = Run({"--reference", "left=pps", "--format", "csv", wav});
    ASSERT_EQ(blocks.status, 0) << blocks.err;
    const auto lines = CsvRows(blocks.out);
    ASSERT_EQ(lines.size(), 80u);
    EXPECT_EQ(lines[0].at("right_hz"), "");
    EXPECT_EQ(lines[0].at("clock_offset_ppm"), "");
    EXPECT_NE(lines[0].at("left_hz"), "x");
    const double last = Number(lines.back().at("right_hz")) - 440.125;
    EXPECT_LT(std::abs(last), 440.125 * 1e-7);
    EXPECT_LE(std::abs(last), 3 * Number(lines.back().at("right_sigma_hz")));
}

TEST_F(GateCommand, ASquareReferenceReadsWithAnHonestUncertainty) {
    sig::PulseRecording square({.edges_hz = 1000,
                                .duty = 0.5,
                                .card_ppm = kPpm,
                                .first_edge_seconds = 0.0003,
                                .noise = kMinus90dBFS});
    const sig::Periodic test = Tone(440.125, 0.7);
    const fs::path wav = Write(40, [&](int b) {
        return sig::Stereo(square.Next(),
                           sig::PeriodicBlock(test, 700 + b, std::int64_t{b} * kBlockFrames));
    });
    const RunResult result = Run({"--reference", "left=1000", "--format", "csv", wav});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto rows = CsvRows(result.out);
    ASSERT_EQ(rows.size(), 40u);
    double squares = 0;
    for (const auto& row : rows) {
        const double offset = Number(row.at("clock_offset_ppm"));
        const double z = (offset - kPpm) / (Number(row.at("left_sigma_hz")) / OnCard(1000) * 1e6);
        squares += z * z;
        EXPECT_NEAR(Number(row.at("right_hz")), 440.125, 440.125 * 1e-7);
    }
    const double rms = std::sqrt(squares / static_cast<double>(rows.size()));
    EXPECT_GT(rms, 0.5);
    EXPECT_LT(rms, 2);
}

// A recording at -60 dBFS in each sample format, its noise at -110 dBFS (a tenth of the 16-bit
// step) or below: the 16-bit file holds the samples rounded, the others as they are, and the
// gates and edges read what each holds.
constexpr double kMinus60dBFS = 32.768;
constexpr double kMinus110dBFS = 0.1036;

class QuietRecording : public GateCommand {
protected:
    // `blocks` blocks of interleaved stereo samples in 16-bit units from `block(index)`, written
    // as `format` (WAV): rounded to its step, not normalised.
    fs::path WriteValues(int format, int blocks,
                         const std::function<std::vector<double>(int)>& block) {
        const fs::path path = dir_ / ("quiet-" + std::to_string(files_++) + ".wav");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        for (int b = 0; b < blocks; ++b) {
            const std::vector<double> values = block(b);
            if (format == SF_FORMAT_FLOAT) {
                std::vector<float> samples;
                for (const double v : values) samples.push_back(static_cast<float>(v / 32768));
                sf_writef_float(file, samples.data(), kBlockFrames);
            } else {
                // 32-bit words whose top 16 or 24 bits are the sample.
                const double step = format == SF_FORMAT_PCM_16 ? 1 : 1.0 / 256;
                std::vector<int> samples;
                for (const double v : values) {
                    samples.push_back(
                        static_cast<int>(std::lround(v / step) * std::lround(step * 65536)));
                }
                sf_writef_int(file, samples.data(), kBlockFrames);
            }
        }
        sf_close(file);
        return path;
    }
};

TEST_F(QuietRecording, AGateReadsAQuietToneAtTheRecordingsResolution) {
    // 1000.002345 Hz left, 440.125 Hz right, 10 s: one gate. At 16 bits the rounding of the
    // left tone, 48 frames a cycle, repeats from cycle to cycle and slides slowly over it; the
    // noise is too weak to break it up.
    const struct {
        const char* name;
        int format;
        double max_sigma;       // Hz, either channel
        double min_left_sigma;  // Hz
    } cases[] = {{"16-bit", SF_FORMAT_PCM_16, 1e-4, 5e-6},
                 {"24-bit", SF_FORMAT_PCM_24, 2e-6, 0},
                 {"float", SF_FORMAT_FLOAT, 2e-6, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 engine(11);
        std::normal_distribution<double> noise(0.0, kMinus110dBFS);
        const fs::path wav = WriteValues(c.format, 40, [&](int b) {
            std::vector<double> values(2 * kBlockFrames);
            for (int i = 0; i < kBlockFrames; ++i) {
                const double t = static_cast<double>(std::int64_t{b} * kBlockFrames + i) / 48000;
                values[2 * i] =
                    kMinus60dBFS * std::sin(2 * M_PI * 1000.002345 * t + 0.3) + noise(engine);
                values[2 * i + 1] =
                    kMinus60dBFS * std::sin(2 * M_PI * 440.125 * t + 1.9) + noise(engine);
            }
            return values;
        });
        const RunResult result = Run({"--gate", "10", "--format", "csv", wav});
        ASSERT_EQ(result.status, 0) << result.err;
        const auto rows = CsvRows(result.out);
        ASSERT_EQ(rows.size(), 1u) << result.out;
        const double truth[2] = {1000.002345, 440.125};
        const char* channels[2] = {"left", "right"};
        for (int k = 0; k < 2; ++k) {
            const double error = Number(rows[0].at(std::string(channels[k]) + "_hz")) - truth[k];
            const double sigma = Number(rows[0].at(std::string(channels[k]) + "_sigma_hz"));
            EXPECT_LE(std::abs(error), 3 * sigma) << result.out;
            EXPECT_LT(sigma, c.max_sigma) << result.out;
            if (k == 0) {
                EXPECT_GE(sigma, c.min_left_sigma) << result.out;
            }
        }
    }
}

TEST_F(QuietRecording, ASquareReferenceIsTimedAtTheRecordingsResolution) {
    // A 1000 Hz square wave with a step of 65 (-60 dBFS) on the left, a tone on the right; the
    // card 37 ppm fast. Each block's clock offset comes from its 250 rising edges. At 16 bits
    // the edges' rounding repeats with the square's 48 frames and tilts the line through them:
    // the offsets scatter by a ppm or more, several times the sigma stated.
    const struct {
        const char* name;
        int format;
        double max_rms;  // ppm, the offsets' root-mean-square error
        double min_rms;
        bool honest;  // each offset within 4 of its sigmas
    } cases[] = {{"16-bit", SF_FORMAT_PCM_16, 5, 0.3, false},
                 {"24-bit", SF_FORMAT_PCM_24, 0.02, 0, true},
                 {"float", SF_FORMAT_FLOAT, 0.02, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sig::PulseRecording square({.edges_hz = 1000,
                                    .duty = 0.5,
                                    .card_ppm = kPpm,
                                    .first_edge_seconds = 0.0003,
                                    .low = -kMinus60dBFS,
                                    .high = kMinus60dBFS,
                                    .noise = 0.001});
        const fs::path wav = WriteValues(c.format, 8, [&](int b) {
            const std::vector<double> left = square.NextValues();
            std::vector<double> values(2 * kBlockFrames);
            for (int i = 0; i < kBlockFrames; ++i) {
                const double t = static_cast<double>(std::int64_t{b} * kBlockFrames + i) / 48000;
                values[2 * i] = left[static_cast<std::size_t>(i)];
                values[2 * i + 1] = 16000 * std::sin(2 * M_PI * OnCard(440.125) * t);
            }
            return values;
        });
        const RunResult result = Run({"--reference", "left=1000", "--format", "csv", wav});
        ASSERT_EQ(result.status, 0) << result.err;
        const auto rows = CsvRows(result.out);
        ASSERT_EQ(rows.size(), 8u) << result.out;
        double squares = 0;
        for (const auto& row : rows) {
            const double error = Number(row.at("clock_offset_ppm")) - kPpm;
            squares += error * error;
            if (c.honest) {
                EXPECT_LE(std::abs(error), 4 * Number(row.at("clock_offset_sigma_ppm")))
                    << result.out;
            }
        }
        const double rms = std::sqrt(squares / static_cast<double>(rows.size()));
        EXPECT_LT(rms, c.max_rms) << result.out;
        EXPECT_GE(rms, c.min_rms) << result.out;
    }
}

TEST_F(GateCommand, OptionMistakesAreUsageErrors) {
    const fs::path wav = ReferenceRecording(1);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--gate", "0", wav}, "--gate: '0' is not a positive finite number"},
        {{"--gate", "ten", wav}, "--gate: 'ten' is not a positive finite number"},
        {{"--gate", "-5", wav}, "--gate: '-5' is not a positive finite number"},
        {{wav, "--gate"}, "option --gate needs a value"},
        {{"--gate", "10", "--format", "phase", wav},
         "--gate gives a line a gate, --format phase a line a block: pick one"},
        {{"--reference", "left=PPS", wav}, "--reference: 'PPS' is not a valid frequency"},
        {{"--format", "phases", wav}, "--format: 'phases' is not tab, csv, json or phase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ExpectUsageError(c.args, c.message);
    }
}

}  // namespace
