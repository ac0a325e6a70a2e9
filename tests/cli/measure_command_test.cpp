// The command-line meter run as a real process on recordings written to disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure_process.h"
#include "signals.h"

namespace fs = std::filesystem;
using namespace timbralon;
using namespace timbralon::signals;
using timbralon::measure_process::ReadAll;
using timbralon::measure_process::RunResult;

namespace {

const std::string kReading400And1000 = "2500.0 мкс\t400.00 Гц\t1000.0 мкс\t1000.0 Гц\n";

class MeasureCommand : public measure_process::MeasureProcessTest {
protected:
    // Writes `blocks` whole blocks plus `extra_frames` of a stereo tone pair to a file.
    fs::path WriteTone(const std::string& name, int rate, double left_hz, double right_hz,
                       double blocks, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                       int channels = 2) {
        const auto frames = static_cast<std::size_t>(blocks * kFramesPerBuffer);
        const ChannelSamples left =
            left_hz > 0 ? Tone(left_hz, rate, 10000, 0.5, frames) : Silence(frames);
        const ChannelSamples right =
            right_hz > 0 ? Tone(right_hz, rate, 10000, 0.5, frames) : Silence(frames);
        std::vector<StereoFrame> stereo = Stereo(left, right);
        const fs::path path = dir_ / name;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        // Floating-point files hold samples in -1..1; without this libsndfile would store the
        // 16-bit values as they are, far outside that range.
        sf_command(file, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
        if (channels == 2) {
            sf_writef_short(file, reinterpret_cast<const short*>(stereo.data()),
                            static_cast<sf_count_t>(stereo.size()));
        } else {
            sf_writef_short(file, left.data(), static_cast<sf_count_t>(left.size()));
        }
        sf_close(file);
        return path;
    }

    fs::path WriteText(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Writes two and a half blocks of 400 Hz left and 1000 Hz right as floating-point samples
    // of `peak` (1 is full scale) for libsndfile to store in `format`; 16-bit formats get the
    // same 16-bit samples whatever the container (libsndfile's own conversion differs between
    // WAV and FLAC).
    fs::path WriteToneAtLevel(const std::string& name, int format, double peak) {
        const int rate = 48000;
        const std::size_t frames = kFramesPerBuffer * 5 / 2;
        std::vector<double> samples(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            samples[2 * i] = peak * std::sin(2 * M_PI * 400 * t + 0.5);
            samples[2 * i + 1] = peak * std::sin(2 * M_PI * 1000 * t + 0.5);
        }
        const fs::path path = dir_ / name;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
            std::vector<short> shorts(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                shorts[i] = static_cast<short>(std::lrint(samples[i] * 32767));
            }
            sf_writef_short(file, shorts.data(), static_cast<sf_count_t>(frames));
        } else {
            sf_writef_double(file, samples.data(), static_cast<sf_count_t>(frames));
        }
        sf_close(file);
        return path;
    }

    // One whole 48000 Hz block per entry of `left_hz`, that frequency on the left and 1000 Hz on
    // the right, as 16-bit WAV.
    fs::path WriteBlocks(const std::string& name, const std::vector<double>& left_hz) {
        std::vector<StereoFrame> stereo;
        for (const double hz : left_hz) {
            const std::vector<StereoFrame> block =
                Stereo(Tone(hz, 48000, 10000, 0.5), Tone(1000, 48000, 10000, 0.5));
            stereo.insert(stereo.end(), block.begin(), block.end());
        }
        const fs::path path = dir_ / name;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_writef_short(file, reinterpret_cast<const short*>(stereo.data()),
                        static_cast<sf_count_t>(stereo.size()));
        sf_close(file);
        return path;
    }
};

std::string Repeat(const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line;
    return text;
}

TEST_F(MeasureCommand, OneLinePerWholeBlockAtEveryRate) {
    struct Case {
        int rate;
        double blocks;  // a trailing partial block is not measured
        int lines;
    };
    for (const Case& c : {Case{48000, 2.5, 2}, Case{96000, 2.5, 2}, Case{192000, 2.5, 2},
                          Case{48000, 16, 16}, Case{48000, 33.5, 33}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.blocks) + " blocks");
        const fs::path wav = WriteTone("tone.wav", c.rate, 400, 1000, c.blocks);
        const RunResult result = Run({wav});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, Repeat(kReading400And1000, c.lines));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(MeasureCommand, EmptyTextsAreEmptyFields) {
    const RunResult result = Run({WriteTone("left-only.wav", 48000, 400, 0, 1)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "2500.0 мкс\t400.00 Гц\t\t\n");
}

TEST_F(MeasureCommand, OtherSampleFormatsAreConvertedTo16Bits) {
    struct Case {
        const char* name;
        int format;
    };
    for (const Case& c : {Case{"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                          Case{"24bit.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                          Case{"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}}) {
        SCOPED_TRACE(c.name);
        const RunResult result = Run({WriteTone(c.name, 48000, 400, 1000, 1, c.format)});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, kReading400And1000);
    }
}

// How closely a recording's readings must follow those of the same tone in a 16-bit WAV.
enum class Fidelity {
    // 16 bits stored losslessly: the very same frames, so every output byte for byte, the fine
    // readings of --precise included.
    SameSamples,
    // Other resolutions, also floating point: the display lines byte for byte.
    SameLines,
    // A lossy codec moves a crossing by a fraction of a frame now and then: the same lines, the
    // same "<<" and empty fields, every number within 0.02 % (two frames over a block's span of
    // crossings, where one frame is 0.0085 % at 400 Hz).
    Lossy,
};

// The numbers of two display lines agree within `relative`, and everything else exactly.
void ExpectLinesClose(const std::string& actual, const std::string& expected, double relative) {
    const auto split = [](const std::string& text, char separator) {
        std::vector<std::string> parts;
        std::string part;
        std::istringstream in(text);
        while (std::getline(in, part, separator)) parts.push_back(part);
        return parts;
    };
    const std::vector<std::string> actual_lines = split(actual, '\n');
    const std::vector<std::string> expected_lines = split(expected, '\n');
    ASSERT_EQ(actual_lines.size(), expected_lines.size()) << actual;
    for (std::size_t line = 0; line < actual_lines.size(); ++line) {
        const std::vector<std::string> got = split(actual_lines[line], '\t');
        const std::vector<std::string> want = split(expected_lines[line], '\t');
        ASSERT_EQ(got.size(), want.size()) << actual_lines[line];
        for (std::size_t field = 0; field < got.size(); ++field) {
            if (got[field] == want[field]) continue;
            char* got_unit = nullptr;
            char* want_unit = nullptr;
            const double got_value = std::strtod(got[field].c_str(), &got_unit);
            const double want_value = std::strtod(want[field].c_str(), &want_unit);
            EXPECT_STREQ(got_unit, want_unit) << actual_lines[line];
            EXPECT_NEAR(got_value, want_value, std::abs(want_value) * relative)
                << actual_lines[line];
        }
    }
}

// Every container a user meets and every sample format measures as the 16-bit WAV of the same
// tone, quiet or loud, from a file and from standard input. The raw read of the stored bytes is
// right only where they are the frames themselves (a 16-bit FLAC file's are compressed), and
// floating-point samples must come scaled, not as -1, 0 or 1.
TEST_F(MeasureCommand, EverySampleFormatMeasuresAsSixteenBitsAtAnyLevel) {
    struct Format {
        const char* name;
        int format;
        Fidelity fidelity;
    };
    const Format formats[] = {
        {.name = "pcm16.w64",
         .format = SF_FORMAT_W64 | SF_FORMAT_PCM_16,
         .fidelity = Fidelity::SameSamples},
        {.name = "pcm16.rf64",
         .format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16,
         .fidelity = Fidelity::SameSamples},
        {.name = "pcm16.aiff",
         .format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
         .fidelity = Fidelity::SameSamples},
        {.name = "pcm16.au",
         .format = SF_FORMAT_AU | SF_FORMAT_PCM_16,
         .fidelity = Fidelity::SameSamples},
        {.name = "pcm16.caf",
         .format = SF_FORMAT_CAF | SF_FORMAT_PCM_16,
         .fidelity = Fidelity::SameSamples},
        {.name = "pcm16.flac",
         .format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         .fidelity = Fidelity::SameSamples},
        {.name = "unsigned8.wav",
         .format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8,
         .fidelity = Fidelity::SameLines},
        {.name = "pcm24.wav",
         .format = SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         .fidelity = Fidelity::SameLines},
        {.name = "pcm32.wav",
         .format = SF_FORMAT_WAV | SF_FORMAT_PCM_32,
         .fidelity = Fidelity::SameLines},
        {.name = "float.wav",
         .format = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         .fidelity = Fidelity::SameLines},
        {.name = "double.wav",
         .format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
         .fidelity = Fidelity::SameLines},
        {.name = "pcm24.flac",
         .format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
         .fidelity = Fidelity::SameLines},
        {.name = "vorbis.ogg",
         .format = SF_FORMAT_OGG | SF_FORMAT_VORBIS,
         .fidelity = Fidelity::Lossy},
        {.name = "opus.opus",
         .format = SF_FORMAT_OGG | SF_FORMAT_OPUS,
         .fidelity = Fidelity::Lossy},
        {.name = "layer3.mp3",
         .format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
         .fidelity = Fidelity::Lossy},
    };
    // The sensitivity rule sees the level too: a -20 dBFS tone (6553 units peak to peak) passes
    // a threshold of 4825 (slider 15) and not one of 9650 (slider 30), whatever the format.
    struct Level {
        const char* name;
        double peak;
        std::string at_slider_15;
        std::string at_slider_30;
    };
    const Level levels[] = {
        {.name = "-20 dBFS",
         .peak = 0.1,
         .at_slider_15 = kReading400And1000,
         .at_slider_30 = "<<\t<<\t<<\t<<\n"},
        {.name = "full scale",
         .peak = 1,
         .at_slider_15 = kReading400And1000,
         .at_slider_30 = kReading400And1000},
    };
    // What each run is given besides the recording; "-" reads it from standard input.
    const std::vector<std::vector<std::string>> plain_runs = {
        {}, {"--sensitivity", "15"}, {"--sensitivity", "30"}, {"-"}};
    const std::vector<std::vector<std::string>> fine_runs = {
        {"--precise"}, {"--precise", "--format", "json", "-"}};
    const auto run = [&](const fs::path& file, std::vector<std::string> args) {
        const bool from_input = !args.empty() && args.back() == "-";
        if (!from_input) args.push_back(file);
        return Run(args, from_input ? file : fs::path());
    };
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        // The reference: the 16-bit WAV, whose readings the other tests establish.
        const fs::path wav =
            WriteToneAtLevel("pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, level.peak);
        std::vector<std::string> expected;
        for (const auto& args : plain_runs) expected.push_back(run(wav, args).out);
        EXPECT_EQ(expected[0], Repeat(kReading400And1000, 2));
        EXPECT_EQ(expected[1], Repeat(level.at_slider_15, 2));
        EXPECT_EQ(expected[2], Repeat(level.at_slider_30, 2));
        EXPECT_EQ(expected[3], expected[0]);
        std::vector<std::string> expected_fine;
        for (const auto& args : fine_runs) expected_fine.push_back(run(wav, args).out);

        for (const Format& format : formats) {
            SCOPED_TRACE(format.name);
            SF_INFO check{.frames = 0,
                          .samplerate = 48000,
                          .channels = 2,
                          .format = format.format,
                          .sections = 0,
                          .seekable = 0};
            if (sf_format_check(&check) == 0) {
                // Only a codec that this libsndfile was built without; every PCM container
                // and FLAC are always there.
                ASSERT_EQ(format.fidelity, Fidelity::Lossy);
                std::printf("libsndfile here has no %s: row left out\n", format.name);
                continue;
            }
            const fs::path file = WriteToneAtLevel(format.name, format.format, level.peak);
            for (std::size_t i = 0; i < plain_runs.size(); ++i) {
                const RunResult result = run(file, plain_runs[i]);
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(result.err, "");
                if (format.fidelity == Fidelity::Lossy) {
                    ExpectLinesClose(result.out, expected[i], 2e-4);
                } else {
                    EXPECT_EQ(result.out, expected[i]) << "run " << i;
                }
            }
            if (format.fidelity == Fidelity::SameSamples) {
                for (std::size_t i = 0; i < fine_runs.size(); ++i) {
                    EXPECT_EQ(run(file, fine_runs[i]).out, expected_fine[i]) << "fine run " << i;
                }
            }
        }
    }
}

// A float sample that is NaN or infinite tells nothing of its channel's signal: that channel
// gives no reading in each block that holds one, the other channel and the other blocks read as
// ever, and one notice names the file. A finite sample beyond full scale clips as 16-bit PCM
// clips, however large.
TEST_F(MeasureCommand, NonFiniteSamplesGiveNoReadingAndLargeOnesClip) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr std::size_t kBlock = kFramesPerBuffer;
    using Spoil = std::function<void(std::size_t frame, double& left, double& right)>;
    struct Case {
        const char* name;
        int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        Spoil spoil;
        std::vector<std::string> options = {};
        std::string out;
        bool notice = true;
        int status = 0;
        std::string err_after_notice = {};
    };
    const std::string reading = kReading400And1000;
    // Stands for the lines of the same samples clipped and stored as 16-bit PCM.
    const std::string kAsSixteenBits = "as 16 bits";
    // Stands for fine readings of 400 and 1000 Hz on every line, each within 3 of its sigmas, or
    // none.
    const std::string kReadsTheTones = "reads the tones";
    const std::string left_only = "2500.0 мкс\t400.00 Гц\t\t\n";
    const std::string right_only = "\t\t1000.0 мкс\t1000.0 Гц\n";
    const std::vector<Case> cases = {
        {.name = "NaN in every 7th left frame of block 1",
         .spoil =
             [](std::size_t f, double& l, double&) {
                 if (f < kBlock && f % 7 == 0) l = kNan;
             },
         .out = right_only + reading + reading},
        {.name = "+inf spikes on the right in every block",
         .spoil =
             [](std::size_t f, double&, double& r) {
                 if (f % 500 == 0) r = kInf;
             },
         .out = left_only + left_only + left_only},
        {.name = "one -inf in each channel of block 2",
         .spoil =
             [](std::size_t f, double& l, double& r) {
                 if (f == kBlock + 3000) l = -kInf;
                 if (f == 2 * kBlock - 1) r = -kInf;
             },
         .out = reading + "\t\t\t\n" + reading},
        {.name = "NaN in a double file",
         .format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
         .spoil =
             [](std::size_t f, double&, double& r) {
                 if (f == 2 * kBlock) r = kNan;
             },
         .out = reading + reading + left_only},
        {.name = "NaN in the CSV lines",
         .spoil =
             [](std::size_t f, double& l, double&) {
                 if (f == 5) l = kNan;
             },
         .options = {"--format", "csv"},
         .out = "left_period_us,left_frequency_hz,right_period_us,right_frequency_hz\n"
                ",,1000,1000\n2500,400,1000,1000\n2500,400,1000,1000\n"},
        {.name = "NaN in the fine readings",
         .spoil =
             [](std::size_t f, double& l, double& r) {
                 if (f % kBlock == 5) l = r = kNan;
             },
         .options = {"--precise"},
         .out = "\t\t\t\n\t\t\t\n\t\t\t\n"},
        {.name = "NaN only in the frames after the last whole block",
         .spoil =
             [](std::size_t f, double& l, double&) {
                 if (f >= 3 * kBlock) l = kNan;
             },
         .out = reading + reading + reading,
         .notice = false},
        {.name = "calibration on a left channel with NaN",
         .spoil =
             [](std::size_t f, double& l, double&) {
                 if (f == 100) l = kNan;
             },
         .options = {"--calibrate", "500", "--save", "saved.dat"},
         .out = right_only,
         .status = 1,
         .err_after_notice =
             "timbralon-measure: --calibrate: the first block gives no period on the left "
             "channel.\n"},
        // A clipped tone reads as the same samples clipped into a 16-bit file read (where a rise
        // to full scale wraps into a fall): that file is the reference.
        {.name = "four times full scale",
         .spoil = [](std::size_t, double& l, double& r) { l *= 4, r *= 4; },
         .out = kAsSixteenBits,
         .notice = false},
        // The fine readings take the samples at full resolution, clipped to full scale: the
        // spikes are clicks, which either widen the sigma or leave no reading, never a wrong one.
        {.name = "spikes of 1e30",
         .spoil =
             [](std::size_t f, double& l, double& r) {
                 if (f % 1000 == 0) l = r = 1e30;
             },
         .options = {"--precise"},
         .out = kReadsTheTones,
         .notice = false},
        {.name = "spikes of 1e300 in a double file, beyond a float's range",
         .format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
         .spoil =
             [](std::size_t f, double& l, double& r) {
                 if (f % 1000 == 0) l = r = 1e300;
             },
         .options = {"--precise"},
         .out = kReadsTheTones,
         .notice = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three whole blocks and a half of 400 Hz left and 1000 Hz right at -6 dBFS.
        const std::size_t frames = 7 * kBlock / 2;
        std::vector<double> samples(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / 48000;
            samples[2 * i] = 0.5 * std::sin(2 * M_PI * 400 * t + 0.5);
            samples[2 * i + 1] = 0.5 * std::sin(2 * M_PI * 1000 * t + 0.5);
            c.spoil(i, samples[2 * i], samples[2 * i + 1]);
        }
        const fs::path path = dir_ / "spoilt.wav";
        SF_INFO info{.frames = 0,
                     .samplerate = 48000,
                     .channels = 2,
                     .format = c.format,
                     .sections = 0,
                     .seekable = 0};
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_writef_double(file, samples.data(), static_cast<sf_count_t>(frames));
        sf_close(file);

        std::vector<std::string> args;
        for (const std::string& option : c.options) {
            args.push_back(option == "saved.dat" ? (dir_ / option).string() : option);
        }
        std::string expected_out = c.out;
        if (c.out == kAsSixteenBits) {
            std::vector<short> clipped(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                clipped[i] = static_cast<short>(
                    std::lrint(std::clamp(samples[i] * 32768, -32768.0, 32767.0)));
            }
            const fs::path sixteen_bits = dir_ / "clipped.wav";
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            file = sf_open(sixteen_bits.c_str(), SFM_WRITE, &info);
            ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
            sf_writef_short(file, clipped.data(), static_cast<sf_count_t>(frames));
            sf_close(file);
            std::vector<std::string> reference_args = args;
            reference_args.push_back(sixteen_bits);
            expected_out = Run(reference_args).out;
            EXPECT_EQ(std::count(expected_out.begin(), expected_out.end(), '\n'), 3);
        }
        args.push_back(path);
        const RunResult result = Run(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.out == kReadsTheTones) {
            std::istringstream lines(result.out);
            int count = 0;
            for (std::string line; std::getline(lines, line); ++count) {
                if (line == "\t\t\t") continue;  // no reading: as honest as a wide sigma
                double left = 0, left_sigma = 0, right = 0, right_sigma = 0;
                ASSERT_EQ(std::sscanf(line.c_str(), "%lf\t%lf\t%lf\t%lf", &left, &left_sigma,
                                      &right, &right_sigma),
                          4)
                    << line;
                EXPECT_LE(std::abs(left - 400), 3 * left_sigma) << line;
                EXPECT_LE(std::abs(right - 1000), 3 * right_sigma) << line;
            }
            EXPECT_EQ(count, 3);
        } else {
            EXPECT_EQ(result.out, expected_out);
        }
        const std::string notice =
            c.notice ? "timbralon-measure: " + path.string() +
                           ": samples that are not numbers (NaN or infinite); a channel gives "
                           "no reading in a block that holds one\n"
                     : "";
        EXPECT_EQ(result.err, notice + c.err_after_notice);
        EXPECT_FALSE(fs::exists(dir_ / "saved.dat"));
    }
}

TEST_F(MeasureCommand, ReadsStandardInput) {
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 2);
    const RunResult result = Run({"-"}, wav);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, Repeat(kReading400And1000, 2));
}

TEST_F(MeasureCommand, SensitivityAndFactorSteerTheReadings) {
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--sensitivity", "100"}, "<<\t<<\t<<\t<<\n"},
        {{"--sensitivity", "250"}, "<<\t<<\t<<\t<<\n"},  // clamped to 100
        {{"--sensitivity", "-7"}, kReading400And1000},   // clamped to 0
        {{"--factor", "2"}, "5000.0 мкс\t200.00 Гц\t2000.0 мкс\t500.00 Гц\n"},
        {{"--factor", "0.5"}, "1250.0 мкс\t800.00 Гц\t500.00 мкс\t2000.0 Гц\n"},
    };
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> args = c.options;
        args.push_back(wav);
        const RunResult result = Run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.line);
    }
}

