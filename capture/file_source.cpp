/*
 * Builds a factory that, for each format asked for, opens the recording with libsndfile and
 * returns a producer of stereo frames. It returns an empty producer instead when the file fails to
 * open, has no frames, has no channels or has a different rate. The producer loops the recording
 * by seeking back to its start whenever a read brings nothing. It takes the first two channels as
 * left and right, and copies a single channel to both sides.
 */
#include "file_source.h"

#include <sndfile.h>

#include <memory>
#include <utility>
#include <vector>

namespace timbralon {

ProducerFactory RecordingProducer(std::filesystem::path recording) {
    return [recording = std::move(recording)](const CaptureFormat& format) -> FrameProducer {
        SF_INFO info{};
        // The shared_ptr closes the file when the last copy of the producer is destroyed; the
        // deleter checks for null because sf_open can fail.
        std::shared_ptr<SNDFILE> file(sf_open(recording.c_str(), SFM_READ, &info),
                                      [](SNDFILE* opened) {
                                          if (opened != nullptr) sf_close(opened);
                                      });
        if (!file || info.frames <= 0 || info.channels < 1 ||
            static_cast<std::uint32_t>(info.samplerate) != format.SamplesPerSec)
            return {};
        const auto channels = static_cast<std::size_t>(info.channels);
        // The sample buffer lives in the mutable lambda, so repeated calls reuse its storage; it
        // is resized to frames times channels on each call.
        return [file, channels, samples = std::vector<short>()](StereoFrame* out,
                                                                std::size_t frames) mutable {
            samples.resize(frames * channels);
            std::size_t done = 0;
            while (done < frames) {
                const sf_count_t got = sf_readf_short(file.get(), samples.data() + done * channels,
                                                      static_cast<sf_count_t>(frames - done));
                if (got <= 0) {
                    // The end of the recording: it starts again, like a tape loop.
                    if (sf_seek(file.get(), 0, SEEK_SET) < 0) break;
                    continue;
                }
                done += static_cast<std::size_t>(got);
            }
            for (std::size_t i = 0; i < done; ++i) {
                const short* frame = samples.data() + i * channels;
                out[i] = StereoFrame{frame[0], channels > 1 ? frame[1] : frame[0]};
            }
            for (std::size_t i = done; i < frames; ++i) out[i] = StereoFrame{0, 0};
        };
    };
}

}  // namespace timbralon
