// The ALSA feed against capture PCMs made for the test: the test card of alsa_test_pcm.cpp
// (real time, one format, overruns, stalls, unplugging) under ALSA's `file` PCM, whose `infile`
// plays samples written here into the stream. ALSA reads a private configuration file
// (ALSA_CONFIG_PATH), so nothing of the machine's sound setup takes part.
#include "alsa_feed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "fallback_feed.h"
#include "pulse_feed.h"
#include "server_override.h"

namespace timbralon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything a feed told its sink, for the test thread to wait on.
class RecordingSink final : public FrameSink {
public:
    void Frames(const StereoFrame* frames, std::size_t count) override {
        std::lock_guard lock(mutex_);
        if (ended_) frames_after_end_ += count;
        frames_.insert(frames_.end(), frames, frames + count);
        changed_.notify_all();
    }
    void Gap(std::size_t lost_frames) override {
        std::lock_guard lock(mutex_);
        gaps_.push_back({frames_.size(), lost_frames});
        changed_.notify_all();
    }
    void StateChanged(FeedState state) override {
        std::lock_guard lock(mutex_);
        states_.push_back(state);
        ended_ = state != FeedState::Recording && state != FeedState::RecordingFallback;
        changed_.notify_all();
    }

    template <typename Done>
    bool WaitUntil(Done done, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(*this); });
    }
    // Only while the feed is stopped, or inside WaitUntil's predicate.
    struct GapAt {
        std::size_t after_frames;
        std::size_t lost_frames;
    };
    std::vector<StereoFrame> frames_;
    std::vector<GapAt> gaps_;
    std::vector<FeedState> states_;
    std::size_t frames_after_end_ = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// One capture PCM of the test card: the format it offers, its channels, and one stretch of
// samples in that format with the 16-bit frames they must come out as.
struct DeviceRow {
    const char* name;
    const char* format;
    int channels;
    std::vector<std::uint8_t> samples;
    std::vector<StereoFrame> expected;
};

template <typename T>
void Append(std::vector<std::uint8_t>& bytes, T value, std::size_t width = sizeof(T)) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof raw);
    bytes.insert(bytes.end(), raw, raw + width);
}

template <typename T>
std::vector<std::uint8_t> Samples(std::initializer_list<T> values, std::size_t width = sizeof(T)) {
    std::vector<std::uint8_t> bytes;
    for (T value : values) Append(bytes, value, width);
    return bytes;
}

// Each row holds ordinary values, full scale both ways, and values halfway between two 16-bit
// steps (rounded upwards), in the format's own layout.
std::vector<DeviceRow> DeviceRows() {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    return {
        {.name = "s16_stereo",
         .format = "S16_LE",
         .channels = 2,
         .samples = Samples<std::int16_t>({1000, -1000, 32767, -32768, 0, 1}),
         .expected = {{1000, -1000}, {32767, -32768}, {0, 1}}},
        {.name = "s32_stereo",
         .format = "S32_LE",
         .channels = 2,
         .samples = Samples<std::int32_t>({1000 << 16, -1000 << 16, 0x7fffffff,
                                           std::numeric_limits<std::int32_t>::min(), 0x00017fff,
                                           0x00018000, -0x00018000, -0x00018001}),
         .expected = {{1000, -1000}, {32767, -32768}, {1, 2}, {-1, -2}}},
        // The top byte of a 4-byte 24-bit sample is no part of it: garbage there changes nothing.
        {.name = "s24_stereo",
         .format = "S24_LE",
         .channels = 2,
         .samples = Samples<std::uint32_t>(
             {0x0003e800u, 0xabfc1800u, 0x557fffffu, 0x00800000u, 0x0000017fu, 0xff000180u}),
         .expected = {{1000, -1000}, {32767, -32768}, {1, 2}}},
        {.name = "s24_packed_stereo",
         .format = "S24_3LE",
         .channels = 2,
         .samples = Samples<std::uint32_t>(
             {0x0003e800u, 0x00fc1800u, 0x007fffffu, 0x00800000u, 0x0000017fu, 0x00000180u}, 3),
         .expected = {{1000, -1000}, {32767, -32768}, {1, 2}}},
        {.name = "float_stereo",
         .format = "FLOAT_LE",
         .channels = 2,
         .samples = Samples<float>({1000.0f / 32768, -1000.0f / 32768, 1.0f, -1.0f, 2.0f, kNan,
                                    0.6f / 32768, -0.6f / 32768}),
         .expected = {{1000, -1000}, {32767, -32768}, {32767, 0}, {1, -1}}},
        {.name = "s16_mono",
         .format = "S16_LE",
         .channels = 1,
         .samples = Samples<std::int16_t>({1000, -1000, 32767}),
         .expected = {{1000, 1000}, {-1000, -1000}, {32767, 32767}}},
    };
}

