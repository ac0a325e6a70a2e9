#include "capture_ring.h"

#include <cstring>
#include <utility>

#include "notification_queue.h"
#include "number_text.h"

namespace timbralon {

CaptureRing::CaptureRing(MeterState& state, AudioSource& source, NotificationSink& receiver,
                         DeliverReading deliver, SetIndicatorColour set_colour)
    : state_(state),
      source_(source),
      receiver_(receiver),
      deliver_(std::move(deliver)),
      set_colour_(std::move(set_colour)) {}

CaptureRing::~CaptureRing() { CloseCapture(); }

void CaptureRing::OpenCapture() {
    CloseCapture();
    const std::int32_t frames = state_.FramesPerBuffer;
    // Four bytes a frame must fit the 16-bit buffer size; outside that range the analysis
    // would read beyond the buffer, so the device is not opened at all.
    if (frames < 1 || frames > kMaxFramesPerBuffer) return;

    format_ = MakeCaptureFormat(state_.SampleRate);
    device_ = source_.Open(format_, receiver_, fine_wanted_ ? FineSamples::On : FineSamples::Off);
    open_frames_ = frames;
    const auto bytes = static_cast<std::uint16_t>(format_.BlockAlign * frames);
    for (int index = 0; index < kCaptureBufferCount; ++index) {
        memory_[index] =
            std::make_unique_for_overwrite<StereoFrame[]>(static_cast<std::size_t>(frames));
        BufferHeader& header = headers_[index];
        header.Data = memory_[index].get();
        if (fine_wanted_) {
            fine_memory_[index] =
                std::make_unique_for_overwrite<float[]>(2 * static_cast<std::size_t>(frames));
        }
        header.Fine = fine_memory_[index].get();
        header.BufferLength = bytes;
        header.Flags = kHeaderBeginLoop;
        source_.PrepareHeader(device_, header);
    }
    analysis_ = std::make_unique_for_overwrite<StereoFrame[]>(static_cast<std::size_t>(frames));
    if (fine_wanted_) {
        analysis_fine_ =
            std::make_unique_for_overwrite<float[]>(2 * static_cast<std::size_t>(frames));
    }
    due_ = {};
    HandBack(0);
    HandBack(1);
    source_.Start(device_);
}

void CaptureRing::CloseCapture() {
    if (device_ == kNoDevice) return;
    const DeviceId device = std::exchange(device_, kNoDevice);
    // The buffers the reset returns arrive later as notifications of a device that is no longer
    // open, and OnBufferDone ignores them, so the memory may go right after the close.
    source_.Reset(device);
    for (BufferHeader& header : headers_) source_.UnprepareHeader(device, header);
    source_.Close(device);
    for (int index = 0; index < kCaptureBufferCount; ++index) {
        headers_[index].Data = nullptr;
        headers_[index].Fine = nullptr;
        memory_[index].reset();
        fine_memory_[index].reset();
    }
    due_ = {};
    analysis_.reset();
    analysis_fine_.reset();
    current_samples_ = nullptr;
    open_frames_ = 0;
}

void CaptureRing::RestartCapture(std::string_view rate_text) {
    CloseCapture();
    state_.SampleRate = ParseInteger(rate_text.substr(0, kMaxTextBytes));
    OpenCapture();
}

void CaptureRing::HandBack(int index) {
    if (source_.AddBuffer(device_, headers_[index]) == AddResult::Accepted) ++due_[index];
}

int CaptureRing::IndexOf(const BufferHeader* header) const {
    for (int index = 0; index < kCaptureBufferCount; ++index)
        if (header == &headers_[index]) return index;
    return -1;
}

void CaptureRing::OnBufferDone(const BufferDone& done) {
    if (done.Device == kNoDevice || done.Device != device_) return;
    if (!priority_raised_) {
        source_.RaiseConsumerPriority();
        priority_raised_ = true;
    }
    // Each notification answers one accepted hand-back of its buffer. One still due means the
    // buffer went back to the device after this notification was posted, and the device may be
    // writing into it now.
    const int index = IndexOf(done.Header);
    bool readable = false;
    if (index >= 0) {
        if (due_[index] > 0) --due_[index];
        // The analysis reads FramesPerBuffer frames; a count changed since the open would
        // overrun the copy.
        readable = due_[index] == 0 && done.BytesRecorded >= done.Header->BufferLength &&
                   state_.FramesPerBuffer == open_frames_;
    }
    if (readable) {
        std::memcpy(analysis_.get(), done.Header->Data,
                    static_cast<std::size_t>(open_frames_) * sizeof(StereoFrame));
        if (analysis_fine_) {
            std::memcpy(analysis_fine_.get(), done.Header->Fine,
                        2 * static_cast<std::size_t>(open_frames_) * sizeof(float));
            analysis_fine_step_ = done.Header->FineStep;
        }
    }
    if (parity_ == 0) {
        HandBack(2);
        HandBack(3);
    }
    if (parity_ == 1) {
        HandBack(0);
        HandBack(1);
    }
    if (!readable) return;

    current_samples_ = analysis_.get();
    deliver_(AnalyzeBuffer(state_, current_samples_));
    set_colour_(parity_ == 0 ? kIndicatorLime : kIndicatorGreen);
    ++parity_;
    if (parity_ > 1) parity_ = 0;
}

std::optional<PreciseSamples> CaptureRing::CurrentFine() const {
    if (current_samples_ == nullptr || !analysis_fine_) return std::nullopt;
    return PreciseSamples{.frames = analysis_fine_.get(), .step = analysis_fine_step_};
}

std::size_t PumpNotifications(NotificationQueue& queue, CaptureRing& ring,
                              std::chrono::steady_clock::time_point deadline) {
    std::size_t handled = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return handled;
        const std::optional<BufferDone> done = queue.WaitFor(deadline - now);
        if (!done) return handled;
        ring.OnBufferDone(*done);
        ++handled;
    }
}

}  // namespace timbralon
