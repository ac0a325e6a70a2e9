// The ring recording from a real PulseAudio server: the private server of tests/sound_server.sh,
// which plays 400 Hz on the left and 1000 Hz on the right into the default source.
#include "pulse_feed.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "buffer_queue.h"
#include "capture_ring.h"
#include "cpu_time.h"
#include "notification_queue.h"
#include "server_override.h"

namespace timbralon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int SoundServer(const std::string& command) {
    return std::system((std::string(TIMBRALON_SOUND_SERVER_SCRIPT) + " " + command).c_str());
}

// What a stretch of recording gave: buffers analysed, the wall time it took, their readings.
struct Recording {
    int buffers = 0;
    double seconds = 0;
    std::vector<std::map<ReadingTarget, std::string>> readings;
};

class PulseRingTest : public ::testing::Test {
protected:
    PulseRingTest() {
        if (std::getenv("PULSE_SERVER") == nullptr)
            ADD_FAILURE() << "PULSE_SERVER is not set: run through ctest, which starts the server";
    }

    // Hands notifications to the ring until `done` holds or `timeout` passes.
    template <typename Done>
    bool PumpUntil(Done done, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            const auto now = Clock::now();
            if (now >= deadline) return false;
            if (const auto notification = queue_.WaitFor(deadline - now))
                ring_.OnBufferDone(*notification);
        }
        return true;
    }

    // Analysed buffers over `span` of wall time, after the first `settle` buffers of the
    // device (the resampler's start) have passed.
    Recording Measure(int settle, Clock::duration span) {
        EXPECT_TRUE(PumpUntil([&] { return analysed_ >= settle; }, 15s))
            << "no buffer arrived from the server";
        readings_.clear();
        Recording run;
        const int before = analysed_;
        const auto start = Clock::now();
        PumpUntil([] { return false; }, span);
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.buffers = analysed_ - before;
        run.readings = readings_;
        return run;
    }

    MeterState state_;
    BufferQueue source_{std::make_unique<PulseFeed>()};
    NotificationQueue queue_;
    int analysed_ = 0;
    std::map<ReadingTarget, std::string> current_;
    std::vector<std::map<ReadingTarget, std::string>> readings_;
    CaptureRing ring_{state_, source_, queue_,
                      [this](const BufferReading& reading) {
                          DeliverTexts(reading,
                                       [this](ReadingTarget target, std::string_view text) {
                                           current_[target] = std::string(text);
                                           if (target == ReadingTarget::Label1) {
                                               readings_.push_back(current_);
                                               ++analysed_;
                                           }
                                       });
                      },
                      [](IndicatorColour) {}};
};

const std::map<ReadingTarget, std::string> kToneReadings = {
    {ReadingTarget::Label4, "2500.0 мкс"},
    {ReadingTarget::Label2, "400.00 Гц"},
    {ReadingTarget::Label9, "1000.0 мкс"},
    {ReadingTarget::Label1, "1000.0 Гц"},
};

// The tone's readings in every buffer, and about as many buffers as the rate gives per second.
void ExpectToneAtRate(const Recording& run, std::int32_t rate) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    ASSERT_GT(run.buffers, 0);
    for (std::size_t i = 0; i < run.readings.size(); ++i)
        EXPECT_EQ(run.readings[i], kToneReadings) << "buffer " << i;
    const double expected = run.seconds * rate / kFramesPerBuffer;
    EXPECT_GE(run.buffers, expected * 0.6 - 2) << run.seconds << " s";
    EXPECT_LE(run.buffers, expected * 1.4 + 2) << run.seconds << " s";
}