TEST_F(MeasureCommand, CalibrationAppliesFromTheSecondBlockAndIsSaved) {
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 2);
    const fs::path saved = dir_ / "velk.dat";
    const RunResult result =
        Run({"--calibrate", "500", "--sensitivity", "35", "--save", saved, wav});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kReading400And1000 + "2000.0 мкс\t500.00 Гц\t800.00 мкс\t1250.0 Гц\n");
    EXPECT_EQ(ReadAll(saved),
              "48000\r\n35\r\n 5.00000000000000E+0002\r\n 8.00000000000000E-0001\r\n");
}

// Only the first block calibrates: when the left tone then moves from 400 to 500 Hz, the
// factor of the first block (0.8) still applies and is what gets saved; calibrating again on a
// later block would read the new tone as 500 Hz.
TEST_F(MeasureCommand, CalibrationTakesTheFirstBlockOnly) {
    const fs::path wav = WriteBlocks("moving.wav", {400, 500, 500});
    const fs::path saved = dir_ / "velk.dat";
    const RunResult result =
        Run({"--calibrate", "500", "--sensitivity", "35", "--save", saved, wav});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              kReading400And1000 + Repeat("1600.0 мкс\t625.00 Гц\t800.00 мкс\t1250.0 Гц\n", 2));
    EXPECT_EQ(ReadAll(saved),
              "48000\r\n35\r\n 5.00000000000000E+0002\r\n 8.00000000000000E-0001\r\n");
}

