// The command-line meter's fine readings, reference channel, summary and machine-readable
// formats, run as a real process on recordings written to disk at run time.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "measure_process.h"
#include "text_lines.h"

namespace fs = std::filesystem;
using timbralon::measure_process::ReadAll;
using timbralon::measure_process::RunResult;

namespace {

constexpr int kBlockFrames = 12000;

using timbralon::test::Split;

// The lines of `text` without their '\n'; the text must end in one.
std::vector<std::string> Lines(const std::string& text) {
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return timbralon::test::Lines(text);
}

std::optional<double> Number(const std::string& field) {
    if (field.empty()) return std::nullopt;
    std::size_t used = 0;
    const double value = std::stod(field, &used);
    EXPECT_EQ(used, field.size()) << field;
    EXPECT_EQ(field.find_first_of("eE"), std::string::npos) << "exponent in " << field;
    return value;
}

// A flat JSON object of numbers, nulls and strings, as the meter prints it: names and the
// value texts in order ("null" for null, a string without its quotes).
std::vector<std::pair<std::string, std::string>> ParseJsonLine(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> members;
    EXPECT_TRUE(line.size() >= 2 && line.front() == '{' && line.back() == '}') << line;
    std::size_t at = 1;
    while (at < line.size() - 1) {
        EXPECT_EQ(line[at], '"') << line;
        const std::size_t name_end = line.find('"', at + 1);
        std::string name = line.substr(at + 1, name_end - at - 1);
        EXPECT_EQ(line[name_end + 1], ':') << line;
        at = name_end + 2;
        std::string value;
        if (line[at] == '"') {
            const std::size_t end = line.find('"', at + 1);
            value = line.substr(at + 1, end - at - 1);
            at = end + 1;
        } else {
            const std::size_t end = line.find_first_of(",}", at);
            value = line.substr(at, end - at);
            at = end;
        }
        members.emplace_back(name, value);
        if (line[at] == ',') ++at;
    }
    return members;
}

// A stereo 16-bit recording of two sines of amplitude 10000, each given in Hz at its true rate;
// `card_ppm` simulates a sound card whose clock runs that much fast: it takes its `rate`
// samples in 1 / (1 + ppm) of a second, so every tone reads lower by that factor.
struct Recording {
    int rate = 48000;
    double left_hz = 0;  // 0: silence
    double right_hz = 0;
    double card_ppm = 0;
    int blocks = 3;
};

class PreciseCommand : public timbralon::measure_process::MeasureProcessTest {
protected:
    // Interleaved stereo 16-bit samples as a WAV file at `rate`.
    fs::path WriteSamples(int rate, const std::vector<short>& samples) {
        const fs::path path = dir_ / ("tone-" + std::to_string(files_++) + ".wav");
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
        sf_close(file);
        return path;
    }

    fs::path Write(const Recording& r) {
        const double seconds_per_frame = 1.0 / (r.rate * (1 + r.card_ppm * 1e-6));
        const std::size_t frames = static_cast<std::size_t>(r.blocks) * kBlockFrames;
        std::vector<short> samples(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) * seconds_per_frame;
            const double hz[2] = {r.left_hz, r.right_hz};
            for (int channel = 0; channel < 2; ++channel) {
                samples[2 * i + channel] = static_cast<short>(
                    hz[channel] > 0
                        ? std::lround(10000 * std::sin(2 * M_PI * hz[channel] * t + 0.3))
                        : 0);
            }
        }
        return WriteSamples(r.rate, samples);
    }

    int files_ = 0;
};

