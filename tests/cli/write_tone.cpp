// Writes a stereo 16-bit WAV tone: write_tone PATH RATE SECONDS LEFT_HZ RIGHT_HZ

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "signals.h"

// Writes a two-channel 16-bit PCM WAV file through libsndfile from five arguments: the path, the
// sample rate, the length in seconds and one tone frequency per channel. It makes seconds × rate
// frames, each channel's sample taken from ToneSample with that channel's frequency and the
// constants 10000 and 0.5, and writes them in chunks of 65536 frames; 1.5 s at 48000 gives 72000
// frames, one full chunk then one of 6464. A wrong argument count returns 2, and a failed open or
// close returns 1.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: write_tone PATH RATE SECONDS LEFT_HZ RIGHT_HZ\n");
        return 2;
    }
    const int rate = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const double left_hz = std::atof(argv[4]);
    const double right_hz = std::atof(argv[5]);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "write_tone: %s\n", sf_strerror(nullptr));
        return 1;
    }
    // Written in chunks so that a long recording needs little memory.
    constexpr std::int64_t kChunkFrames = 1 << 16;
    const auto total = static_cast<std::int64_t>(seconds * rate);
    std::vector<timbralon::StereoFrame> chunk(kChunkFrames);
    for (std::int64_t start = 0; start < total; start += kChunkFrames) {
        const std::int64_t count = std::min(kChunkFrames, total - start);
        for (std::int64_t i = 0; i < count; ++i) {
            using timbralon::signals::ToneSample;
            chunk[static_cast<std::size_t>(i)] = {
                ToneSample(left_hz, rate, 10000, 0.5, start + i),
                ToneSample(right_hz, rate, 10000, 0.5, start + i)};
        }
        sf_writef_short(file, reinterpret_cast<const short*>(chunk.data()), count);
    }
    return sf_close(file) == 0 ? 0 : 1;
}