TEST_F(MeasureCommand, SettingsFileSteersTheRunAndItsRateLineIsOnlyChecked) {
    // Line 1 names another rate: the recording's own rate still drives the analysis.
    const fs::path settings = WriteText(
        "velk.dat", "96000\r\n0\r\n 5.00000000000000E+0002\r\n 2.00000000000000E+0000\r\n");
    const RunResult result = Run({"--settings", settings, WriteTone("t.wav", 48000, 400, 1000, 1)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "5000.0 мкс\t200.00 Гц\t2000.0 мкс\t500.00 Гц\n");
}

TEST_F(MeasureCommand, RunErrorsKeepPrintedLinesAndSaveNothing) {
    struct Case {
        const char* name;
        std::string settings;  // empty: no --settings
        std::string calibrate;
        std::string expected_out;
        std::string expected_err;
        bool silent_left = false;
        std::vector<std::string> options = {};
    };
    // A calibration that gives no positive finite factor names --calibrate.
    const std::vector<Case> cases = {
        {"bad rate line", "48000 \r\n0\r\n", "", "", "'48000 ' is not a valid integer value.\n"},
        {"empty settings file", "\n", "", "", "'' is not a valid integer value.\n"},
        {"calibration overflow", "", "1e-310", kReading400And1000,
         "timbralon-measure: --calibrate: Floating point overflow.\n"},
        {"calibration on a silent left channel", "", "500", "\t\t1000.0 мкс\t1000.0 Гц\n",
         "timbralon-measure: --calibrate: the first block gives no period on the left channel.\n",
         true},
        // Without a reference reading all six fields are empty.
        {"fine calibration on a silent left channel",
         "",
         "500",
         "\t\t\t\t\t\n",
         "timbralon-measure: --calibrate: the first block gives no fine reading on the left "
         "channel.\n",
         true,
         {"--reference", "left=1000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path saved = dir_ / "saved.dat";
        std::vector<std::string> args = {"--save", saved};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (!c.settings.empty()) {
            args.insert(args.end(), {"--settings", WriteText("velk.dat", c.settings)});
        }
        if (!c.calibrate.empty()) args.insert(args.end(), {"--calibrate", c.calibrate});
        args.push_back(WriteTone("tone.wav", 48000, c.silent_left ? 0 : 400, 1000, 2));
        const RunResult result = Run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.expected_out);
        // An error about the settings file names the program and the file first.
        const std::string file_part =
            c.settings.empty() ? "" : "timbralon-measure: " + (dir_ / "velk.dat").string() + ": ";
        EXPECT_EQ(result.err, file_part + c.expected_err);
        EXPECT_FALSE(fs::exists(saved));
    }
}

// --calibrate and --factor take a positive finite number and nothing after it; anything else
// is a usage error naming the option, before a line is measured or anything saved.
TEST_F(MeasureCommand, CalibrateAndFactorTakeOnlyPositiveFiniteNumbers) {
    struct Case {
        const char* option;
        const char* value;
    };
    const Case cases[] = {
        {.option = "--calibrate", .value = "399.5x"}, {.option = "--calibrate", .value = "1kHz"},
        {.option = "--calibrate", .value = "-400"},   {.option = "--calibrate", .value = "0"},
        {.option = "--calibrate", .value = "1e9999"}, {.option = "--calibrate", .value = "1e400"},
        {.option = "--calibrate", .value = "abc"},    {.option = "--calibrate", .value = ""},
        {.option = "--calibrate", .value = "400 "},   {.option = "--calibrate", .value = "nan"},
        {.option = "--factor", .value = "1e5120"},    {.option = "--factor", .value = "1e400"},
        {.option = "--factor", .value = "0"},         {.option = "--factor", .value = "-0"},
        {.option = "--factor", .value = "-1"},        {.option = "--factor", .value = "2x"},
        {.option = "--factor", .value = ""},          {.option = "--factor", .value = "1,5"},
    };
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 2);
    const fs::path saved = dir_ / "saved.dat";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
        const RunResult result = Run({"--save", saved, c.option, c.value, wav});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "timbralon-measure: " + std::string(c.option) + ": '" + c.value +
                                  "' is not a positive finite number\n"
                                  "Try 'timbralon-measure --help'.\n");
        EXPECT_FALSE(fs::exists(saved));
    }
}

