#include "alsa_feed.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "thread_priority.h"

namespace timbralon {

namespace {

// Reading half a buffer at a time, a buffer is complete at most a quarter of its time after its
// last frame came in, and the thread wakes 8 to 32 times a second. The device's own buffer holds
// half a second, or four reads where that is more.
constexpr snd_pcm_uframes_t kPeriodFrames = kFramesPerBuffer / 2;
constexpr unsigned kMinPeriods = 4;
constexpr double kDeviceBufferSeconds = 0.5;
// A device that brings nothing for this long is asked for its state, so that one that went away
// without a poll error is still noticed.
constexpr int kPollTimeoutMs = 1000;

// The device's formats in the order they are taken: the meter's own first, then the widest; for
// a sink that wants the full resolution, the 16-bit one last.
enum class SampleKind { S16, S32, S24, S24Packed, Float };
struct OfferedFormat {
    snd_pcm_format_t alsa;
    SampleKind kind;
};
constexpr OfferedFormat kFormats[] = {
    {SND_PCM_FORMAT_S16_LE, SampleKind::S16},     {SND_PCM_FORMAT_S32_LE, SampleKind::S32},
    {SND_PCM_FORMAT_S24_LE, SampleKind::S24},     {SND_PCM_FORMAT_S24_3LE, SampleKind::S24Packed},
    {SND_PCM_FORMAT_FLOAT_LE, SampleKind::Float},
};

// libasound writes its errors to standard error unless told otherwise; the programs say in their
// own words what went wrong.
void QuietErrorHandler(const char*, int, const char*, int, const char*, ...) {}

void SilenceLibraryErrors() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&QuietErrorHandler); });
}

std::int16_t Clamp16(std::int64_t value) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767));
}

// Samples wider than 16 bits are rounded to the nearest 16-bit value, halves upwards, and full
// scale stays full scale instead of wrapping.
std::int16_t Round16(std::int32_t value, int extra_bits) {
    return Clamp16((static_cast<std::int64_t>(value) + (std::int64_t{1} << (extra_bits - 1))) >>
                   extra_bits);
}

std::int16_t ReadSample(const std::uint8_t* bytes, SampleKind kind) {
    switch (kind) {
    case SampleKind::S16: {
        std::int16_t value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    case SampleKind::S32: {
        std::int32_t value;
        std::memcpy(&value, bytes, sizeof value);
        return Round16(value, 16);
    }
    case SampleKind::S24: {
        // 24 bits in the low three bytes of four; the top byte is not part of the sample.
        std::uint32_t value;
        std::memcpy(&value, bytes, sizeof value);
        return Round16(static_cast<std::int32_t>(value << 8) >> 8, 8);
    }
    case SampleKind::S24Packed: {
        const std::uint32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
        return Round16(static_cast<std::int32_t>(value << 8) >> 8, 8);
    }
    case SampleKind::Float: {
        float value;
        std::memcpy(&value, bytes, sizeof value);
        return std::isnan(value) ? std::int16_t{0} : SampleFromFloat(value);
    }
    }
    return 0;
}

// The same sample at its full resolution, in units of the 16-bit sample; `rounded` is
// ReadSample's, which a float that is no finite number keeps.
float ReadFineSample(const std::uint8_t* bytes, SampleKind kind, std::int16_t rounded) {
    switch (kind) {
    case SampleKind::S16:
        return rounded;
    case SampleKind::S32: {
        std::int32_t value;
        std::memcpy(&value, bytes, sizeof value);
        return static_cast<float>(value / 65536.0);
    }
    case SampleKind::S24: {
        std::uint32_t value;
        std::memcpy(&value, bytes, sizeof value);
        return static_cast<float>((static_cast<std::int32_t>(value << 8) >> 8) / 256.0);
    }
    case SampleKind::S24Packed: {
        const std::uint32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
        return static_cast<float>((static_cast<std::int32_t>(value << 8) >> 8) / 256.0);
    }
    case SampleKind::Float: {
        float value;
        std::memcpy(&value, bytes, sizeof value);
        return std::isfinite(value) ? value * 32768.0f : rounded;
    }
    }
    return rounded;
}

// The quantisation step of each kind in units of the 16-bit sample.
double FineStep(SampleKind kind) {
    switch (kind) {
    case SampleKind::S16:
        return 1;
    case SampleKind::S32:
        return 1.0 / 65536;
    case SampleKind::S24:
    case SampleKind::S24Packed:
        return 1.0 / 256;
    case SampleKind::Float:
        return 0;
    }
    return 1;
}

int SampleBytes(SampleKind kind) {
    switch (kind) {
    case SampleKind::S16:
        return 2;
    case SampleKind::S24Packed:
        return 3;
    default:
        return 4;
    }
}

}  // namespace