class PulseRateTest : public PulseRingTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(PulseRateTest, RecordsTheToneBufferAfterBuffer) {
    state_.SampleRate = GetParam();
    ring_.OpenCapture();
    const Recording run = Measure(2, 2500ms);
    ExpectToneAtRate(run, GetParam());
    ring_.CloseCapture();
    EXPECT_EQ(source_.DroppedFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, PulseRateTest, ::testing::Values(48000, 96000, 192000),
                         [](const auto& row) { return "R" + std::to_string(row.param); });

TEST_F(PulseRingTest, RestartsBetweenRates) {
    state_.SampleRate = 48000;
    ring_.OpenCapture();
    ASSERT_TRUE(PumpUntil([&] { return analysed_ >= 1; }, 15s));
    for (const char* rate : {"192000", "96000", "48000"}) {
        ring_.RestartCapture(rate);
        analysed_ = 0;
        ExpectToneAtRate(Measure(2, 1500ms), state_.SampleRate);
    }
}

// Buffers handed back before the analysis keep the device supplied: nothing is dropped at the
// highest rate over several seconds.
TEST_F(PulseRingTest, DropsNothingAtTheHighestRate) {
    state_.SampleRate = 192000;
    ring_.OpenCapture();
    const Recording run = Measure(1, 4s);
    EXPECT_GT(run.buffers, 0);
    EXPECT_EQ(source_.DroppedFrames(), 0u);
    EXPECT_GT(source_.DeliveredFrames(), 0u);
}

// With the fine samples asked for, the stream records floats: the frames are those floats taken
// to 16 bits as every floating-point input is, and the plain readings stay the tone's. A stream
// at its source's rate brings the 16-bit tone exactly: nothing is lost on the way through floats.
class PulseFineTest : public PulseRingTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(PulseFineTest, FineSamplesRoundToTheFramesTheReadingsTake) {
    state_.SampleRate = GetParam();
    ring_.RecordFine(true);
    ring_.OpenCapture();
    ASSERT_TRUE(PumpUntil([&] { return analysed_ >= 2; }, 15s)) << "no buffer from the server";
    readings_.clear();
    const auto frames = static_cast<std::size_t>(state_.FramesPerBuffer);
    int checked = 0;
    const auto deadline = Clock::now() + 1500ms;
    while (Clock::now() < deadline) {
        const std::optional<BufferDone> done = queue_.WaitFor(deadline - Clock::now());
        if (!done) continue;
        const int before = analysed_;
        ring_.OnBufferDone(*done);
        if (analysed_ == before) continue;
        const std::optional<PreciseSamples> fine = ring_.CurrentFine();
        ASSERT_TRUE(fine);
        const StereoFrame* samples = ring_.CurrentSamples();
        const bool exact = source_.Source() && source_.Source()->RateHz ==
                                                   static_cast<std::uint32_t>(state_.SampleRate);
        for (std::size_t i = 0; i < frames; ++i) {
            const float left = fine->frames[2 * i];
            const float right = fine->frames[2 * i + 1];
            ASSERT_EQ(samples[i].left, SampleFromFloat(left / 32768.0)) << i;
            ASSERT_EQ(samples[i].right, SampleFromFloat(right / 32768.0)) << i;
            if (exact) {
                ASSERT_EQ(left, samples[i].left) << i;
                ASSERT_EQ(right, samples[i].right) << i;
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
    for (std::size_t i = 0; i < readings_.size(); ++i)
        EXPECT_EQ(readings_[i], kToneReadings) << "buffer " << i;
}

// PulseAudio's source runs at 192000 Hz, PipeWire's at 48000: one of each is resampled.
INSTANTIATE_TEST_SUITE_P(Rates, PulseFineTest, ::testing::Values(48000, 192000),
                         [](const auto& row) { return "R" + std::to_string(row.param); });

// The sample format of the server's default source as pactl reports it ("s16le", "float32le",
// ...); empty when pactl cannot tell.
std::string DefaultSourceFormat() {
    const auto output = [](const char* command) {
        std::string text;
        if (FILE* pipe = popen(command, "r")) {
            char chunk[512];
            while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
            pclose(pipe);
        }
        return text;
    };
    std::string name = output("pactl get-default-source 2>/dev/null");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    std::istringstream sources(output("pactl list short sources 2>/dev/null"));
    for (std::string line; std::getline(sources, line);) {
        std::istringstream fields(line);
        std::string index, source, driver, format;
        fields >> index >> source >> driver >> format;
        if (!name.empty() && source == name) return format;
    }
    return {};
}

// Records the step of every FineFrames call of a fine stream.
class StepSink : public FrameSink {
public:
    void Frames(const StereoFrame*, std::size_t) override {}
    void FineFrames(const StereoFrame*, const float*, double step, std::size_t count) override {
        const std::lock_guard lock(mutex_);
        steps_.emplace_back(step, count);
        arrived_.notify_all();
    }
    bool WantsFine() const override { return true; }
    void Gap(std::size_t) override {}
    void StateChanged(FeedState) override {}

    // The steps of the calls made by the time `frames` frames have come, or `timeout` passed.
    std::vector<double> StepsOver(std::size_t frames, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] {
            std::size_t total = 0;
            for (const auto& [step, count] : steps_) total += count;
            return total >= frames;
        });
        std::vector<double> steps;
        for (const auto& [step, count] : steps_) steps.push_back(step);
        return steps;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<double, std::size_t>> steps_;
};

// The stream's very first frames already carry the quantisation step of the source it records:
// the feed asks the server for the source before the stream starts.
TEST(PulseFeedStep, TheFirstFramesCarryTheSourcesStep) {
    const std::string format = DefaultSourceFormat();
    const std::map<std::string, double> steps = {{"s16le", 1},
                                                 {"s24le", 1.0 / 256},
                                                 {"s24-32le", 1.0 / 256},
                                                 {"s32le", 1.0 / 65536},
                                                 {"float32le", 0}};
    ASSERT_TRUE(steps.count(format)) << "the default source's format: '" << format << "'";
    for (const std::uint32_t rate : {48000u, 192000u}) {
        SCOPED_TRACE(rate);
        PulseFeed feed;
        StepSink sink;
        feed.Start(MakeCaptureFormat(static_cast<std::int32_t>(rate)), sink);
        const std::vector<double> seen = sink.StepsOver(2 * kFramesPerBuffer, 15s);
        feed.Stop();
        ASSERT_FALSE(seen.empty()) << "no frames from the server";
        for (std::size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], steps.at(format)) << "call " << i << " of " << seen.size();
    }
}

// A listening socket that never accepts: a server that hangs before it answers.
class SilentSocket {
public:
    SilentSocket() {
        path_ = "/tmp/timbralon-silent-" + std::to_string(getpid());
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 4);
    }
    ~SilentSocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    std::string Server() const { return "unix:" + path_; }

private:
    std::string path_;
    int fd_ = -1;
};

struct QuietCase {
    const char* name;
    std::string rate;
    enum { Running, Missing, Hanging } server;
    FeedState state;  // what the feed reports after 2 s
};

class QuietDeviceTest : public PulseRingTest, public ::testing::WithParamInterface<QuietCase> {};

// A rate the server refuses, no server and a server that never answers: the open returns at
// once, no buffer arrives, the close returns, and the next restart records again.
TEST_P(QuietDeviceTest, NoNotificationsThenARestartRecordsAgain) {
    const QuietCase& row = GetParam();
    {
        SilentSocket silent;
        std::optional<ServerOverride> override;
        if (row.server == QuietCase::Missing) override.emplace("unix:/nonexistent/timbralon");
        if (row.server == QuietCase::Hanging) override.emplace(silent.Server());
        ring_.RestartCapture(row.rate);
        EXPECT_TRUE(ring_.IsOpen());
        const double cpu_before = ProcessCpuSeconds();
        EXPECT_FALSE(PumpUntil([&] { return analysed_ > 0; }, 2s));
        EXPECT_LT(ProcessCpuSeconds() - cpu_before, 0.5) << "busy while waiting for nothing";
        EXPECT_EQ(source_.State(), row.state);
        ring_.CloseCapture();
    }
    ring_.RestartCapture("48000");
    ASSERT_TRUE(PumpUntil([&] { return analysed_ > 1; }, 15s));
    EXPECT_EQ(readings_.back(), kToneReadings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuietDeviceTest,
    ::testing::Values(
        QuietCase{"RateZero", "0", QuietCase::Running, FeedState::Refused},
        QuietCase{"RateOne", "1", QuietCase::Running, FeedState::Refused},
        QuietCase{"RateAboveTheServerLimit", "400000", QuietCase::Running, FeedState::Refused},
        QuietCase{"NegativeRate", "-48000", QuietCase::Running, FeedState::Refused},
        QuietCase{"NoServer", "48000", QuietCase::Missing, FeedState::NoServer},
        // Given up on only after 5 s.
        QuietCase{"ServerNeverAnswers", "48000", QuietCase::Hanging, FeedState::Connecting}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PulseRingTest, ServerDyingStopsTheReadingsUntilARestartAfterItsReturn) {
    state_.SampleRate = 96000;
    ring_.OpenCapture();
    ASSERT_TRUE(PumpUntil([&] { return analysed_ >= 2; }, 15s));

    ASSERT_EQ(SoundServer("stop"), 0);
    // What was already posted may still arrive; after that, nothing, and no busy waiting.
    PumpUntil([] { return false; }, 500ms);
    const int after_death = analysed_;
    const double cpu_before = ProcessCpuSeconds();
    PumpUntil([] { return false; }, 3s);
    EXPECT_EQ(analysed_, after_death);
    EXPECT_LT(ProcessCpuSeconds() - cpu_before, 0.5) << "busy after the server died";
    EXPECT_FALSE(source_.IsRecording());
    EXPECT_EQ(source_.State(), FeedState::ServerLost);

    // A restart while the server is away opens a device that stays quiet.
    ring_.RestartCapture("48000");
    EXPECT_FALSE(PumpUntil([&] { return analysed_ > after_death; }, 1s));

    ASSERT_EQ(SoundServer("start"), 0);
    EXPECT_FALSE(PumpUntil([&] { return analysed_ > after_death; }, 1s))
        << "the device reconnected by itself";
    ring_.RestartCapture("48000");
    ASSERT_TRUE(PumpUntil([&] { return analysed_ > after_death + 2; }, 15s));
    EXPECT_EQ(readings_.back(), kToneReadings);
}

}  // namespace
}  // namespace timbralon
