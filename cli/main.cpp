// timbralon-measure: the two-channel frequency meter for recordings and for logging live input.

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_meter.h"
#include "measure_session.h"
#include "meter_error.h"
#include "number_text.h"
#include "options.h"
#include "precise_frequency.h"

namespace timbralon {
namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// How the input is named in messages.
std::string InputName(const std::string& input) { return input == "-" ? "standard input" : input; }

// A regular file read through a large buffer of its own: libsndfile asks for 16-bit samples in
// pieces of about 2 KB, each a system call of its own otherwise (a 10-minute 192000 Hz recording
// took 234,000 reads).
class BufferedFile {
public:
    explicit BufferedFile(int fd) : fd_(fd), buffer_(kBufferBytes) {}
    ~BufferedFile() { ::close(fd_); }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // The errno value of a failed read, 0 while none failed.
    int ReadError() const { return read_error_; }

    static SF_VIRTUAL_IO Io() {
        return {
            .get_filelen = [](void* self) { return Of(self).Length(); },
            .seek = [](sf_count_t offset, int whence,
                       void* self) { return Of(self).Seek(offset, whence); },
            .read = [](void* ptr, sf_count_t count,
                       void* self) { return Of(self).Read(ptr, count); },
            .write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; },
            .tell = [](void* self) { return Of(self).Tell(); },
        };
    }

private:
    static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
    static constexpr sf_count_t kDirectReadBytes = sf_count_t{1} << 18;

    static BufferedFile& Of(void* self) { return *static_cast<BufferedFile*>(self); }

    sf_count_t Length() const {
        struct stat status {};
        return ::fstat(fd_, &status) == 0 ? static_cast<sf_count_t>(status.st_size) : -1;
    }

    sf_count_t Tell() const { return window_start_ + static_cast<sf_count_t>(position_); }

    sf_count_t Seek(sf_count_t offset, int whence) {
        sf_count_t target = offset;
        if (whence == SEEK_CUR) {
            target += Tell();
        } else if (whence == SEEK_END) {
            target += Length();
        }
        if (target < 0) {
            return -1;
        }
        // Inside what the buffer holds: no system call.
        if (target >= window_start_ && target <= window_start_ + static_cast<sf_count_t>(filled_)) {
            position_ = static_cast<std::size_t>(target - window_start_);
            return target;
        }
        if (::lseek(fd_, target, SEEK_SET) < 0) {
            return -1;
        }
        window_start_ = target;
        filled_ = 0;
        position_ = 0;
        return target;
    }

    sf_count_t Read(void* ptr, sf_count_t count) {
        auto* out = static_cast<char*>(ptr);
        sf_count_t copied = 0;
        while (copied < count) {
            if (position_ == filled_) {
                window_start_ += static_cast<sf_count_t>(filled_);
                filled_ = 0;
                position_ = 0;
                if (count - copied >= kDirectReadBytes) {
                    // A large piece goes straight to the caller: copying it twice costs more than
                    // the system call it would save.
                    const ssize_t got =
                        ReadFromFile(out + copied, static_cast<std::size_t>(count - copied));
                    if (got <= 0) {
                        break;
                    }
                    window_start_ += got;
                    copied += got;
                    continue;
                }
                const ssize_t got = ReadFromFile(buffer_.data(), buffer_.size());
                if (got <= 0) {
                    break;
                }
                filled_ = static_cast<std::size_t>(got);
            }
            const std::size_t piece =
                std::min(filled_ - position_, static_cast<std::size_t>(count - copied));
            std::memcpy(out + copied, buffer_.data() + position_, piece);
            position_ += piece;
            copied += static_cast<sf_count_t>(piece);
        }
        return copied;
    }

    // One read from the file, again when a signal cut it short; a failure is kept for ReadError.
    ssize_t ReadFromFile(char* into, std::size_t bytes) {
        ssize_t got;
        do {
            got = ::read(fd_, into, bytes);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            read_error_ = errno;
        }
        return got;
    }

    int fd_;
    std::vector<char> buffer_;
    sf_count_t window_start_ = 0;  // the file offset of buffer_[0]
    std::size_t filled_ = 0;
    std::size_t position_ = 0;
    int read_error_ = 0;
};

struct Recording {
    std::unique_ptr<BufferedFile> buffered;  // for a regular file; declared first, closed last
    SndfilePtr file;
};