constexpr std::uint32_t kRate = 48000;
// The stretch is repeated for longer than any test records.
constexpr int kRepeats = 20000;

class AlsaFeedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = fs::temp_directory_path() / ("timbralon-alsa-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        std::ofstream config(folder_ / "asound.conf");
        config << "pcm_type.timbralon_test { lib \"" << TIMBRALON_ALSA_TEST_PCM << "\" }\n";
        for (const DeviceRow& row : DeviceRows()) {
            const fs::path infile = folder_ / (std::string(row.name) + ".raw");
            std::ofstream samples(infile, std::ios::binary);
            for (int i = 0; i < kRepeats; ++i)
                samples.write(reinterpret_cast<const char*>(row.samples.data()),
                              static_cast<std::streamsize>(row.samples.size()));
            config << "pcm." << row.name << " { type file slave.pcm { type timbralon_test format "
                   << row.format << " channels " << row.channels
                   << " } file \"/dev/null\" format raw infile \"" << infile.string()
                   << "\" hint.description \"Test card, " << row.format << "\" }\n";
        }
        // A card that takes 44100 Hz only; one whose reader stalls once, for 0.8 s, half a
        // second in (the feed asks for half a second of device buffer); one unplugged a
        // quarter of a second in.
        config << "pcm.only_44100 { type timbralon_test rate 44100 }\n"
                  "pcm.stalling { type timbralon_test stall_at 24000 stall_ms 800 }\n"
                  "pcm.unplugged { type timbralon_test unplug_at 12000 }\n"
                  "pcm.playback_only { type null hint { description \"Out\" show on } }\n";
        config.close();
        setenv("ALSA_CONFIG_PATH", (folder_ / "asound.conf").c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(folder_); }

    static fs::path folder_;
    RecordingSink sink_;
};

fs::path AlsaFeedTest::folder_;

bool Ended(const RecordingSink& sink) {
    return !sink.states_.empty() && sink.states_.back() != FeedState::Recording &&
           sink.states_.back() != FeedState::RecordingFallback;
}

class AlsaFormatTest : public AlsaFeedTest, public ::testing::WithParamInterface<DeviceRow> {};

TEST_P(AlsaFormatTest, RecordsTheDevicesSamplesAsSixteenBitStereo) {
    const DeviceRow& row = GetParam();
    const std::size_t wanted = row.expected.size() * 3;
    AlsaFeed feed(row.name);
    feed.Start(MakeCaptureFormat(kRate), sink_);
    ASSERT_TRUE(sink_.WaitUntil(
        [&](const RecordingSink& sink) { return sink.frames_.size() >= wanted || Ended(sink); }));
    const std::optional<AlsaStreamFormat> format = feed.StreamFormat();
    feed.Stop();
    ASSERT_EQ(sink_.states_, std::vector{FeedState::Recording});
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sample_format, row.format);
    EXPECT_EQ(format->channels, static_cast<unsigned>(row.channels));
    for (std::size_t i = 0; i < wanted; ++i) {
        const StereoFrame& expected = row.expected[i % row.expected.size()];
        ASSERT_EQ(sink_.frames_[i].left, expected.left) << "frame " << i;
        ASSERT_EQ(sink_.frames_[i].right, expected.right) << "frame " << i;
    }
    EXPECT_TRUE(sink_.gaps_.empty());
}

