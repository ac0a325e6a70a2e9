// Recordings played as live input: channel mapping, looping and refusal of a foreign rate.
#include "file_source.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "capture_ring.h"
#include "notification_queue.h"

namespace timbralon {
namespace {

using namespace std::chrono_literals;

// Writes `seconds` of a sine per channel (400 Hz first, 1000 Hz second) as 16-bit WAV.
std::filesystem::path WriteTone(const std::string& name, int rate, int channels, double seconds) {
    // The process id and the case name keep the temporary files of concurrent runs and of
    // different cases apart.
    const auto path = std::filesystem::temp_directory_path() /
                      ("timbralon-" + std::to_string(getpid()) + "-" + name + ".wav");
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr);
    // The frame count is truncated: 0.3 s at 48000 Hz gives 14400 frames.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<short> samples(frames * static_cast<std::size_t>(channels));
    const double hz[] = {400, 1000};
    // Samples are interleaved, with channel c of frame i at i * channels + c. hz holds two
    // entries, so channels must be 1 or 2. The amplitude is 12000 with a phase offset of 0.5 rad.
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<short>(std::lround(
                    12000 * std::sin(2 * std::numbers::pi * hz[c] * static_cast<double>(i) / rate + 0.5)));
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
    return path;
}

// A row gives the file's rate, channel count and length, whether any buffer should be recorded,
// and the exact final text expected for each target.
struct FileCase {
    const char* name;
    int file_rate;
    int channels;
    double seconds;
    bool records;
    std::map<ReadingTarget, std::string> readings;
};

class FileSourceTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileSourceTest, PlaysTheRecordingAsLiveInput) {
    const FileCase& row = GetParam();
    const auto path = WriteTone(row.name, row.file_rate, row.channels, row.seconds);
    MeterState state;
    state.SampleRate = 48000;
    ClockedSource source(RecordingProducer(path));
    NotificationQueue queue;
    std::map<ReadingTarget, std::string> readings;
    int buffers = 0;
    // The callback keeps only the latest text for each target and counts each Label1 text as one
    // buffer.
    CaptureRing ring(state, source, queue,
                     [&](ReadingTarget target, std::string_view text) {
                         readings[target] = text;
                         if (target == ReadingTarget::Label1) ++buffers;
                     },
                     [](IndicatorColour) {});
    ring.OpenCapture();
    PumpNotifications(queue, ring, std::chrono::steady_clock::now() + 1200ms);
    // The capture is closed before the file is removed, so the producer is no longer reading it.
    ring.CloseCapture();
    std::filesystem::remove(path);
    // For a refused rate, not a single Label1 text may arrive; the reading map is not compared.
    if (!row.records) {
        EXPECT_EQ(buffers, 0);
        return;
    }
    // The comparison is of whole maps, so no target outside the expected four may receive text.
    EXPECT_GE(buffers, 2);
    EXPECT_EQ(readings, row.readings);
}

// Channel 0 carries 400 Hz and appears as 2500 µs and 400.00 Гц on Label4 and Label2. Channel 1
// carries 1000 Hz and appears as 1000.0 µs and 1000.0 Гц on Label9 and Label1.
const std::map<ReadingTarget, std::string> kStereo = {
    {ReadingTarget::Label4, "2500.0 мкс"}, {ReadingTarget::Label2, "400.00 Гц"},
    {ReadingTarget::Label9, "1000.0 мкс"}, {ReadingTarget::Label1, "1000.0 Гц"}};
// A one-channel file at 400 Hz reads the same on both channel pairs.
const std::map<ReadingTarget, std::string> kMono = {
    {ReadingTarget::Label4, "2500.0 мкс"}, {ReadingTarget::Label2, "400.00 Гц"},
    {ReadingTarget::Label9, "2500.0 мкс"}, {ReadingTarget::Label1, "400.00 Гц"}};

// The 44100 Hz file differs from the meter's 48000 Hz, so that row expects no buffers.
INSTANTIATE_TEST_SUITE_P(
    Files, FileSourceTest,
    ::testing::Values(
        FileCase{"Stereo", 48000, 2, 2, true, kStereo},
        FileCase{"MonoOnBothChannels", 48000, 1, 2, true, kMono},
        // 0.3 s holds whole periods of both tones, so the loop has no seam.
        FileCase{"ShorterThanTheRunLoops", 48000, 2, 0.3, true, kStereo},
        FileCase{"OtherRateRefused", 44100, 2, 2, false, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// Opening at 48000 Hz with an unopenable path must produce no notification within 400 ms.
TEST(FileSourceTest, MissingFileRefusesEveryFormat) {
    ClockedSource source(RecordingProducer("/nonexistent/timbralon.wav"));
    NotificationQueue queue;
    MeterState state;
    state.SampleRate = 48000;
    CaptureRing ring(state, source, queue, [](ReadingTarget, std::string_view) {},
                     [](IndicatorColour) {});
    ring.OpenCapture();
    EXPECT_FALSE(queue.WaitFor(400ms));
}

}  // namespace
}  // namespace timbralon
