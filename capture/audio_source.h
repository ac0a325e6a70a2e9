// The contract between the buffer ring and whatever records sound: the format, the buffer header
// the two share, the buffer-done notification and the audio source interface itself.
#pragma once

#include <cstdint>

#include "meter_state.h"

namespace timbralon {

// The recording format, field for field as the ring builds it at each open.
struct CaptureFormat {
    std::uint16_t FormatTag = 1;  // PCM
    std::uint16_t Channels = 2;
    std::uint32_t SamplesPerSec = 0;   // frames per second
    std::uint32_t AvgBytesPerSec = 0;  // BlockAlign * SamplesPerSec
    std::uint16_t BlockAlign = 4;      // bytes per frame
    std::uint16_t BitsPerSample = 16;
    std::uint16_t ExtraSize = 0;

    friend bool operator==(const CaptureFormat&, const CaptureFormat&) = default;
};

// 2 channels of signed 16-bit PCM at sample_rate frames per second. A negative rate is kept as
// its 32-bit pattern, as an unsigned field takes it; a source then records nothing.
CaptureFormat MakeCaptureFormat(std::int32_t sample_rate);

// Status bits of BufferHeader::Flags.
inline constexpr std::uint32_t kHeaderDone = 0x01;       // reported back by the source
inline constexpr std::uint32_t kHeaderPrepared = 0x02;   // registered with the source
inline constexpr std::uint32_t kHeaderBeginLoop = 0x04;  // what the ring sets before preparing
inline constexpr std::uint32_t kHeaderInQueue = 0x10;    // waiting or being filled

// One buffer as the ring and the source share it. The ring owns the header and the memory; it
// sets Data, BufferLength and Flags while the header is not prepared. From PrepareHeader to
// UnprepareHeader, BytesRecorded and the status bits of Flags belong to the source, which writes
// them under its own lock; the consumer reads the recorded size from the notification instead.
//
// Fine, when the device was opened with FineSamples::On, holds the same frames at the resolution
// the source records them with: two floats a frame (left, right) in units of the 16-bit sample,
// BufferLength / 2 bytes' worth, set by the ring like Data. The source writes it in lockstep with
// Data (what it skips, drops or refills in one it does in the other) and, with BytesRecorded,
// FineStep: the quantisation step of those samples in the same units (1 for 16-bit ones, 0 for
// floating point), as PreciseSamples takes it.
struct BufferHeader {
    StereoFrame* Data = nullptr;
    std::uint32_t BufferLength = 0;   // bytes, a multiple of 4
    std::uint32_t BytesRecorded = 0;  // bytes the source wrote in its last fill
    std::uint32_t Flags = 0;
    float* Fine = nullptr;
    double FineStep = 1;
};

// Whether a device records its samples at full resolution too (BufferHeader::Fine), for the fine
// readings: Off records 16-bit samples only, as the plain readings need.
enum class FineSamples { Off, On };

// Names one opened device. Every open returns a new identity, never 0 and never one given out
// before in this process, so a notification from a closed device can be told apart.
using DeviceId = std::uint64_t;
inline constexpr DeviceId kNoDevice = 0;

// A fresh identity for a source's Open; any thread.
DeviceId NewDeviceId();

// A returned buffer: the device that returns it, its header and how many bytes are new in it
// (the header's BufferLength when full, fewer for the one a reset cut short). Copied by value
// from the source's thread to the consumer's.
struct BufferDone {
    DeviceId Device = kNoDevice;
    BufferHeader* Header = nullptr;
    std::uint32_t BytesRecorded = 0;
};

// How a feed stands, as it reports it to its sink.
enum class FeedState {
    Stopped,            // not started, or stopped
    Connecting,         // started; waiting for the server to take the stream
    Recording,          // the stream is up and frames come
    RecordingFallback,  // as Recording, from the fallback device: ALSA's default capture
                        // device, since no sound server answered
    Refused,            // the format or the stream was refused: no frames will come
    NoSource,           // the server has no source of the name asked for: no frames will come
    InputLost,      // the stream was up, then ended with the server still there (the source went
                    // away, or the server or a user stopped the stream): no more frames
    NoServer,       // no server answered: no frames will come
    ServerLost,     // the server went away after the stream was up: no more frames
    ShortDelivery,  // the stream is up but brings only part of its rate's frames (a server that
                    // caps a resampled stream's cycle): nothing is reported until it brings
                    // them all again, then Recording (or RecordingFallback) comes back
};

// What the source a stream records from is, as the server describes it: its own rate and
// channels. The server converts it to the format asked for; a source rate below the asked one
// means the upper part of the band is empty, and one channel means both read the same signal.
struct SourceFormat {
    std::uint32_t RateHz = 0;
    std::uint32_t Channels = 0;
    friend bool operator==(const SourceFormat&, const SourceFormat&) = default;
};

// Receives the notifications of a device. Post is called on the source's capture thread, or on
// the consumer thread inside AudioSource::Reset, possibly while the source holds its lock: it
// must only queue the notification for the consumer thread and return, and must never call back
// into the source or the ring. The consumer then handles the notifications one at a time, in the
// order posted. The sink must outlive every device opened with it (until Close returns).
class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    virtual void Post(const BufferDone& done) = 0;
    // The device's feed changed its state (FeedState); called like Post, in order with the
    // buffers. Ignored by default.
    virtual void StateChanged(DeviceId /*device*/, FeedState /*state*/) {}
    // The device's stream came up on a source of this format; called like Post, once a stream,
    // where the feed can tell. Ignored by default.
    virtual void SourceFound(DeviceId /*device*/, SourceFormat /*source*/) {}
};