// Everything but construction, Stop and StreamFormat runs on the capture thread.
struct AlsaFeed::Stream {
    std::string pcm_name;
    std::uint32_t rate = 0;
    FrameSink* sink = nullptr;
    bool fine = false;  // the sink wants the samples at full resolution too
    int wake_fd = -1;   // readable once Stop wants the thread to end
    std::thread thread;

    mutable std::mutex format_mutex;
    std::optional<AlsaStreamFormat> format;  // once recording

    snd_pcm_t* pcm = nullptr;
    SampleKind kind = SampleKind::S16;
    unsigned channels = 2;
    std::vector<std::uint8_t> raw;
    std::vector<StereoFrame> frames;
    std::vector<float> fine_samples;  // with `fine`, two a frame
    // Where the stream stood when the device was last read empty (of whole periods): what an
    // overrun lost is the frames left in the device then and those recorded since, less those
    // read since.
    std::chrono::steady_clock::time_point emptied_at;
    std::uint64_t left_when_emptied = 0;
    std::uint64_t read_since_emptied = 0;

    void Run();
    // The state to report when the device cannot record, or nothing when it can.
    std::optional<FeedState> Configure();
    // Reads what the device has; false when the stream ended.
    bool ReadAvailable();
    // After an error of the device: true when the stream goes on.
    bool Recover(int error);
    void StartDevice();
    void Deliver(const std::uint8_t* bytes, std::size_t count);
};

std::optional<FeedState> AlsaFeed::Stream::Configure() {
    snd_pcm_hw_params_t* params = nullptr;
    if (snd_pcm_hw_params_malloc(&params) < 0) return FeedState::Refused;
    const std::unique_ptr<snd_pcm_hw_params_t, void (*)(snd_pcm_hw_params_t*)> owned(
        params, &snd_pcm_hw_params_free);
    if (snd_pcm_hw_params_any(pcm, params) < 0) return FeedState::Refused;
    // The card's own rate or nothing: a resampled stream would read the card's clock wrongly and
    // lose what lies above the card's band.
    snd_pcm_hw_params_set_rate_resample(pcm, params, 0);
    if (snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return FeedState::Refused;
    const OfferedFormat* chosen = nullptr;
    for (const OfferedFormat& offered : kFormats) {
        if (fine && offered.kind == SampleKind::S16) continue;
        if (snd_pcm_hw_params_test_format(pcm, params, offered.alsa) == 0) {
            chosen = &offered;
            break;
        }
    }
    if (chosen == nullptr && fine &&
        snd_pcm_hw_params_test_format(pcm, params, kFormats[0].alsa) == 0) {
        chosen = &kFormats[0];
    }
    if (chosen == nullptr || snd_pcm_hw_params_set_format(pcm, params, chosen->alsa) < 0)
        return FeedState::Refused;
    kind = chosen->kind;
    if (snd_pcm_hw_params_test_channels(pcm, params, 2) == 0) {
        channels = 2;
    } else if (snd_pcm_hw_params_test_channels(pcm, params, 1) == 0) {
        channels = 1;
    } else if (snd_pcm_hw_params_get_channels_min(params, &channels) < 0) {
        return FeedState::Refused;
    }
    if (snd_pcm_hw_params_set_channels(pcm, params, channels) < 0) return FeedState::Refused;
    if (snd_pcm_hw_params_set_rate(pcm, params, rate, 0) < 0) return FeedState::Refused;
    snd_pcm_uframes_t period = kPeriodFrames;
    snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr);
    snd_pcm_uframes_t buffer = std::max<snd_pcm_uframes_t>(
        period * kMinPeriods, static_cast<snd_pcm_uframes_t>(rate * kDeviceBufferSeconds));
    snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer);
    if (snd_pcm_hw_params(pcm, params) < 0) return FeedState::Refused;
    snd_pcm_hw_params_get_period_size(params, &period, nullptr);
    raw.resize(period * channels * static_cast<std::size_t>(SampleBytes(kind)));
    frames.resize(period);
    if (fine) fine_samples.resize(2 * period);
    std::lock_guard lock(format_mutex);
    format = AlsaStreamFormat{snd_pcm_format_name(chosen->alsa), channels};
    return std::nullopt;
}