// The settings never go where the readings or the messages go: a --save that names the
// standard output or error, by any name, is a usage error before anything runs.
TEST_F(MeasureCommand, SaveIntoTheStandardOutputOrErrorIsAUsageError) {
    struct Case {
        const char* name;
        std::string save;
        std::string stream;  // what the message calls it; empty: not a standard stream
    };
    fs::create_symlink(dir_ / "out", dir_ / "link-to-out");
    const std::vector<Case> cases = {
        {.name = "/dev/stdout", .save = "/dev/stdout", .stream = "standard output"},
        {.name = "/dev/fd/1", .save = "/dev/fd/1", .stream = "standard output"},
        {.name = "the output file", .save = dir_ / "out", .stream = "standard output"},
        {.name = "a link to it", .save = dir_ / "link-to-out", .stream = "standard output"},
        {.name = "/dev/stderr", .save = "/dev/stderr", .stream = "standard error"},
        {.name = "the error file", .save = dir_ / "err", .stream = "standard error"},
        {.name = "another device", .save = "/dev/null", .stream = ""},
    };
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = Run({"--save", c.save, wav});
        if (c.stream.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, Repeat(kReading400And1000, 2));
            continue;
        }
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("timbralon-measure: --save: '" + c.save + "' is the " + c.stream +
                                  "; the settings go to a file of their own\n"),
                  std::string::npos)
            << result.err;
    }
}

