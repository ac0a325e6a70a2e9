/*
 * Implements AudioSource with no capture thread: frames come from a caller-given function only
 * when Record or FillNext is called. Each interface call is logged by name in calls_, and each
 * AddBuffer result in adds_. Open resets the frame position, and refuse_opens_ leaves Start
 * without starting the queue, so nothing is ever recorded.
 */
#include "scripted_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace timbralon {

namespace {

// Worked case: 1000 Hz at 48000 Hz, frame 48, gives cycles 1.0 and phase 0.5, so the sample is
// about 0.479 times the amplitude.
std::int16_t SineSample(double hz, std::uint64_t frame_index, std::int32_t sample_rate,
                        double amplitude) {
    // The phase is reduced per frame in exact integer steps so that long runs stay periodic.
    const double cycles = hz * static_cast<double>(frame_index) / sample_rate;
    // Starting half a radian in keeps every sample off the zero line at common rates.
    const double phase = 2 * std::numbers::pi * (cycles - std::floor(cycles)) + 0.5;
    return static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
}

}  // namespace

// Captures by value, so the returned function does not depend on the caller's variables.
FrameFunction SineFrames(double left_hz, double right_hz, std::int32_t sample_rate,
                         double amplitude) {
    return [=](std::uint64_t frame_index) {
        return StereoFrame{SineSample(left_hz, frame_index, sample_rate, amplitude),
                           SineSample(right_hz, frame_index, sample_rate, amplitude)};
    };
}

ScriptedSource::ScriptedSource(FrameFunction frames) : frames_(std::move(frames)) {}

DeviceId ScriptedSource::Open(const CaptureFormat& format, NotificationSink& receiver) {
    calls_.push_back("Open");
    if (device_ != kNoDevice) Close(device_);
    device_ = NewDeviceId();
    format_ = format;
    // A refused open still returns an id, but Start then leaves the queue unstarted, so Record and
    // FillNext do nothing.
    recording_ = !refuse_opens_;
    position_ = 0;
    queue_.Begin(device_, receiver);
    return device_;
}

void ScriptedSource::PrepareHeader(DeviceId device, BufferHeader& header) {
    calls_.push_back("Prepare");
    queue_.Prepare(device, header);
}

void ScriptedSource::UnprepareHeader(DeviceId device, BufferHeader& header) {
    calls_.push_back("Unprepare");
    queue_.Unprepare(device, header);
}

AddResult ScriptedSource::AddBuffer(DeviceId device, BufferHeader& header) {
    calls_.push_back("Add");
    const AddResult result = queue_.Add(device, header);
    adds_.push_back({&header, result});
    return result;
}

void ScriptedSource::Start(DeviceId device) {
    calls_.push_back("Start");
    if (recording_) queue_.Start(device);
}

void ScriptedSource::Reset(DeviceId device) {
    calls_.push_back("Reset");
    queue_.Reset(device);
}

void ScriptedSource::Close(DeviceId device) {
    calls_.push_back("Close");
    if (device == kNoDevice || device != device_) return;
    queue_.End();
    device_ = kNoDevice;
    recording_ = false;
}

// Works in chunks of at most 4096 frames to bound chunk_. position_ carries over between calls, so
// successive calls continue one signal.
void ScriptedSource::Record(std::uint64_t frames) {
    if (device_ == kNoDevice || !queue_.Started()) return;
    constexpr std::uint64_t kChunkFrames = 4096;
    while (frames > 0) {
        const std::uint64_t take = std::min(frames, kChunkFrames);
        chunk_.resize(take);
        for (std::uint64_t i = 0; i < take; ++i) chunk_[i] = frames_(position_ + i);
        position_ += take;
        frames -= take;
        queue_.Write(chunk_.data(), chunk_.size());
    }
}

// Writes exactly the frames the queue needs before its next report; returns false when nothing is
// open or started, or nothing is needed.
bool ScriptedSource::FillNext() {
    if (device_ == kNoDevice || !queue_.Started()) return false;
    const std::size_t frames = queue_.FramesUntilReport();
    if (frames == 0) return false;
    Record(frames);
    return true;
}

}  // namespace timbralon
