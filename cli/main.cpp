// timbralon-measure: the two-channel frequency meter for recordings and for logging live input.

#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "live_meter.h"
#include "measure_session.h"
#include "meter_error.h"
#include "options.h"

namespace timbralon {
namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Opens the recording; throws UsageError when it cannot be read or is not stereo.
SndfilePtr OpenRecording(const std::string& input, SF_INFO& info) {
    info = {};
    SNDFILE* file = input == "-" ? sf_open_fd(0, SFM_READ, &info, SF_FALSE)
                                 : sf_open(input.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        const std::string name = input == "-" ? "standard input" : "'" + input + "'";
        throw UsageError("cannot read " + name + ": " + sf_strerror(nullptr));
    }
    SndfilePtr recording(file);
    if (info.channels != 2) {
        throw UsageError("'" + input + "' has " + std::to_string(info.channels) +
                         " channels; the meter needs a stereo recording");
    }
    // Floating-point recordings are scaled to the 16-bit range and clipped, not wrapped.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return recording;
}

int MeasureFile(const MeasureOptions& options) {
    SF_INFO info;
    SndfilePtr recording = OpenRecording(options.input, info);

    MeasureSession session(options, stdout);
    session.Prepare(info.samplerate);
    // Several blocks per read: fewer system calls, the same bytes.
    constexpr sf_count_t kBlocksPerRead = 16;
    const auto frames_per_block = static_cast<sf_count_t>(session.state().FramesPerBuffer);
    std::vector<StereoFrame> frames(static_cast<std::size_t>(frames_per_block * kBlocksPerRead));
    static_assert(sizeof(StereoFrame) == 2 * sizeof(short));
    sf_count_t read = 0;
    do {
        read = sf_readf_short(recording.get(), reinterpret_cast<short*>(frames.data()),
                              frames_per_block * kBlocksPerRead);
        for (sf_count_t start = 0; start + frames_per_block <= read; start += frames_per_block) {
            session.MeasureBlock(frames.data() + start);
        }
    } while (read == frames_per_block * kBlocksPerRead);
    if (sf_error(recording.get()) != SF_ERR_NO_ERROR) {
        throw MeterError(std::string("Read error: ") + sf_strerror(recording.get()));
    }
    session.Finish();
    return 0;
}

}  // namespace
}  // namespace timbralon

int main(int argc, char** argv) {
    using namespace timbralon;
    MeasureOptions options;
    try {
        options = ParseMeasureOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::fputs(MeasureUsage().c_str(), stdout);
            return 0;
        }
        if (options.version) {
            std::printf("timbralon-measure %s\n", TIMBRALON_VERSION);
            return 0;
        }
        return options.live ? MeasureLive(options) : MeasureFile(options);
    } catch (const UsageError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "timbralon-measure: %s\nTry 'timbralon-measure --help'.\n",
                     error.what());
        return kExitUsage;
    } catch (const MeterError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", WithFullStop(error.what()).c_str());
        return kExitError;
    }
}
