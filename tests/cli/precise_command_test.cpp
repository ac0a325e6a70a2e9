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

namespace fs = std::filesystem;
using timbralon::measure_process::ReadAll;
using timbralon::measure_process::RunResult;

namespace {

constexpr int kBlockFrames = 12000;

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// The lines of `text` without their '\n'; the text must end in one.
std::vector<std::string> Lines(const std::string& text) {
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::vector<std::string> lines = Split(text, '\n');
    lines.pop_back();
    return lines;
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
        const fs::path path = dir_ / ("tone-" + std::to_string(files_++) + ".wav");
        SF_INFO info{};
        info.samplerate = r.rate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_writef_short(file, samples.data(), static_cast<sf_count_t>(frames));
        sf_close(file);
        return path;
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
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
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

// The card's clock error cancels in the ratio to the reference, and the fifth field names it.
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
            ASSERT_EQ(fields.size(), 5u) << line;
            const int ref = 1 - c.test_channel;
            const double test = Number(fields[2 * c.test_channel]).value_or(0);
            const double test_sigma = Number(fields[2 * c.test_channel + 1]).value_or(0);
            const double measured_ref = Number(fields[2 * ref]).value_or(0);
            const double ref_sigma = Number(fields[2 * ref + 1]).value_or(0);
            const double ppm = Number(fields[4]).value_or(0);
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
        {{"--reference", "left=1000", left_only}, {true, true, false, false, true}},
        // No reference reading: nothing to correct by, no offset.
        {{"--reference", "left=1000", right_only}, {false, false, false, false, false}},
        {{"--reference", "right=1000", left_only}, {false, false, false, false, false}},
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

// CSV and JSON carry the numbers of the TAB lines, field for field, in every mode; the default
// TAB lines keep their units and are the same with --format tab and with --summary.
TEST_F(PreciseCommand, FormatsCarryTheTabNumbers) {
    const fs::path wav = Write({.left_hz = 400, .right_hz = 0, .blocks = 2});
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
         {"left_hz", "left_sigma_hz", "right_hz", "right_sigma_hz", "clock_offset_ppm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.back() + (c.mode.empty() ? "" : " " + c.mode[0]));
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
            EXPECT_EQ(Split(csv[i + 1], ','), expected[i]);
        }

        args[1] = "json";
        const std::vector<std::string> json = Lines(Run(args).out);
        ASSERT_EQ(json.size(), 2u);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto members = ParseJsonLine(json[i]);
            ASSERT_EQ(members.size(), c.names.size()) << json[i];
            for (std::size_t k = 0; k < members.size(); ++k) {
                EXPECT_EQ(members[k].first, c.names[k]);
                EXPECT_EQ(members[k].second, expected[i][k].empty() ? "null" : expected[i][k]);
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

// The summary goes to standard error after the last block, one row per printed series with
// the blocks that gave a reading.
TEST_F(PreciseCommand, SummaryOnStandardError) {
    const fs::path wav = Write({.left_hz = 1000, .right_hz = 440.5, .card_ppm = -41, .blocks = 5});
    const fs::path left_only = Write({.left_hz = 1000, .blocks = 5});
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> rows;  // label, blocks used
    };
    const std::vector<Case> cases = {
        {{wav}, {{"left (Hz)", "5"}, {"right (Hz)", "5"}}},
        {{"--precise", left_only}, {{"left (Hz)", "5"}, {"right (Hz)", "0"}}},
        {{"--reference", "left=1000", "--format", "json", wav},
         {{"left (Hz)", "5"}, {"right (Hz)", "5"}, {"offset (ppm)", "5"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        const std::string out = Run(args).out;
        args.push_back("--summary");
        const RunResult result = Run(args);
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(WordAfter(result.err, ""), "blocks");
        EXPECT_EQ(WordAfter(result.err, "Allan deviation"), "left");
        EXPECT_NE(result.err.find("tau 2 blocks"), std::string::npos);
        for (const auto& [label, blocks] : c.rows) {
            EXPECT_EQ(WordAfter(result.err, label), blocks) << label;
        }
        EXPECT_EQ(result.err.find("offset") != std::string::npos, c.rows.size() == 3);
    }
}

}  // namespace