// A save that cannot succeed is said before the run (a long live run, a calibration, would
// otherwise be lost), one that fails at the end after the lines; either way the message says
// what failed in the system's words where the window shows an error's number.
TEST_F(MeasureCommand, SaveErrorsSayWhatFailedAndComeFirstWhenTheyCan) {
    struct Case {
        const char* name;
        std::string option;
        std::string path;
        bool lines_first;  // the failure shows only in the save itself
        std::string message;
    };
    WriteText("file", "");
    fs::create_symlink(dir_ / "loop-b", dir_ / "loop-a");
    fs::create_symlink(dir_ / "loop-a", dir_ / "loop-b");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    std::vector<Case> cases = {
        {.name = "a full device",
         .option = "--save",
         .path = "/dev/full",
         .lines_first = true,
         .message = "No space left on device."},
        {.name = "a FIFO without a reader",
         .option = "--save",
         .path = dir_ / "fifo",
         .lines_first = true,
         .message = "No such device or address."},
        {.name = "a symlink loop",
         .option = "--save",
         .path = dir_ / "loop-a",
         .lines_first = false,
         .message = "Too many levels of symbolic links."},
        {.name = "a missing folder",
         .option = "--save",
         .path = dir_ / "none" / "velk.dat",
         .lines_first = false,
         .message = "File not found."},
        {.name = "a folder that is a file",
         .option = "--save",
         .path = dir_ / "file" / "velk.dat",
         .lines_first = false,
         .message = "Invalid filename."},
        {.name = "a directory",
         .option = "--save",
         .path = dir_,
         .lines_first = false,
         .message = "File access denied."},
        {.name = "settings behind a symlink loop",
         .option = "--settings",
         .path = dir_ / "loop-a",
         .lines_first = false,
         .message = "Too many levels of symbolic links."},
    };
    // Permissions bind everyone but the superuser.
    if (::geteuid() != 0) {
        fs::create_directory(dir_ / "read-only");
        fs::permissions(dir_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({.name = "a read-only folder",
                         .option = "--save",
                         .path = dir_ / "read-only" / "velk.dat",
                         .lines_first = false,
                         .message = "File access denied."});
    }
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = Run({c.option, c.path, wav});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.lines_first ? Repeat(kReading400And1000, 2) : "");
        EXPECT_EQ(result.err, "timbralon-measure: " + c.path + ": " + c.message + "\n");
    }
}