TEST_F(PreciseCommand, OptionMistakesAreUsageErrors) {
    const fs::path wav = Write({});
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--reference", "left", wav},
         "--reference: 'left' is not left=HZ, right=HZ, left=pps or right=pps"},
        {{"--reference", "centre=1000", wav},
         "'centre=1000' is not left=HZ, right=HZ, left=pps or right=pps"},
        {{"--reference", "=1000", wav}, "'=1000' is not left=HZ, right=HZ, left=pps or right=pps"},
        {{"--reference", "left=", wav}, "--reference: '' is not a valid frequency"},
        {{"--reference", "left=1 kHz", wav}, "'1 kHz' is not a valid frequency"},
        {{"--reference", "right=1000,5", wav}, "'1000,5' is not a valid frequency"},
        {{"--reference", "left=inf", wav}, "'inf' is not a valid frequency"},
        {{"--reference", "left=0", wav}, "--reference: the frequency must be above 0 Hz"},
        {{"--reference", "right=-440", wav}, "the frequency must be above 0 Hz"},
        {{wav, "--reference"}, "option --reference needs a value"},
        {{"--format", "xml", wav}, "--format: 'xml' is not tab, csv, json or phase"},
        {{"--format", "CSV", wav}, "--format: 'CSV' is not tab, csv, json or phase"},
        {{wav, "--format"}, "option --format needs a value"},
        {{"--precise=yes", wav}, "option --precise takes no value"},
        {{"--clock", wav}, "--clock goes with --live"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult result = ExpectUsageError(c.args, c.message);
        EXPECT_NE(result.err.find("Try 'timbralon-measure --help'."), std::string::npos);
    }
}

// Four fields a block, each reading within a few of its own sigmas of the tone, and the sigma
// far below what frame counting resolves.
TEST_F(PreciseCommand, FineReadingsAtEveryRate) {
    for (const Recording& r : {Recording{.rate = 48000, .left_hz = 440, .right_hz = 997.3},
                               Recording{.rate = 96000, .left_hz = 49.97, .right_hz = 4999.7},
                               Recording{.rate = 192000, .left_hz = 1000, .right_hz = 15013.2}}) {
        SCOPED_TRACE(r.rate);
        const RunResult result = Run({"--precise", Write(r)});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_EQ(lines.size(), 3u);
        for (const std::string& line : lines) {
            const std::vector<std::string> fields = Split(line, '\t');
            ASSERT_EQ(fields.size(), 4u) << line;
            const double truth[2] = {r.left_hz, r.right_hz};
            for (int channel = 0; channel < 2; ++channel) {
                const double hz = Number(fields[2 * channel]).value_or(0);
                const double sigma = Number(fields[2 * channel + 1]).value_or(-1);
                EXPECT_GT(sigma, 0) << line;
                EXPECT_LT(sigma, 1e-6 * truth[channel]) << line;
                EXPECT_LT(std::abs(hz - truth[channel]), 5 * sigma + 2e-8 * truth[channel]) << line;
            }
        }
    }
}

// A quiet tone in each sample format: the fine reading takes the samples as recorded, so the
// formats with more than 16 bits read a -90 dBFS tone a hundred times finer than 16 bits can
// hold it, and a -20 dBFS one as well as 16 bits do.
TEST_F(PreciseCommand, FineReadingsAtEachFormatsResolution) {
    struct Case {
        const char* name;
        int format;
        double dbfs;
        double max_sigma_hz;  // 0: no reading expected
    };
    const Case cases[] = {
        {.name = "16-bit WAV at -90 dBFS",
         .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         .dbfs = -90,
         .max_sigma_hz = 0.2},
        {.name = "16-bit FLAC at -90 dBFS",
         .format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         .dbfs = -90,
         .max_sigma_hz = 0.2},
        {.name = "24-bit WAV at -90 dBFS",
         .format = SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         .dbfs = -90,
         .max_sigma_hz = 1e-3},
        {.name = "24-bit FLAC at -90 dBFS",
         .format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
         .dbfs = -90,
         .max_sigma_hz = 1e-3},
        {.name = "32-bit WAV at -90 dBFS",
         .format = SF_FORMAT_WAV | SF_FORMAT_PCM_32,
         .dbfs = -90,
         .max_sigma_hz = 1e-4},
        {.name = "float WAV at -90 dBFS",
         .format = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         .dbfs = -90,
         .max_sigma_hz = 1e-4},
        {.name = "24-bit WAV at -20 dBFS",
         .format = SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         .dbfs = -20,
         .max_sigma_hz = 1e-6},
        {.name = "float WAV at -20 dBFS",
         .format = SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         .dbfs = -20,
         .max_sigma_hz = 1e-6},
    };
    constexpr double kHz = 1000.7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / ("format-" + std::to_string(files_++) + ".wav");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = c.format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        const std::size_t frames = 2 * kBlockFrames;
        std::vector<double> samples(2 * frames);
        const double amplitude = std::pow(10.0, c.dbfs / 20);
        for (std::size_t i = 0; i < frames; ++i) {
            samples[2 * i] = samples[2 * i + 1] =
                amplitude * std::sin(2 * M_PI * kHz * static_cast<double>(i) / 48000 + 0.3);
        }
        sf_writef_double(file, samples.data(), static_cast<sf_count_t>(frames));
        sf_close(file);
        const RunResult result = Run({"--precise", path});
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& line : lines) {
            const std::vector<std::string> fields = Split(line, '\t');
            ASSERT_EQ(fields.size(), 4u) << line;
            const double hz = Number(fields[0]).value_or(0);
            const double sigma = Number(fields[1]).value_or(-1);
            EXPECT_GT(sigma, 0) << line;
            EXPECT_LT(sigma, c.max_sigma_hz) << line;
            EXPECT_LT(std::abs(hz - kHz), 5 * sigma) << line;
        }
    }
}

