// The ring of four capture buffers: opening and closing the device, the restart at another rate,
// and the buffer-done handler that hands buffers back, runs the analysis and blinks the indicator.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "analysis.h"
#include "audio_source.h"
#include "meter_state.h"
#include "precise_frequency.h"

namespace timbralon {

class NotificationQueue;

// A fill colour as 8-bit red, green and blue.
struct IndicatorColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const IndicatorColour&, const IndicatorColour&) = default;
};
inline constexpr IndicatorColour kIndicatorLime{0, 255, 0};
inline constexpr IndicatorColour kIndicatorGreen{0, 128, 0};

// Paints the activity indicator's fill; the main window implements it.
using SetIndicatorColour = std::function<void(IndicatorColour)>;

inline constexpr int kCaptureBufferCount = 4;
inline constexpr std::int32_t kMaxFramesPerBuffer = 16383;  // 4 bytes each fit in 16 bits

// Every member runs on the consumer thread (the GUI thread in the window), one call at a time:
// the ring has no lock of its own. The state, the source and the receiver are the caller's and
// must outlive the ring; the ring closes its device when destroyed.
class CaptureRing {
public:
    // `receiver` is where the source posts the notifications; the caller hands each of them to
    // OnBufferDone on this thread. `deliver` gets the readings of every buffer analysed,
    // `set_colour` the indicator's colour after each.
    CaptureRing(MeterState& state, AudioSource& source, NotificationSink& receiver,
                DeliverReading deliver, SetIndicatorColour set_colour);
    ~CaptureRing();
    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

    // Whether the opens from now on record the samples at full resolution too, for the fine
    // readings (FineSamples::On; see CurrentFine). Off at construction.
    void RecordFine(bool wanted) { fine_wanted_ = wanted; }

    // Opens a device at state.SampleRate, allocates and prepares four buffers of
    // state.FramesPerBuffer frames (and allocates one more that the analysis reads copies from;
    // with RecordFine, each also with its float array of BufferHeader::Fine),
    // queues buffers 0 and 1 and starts recording. Closes a device still open first. With
    // FramesPerBuffer outside 1..kMaxFramesPerBuffer the ring stays closed. Whether the source
    // really records is not examined.
    void OpenCapture();

    // Resets the device (the buffers come back as late notifications, which are ignored),
    // unprepares the headers, closes the device and releases the buffers and the copy; the headers'
    // Data and CurrentSamples become null so that nothing can reach the released memory. Does
    // nothing when closed. Leaves BufferParity as it is.
    void CloseCapture();

    // The restart at another rate: CloseCapture, then SampleRate := ParseInteger of the first
    // 255 bytes of rate_text, then OpenCapture. A text that is not an integer throws MeterError
    // from ParseInteger and leaves the device closed and SampleRate unchanged.
    void RestartCapture(std::string_view rate_text);

    // Handles one notification. One from a device other than the open one (a late notification
    // of a closed device) is ignored entirely. Otherwise: raises the thread's priority (first
    // time only), copies the reported buffer's frames into the ring's analysis buffer, hands back
    // buffers 2 and 3 at parity 0 or 0 and 1 at parity 1 (refusals ignored), points
    // CurrentSamples at the copy and analyses it, paints the indicator lime at parity 0 and green
    // at 1, and flips the parity. The copy is what lets the analysis follow the hand-back without
    // reading memory the device may be filling: the pair handed back can hold the reported
    // buffer. A buffer that is back in the device's queue already (a consumer that lags by
    // several buffers handed it back before this notification came; its frames are being
    // overwritten), a buffer that came back only partly filled, and any buffer once
    // state.FramesPerBuffer differs from the open's (the analysis would read past the copy) are
    // not copied: the pair is handed back, and nothing is analysed, painted or counted in the
    // parity. Allocates nothing beyond what the analysis and the two callbacks do.
    void OnBufferDone(const BufferDone& done);

    bool IsOpen() const { return device_ != kNoDevice; }
    DeviceId CaptureDevice() const { return device_; }
    std::uint8_t BufferParity() const { return parity_; }
    // The first of the FramesPerBuffer frames analysed last: the ring's copy of the reported
    // buffer, which no device writes; it holds them until the next analysis. Null before the
    // first analysis and after a close.
    const StereoFrame* CurrentSamples() const { return current_samples_; }
    // The same frames at the resolution the device recorded them, held as long; none without
    // RecordFine, before the first analysis and after a close.
    std::optional<PreciseSamples> CurrentFine() const;
    // Buffer 0..3's header, the same record for the ring's whole life.
    const BufferHeader& Header(int index) const { return headers_.at(index); }
    // The format of the latest open.
    const CaptureFormat& Format() const { return format_; }

private:
    void HandBack(int index);
    // The number 0..3 of one of the ring's headers, -1 for any other.
    int IndexOf(const BufferHeader* header) const;

    MeterState& state_;
    AudioSource& source_;
    NotificationSink& receiver_;
    DeliverReading deliver_;
    SetIndicatorColour set_colour_;

    DeviceId device_ = kNoDevice;
    CaptureFormat format_;
    std::int32_t open_frames_ = 0;
    std::array<BufferHeader, kCaptureBufferCount> headers_{};
    std::array<std::unique_ptr<StereoFrame[]>, kCaptureBufferCount> memory_;
    // Per buffer, the hand-backs the device accepted whose notification has not come yet: while
    // any is due, the buffer is the device's.
    std::array<int, kCaptureBufferCount> due_{};
    std::unique_ptr<StereoFrame[]> analysis_;  // open_frames_ frames, allocated at the open
    bool fine_wanted_ = false;
    // With RecordFine at the open: per buffer and for the copy, two floats a frame.
    std::array<std::unique_ptr<float[]>, kCaptureBufferCount> fine_memory_;
    std::unique_ptr<float[]> analysis_fine_;
    double analysis_fine_step_ = 1;
    std::uint8_t parity_ = 0;
    const StereoFrame* current_samples_ = nullptr;
    bool priority_raised_ = false;
};

// Runs the ring from a plain loop: hands every notification that arrives in `queue` to
// ring.OnBufferDone until `deadline`; returns how many it handed over.
std::size_t PumpNotifications(NotificationQueue& queue, CaptureRing& ring,
                              std::chrono::steady_clock::time_point deadline);

}  // namespace timbralon