// Every write that fails makes the run fail, whatever the output: the summary on standard
// error, a notice, the help and the version. A run error saves nothing.
TEST_F(MeasureCommand, EveryFailedWriteIsARunError) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdout_redirect;
        std::string stderr_redirect;
        std::string message;  // on standard error, when it can be written
    };
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 2);
    const fs::path short_wav = WriteTone("short.wav", 48000, 400, 1000, 0.5);
    const fs::path saved = dir_ / "saved.dat";
    const std::vector<Case> cases = {
        {.name = "the summary on a full disk",
         .args = {"--summary", "--save", saved, wav},
         .stdout_redirect = "",
         .stderr_redirect = "2> /dev/full",
         .message = ""},
        {.name = "the summary on a closed standard error",
         .args = {"--summary", "--save", saved, wav},
         .stdout_redirect = "",
         .stderr_redirect = "2>&-",
         .message = ""},
        {.name = "a notice on a full disk",
         .args = {short_wav},
         .stdout_redirect = "",
         .stderr_redirect = "2> /dev/full",
         .message = ""},
        {.name = "the help on a full disk",
         .args = {"--help"},
         .stdout_redirect = "> /dev/full",
         .stderr_redirect = "",
         .message = "timbralon-measure: cannot write the help: No space left on device.\n"},
        {.name = "the version on a closed standard output",
         .args = {"--version"},
         .stdout_redirect = ">&-",
         .stderr_redirect = "",
         .message = "timbralon-measure: cannot write the version: Bad file descriptor.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = Run(c.args, {}, c.stdout_redirect, c.stderr_redirect);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        EXPECT_FALSE(fs::exists(saved));
    }
}