INSTANTIATE_TEST_SUITE_P(Devices, AlsaFormatTest, ::testing::ValuesIn(DeviceRows()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(AlsaFeedTest, ARateTheDeviceDoesNotTakeIsRefusedNotResampled) {
    AlsaFeed feed("only_44100");
    feed.Start(MakeCaptureFormat(48000), sink_);
    ASSERT_TRUE(sink_.WaitUntil(Ended));
    feed.Stop();
    EXPECT_EQ(sink_.states_, std::vector{FeedState::Refused});
    EXPECT_FALSE(feed.StreamFormat());

    RecordingSink own_rate;
    feed.Start(MakeCaptureFormat(44100), own_rate);
    EXPECT_TRUE(
        own_rate.WaitUntil([](const RecordingSink& sink) { return !sink.frames_.empty(); }));
    feed.Stop();
    EXPECT_EQ(own_rate.states_, std::vector{FeedState::Recording});
}

TEST_F(AlsaFeedTest, ANameAlsaDoesNotKnowIsNoSource) {
    AlsaFeed feed("no_such_device");
    feed.Start(MakeCaptureFormat(kRate), sink_);
    ASSERT_TRUE(sink_.WaitUntil(Ended));
    feed.Stop();
    EXPECT_EQ(sink_.states_, std::vector{FeedState::NoSource});
    EXPECT_TRUE(AlsaOpenError("no_such_device"));
    EXPECT_FALSE(AlsaOpenError("s16_stereo"));
}

// The reader stalls for 0.8 s while the device holds 0.5 s: the device overruns, the frames it
// could not keep are one gap, and recording goes on.
TEST_F(AlsaFeedTest, AnOverrunIsAGapOfTheFramesLost) {
    AlsaFeed feed("stalling");
    feed.Start(MakeCaptureFormat(kRate), sink_);
    ASSERT_TRUE(sink_.WaitUntil(
        [](const RecordingSink& sink) {
            return Ended(sink) || (!sink.gaps_.empty() &&
                                   sink.frames_.size() > sink.gaps_[0].after_frames + kRate);
        },
        10s));
    feed.Stop();
    EXPECT_EQ(sink_.states_, std::vector{FeedState::Recording});
    ASSERT_EQ(sink_.gaps_.size(), 1u);
    // The stall's frames less what the stalled read still brought (at most half a buffer of the
    // meter), and no more than a fifth of a second besides.
    const double stalled_frames = 0.8 * kRate;
    EXPECT_GE(sink_.gaps_[0].lost_frames, stalled_frames - kFramesPerBuffer / 2);
    EXPECT_LE(sink_.gaps_[0].lost_frames, stalled_frames + 0.2 * kRate);
}

TEST_F(AlsaFeedTest, AnUnpluggedDeviceIsALostInput) {
    AlsaFeed feed("unplugged");
    feed.Start(MakeCaptureFormat(kRate), sink_);
    ASSERT_TRUE(sink_.WaitUntil(Ended));
    feed.Stop();
    EXPECT_EQ(sink_.states_, (std::vector{FeedState::Recording, FeedState::InputLost}));
    EXPECT_EQ(sink_.frames_after_end_, 0u);
    EXPECT_GT(sink_.frames_.size(), 0u);
    EXPECT_LE(sink_.frames_.size(), 12000u);
}

TEST_F(AlsaFeedTest, StopEndsARecordingAtOnceAndAStartAfterItRecordsAgain) {
    AlsaFeed feed("s16_stereo");
    for (int start = 0; start < 3; ++start) {
        RecordingSink sink;
        feed.Start(MakeCaptureFormat(kRate), sink);
        ASSERT_TRUE(sink.WaitUntil([](const RecordingSink& s) { return !s.frames_.empty(); }));
        const auto before = std::chrono::steady_clock::now();
        feed.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
        EXPECT_FALSE(feed.StreamFormat());
    }
}

TEST_F(AlsaFeedTest, ListsThePcmsThatRecordWithTheirDescriptions) {
    const std::vector<AlsaDeviceDescription> devices = ListAlsaCaptureDevices();
    bool found = false;
    for (const AlsaDeviceDescription& device : devices) {
        if (device.name == "s24_packed_stereo") {
            found = true;
            EXPECT_EQ(device.description, "Test card, S24_3LE");
        }
    }
    EXPECT_TRUE(found);
}

// Points libpulse at a server that is not there.
constexpr const char* kNoServer = "unix:/nonexistent/timbralon-no-server";

TEST_F(AlsaFeedTest, WithoutAServerTheFallbackRecordsAndSaysSo) {
    const ServerOverride no_server(kNoServer);
    FallbackFeed feed(std::make_unique<PulseFeed>("alsa_feed_test"),
                      std::make_unique<AlsaFeed>("s16_stereo"));
    feed.Start(MakeCaptureFormat(kRate), sink_);
    ASSERT_TRUE(sink_.WaitUntil(
        [](const RecordingSink& sink) { return sink.frames_.size() >= 3 || Ended(sink); }));
    feed.Stop();
    EXPECT_TRUE(feed.UsesFallback());
    EXPECT_EQ(sink_.states_, std::vector{FeedState::RecordingFallback});
    ASSERT_GE(sink_.frames_.size(), 3u);
    EXPECT_EQ(sink_.frames_[1].left, 32767);
}

// No server and no fallback device: what the user meets is still that no server answers.
TEST_F(AlsaFeedTest, WithoutAServerOrAFallbackDeviceThereIsNoServer) {
    const ServerOverride no_server(kNoServer);
    FallbackFeed feed(std::make_unique<PulseFeed>("alsa_feed_test"),
                      std::make_unique<AlsaFeed>("no_such_device"));
    feed.Start(MakeCaptureFormat(kRate), sink_);
    ASSERT_TRUE(sink_.WaitUntil(Ended));
    feed.Stop();
    EXPECT_EQ(sink_.states_, std::vector{FeedState::NoServer});
}

}  // namespace
}  // namespace timbralon