// Opens the recording; throws InputError when it cannot be read or is not stereo. A regular
// file is read through a BufferedFile; standard input, a pipe or a device directly.
Recording OpenRecording(const std::string& input, SF_INFO& info) {
    info = {};
    Recording recording;
    struct stat status {};
    if (input != "-" && ::stat(input.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            recording.buffered = std::make_unique<BufferedFile>(fd);
        }
    }
    SNDFILE* file = nullptr;
    if (recording.buffered) {
        SF_VIRTUAL_IO io = BufferedFile::Io();
        file = sf_open_virtual(&io, SFM_READ, &info, recording.buffered.get());
    } else {
        file = input == "-" ? sf_open_fd(0, SFM_READ, &info, SF_FALSE)
                            : sf_open(input.c_str(), SFM_READ, &info);
    }
    if (file == nullptr) {
        throw InputError(FileMessage(
            InputName(input), std::string("cannot read the recording: ") + sf_strerror(nullptr)));
    }
    recording.file.reset(file);
    if (info.channels != 2) {
        throw InputError(FileMessage(
            InputName(input),
            std::to_string(info.channels) + " channels; the meter needs a stereo recording"));
    }
    return recording;
}

// How the samples come from the file into 16-bit frames.
enum class SampleReading {
    Raw,       // 16-bit PCM stored plainly in the machine's byte order: the bytes as they are
    Integer,   // other PCM and codecs that decode to integers: libsndfile keeps the top 16 bits
    Floating,  // floating point, or a codec that decodes to it: scaled and checked here
};

// The containers whose 16-bit PCM data are the samples one after the other. Elsewhere the
// stored bytes are no frames even when libsndfile calls the samples 16-bit PCM: FLAC compresses
// them, and other containers pack or delta-code them.
bool StoresPlainSamples(int major_format) {
    switch (major_format) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
        return true;
    default:
        return false;
    }
}

