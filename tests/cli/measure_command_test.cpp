// The command-line meter run as a real process on recordings written to disk.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "signals.h"

namespace fs = std::filesystem;
using namespace timbralon;
using namespace timbralon::signals;

namespace {

const std::string kReading400And1000 = "2500.0 мкс\t400.00 Гц\t1000.0 мкс\t1000.0 Гц\n";

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MeasureCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("timbralon-cli-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes `blocks` whole blocks plus `extra_frames` of a stereo tone pair to a file.
    fs::path WriteTone(const std::string& name, int rate, double left_hz, double right_hz,
                       double blocks, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                       int channels = 2) {
        const auto frames = static_cast<std::size_t>(blocks * kFramesPerBuffer);
        const ChannelSamples left = left_hz > 0 ? Tone(left_hz, rate, 10000, 0.5, frames)
                                                : Silence(frames);
        const ChannelSamples right = right_hz > 0 ? Tone(right_hz, rate, 10000, 0.5, frames)
                                                  : Silence(frames);
        std::vector<StereoFrame> stereo = Stereo(left, right);
        const fs::path path = dir_ / name;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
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

    RunResult Run(const std::vector<std::string>& args, const std::string& stdin_path = {}) {
        std::string command = Quote(TIMBRALON_MEASURE_BIN);
        for (const auto& arg : args) command += " " + Quote(arg);
        command += " < " + (stdin_path.empty() ? std::string("/dev/null") : Quote(stdin_path));
        command += " > " + Quote(dir_ / "out") + " 2> " + Quote(dir_ / "err");
        const int raw = std::system(command.c_str());
        RunResult result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = ReadAll(dir_ / "out");
        result.err = ReadAll(dir_ / "err");
        return result;
    }

    fs::path dir_;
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

TEST_F(MeasureCommand, SettingsFileSteersTheRunAndItsRateLineIsOnlyChecked) {
    // Line 1 names another rate: the recording's own rate still drives the analysis.
    const fs::path settings =
        WriteText("velk.dat", "96000\r\n0\r\n 5.00000000000000E+0002\r\n 2.00000000000000E+0000\r\n");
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
        {"calibration by zero", "", "0", kReading400And1000,
         "Floating point division by zero.\n"},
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
        EXPECT_EQ(result.err, c.expected_err);
        EXPECT_FALSE(fs::exists(saved));
    }
}

TEST_F(MeasureCommand, MissingSettingsFileIsARunError) {
    const RunResult result =
        Run({"--settings", dir_ / "none.dat", WriteTone("t.wav", 48000, 400, 1000, 1)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "File not found.\n");
}

TEST_F(MeasureCommand, UsageErrorsExitWithStatus2) {
    const fs::path wav = WriteTone("tone.wav", 48000, 400, 1000, 1);
    const fs::path mono = WriteTone("mono.wav", 48000, 400, 0, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1);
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
