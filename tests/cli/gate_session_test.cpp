// A live run's lost buffers in the command-line meter's gates: the session told of frames lost
// before one of the next few blocks ends the open gate there, lets none of those blocks into a
// gate, and starts the next gate after them.
#include "measure_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "analysis.h"
#include "precise_signals.h"

namespace timbralon {
namespace {

namespace sig = signals;

// What the session prints for `blocks` blocks of two tones, told of a loss before each block in
// `gaps_before`. With options.timestamps each block comes as a live one does, its line begun
// with the time stamp "tN" of block N.
std::string Output(const MeasureOptions& options, const std::vector<int>& gaps_before, int blocks) {
    std::FILE* out = std::tmpfile();
    {
        MeasureSession session(options, out, false);
        session.Prepare(48000);
        const sig::Periodic left{.hz = 1000.25, .amplitude = 12000, .snr_db = 90};
        const sig::Periodic right{.hz = 440.5, .amplitude = 12000, .snr_db = 90};
        for (int b = 0; b < blocks; ++b) {
            for (const int gap : gaps_before) {
                // As the live loop does: the loss lies before this block or one of the four the
                // ring may still hold.
                if (gap == b) session.MarkGap(5);
            }
            const std::int64_t first = std::int64_t{b} * kFramesPerBuffer;
            const std::vector<StereoFrame> frames = sig::Stereo(
                sig::PeriodicBlock(left, 10 + b, first), sig::PeriodicBlock(right, 90 + b, first));
            if (options.timestamps) {
                session.BeginLine("t" + std::to_string(b) + '\t');
                session.Deliver()(AnalyzeBuffer(session.state(), frames.data()));
                session.EndLine(frames.data());
            } else {
                session.MeasureBlock(frames.data());
            }
        }
        session.Finish();
    }
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, out))
        text.append(buffer, got);
    std::fclose(out);
    return text;
}

std::vector<std::string> Column(const std::string& csv, std::size_t column) {
    std::vector<std::string> values;
    std::size_t at = csv.find('\n') + 1;  // past the header
    while (at < csv.size()) {
        const std::size_t end = csv.find('\n', at);
        std::string line = csv.substr(at, end - at);
        for (std::size_t i = 0; i < column; ++i) line = line.substr(line.find(',') + 1);
        values.push_back(line.substr(0, line.find(',')));
        at = end + 1;
    }
    return values;
}

TEST(GateSession, ALostBufferEndsTheGateAndTheBlocksInDoubtEnterNone) {
    MeasureOptions options;
    options.gate_seconds = 1;  // 4 blocks
    options.precise = true;
    options.format = OutputFormat::Csv;
    const std::string csv = Output(options, {6}, 16);
    // Gates: blocks 0-3 full; 4-5 ended by the loss seen at block 6; 6-9 in doubt; 10-13 full;
    // 14-15 at the end of the input.
    EXPECT_EQ(Column(csv, 4), (std::vector<std::string>{"0", "1", "2.5", "3.5"})) << csv;
    EXPECT_EQ(Column(csv, 5), (std::vector<std::string>{"1", "0.5", "1", "0.5"})) << csv;
    EXPECT_EQ(Column(csv, 6), (std::vector<std::string>{"full", "gap", "full", "end"})) << csv;
    for (const std::string& hz : Column(csv, 0)) EXPECT_NEAR(std::stod(hz), 1000.25, 1e-6);
}

// Live, with time stamps: a gate that a loss ends still says when its first and its last block
// came, as every other gate does.
TEST(GateSession, AGateALossEndsKeepsItsTimes) {
    MeasureOptions options;
    options.gate_seconds = 1;  // 4 blocks
    options.precise = true;
    options.timestamps = true;
    options.format = OutputFormat::Csv;
    const std::string csv = Output(options, {6}, 16);
    EXPECT_EQ(Column(csv, 0), (std::vector<std::string>{"t0", "t4", "t10", "t14"})) << csv;
    EXPECT_EQ(Column(csv, 1), (std::vector<std::string>{"t3", "t5", "t13", "t15"})) << csv;
    EXPECT_EQ(Column(csv, 8), (std::vector<std::string>{"full", "gap", "full", "end"})) << csv;
}

TEST(GateSession, PhaseDataSkipsTheBlocksInDoubtAndSaysThePhaseRestarts) {
    MeasureOptions options;
    options.phase_output = true;
    options.precise = true;
    const std::string text = Output(options, {3}, 10);
    // Blocks 0-2, then 3-6 in doubt, then 7-9 after a restart.
    const std::string expected_times[] = {"0.125", "0.375", "0.625", "# phase restarts",
                                          "1.875", "2.125", "2.375"};
    std::size_t at = 0;
    for (const std::string& start : expected_times) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_TRUE(text.substr(at, end - at).starts_with(start)) << text;
        at = end + 1;
    }
    EXPECT_EQ(at, text.size()) << text;
}

}  // namespace
}  // namespace timbralon