TEST_F(MeasureCommand, MissingSettingsFileIsARunError) {
    const RunResult result =
        Run({"--settings", dir_ / "none.dat", WriteTone("t.wav", 48000, 400, 1000, 1)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "timbralon-measure: " + (dir_ / "none.dat").string() + ": File not found.\n");
}

TEST_F(MeasureCommand, SettingsErrorsShowTheFileBytesEscaped) {
    const fs::path settings = WriteText("velk.dat", "\x1b]0;pwned\x07\x1b[2J\r\n0\r\n");
    const RunResult result = Run({"--settings", settings, WriteTone("t.wav", 48000, 400, 1000, 1)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "timbralon-measure: " + settings.string() +
                              ": '\\x1b]0;pwned\\x07\\x1b[2J' is not a valid integer value.\n");
}

// Readings that cannot be written are a run error, not a quiet success.
TEST_F(MeasureCommand, FailedWritesOfTheReadingsAreRunErrors) {
    struct Case {
        const char* name;
        std::string redirect;
        std::string message;
    };
    const std::vector<Case> cases = {
        {.name = "full disk",
         .redirect = "> /dev/full",
         .message = "timbralon-measure: cannot write the readings: No space left on device.\n"},
        {.name = "closed standard output",
         .redirect = ">&-",
         .message = "timbralon-measure: cannot write the readings: Bad file descriptor.\n"},
    };
    // Eight blocks fail at the last flush, 240 at a write in the middle of the run.
    const std::vector<fs::path> recordings = {WriteTone("short.wav", 48000, 400, 1000, 2),
                                              WriteTone("long.wav", 48000, 400, 1000, 60)};
    for (const Case& c : cases) {
        for (const fs::path& wav : recordings) {
            SCOPED_TRACE(std::string(c.name) + ", " + wav.filename().string());
            const RunResult result = Run({"--save", dir_ / "saved.dat", wav}, {}, c.redirect);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, c.message);
            EXPECT_FALSE(fs::exists(dir_ / "saved.dat"));
        }
    }
}

TEST_F(MeasureCommand, InputShorterThanOneBlockGetsANotice) {
    const fs::path wav = WriteTone("short.wav", 48000, 400, 1000, 0.5);
    const RunResult result = Run({wav});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "timbralon-measure: " + wav.string() +
                              ": shorter than one block of 12000 frames; nothing measured\n");
}

// A recording that cannot be used keeps exit status 2, but gets no usage hint: the call was right.
TEST_F(MeasureCommand, UnusableInputNamesTheFileFirst) {
    const fs::path missing = dir_ / "none.wav";
    const RunResult result = Run({missing});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("timbralon-measure: " + missing.string() + ": cannot read", 0), 0u)
        << result.err;
    EXPECT_EQ(result.err.find("--help"), std::string::npos) << result.err;
}