enum class AddResult {
    Accepted,     // appended to the end of the queue
    StillQueued,  // refused: the buffer is waiting or being filled, and stays where it is
    NotAccepted,  // refused: the device is closed, unknown or the header not prepared
};

// An audio source: one recording device at a time, filling the buffers handed to it in order.
//
// Every member is called on the consumer thread (the GUI thread in the window), never
// concurrently. No result needs examining: a source that cannot record at the format (no sound
// server, a rate it refuses, a server that dies) returns a device that simply never reports a
// buffer, and every call on it still does nothing harmful. Calls that name a device other than
// the open one do nothing.
//
// Once started, the device fills the queued buffers in the order they were added, each
// completely and with contiguous audio, and posts one BufferDone per full buffer to the sink given
// at open. It never writes a buffer that is not queued. Audio that arrives while no buffer is
// queued is dropped.
class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Opens a new device recording `format`; its notifications go to `receiver`, which must
    // outlive the device. With FineSamples::On the device also fills each header's Fine, and
    // records a format wider than 16 bits where its input offers one; every header prepared for
    // it must then have Fine set. Any device still open is closed first. Never blocks on a sound
    // server.
    virtual DeviceId Open(const CaptureFormat& format, NotificationSink& receiver,
                          FineSamples fine) = 0;

    // Registers a header whose Data and BufferLength are set; sets kHeaderPrepared.
    virtual void PrepareHeader(DeviceId device, BufferHeader& header) = 0;

    // Deregisters a header that is not queued (after Reset); clears kHeaderPrepared. The ring
    // calls it before releasing the header's memory.
    virtual void UnprepareHeader(DeviceId device, BufferHeader& header) = 0;

    // Appends a prepared header to the queue. A header still queued is refused without any other
    // effect.
    virtual AddResult AddBuffer(DeviceId device, BufferHeader& header) = 0;

    // Recording begins into the first queued buffer.
    virtual void Start(DeviceId device) = 0;

    // Recording stops; every queued buffer is returned and posted, in queue order, the one being
    // filled with only its new bytes in BytesRecorded. When Reset returns, the source no longer
    // touches any buffer of this device.
    virtual void Reset(DeviceId device) = 0;

    // Closes the device. When Close returns, the device posts nothing more.
    virtual void Close(DeviceId device) = 0;

    // Called by the consumer on its own thread at the first notification it handles: raises
    // that thread's scheduling priority as far as the user's rights allow and ignores a refusal.
    virtual void RaiseConsumerPriority() = 0;
};

}  // namespace timbralon
