// An ALSA capture PCM for the tests, loaded by libasound as a plugin (`type timbralon_test`): a
// sound card that is not there, keeping real time with a timer, offering one sample format, one
// channel count and optionally one rate, and on request misbehaving as cards do: a reader that is
// late overruns it, and it can stall its reader once or be unplugged. It records silence; an
// ALSA `file` PCM on top of it with an `infile` plays a recording into the stream.
//
//   pcm_type.timbralon_test { lib "/path/to/libasound_module_pcm_timbralon_test.so" }
//   pcm.card {
//       type timbralon_test
//       format S24_3LE     # ALSA's name; S16_LE when not given
//       channels 1         # 2 when not given
//       rate 44100         # every rate from 4000 to 384000 when not given
//       stall_at 48000     # at this frame the next read takes stall_ms longer
//       stall_ms 700
//       unplug_at 96000    # at this frame the card is gone
//   }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct TestPcm {
    snd_pcm_ioplug_t io{};
    int timer_fd = -1;
    bool running = false;
    Clock::time_point started;
    std::uint64_t frames_before = 0;  // of earlier runs, since the PCM was opened
    long long stall_at = -1;
    long long stall_ms = 0;
    long long unplug_at = -1;

    std::uint64_t RunFrames() const {
        if (!running) return 0;
        const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        return static_cast<std::uint64_t>(elapsed * io.rate);
    }
};

TestPcm& Of(snd_pcm_ioplug_t* io) { return *static_cast<TestPcm*>(io->private_data); }

void ArmTimer(TestPcm& pcm, bool on) {
    itimerspec period_timer{};
    if (on) {
        const long long period_ns =
            static_cast<long long>(pcm.io.period_size) * 1'000'000'000LL / pcm.io.rate;
        period_timer.it_interval.tv_sec = period_ns / 1'000'000'000LL;
        period_timer.it_interval.tv_nsec = period_ns % 1'000'000'000LL;
        period_timer.it_value = period_timer.it_interval;
    }
    timerfd_settime(pcm.timer_fd, 0, &period_timer, nullptr);
}

int Start(snd_pcm_ioplug_t* io) {
    TestPcm& pcm = Of(io);
    pcm.frames_before += pcm.RunFrames();
    pcm.started = Clock::now();
    pcm.running = true;
    ArmTimer(pcm, true);
    return 0;
}

int Stop(snd_pcm_ioplug_t* io) {
    TestPcm& pcm = Of(io);
    pcm.frames_before += pcm.RunFrames();
    pcm.running = false;
    ArmTimer(pcm, false);
    return 0;
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
    TestPcm& pcm = Of(io);
    const std::uint64_t frames = pcm.RunFrames();
    // A full buffer that nobody read: the card overruns, as one does at ALSA's default stop
    // threshold.
    if (frames >= io->appl_ptr + io->buffer_size) return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(frames % io->buffer_size);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    TestPcm& pcm = Of(io);
    if (pcm.stall_at >= 0 && pcm.frames_before + pcm.RunFrames() >= std::uint64_t(pcm.stall_at)) {
        pcm.stall_at = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(pcm.stall_ms));
    }
    snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
    return static_cast<snd_pcm_sframes_t>(size);
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd* fds, unsigned int, unsigned short* revents) {
    TestPcm& pcm = Of(io);
    std::uint64_t expirations = 0;
    if ((fds[0].revents & POLLIN) != 0) {
        [[maybe_unused]] const ssize_t got = read(pcm.timer_fd, &expirations, sizeof expirations);
    }
    *revents = (fds[0].revents & POLLIN) != 0 ? POLLIN : 0;
    // Gone as a USB card goes: the poll reports an error and every call after it -ENODEV.
    if (pcm.unplug_at >= 0 && pcm.frames_before + pcm.RunFrames() >= std::uint64_t(pcm.unplug_at)) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
        *revents = POLLERR;
    }
    return 0;
}

int Close(snd_pcm_ioplug_t* io) {
    TestPcm* pcm = &Of(io);
    close(pcm->timer_fd);
    delete pcm;
    return 0;
}

snd_pcm_ioplug_callback_t Callbacks() {
    snd_pcm_ioplug_callback_t callbacks{};
    callbacks.start = Start;
    callbacks.stop = Stop;
    callbacks.pointer = Pointer;
    callbacks.transfer = Transfer;
    callbacks.close = Close;
    callbacks.poll_revents = PollRevents;
    return callbacks;
}

const snd_pcm_ioplug_callback_t kCallbacks = Callbacks();

int Fail(TestPcm* pcm, const char* what, int error) {
    SNDERR("timbralon_test: %s", what);
    if (pcm->timer_fd >= 0) close(pcm->timer_fd);
    delete pcm;
    return error;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(timbralon_test) {
    auto* pcm = new TestPcm;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    long channels = 2;
    long rate = 0;
    snd_config_iterator_t it, next;
    snd_config_for_each(it, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(it);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) continue;
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 ||
            std::strcmp(id, "hint") == 0)
            continue;
        if (std::strcmp(id, "format") == 0) {
            const char* text = nullptr;
            if (snd_config_get_string(entry, &text) < 0) return Fail(pcm, "format", -EINVAL);
            format = snd_pcm_format_value(text);
            if (format == SND_PCM_FORMAT_UNKNOWN) return Fail(pcm, "format", -EINVAL);
            continue;
        }
        long long value = 0;
        if (snd_config_get_integer64(entry, &value) < 0) {
            long plain = 0;
            if (snd_config_get_integer(entry, &plain) < 0) return Fail(pcm, id, -EINVAL);
            value = plain;
        }
        if (std::strcmp(id, "channels") == 0) {
            channels = static_cast<long>(value);
        } else if (std::strcmp(id, "rate") == 0) {
            rate = static_cast<long>(value);
        } else if (std::strcmp(id, "stall_at") == 0) {
            pcm->stall_at = value;
        } else if (std::strcmp(id, "stall_ms") == 0) {
            pcm->stall_ms = value;
        } else if (std::strcmp(id, "unplug_at") == 0) {
            pcm->unplug_at = value;
        } else {
            return Fail(pcm, id, -EINVAL);
        }
    }
    if (stream != SND_PCM_STREAM_CAPTURE) return Fail(pcm, "records only", -EINVAL);
    pcm->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (pcm->timer_fd < 0) return Fail(pcm, "timerfd", -errno);

    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "Timbralon test card";
    pcm->io.callback = &kCallbacks;
    pcm->io.private_data = pcm;
    pcm->io.poll_fd = pcm->timer_fd;
    pcm->io.poll_events = POLLIN;
    if (const int error = snd_pcm_ioplug_create(&pcm->io, name, stream, mode); error < 0)
        return Fail(pcm, "create", error);

    const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned formats[] = {static_cast<unsigned>(format)};
    const unsigned bytes_per_frame =
        static_cast<unsigned>(snd_pcm_format_physical_width(format) / 8 * channels);
    int error = snd_pcm_ioplug_set_param_list(&pcm->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_list(&pcm->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                                static_cast<unsigned>(channels),
                                                static_cast<unsigned>(channels));
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_RATE,
                                                rate > 0 ? static_cast<unsigned>(rate) : 4000,
                                                rate > 0 ? static_cast<unsigned>(rate) : 384000);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                                64 * bytes_per_frame, 1 << 20);
    if (error >= 0)
        error = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    if (error < 0) {
        snd_pcm_ioplug_delete(&pcm->io);
        return error;
    }
    *pcmp = pcm->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(timbralon_test);

}  // extern "C"