TEST_F(PreciseCommand, StandardInputReadsLikeTheFile) {
    const fs::path wav = Write({.rate = 96000, .left_hz = 1000, .right_hz = 2000, .card_ppm = 73});
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--precise"},
          {"--reference", "right=2000", "--format", "csv"}}) {
        std::vector<std::string> args = mode;
        args.push_back(wav);
        const RunResult from_file = Run(args);
        args.back() = "-";
        const RunResult from_stdin = Run(args, wav);
        EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
        EXPECT_EQ(from_stdin.out, from_file.out);
        EXPECT_GE(Lines(from_stdin.out).size(), 3u);
    }
}

TEST_F(PreciseCommand, CorrectionFactorDividesTheFineReading) {
    const fs::path wav = Write({.left_hz = 500, .right_hz = 1000});
    const std::vector<std::string> fields =
        Split(Lines(Run({"--precise", "--factor", "1.25", wav}).out).at(0), '\t');
    EXPECT_NEAR(Number(fields[0]).value_or(0), 400, 1e-5);
    EXPECT_NEAR(Number(fields[2]).value_or(0), 800, 1e-5);
}

// The card's clock error cancels in the ratio to the reference, and the fifth field names it,
// with its standard uncertainty, the reference's relative one, in the sixth.
TEST_F(PreciseCommand, ReferenceCancelsTheCardClock) {
    struct Case {
        Recording recording;
        std::string reference;
        double reference_hz;
        double test_hz;
        int test_channel;  // 0 left, 1 right
    };
    const std::vector<Case> cases = {
        {{.rate = 48000, .left_hz = 1000, .right_hz = 440.125, .card_ppm = 73},
         "left=1000",
         1000,
         440.125,
         1},
        {{.rate = 96000, .left_hz = 2000.5, .right_hz = 1000, .card_ppm = -41},
         "right=1000",
         1000,
         2000.5,
         0},
        {{.rate = 192000, .left_hz = 50.03, .right_hz = 10000, .card_ppm = 73},
         "right=10000",
         10000,
         50.03,
         0},
        {{.rate = 48000, .left_hz = 440, .right_hz = 7000.7, .card_ppm = -41},
         "left=440",
         440,
         7000.7,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference + " at " + std::to_string(c.recording.rate) + " Hz, " +
                     std::to_string(c.recording.card_ppm) + " ppm");
        const fs::path wav = Write(c.recording);
        const RunResult result = Run({"--reference", c.reference, wav});
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_EQ(lines.size(), 3u);
        const double card = 1 + c.recording.card_ppm * 1e-6;
        for (const std::string& line : lines) {
            const std::vector<std::string> fields = Split(line, '\t');
            ASSERT_EQ(fields.size(), 6u) << line;
            const int ref = 1 - c.test_channel;
            const double test = Number(fields[2 * c.test_channel]).value_or(0);
            const double test_sigma = Number(fields[2 * c.test_channel + 1]).value_or(0);
            const double measured_ref = Number(fields[2 * ref]).value_or(0);
            const double ref_sigma = Number(fields[2 * ref + 1]).value_or(0);
            const double ppm = Number(fields[4]).value_or(0);
            const double ppm_sigma = Number(fields[5]).value_or(0);
            EXPECT_NEAR(ppm_sigma, ref_sigma / measured_ref * 1e6, 1e-3 * ppm_sigma) << line;
            EXPECT_NEAR(test, c.test_hz, 5 * test_sigma + 2e-8 * c.test_hz) << line;
            EXPECT_NEAR(measured_ref, c.reference_hz / card, 5 * ref_sigma + 2e-8 * c.reference_hz)
                << line;
            EXPECT_NEAR(ppm, c.recording.card_ppm, 0.05) << line;
            // Without the reference the same channel reads the card's error.
            EXPECT_GT(std::abs(test / card - test), 30e-6 * c.test_hz);
        }
    }
}