void AlsaFeed::Stream::StartDevice() {
    snd_pcm_start(pcm);
    emptied_at = std::chrono::steady_clock::now();
    left_when_emptied = 0;
    read_since_emptied = 0;
}

void AlsaFeed::Stream::Deliver(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t sample_bytes = static_cast<std::size_t>(SampleBytes(kind));
    const std::size_t frame_bytes = sample_bytes * channels;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* frame = bytes + i * frame_bytes;
        const std::int16_t left = ReadSample(frame, kind);
        frames[i] = {left, channels == 1 ? left : ReadSample(frame + sample_bytes, kind)};
        if (fine) {
            const float fine_left = ReadFineSample(frame, kind, left);
            fine_samples[2 * i] = fine_left;
            fine_samples[2 * i + 1] =
                channels == 1 ? fine_left
                              : ReadFineSample(frame + sample_bytes, kind, frames[i].right);
        }
    }
    if (fine) {
        sink->FineFrames(frames.data(), fine_samples.data(), FineStep(kind), count);
    } else {
        sink->Frames(frames.data(), count);
    }
}

bool AlsaFeed::Stream::Recover(int error) {
    if (error == -EAGAIN) return true;
    if (error != -EPIPE || snd_pcm_prepare(pcm) < 0) {
        // Unplugged (-ENODEV), suspended (-ESTRPIPE) or broken otherwise.
        sink->StateChanged(FeedState::InputLost);
        return false;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - emptied_at).count();
    const auto recorded =
        left_when_emptied + static_cast<std::uint64_t>(std::llround(seconds * rate));
    StartDevice();
    sink->Gap(static_cast<std::size_t>(recorded - std::min(recorded, read_since_emptied)));
    return true;
}

bool AlsaFeed::Stream::ReadAvailable() {
    for (;;) {
        const snd_pcm_sframes_t count = snd_pcm_readi(pcm, raw.data(), frames.size());
        if (count == -EAGAIN) {
            emptied_at = std::chrono::steady_clock::now();
            const snd_pcm_sframes_t left = snd_pcm_avail_update(pcm);
            left_when_emptied = left > 0 ? static_cast<std::uint64_t>(left) : 0;
            read_since_emptied = 0;
            return true;
        }
        if (count < 0) return Recover(static_cast<int>(count));
        Deliver(raw.data(), static_cast<std::size_t>(count));
        read_since_emptied += static_cast<std::uint64_t>(count);
    }
}

