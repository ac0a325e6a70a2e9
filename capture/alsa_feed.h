// The frame feed that records from an ALSA PCM through libasound, with no sound server between:
// a card's own samples at its own clock, converted to the meter's 16-bit stereo frames.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_feed.h"

namespace timbralon {

// How the command line names an ALSA PCM instead of a sound server's source: "alsa:hw:1,0".
inline constexpr std::string_view kAlsaDevicePrefix = "alsa:";

// What the device of a recording AlsaFeed offered.
struct AlsaStreamFormat {
    std::string sample_format;  // ALSA's name of it: "S16_LE", "S24_3LE", "FLOAT_LE", ...
    unsigned channels = 0;      // the device's; 1 for a mono device
};

// Each Start starts a capture thread that opens the PCM named at construction ("hw:1,0",
// "default", ...) for capture at exactly the format's rate: libasound is told not to resample,
// so a rate the device does not take is reported as Refused, as is a device that is busy or
// offers no format below. The device's samples are taken as they come, in the first of S16, S32,
// S24 (in 4 or 3 bytes) or float, little-endian, that the device offers, and rounded to 16 bits;
// for a sink that WantsFine, S16 comes last and the samples also go to FineFrames at their full
// resolution. A mono device's one channel goes to both, and of more than two channels the first
// two are kept. A name ALSA does not know is reported as NoSource; a device that goes away
// (unplugged, suspended) as InputLost, after which nothing comes. An overrun is a gap of the
// frames lost, estimated from the time since the device was last read empty, and recording goes
// on. Start never waits for the device; Stop wakes the capture thread and joins it.
class AlsaFeed final : public FrameFeed {
public:
    explicit AlsaFeed(std::string pcm_name);
    ~AlsaFeed() override;

    void Start(const CaptureFormat& format, FrameSink& sink) override;
    void Stop() override;

    const std::string& PcmName() const { return pcm_name_; }
    // Any thread: what the device offered, from the moment the feed reports Recording until the
    // next Start; nothing before.
    std::optional<AlsaStreamFormat> StreamFormat() const;

private:
    struct Stream;
    std::string pcm_name_;
    std::unique_ptr<Stream> stream_;
};

struct AlsaDeviceDescription {
    std::string name;         // what AlsaFeed takes: "default", "hw:CARD=Device,DEV=0"
    std::string description;  // ALSA's, on one line
};

// ALSA's PCMs that can record, from its name hints, in ALSA's order; empty when it knows none.
std::vector<AlsaDeviceDescription> ListAlsaCaptureDevices();

// Opens the PCM for capture and closes it again: libasound's reason when it cannot be opened
// ("No such file or directory", "Device or resource busy"), nothing when it can.
std::optional<std::string> AlsaOpenError(const std::string& pcm_name);

}  // namespace timbralon