TEST_F(PreciseCommand, ChannelsWithoutReadingGiveEmptyFields) {
    const fs::path left_only = Write({.left_hz = 1000, .blocks = 1});
    const fs::path right_only = Write({.right_hz = 1000, .blocks = 1});
    const fs::path silent = Write({.blocks = 1});
    struct Case {
        std::vector<std::string> args;
        std::vector<bool> filled;
    };
    const std::vector<Case> cases = {
        {{"--precise", left_only}, {true, true, false, false}},
        {{"--precise", right_only}, {false, false, true, true}},
        {{"--precise", silent}, {false, false, false, false}},
        // The reference reads; the channel under test does not.
        {{"--reference", "left=1000", left_only}, {true, true, false, false, true, true}},
        // No reference reading: nothing to correct by, no offset.
        {{"--reference", "left=1000", right_only}, {false, false, false, false, false, false}},
        {{"--reference", "right=1000", left_only}, {false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> fields = Split(Lines(result.out).at(0), '\t');
        ASSERT_EQ(fields.size(), c.filled.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(!fields[i].empty(), c.filled[i]) << "field " << i;
        }
    }
}

// CSV and JSON carry the numbers of the TAB lines, field for field, in every mode (the plain
// lines' as computed, before the display rounds them); the default TAB lines keep their units
// and are the same with --format tab and with --summary.
TEST_F(PreciseCommand, FormatsCarryTheTabNumbers) {
    const fs::path wav = Write({.left_hz = 440.3, .right_hz = 0, .blocks = 2});
    const fs::path both = Write({.left_hz = 1000, .right_hz = 440.5, .card_ppm = 73, .blocks = 2});
    struct Case {
        std::vector<std::string> mode;
        fs::path input;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {{}, wav, {"left_period_us", "left_frequency_hz", "right_period_us", "right_frequency_hz"}},
        // Below the sensitivity's threshold: "<<" in the TAB lines, no number elsewhere.
        {{"--sensitivity", "100"},
         wav,
         {"left_period_us", "left_frequency_hz", "right_period_us", "right_frequency_hz"}},
        {{"--precise"}, wav, {"left_hz", "left_sigma_hz", "right_hz", "right_sigma_hz"}},
        {{"--reference", "left=1000"},
         both,
         {"left_hz", "left_sigma_hz", "right_hz", "right_sigma_hz", "clock_offset_ppm",
          "clock_offset_sigma_ppm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.back() + (c.mode.empty() ? "" : " " + c.mode[0]));
        // The plain lines' numbers are rounded for the display; CSV and JSON carry them as
        // computed, which round to the display's digits. The fine readings are the same text.
        const bool display_rounded = c.names[0] == "left_period_us";
        const auto expect_number = [&](const std::string& field, const std::string& shown) {
            if (!display_rounded || shown.empty()) {
                EXPECT_EQ(field, shown);
                return;
            }
            const std::size_t point = shown.find('.');
            const int decimals =
                point == std::string::npos ? 0 : static_cast<int>(shown.size() - point - 1);
            EXPECT_LE(std::abs(Number(field).value_or(-1) - std::stod(shown)),
                      0.5 * std::pow(10.0, -decimals) * (1 + 1e-12))
                << field << " shown as " << shown;
        };
        std::vector<std::string> args = c.mode;
        args.push_back(c.input);
        const RunResult tab = Run(args);
        ASSERT_EQ(tab.status, 0) << tab.err;
        std::vector<std::vector<std::string>> expected;
        for (const std::string& line : Lines(tab.out)) {
            std::vector<std::string> fields = Split(line, '\t');
            for (std::string& field : fields) {
                for (const std::string unit : {" мкс", " Гц"}) {
                    if (field.ends_with(unit)) field.resize(field.size() - unit.size());
                }
                field.erase(0, field.find_first_not_of(' '));
                if (field == "<<") field.clear();
            }
            expected.push_back(fields);
        }
        ASSERT_EQ(expected.size(), 2u);

        args.insert(args.begin(), {"--format", "tab"});
        EXPECT_EQ(Run(args).out, tab.out);
        args.push_back("--summary");
        EXPECT_EQ(Run(args).out, tab.out);
        args.pop_back();

        args[1] = "csv";
        const std::vector<std::string> csv = Lines(Run(args).out);
        ASSERT_EQ(csv.size(), 3u);
        EXPECT_EQ(Split(csv[0], ','), c.names);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::vector<std::string> fields = Split(csv[i + 1], ',');
            ASSERT_EQ(fields.size(), expected[i].size()) << csv[i + 1];
            for (std::size_t k = 0; k < fields.size(); ++k) {
                expect_number(fields[k], expected[i][k]);
            }
        }

        args[1] = "json";
        const std::vector<std::string> json = Lines(Run(args).out);
        ASSERT_EQ(json.size(), 2u);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto members = ParseJsonLine(json[i]);
            ASSERT_EQ(members.size(), c.names.size()) << json[i];
            for (std::size_t k = 0; k < members.size(); ++k) {
                EXPECT_EQ(members[k].first, c.names[k]);
                if (expected[i][k].empty()) {
                    EXPECT_EQ(members[k].second, "null");
                } else {
                    expect_number(members[k].second, expected[i][k]);
                }
            }
        }
    }
}

TEST_F(PreciseCommand, CsvHeaderAlsoWithoutAWholeBlock) {
    const fs::path wav = Write({.left_hz = 400, .blocks = 0});
    const RunResult result = Run({"--format", "csv", "--precise", wav});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "left_hz,left_sigma_hz,right_hz,right_sigma_hz\n");
    EXPECT_NE(result.err.find("shorter than one block"), std::string::npos);
}

// The first word after `label` on the line of `text` that starts with it; empty without one.
std::string WordAfter(const std::string& text, const std::string& label) {
    for (const std::string& line : Lines(text)) {
        if (line.rfind(label, 0) == 0) {
            std::istringstream words(line.substr(label.size()));
            std::string word;
            words >> word;
            return word;
        }
    }
    return {};
}

// The words after `label` on the line of `text` that starts with it; none without one.
std::vector<std::string> WordsAfter(const std::string& text, const std::string& label) {
    std::vector<std::string> words;
    for (const std::string& line : Lines(text)) {
        if (line.rfind(label, 0) == 0) {
            std::istringstream stream(line.substr(label.size()));
            for (std::string word; stream >> word;) words.push_back(word);
            break;
        }
    }
    return words;
}

// The summary goes to standard error after the last block, one row per printed series with
// its blocks and the readings among them.
TEST_F(PreciseCommand, SummaryOnStandardError) {
    const fs::path wav = Write({.left_hz = 1000, .right_hz = 440.5, .card_ppm = -41, .blocks = 5});
    const fs::path left_only = Write({.left_hz = 1000, .blocks = 5});
    struct Row {
        std::string label;
        std::string blocks;
        std::string readings;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<Row> rows;
    };
    const std::vector<Case> cases = {
        {{wav}, {{"left (Hz)", "5", "5"}, {"right (Hz)", "5", "5"}}},
        {{left_only}, {{"left (Hz)", "5", "5"}, {"right (Hz)", "5", "0"}}},
        {{"--precise", left_only}, {{"left (Hz)", "5", "5"}, {"right (Hz)", "5", "0"}}},
        {{"--reference", "left=1000", "--format", "json", wav},
         {{"left (Hz)", "5", "5"}, {"right (Hz)", "5", "5"}, {"offset (ppm)", "5", "5"}}},
        // No reference reading: every block of every row is a gap but the reference's own.
        {{"--reference", "right=1000", left_only},
         {{"left (Hz)", "5", "0"}, {"right (Hz)", "5", "0"}, {"offset (ppm)", "5", "0"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        const std::string out = Run(args).out;
        args.push_back("--summary");
        const RunResult result = Run(args);
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, out);
        const std::vector<std::string> header = WordsAfter(result.err, "");
        ASSERT_GE(header.size(), 2u);
        EXPECT_EQ(header[0], "blocks");
        EXPECT_EQ(header[1], "readings");
        EXPECT_EQ(WordAfter(result.err, "Allan deviation"), "left");
        EXPECT_NE(result.err.find("tau 2 blocks"), std::string::npos);
        for (const Row& row : c.rows) {
            const std::vector<std::string> words = WordsAfter(result.err, row.label);
            ASSERT_GE(words.size(), 2u) << row.label;
            EXPECT_EQ(words[0], row.blocks) << row.label;
            EXPECT_EQ(words[1], row.readings) << row.label;
        }
        EXPECT_EQ(result.err.find("offset") != std::string::npos, c.rows.size() == 3);
    }
}

// --calibrate under --precise or --reference takes its factor from the left channel's fine
// reading, which is what the run prints: an exact 997 Hz tone from a card 73 ppm fast reads
// 997 Hz within its sigma from the second block on, and the offset to an exact 1000 Hz reference
// reads 0 ppm. The frame-counting period of the same block is off by up to a frame, tens of
// thousands of sigmas.
TEST_F(PreciseCommand, CalibrationTakesTheFineReading) {
    const fs::path wav = Write({.left_hz = 997, .right_hz = 1000, .card_ppm = 73, .blocks = 3});
    struct Case {
        std::vector<std::string> mode;
        std::size_t fields;
    };
    const std::vector<Case> cases = {
        {.mode = {"--precise"}, .fields = 4},
        {.mode = {"--reference", "right=1000"}, .fields = 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode[0]);
        std::vector<std::string> args = c.mode;
        args.insert(args.end(), {"--calibrate", "997", wav});
        const RunResult result = Run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_EQ(lines.size(), 3u);
        // The first block reads before the calibration: the card's 73 ppm show.
        const std::vector<std::string> first = Split(lines[0], '\t');
        ASSERT_EQ(first.size(), c.fields);
        if (c.fields == 4) {
            EXPECT_NEAR(Number(first[0]).value_or(0), 997 / (1 + 73e-6), 1e-3);
        }
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::vector<std::string> fields = Split(lines[i], '\t');
            ASSERT_EQ(fields.size(), c.fields) << lines[i];
            const double sigma = Number(fields[1]).value_or(0);
            ASSERT_GT(sigma, 0) << lines[i];
            // Two blocks' errors: the calibrating block's and this one's.
            EXPECT_NEAR(Number(fields[0]).value_or(0), 997, 5 * std::sqrt(2.0) * sigma) << lines[i];
            if (c.fields == 6) {
                const double ppm_sigma = Number(fields[5]).value_or(0);
                ASSERT_GT(ppm_sigma, 0) << lines[i];
                EXPECT_NEAR(Number(fields[4]).value_or(-1), 0, 5 * (ppm_sigma + sigma / 997 * 1e6))
                    << lines[i];
            }
        }
    }
}

// The summary's Allan deviation keeps time: a tone rising 0.1 Hz a block whose every 5th block
// is silent reads 0.1 / √2 Hz at tau 1 and 0.2 / √2 at tau 2 (every pair that touches a silent
// block skipped; closing the gaps up would read 0.0894 at tau 1), and no eight blocks in a row
// give tau 4 or 8. Worked by hand in run_statistics_test's gap rows.
TEST_F(PreciseCommand, SummaryKeepsBlocksWithoutReadingAsGaps) {
    constexpr int kRate = 48000;
    constexpr int kBlocks = 20;
    std::vector<short> samples(2 * kBlocks * kBlockFrames);
    double left_phase = 0;
    for (int block = 0; block < kBlocks; ++block) {
        const double left_hz = 1000 + 0.1 * block;
        for (int frame = 0; frame < kBlockFrames; ++frame) {
            const std::size_t at = static_cast<std::size_t>(block * kBlockFrames + frame);
            left_phase += 2 * M_PI * left_hz / kRate;
            samples[2 * at] =
                block % 5 == 4 ? 0 : static_cast<short>(std::lround(10000 * std::sin(left_phase)));
            samples[2 * at + 1] = static_cast<short>(
                std::lround(10000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(at) / kRate)));
        }
    }
    const fs::path wav = WriteSamples(kRate, samples);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--precise"}, {"--reference", "right=1000"}}) {
        SCOPED_TRACE(mode[0]);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--summary", wav});
        const RunResult result = Run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        SCOPED_TRACE(result.err);
        const std::vector<std::string> left = WordsAfter(result.err, "left (Hz)");
        ASSERT_GE(left.size(), 2u);
        EXPECT_EQ(left[0], "20");
        EXPECT_EQ(left[1], "16");
        const std::vector<std::string> tau1 = WordsAfter(result.err, "tau 1 block ");
        const std::vector<std::string> tau2 = WordsAfter(result.err, "tau 2 blocks");
        ASSERT_FALSE(tau1.empty());
        ASSERT_FALSE(tau2.empty());
        EXPECT_NEAR(std::stod(tau1[0]), 0.1 / std::sqrt(2.0), 1e-3);
        EXPECT_NEAR(std::stod(tau2[0]), 0.2 / std::sqrt(2.0), 1e-3);
        EXPECT_EQ(WordsAfter(result.err, "tau 4 blocks").at(0), "-");
        EXPECT_EQ(WordsAfter(result.err, "tau 8 blocks").at(0), "-");
    }
}