void AlsaFeed::Stream::Run() {
    SilenceLibraryErrors();
    const int opened =
        snd_pcm_open(&pcm, pcm_name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened < 0) {
        pcm = nullptr;
        const bool unknown = opened == -ENOENT || opened == -ENODEV || opened == -ENXIO;
        sink->StateChanged(unknown ? FeedState::NoSource : FeedState::Refused);
        return;
    }
    if (const std::optional<FeedState> refusal = Configure()) {
        sink->StateChanged(*refusal);
        return;
    }
    const int descriptors = snd_pcm_poll_descriptors_count(pcm);
    std::vector<pollfd> polled(1 + static_cast<std::size_t>(std::max(descriptors, 0)));
    polled[0] = {wake_fd, POLLIN, 0};
    snd_pcm_poll_descriptors(pcm, polled.data() + 1, static_cast<unsigned>(descriptors));
    RaiseThreadPriority();
    sink->StateChanged(FeedState::Recording);
    // Recorded at the card's own rate, so only a mono card has anything to tell.
    sink->SourceFound({.RateHz = rate, .Channels = channels});
    StartDevice();
    for (;;) {
        const int ready = poll(polled.data(), polled.size(), kPollTimeoutMs);
        if (ready < 0 && errno != EINTR) {
            sink->StateChanged(FeedState::InputLost);
            return;
        }
        if (polled[0].revents != 0) return;
        unsigned short events = 0;
        if (ready > 0) {
            snd_pcm_poll_descriptors_revents(pcm, polled.data() + 1,
                                             static_cast<unsigned>(descriptors), &events);
        }
        // A poll error or a quiet second: the read finds out whether the device overran or went
        // away.
        if (ready > 0 && (events & (POLLIN | POLLERR)) == 0) continue;
        if (!ReadAvailable()) return;
    }
}

AlsaFeed::AlsaFeed(std::string pcm_name) : pcm_name_(std::move(pcm_name)) {}

AlsaFeed::~AlsaFeed() { Stop(); }

void AlsaFeed::Start(const CaptureFormat& format, FrameSink& sink) {
    Stop();
    if (!IsStereo16(format)) {
        sink.StateChanged(FeedState::Refused);
        return;
    }
    auto stream = std::make_unique<Stream>();
    stream->pcm_name = pcm_name_;
    stream->rate = format.SamplesPerSec;
    stream->sink = &sink;
    stream->fine = sink.WantsFine();
    stream->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stream->wake_fd < 0) {
        sink.StateChanged(FeedState::Refused);
        return;
    }
    stream_ = std::move(stream);
    stream_->thread = std::thread([stream = stream_.get()] { stream->Run(); });
}

void AlsaFeed::Stop() {
    if (!stream_) return;
    const std::uint64_t wake = 1;
    [[maybe_unused]] const ssize_t written = write(stream_->wake_fd, &wake, sizeof wake);
    stream_->thread.join();
    if (stream_->pcm != nullptr) snd_pcm_close(stream_->pcm);
    close(stream_->wake_fd);
    stream_.reset();
}

std::optional<AlsaStreamFormat> AlsaFeed::StreamFormat() const {
    if (!stream_) return std::nullopt;
    std::lock_guard lock(stream_->format_mutex);
    return stream_->format;
}

std::vector<AlsaDeviceDescription> ListAlsaCaptureDevices() {
    SilenceLibraryErrors();
    std::vector<AlsaDeviceDescription> devices;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return devices;
    for (void** hint = hints; *hint != nullptr; ++hint) {
        const std::unique_ptr<char, void (*)(void*)> name(snd_device_name_get_hint(*hint, "NAME"),
                                                          &std::free);
        const std::unique_ptr<char, void (*)(void*)> io(snd_device_name_get_hint(*hint, "IOID"),
                                                        &std::free);
        const std::unique_ptr<char, void (*)(void*)> description(
            snd_device_name_get_hint(*hint, "DESC"), &std::free);
        // No direction given means both.
        if (name == nullptr || (io != nullptr && std::strcmp(io.get(), "Input") != 0)) continue;
        std::string text = description ? description.get() : "";
        std::replace(text.begin(), text.end(), '\n', ' ');
        devices.push_back({name.get(), std::move(text)});
    }
    snd_device_name_free_hint(hints);
    return devices;
}

std::optional<std::string> AlsaOpenError(const std::string& pcm_name) {
    SilenceLibraryErrors();
    snd_pcm_t* pcm = nullptr;
    const int opened =
        snd_pcm_open(&pcm, pcm_name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened < 0) return snd_strerror(opened);
    snd_pcm_close(pcm);
    return std::nullopt;
}

}  // namespace timbralon
