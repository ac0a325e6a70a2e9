// The command-line meter run as a real process on recordings written to disk.

#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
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

    // Writes 400 Hz left and 1000 Hz right as floating-point samples of `peak` (1 is full
    // scale) for libsndfile to store in `format`.
    fs::path WriteToneAtLevel(const std::string& name, int format, double peak) {
        const int rate = 48000;
        std::vector<double> samples(2 * kFramesPerBuffer);
        for (std::size_t i = 0; i < kFramesPerBuffer; ++i) {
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
        sf_writef_double(file, samples.data(), static_cast<sf_count_t>(kFramesPerBuffer));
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

// Every sample format measures as its 16-bit equivalent, quiet or loud: floating-point samples
// in particular come scaled, not as -1, 0 or 1.
TEST_F(MeasureCommand, EverySampleFormatMeasuresAsSixteenBitsAtAnyLevel) {
    struct Format {
        const char* name;
        int format;
    };
    const Format formats[] = {
        {.name = "pcm16.wav", .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {.name = "unsigned8.wav", .format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {.name = "pcm24.wav", .format = SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {.name = "pcm32.wav", .format = SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {.name = "float.wav", .format = SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {.name = "double.wav", .format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {.name = "pcm24.flac", .format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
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
    for (const Level& level : levels) {
        for (const Format& format : formats) {
            SCOPED_TRACE(std::string(format.name) + " at " + level.name);
            const fs::path file = WriteToneAtLevel(format.name, format.format, level.peak);
            RunResult result = Run({file});
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, kReading400And1000);
            result = Run({"--sensitivity", "15", file});
            EXPECT_EQ(result.out, level.at_slider_15);
            result = Run({"--sensitivity", "30", file});
            EXPECT_EQ(result.out, level.at_slider_30);
        }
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
        {{"--factor", "0"}, " 0.000 мкс\t1000000 Гц\t 0.000 мкс\t1000000 Гц\n"},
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
    };
    const std::vector<Case> cases = {
        {"bad rate line", "48000 \r\n0\r\n", "", "", "'48000 ' is not a valid integer value.\n"},
        {"empty settings file", "\n", "", "", "'' is not a valid integer value.\n"},
        {"calibration by zero", "", "0", kReading400And1000, "Floating point division by zero.\n"},
        {"calibration overflow", "", "1e5000", kReading400And1000, "Floating point overflow.\n"},
    };
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path saved = dir_ / "saved.dat";
        std::vector<std::string> args = {"--save", saved};
        if (!c.settings.empty()) {
            args.insert(args.end(), {"--settings", WriteText("velk.dat", c.settings)});
        }
        if (!c.calibrate.empty()) args.insert(args.end(), {"--calibrate", c.calibrate});
        args.push_back(wav);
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
        {"decimal comma factor", {"--factor", "1,5", wav}, "'1,5' is not a valid number"},
        {"overflowing factor", {"--factor", "1e400", wav}, "Floating point overflow"},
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
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message_part), std::string::npos) << result.err;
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