// The plain --summary is computed from the frequencies as the analysis computed them, the same
// numbers CSV carries, not from the display's two decimals: its mean and standard deviation
// agree with the CSV numbers' to the digits it prints.
TEST_F(PreciseCommand, PlainSummaryTakesTheUnroundedFrequencies) {
    const fs::path wav = Write({.left_hz = 440.3, .right_hz = 0, .blocks = 12});
    const RunResult csv = Run({"--format", "csv", wav});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::vector<double> values;
    const std::vector<std::string> lines = Lines(csv.out);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        values.push_back(Number(Split(lines[i], ',').at(1)).value_or(0));
    }
    ASSERT_EQ(values.size(), 12u);
    double mean = 0;
    for (const double v : values) mean += v / static_cast<double>(values.size());
    double squares = 0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(values.size() - 1));
    ASSERT_GT(deviation, 0);

    const RunResult summary = Run({"--summary", wav});
    ASSERT_EQ(summary.status, 0) << summary.err;
    SCOPED_TRACE(summary.err);
    const std::vector<std::string> row = WordsAfter(summary.err, "left (Hz)");
    ASSERT_GE(row.size(), 4u);
    const std::string& printed_mean = row[2];
    const std::size_t point = printed_mean.find('.');
    ASSERT_NE(point, std::string::npos);
    const double last_digit = std::pow(10.0, -static_cast<double>(printed_mean.size() - point - 1));
    EXPECT_NEAR(std::stod(printed_mean), mean, 0.5 * last_digit * (1 + 1e-9));
    EXPECT_NEAR(std::stod(row[3]), deviation, 0.5 * last_digit * (1 + 1e-9));
}

}  // namespace