TEST_F(MeasureCommand, ValuesFollowAsNextArgumentOrAfterEquals) {
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 2);
    const fs::path dashed = dir_ / "-tone.wav";
    fs::copy_file(wav, dashed);
    const std::string calibrated =
        kReading400And1000 + "2000.0 мкс\t500.00 Гц\t800.00 мкс\t1250.0 Гц\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {.name = "separate", .args = {"--calibrate", "500", wav}, .out = calibrated},
        {.name = "equals", .args = {"--calibrate=500", wav}, .out = calibrated},
        {.name = "after the input", .args = {wav, "--calibrate=500"}, .out = calibrated},
        {.name = "sensitivity equals",
         .args = {"--sensitivity=100", wav},
         .out = Repeat("<<\t<<\t<<\t<<\n", 2)},
        {.name = "input after --",
         .args = {"--factor=1", "--", dashed},
         .out = Repeat(kReading400And1000, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
}

// A producer that sends whole blocks and then stalls, as a live recording does: each whole
// block is printed while the input is still open, and SIGTERM then leaves them printed.
TEST_F(MeasureCommand, PipeInputPrintsEachWholeBlockWhileTheInputStaysOpen) {
    // The header announces ten blocks; four and a half are sent.
    const std::string recording = ReadAll(WriteTone("tone.wav", 48000, 400, 1000, 10));
    const std::size_t sent_bytes =
        recording.size() - static_cast<std::size_t>(5.5 * kFramesPerBuffer * 4);
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
        ::execl(TIMBRALON_MEASURE_BIN, TIMBRALON_MEASURE_BIN, "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    for (std::size_t at = 0; at < sent_bytes;) {
        const ssize_t written = ::write(input[1], recording.data() + at, sent_bytes - at);
        ASSERT_GT(written, 0);
        at += static_cast<std::size_t>(written);
    }

    // Only a guard against a hang: the lines come within a block's time of each other.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string out;
    while (std::count(out.begin(), out.end(), '\n') < 4 &&
           std::chrono::steady_clock::now() < give_up) {
        pollfd ready{.fd = output[0], .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 100) == 1) {
            char buffer[256];
            const ssize_t got = ::read(output[0], buffer, sizeof buffer);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
    }
    EXPECT_EQ(out, Repeat(kReading400And1000, 4));

    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(input[1]);
    char buffer[256];
    ssize_t got;
    while ((got = ::read(output[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    EXPECT_EQ(out, Repeat(kReading400And1000, 4));
}

// A stop signal while --device is checked against a server that takes the connection and never
// answers ends the run as any stop does: the settings saved, status 0, not death by the signal.
TEST_F(MeasureCommand, StopSignalsDuringTheDeviceCheckEndTheRunCleanly) {
    const fs::path socket_path = dir_ / "silent-server";
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 16), 0);

    struct Run {
        int signal;
        pid_t pid;
        fs::path saved;
    };
    std::vector<Run> runs = {{.signal = SIGINT, .pid = 0, .saved = dir_ / "int.dat"},
                             {.signal = SIGTERM, .pid = 0, .saved = dir_ / "term.dat"},
                             {.signal = SIGHUP, .pid = 0, .saved = dir_ / "hup.dat"}};
    // All three at once: each waits out the check's own limit of 5 s after its signal.
    for (Run& run : runs) {
        run.pid = ::fork();
        if (run.pid == 0) {
            ::setenv("PULSE_SERVER", ("unix:" + socket_path.string()).c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
            ::execl(TIMBRALON_MEASURE_BIN, TIMBRALON_MEASURE_BIN, "--live", "--device", "x",
                    "--sensitivity", "35", "--save", run.saved.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(run.pid, 0);
    }
    // Well inside the check: the program is waiting for the server's answer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const Run& run : runs) ::kill(run.pid, run.signal);
    for (const Run& run : runs) {
        SCOPED_TRACE(strsignal(run.signal));
        int status = 0;
        // Only a guard against a hang.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(run.pid, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadAll(run.saved).substr(0, 11), "48000\r\n35\r\n");
    }
    ::close(server);
}

TEST_F(MeasureCommand, UsageErrorsExitWithStatus2) {
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 1);
    const fs::path mono =
        WriteTone("mono.wav", 48000, 400, 0, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1);
    const fs::path text = WriteText("notes.txt", "not audio at all\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"unknown option", {"--frobnicate", wav}, "unknown option '--frobnicate'"},
        {"decimal comma factor", {"--factor", "1,5", wav}, "'1,5' is not a positive finite"},
        {"letter sensitivity", {"--sensitivity", "x", wav}, "'x' is not a valid integer value"},
        {"missing value", {wav, "--save"}, "--save needs a value"},
        {"value for a flag", {"--live=yes"}, "option --live takes no value"},
        {"no input", {}, "no input file"},
        {"missing file", {(dir_ / "none.wav").string()}, "cannot read"},
        {"not audio", {text}, "cannot read"},
        {"mono", {mono}, "1 channels; the meter needs a stereo recording"},
        {"two inputs", {wav, wav}, "unexpected argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectUsageError(c.args, c.message_part);
    }
}

TEST_F(MeasureCommand, HelpAndVersion) {
    const RunResult help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: timbralon-measure"), std::string::npos);
    const RunResult version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("timbralon-measure ", 0), 0u);
}

}  // namespace
