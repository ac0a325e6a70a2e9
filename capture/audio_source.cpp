/*
 * Builds the 16-bit stereo capture format for a sample rate, and hands out device ids unique
 * across threads.
 */
#include "audio_source.h"

#include <atomic>

namespace timbralon {

CaptureFormat MakeCaptureFormat(std::int32_t sample_rate) {
    CaptureFormat format;
    format.FormatTag = 1;
    format.Channels = 2;
    format.BitsPerSample = 16;
    // Two channels of two bytes make four bytes a frame, so 48000 Hz gives 192000 bytes a second.
    format.BlockAlign = static_cast<std::uint16_t>(format.BitsPerSample / 8 * format.Channels);
    format.SamplesPerSec = static_cast<std::uint32_t>(sample_rate);
    format.AvgBytesPerSec = format.BlockAlign * format.SamplesPerSec;
    format.ExtraSize = 0;
    return format;
}

DeviceId NewDeviceId() {
    static std::atomic<DeviceId> last{kNoDevice};
    // The atomic increment gives each caller its own id, starting one past kNoDevice.
    return ++last;
}

}  // namespace timbralon