// Whether libsndfile decodes this subformat from floating-point samples (or a codec's floats).
bool DecodesToFloat(int subformat) {
    switch (subformat) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

SampleReading ChooseSampleReading(SNDFILE* recording, const SF_INFO& info) {
    const int subformat = info.format & SF_FORMAT_SUBMASK;
    if (DecodesToFloat(subformat)) return SampleReading::Floating;
    switch (subformat) {
    case SF_FORMAT_PCM_16:
        return StoresPlainSamples(info.format & SF_FORMAT_TYPEMASK) &&
                       sf_command(recording, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE
                   ? SampleReading::Raw
                   : SampleReading::Integer;
    default:
        return SampleReading::Integer;
    }
}

// The quantisation step of a format with more than 16 bits, in 16-bit units, for the fine
// reading to take its samples at full resolution; none for 16 bits or fewer.
std::optional<double> FineStep(const SF_INFO& info) {
    const int subformat = info.format & SF_FORMAT_SUBMASK;
    if (DecodesToFloat(subformat)) return 0.0;
    switch (subformat) {
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_24:
        return 1.0 / 256;
    case SF_FORMAT_ALAC_20:
        return 1.0 / 16;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
        return 1.0 / 65536;
    default:
        return std::nullopt;
    }
}

// Reads a recording's frames as 16-bit frames, a run of whole blocks at a time; with a fine
// step, also as floats at the recording's full resolution (see PreciseSamples), the 16-bit
// frames staying what they are without it.
class FrameReader {
public:
    FrameReader(SNDFILE* recording, SampleReading reading, std::size_t block_frames,
                std::optional<double> fine_step)
        : recording_(recording),
          reading_(reading),
          block_frames_(block_frames),
          fine_step_(fine_step) {}

    // The full-resolution samples of the block starting at frame `start` of the last Read; none
    // without a fine step.
    std::optional<PreciseSamples> Fine(std::size_t start) const {
        if (!fine_step_) return std::nullopt;
        return PreciseSamples{.frames = fine_.data() + 2 * start, .step = *fine_step_};
    }

    // Fills `frames` whole unless the input ends first; returns the frames read. A pipe gives
    // what is there, so the reads go on until the frames are whole. A float sample that is NaN
    // or infinite reads as 0 and marks its channel unreadable in its block's entry of
    // unreadable(), which has an entry per block of `frames`.
    std::size_t Read(std::vector<StereoFrame>& frames);

    const std::vector<UnreadableChannels>& unreadable() const { return unreadable_; }

private:
    SNDFILE* recording_;
    SampleReading reading_;
    std::size_t block_frames_;
    std::optional<double> fine_step_;
    std::vector<double> samples_;
    std::vector<std::int32_t> integers_;
    std::vector<float> fine_;
    std::vector<UnreadableChannels> unreadable_;

    std::size_t ReadRaw(std::vector<StereoFrame>& frames);
    // The frames from `first` on, from samples_.
    void Convert(std::vector<StereoFrame>& frames, std::size_t first, std::size_t count);
};

std::size_t FrameReader::Read(std::vector<StereoFrame>& frames) {
    static_assert(sizeof(StereoFrame) == 2 * sizeof(std::int16_t));
    unreadable_.assign((frames.size() + block_frames_ - 1) / block_frames_, {});
    if (reading_ == SampleReading::Raw) {
        return ReadRaw(frames);
    }
    const std::size_t wanted = frames.size();
    if (fine_step_) fine_.resize(2 * wanted);
    std::size_t have = 0;
    while (have < wanted) {
        sf_count_t got = 0;
        if (reading_ == SampleReading::Integer && fine_step_) {
            // libsndfile's 16-bit samples are the top 16 bits of its 32-bit ones.
            integers_.resize(2 * wanted);
            got =
                sf_readf_int(recording_, integers_.data(), static_cast<sf_count_t>(wanted - have));
            for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
                 ++i) {
                const std::int32_t value = integers_[i];
                fine_[2 * have + i] = static_cast<float>(value / 65536.0);
                reinterpret_cast<std::int16_t*>(frames.data() + have)[i] =
                    static_cast<std::int16_t>(value >> 16);
            }
        } else if (reading_ == SampleReading::Integer) {
            got = sf_readf_short(recording_, reinterpret_cast<short*>(frames.data() + have),
                                 static_cast<sf_count_t>(wanted - have));
        } else {
            samples_.resize(2 * wanted);
            got = sf_readf_double(recording_, samples_.data(),
                                  static_cast<sf_count_t>(wanted - have));
            Convert(frames, have, static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    return have;
}

std::size_t FrameReader::ReadRaw(std::vector<StereoFrame>& frames) {
    // libsndfile's own 16-bit reading converts sample by sample; the stored bytes are already
    // the frames.
    constexpr auto kFrameBytes = static_cast<sf_count_t>(sizeof(StereoFrame));
    const auto wanted_bytes = static_cast<sf_count_t>(frames.size()) * kFrameBytes;
    auto* bytes = reinterpret_cast<char*>(frames.data());
    sf_count_t have_bytes = 0;
    while (have_bytes < wanted_bytes) {
        const sf_count_t got =
            sf_read_raw(recording_, bytes + have_bytes, wanted_bytes - have_bytes);
        if (got <= 0) {
            break;
        }
        have_bytes += got;
    }
    return static_cast<std::size_t>(have_bytes / kFrameBytes);
}

void FrameReader::Convert(std::vector<StereoFrame>& frames, std::size_t first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double left = samples_[2 * i];
        const double right = samples_[2 * i + 1];
        UnreadableChannels& block = unreadable_[(first + i) / block_frames_];
        block.left = block.left || !std::isfinite(left);
        block.right = block.right || !std::isfinite(right);
        // SampleFromFloat, not libsndfile's own scaling: asked to scale floats itself, it would
        // scale by the file's own peak (after reading the whole file to find it), so that a quiet
        // recording read as loud as a full-scale one and the sensitivity rule saw the wrong
        // amplitude.
        frames[first + i] = {
            .left = std::isfinite(left) ? SampleFromFloat(left) : std::int16_t{0},
            .right = std::isfinite(right) ? SampleFromFloat(right) : std::int16_t{0}};
        if (fine_step_) {
            fine_[2 * (first + i)] = std::isfinite(left) ? static_cast<float>(left * 32768) : 0;
            fine_[2 * (first + i) + 1] =
                std::isfinite(right) ? static_cast<float>(right * 32768) : 0;
        }
    }
}

// Writes out what stdio still holds; a write error that stdio only remembered counts too.
// `what` is the output, as OutputError names it.
void FlushStandardOutput(std::string_view what) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw OutputError(what, errno != 0 ? errno : EIO);
    }
}

bool IsRegularFile(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

int MeasureFile(const MeasureOptions& options) {
    SF_INFO info;
    const Recording recording = OpenRecording(options.input, info);

    // When the recording arrives in real time (standard input, a pipe), a reader at the other end
    // of a pipe or on a terminal gets each line as its block ends. A file on disk is measured as
    // fast as it reads, so its lines go out in large writes.
    MeasureSession session(options, stdout, !recording.buffered && !IsRegularFile(STDOUT_FILENO));
    session.Prepare(info.samplerate);
    // A file on disk is read 16 blocks at a time (fewer calls, the same bytes); anything else
    // one block at a time, so that a block from a pipe that delivers in real time is measured
    // as soon as it is whole.
    const auto block_frames = static_cast<std::size_t>(session.state().FramesPerBuffer);
    const std::size_t blocks_per_read = recording.buffered ? 16 : 1;
    std::vector<StereoFrame> frames(block_frames * blocks_per_read);
    std::int64_t whole_blocks = 0;
    const SampleReading sample_reading = ChooseSampleReading(recording.file.get(), info);
    FrameReader reader(
        recording.file.get(), sample_reading, block_frames,
        options.precise && sample_reading != SampleReading::Raw ? FineStep(info) : std::nullopt);
    bool noticed_unreadable = false;
    for (;;) {
        const std::size_t got = reader.Read(frames);
        for (std::size_t start = 0; start + block_frames <= got; start += block_frames) {
            const UnreadableChannels unreadable = reader.unreadable()[start / block_frames];
            if ((unreadable.left || unreadable.right) && !noticed_unreadable) {
                Notice(FileMessage(InputName(options.input),
                                   "samples that are not numbers (NaN or infinite); a channel "
                                   "gives no reading in a block that holds one"));
                noticed_unreadable = true;
            }
            const std::optional<PreciseSamples> fine = reader.Fine(start);
            session.MeasureBlock(frames.data() + start, unreadable, fine ? &*fine : nullptr);
            if (++whole_blocks == 1) {
                session.Calibrate();
            }
        }
        if (got < frames.size()) {
            break;
        }
    }
    if (sf_error(recording.file.get()) != SF_ERR_NO_ERROR) {
        throw MeterError(
            FileMessage(InputName(options.input),
                        std::string("read error: ") + sf_strerror(recording.file.get())));
    }
    if (recording.buffered && recording.buffered->ReadError() != 0) {
        throw MeterError(FileMessage(
            InputName(options.input),
            std::string("read error: ") + std::strerror(recording.buffered->ReadError())));
    }
    if (whole_blocks == 0) {
        Notice(FileMessage(InputName(options.input),
                           "shorter than one block of " +
                               std::to_string(session.state().FramesPerBuffer) +
                               " frames; nothing measured"));
    }
    // The readings still buffered must reach their file before the settings are saved.
    FlushStandardOutput("the readings");
    session.Finish();
    return 0;
}

// A closed standard descriptor would be reused by the next open (the recording, a settings
// file), and readings would go into it; /dev/null opened read-only takes its place, so that
// writing to a closed standard output fails as it should. Returns which of the three were closed.
std::array<bool, 3> OccupyClosedStandardDescriptors() {
    std::array<bool, 3> closed{};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            closed[static_cast<std::size_t>(fd)] = true;
            const int opened = ::open("/dev/null", O_RDONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
    return closed;
}

// A save into the standard output or error (/dev/stdout, or the file they go to) would put the
// settings where the readings or the messages go, or the other way round.
void CheckSaveIsNoStandardStream(const std::string& save_path, const std::array<bool, 3>& closed) {
    struct stat save {};
    if (::stat(save_path.c_str(), &save) != 0) {
        return;
    }
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (!closed[static_cast<std::size_t>(fd)] && ::fstat(fd, &stream) == 0 &&
            stream.st_dev == save.st_dev && stream.st_ino == save.st_ino) {
            throw UsageError("--save: '" + EscapedText(save_path) + "' is the " +
                             (fd == STDOUT_FILENO ? "standard output" : "standard error") +
                             "; the settings go to a file of their own");
        }
    }
}

int Run(const MeasureOptions& options) {
    if (options.help) {
        WriteStandardOutput(MeasureUsage(), "the help");
        FlushStandardOutput("the help");
        return 0;
    }
    if (options.version) {
        WriteStandardOutput(std::string("timbralon-measure ") + TIMBRALON_VERSION + "\n",
                            "the version");
        FlushStandardOutput("the version");
        return 0;
    }
    if (options.list_devices) {
        const int status = ListDevices();
        FlushStandardOutput("the list of sources");
        return status;
    }
    const int status = options.live ? MeasureLive(options) : MeasureFile(options);
    FlushStandardOutput("the readings");
    return status;
}

}  // namespace
}  // namespace timbralon

int main(int argc, char** argv) {
    using namespace timbralon;
    const std::array<bool, 3> closed = OccupyClosedStandardDescriptors();
    try {
        const MeasureOptions options =
            ParseMeasureOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.save_path) {
            CheckSaveIsNoStandardStream(*options.save_path, closed);
        }
        const int status = Run(options);
        // A notice that could not be written is a failed write like any other; there is no
        // telling it, since standard error is what failed.
        return status == 0 && std::ferror(stderr) ? kExitError : status;
    } catch (const UsageError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "timbralon-measure: %s\nTry 'timbralon-measure --help'.\n",
                     error.what());
        return kExitUsage;
    } catch (const InputError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", error.what());
        return kExitUsage;
    } catch (const MeterError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", WithFullStop(error.what()).c_str());
        return kExitError;
    }
}
