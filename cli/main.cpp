// timbralon-measure: the two-channel frequency meter for recordings and for logging live input.

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "live_meter.h"
#include "measure_session.h"
#include "meter_error.h"
#include "number_text.h"
#include "options.h"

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
    Raw,       // stored as the frames are: the bytes as they are
    Integer,   // other integer PCM: libsndfile keeps the top 16 bits
    Floating,  // floating point, or a codec that decodes to it: scaled here
};

SampleReading ChooseSampleReading(SNDFILE* recording, const SF_INFO& info) {
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        return sf_command(recording, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_FALSE
                   ? SampleReading::Raw
                   : SampleReading::Integer;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
        return SampleReading::Floating;
    default:
        return SampleReading::Integer;
    }
}

// One sample of the -1..1 range as 16-bit PCM does it: times 32768, rounded, clipped. Asked to
// scale floats itself, libsndfile would scale by the file's own peak instead (after reading the
// whole file to find it), so that a quiet recording read as loud as a full-scale one and the
// sensitivity rule saw the wrong amplitude.
std::int16_t SampleFromFloat(float value) {
    const long scaled = std::lrint(static_cast<double>(value) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768L, 32767L));
}

// Fills `frames` whole unless the input ends first; returns the frames read. A pipe gives what
// is there, so the reads go on until the block is whole.
sf_count_t ReadBlock(SNDFILE* recording, SampleReading reading, std::vector<StereoFrame>& frames,
                     std::vector<float>& floats) {
    static_assert(sizeof(StereoFrame) == 2 * sizeof(std::int16_t));
    const auto wanted = static_cast<sf_count_t>(frames.size());
    if (reading == SampleReading::Raw) {
        // libsndfile's own 16-bit reading converts sample by sample; the stored bytes are
        // already the frames.
        constexpr auto kFrameBytes = static_cast<sf_count_t>(sizeof(StereoFrame));
        auto* bytes = reinterpret_cast<char*>(frames.data());
        sf_count_t have_bytes = 0;
        while (have_bytes < wanted * kFrameBytes) {
            const sf_count_t got =
                sf_read_raw(recording, bytes + have_bytes, wanted * kFrameBytes - have_bytes);
            if (got <= 0) {
                break;
            }
            have_bytes += got;
        }
        return have_bytes / kFrameBytes;
    }
    sf_count_t have = 0;
    while (have < wanted) {
        sf_count_t got = 0;
        if (reading == SampleReading::Integer) {
            got = sf_readf_short(recording, reinterpret_cast<short*>(frames.data() + have),
                                 wanted - have);
        } else {
            floats.resize(2 * frames.size());
            got = sf_readf_float(recording, floats.data(), wanted - have);
            for (sf_count_t i = 0; i < std::max<sf_count_t>(got, 0); ++i) {
                frames[static_cast<std::size_t>(have + i)] = {
                    .left = SampleFromFloat(floats[static_cast<std::size_t>(2 * i)]),
                    .right = SampleFromFloat(floats[static_cast<std::size_t>(2 * i + 1)])};
            }
        }
        if (got <= 0) {
            break;
        }
        have += got;
    }
    return have;
}

// Writes out what stdio still holds; a write error that stdio only remembered counts too.
void FlushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw OutputError(errno != 0 ? errno : EIO);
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
    const SampleReading reading = ChooseSampleReading(recording.file.get(), info);
    std::vector<float> floats;
    for (;;) {
        const auto got =
            static_cast<std::size_t>(ReadBlock(recording.file.get(), reading, frames, floats));
        for (std::size_t start = 0; start + block_frames <= got; start += block_frames) {
            session.MeasureBlock(frames.data() + start);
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
        std::fprintf(stderr, "%s\n",
                     FileMessage(InputName(options.input),
                                 "shorter than one block of " +
                                     std::to_string(session.state().FramesPerBuffer) +
                                     " frames; nothing measured")
                         .c_str());
    }
    // The readings still buffered must reach their file before the settings are saved.
    FlushStandardOutput();
    session.Finish();
    return 0;
}

// A closed standard descriptor would be reused by the next open (the recording, a settings
// file), and readings would go into it; /dev/null opened read-only takes its place, so that
// writing to a closed standard output fails as it should.
void OccupyClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

}  // namespace
}  // namespace timbralon

int main(int argc, char** argv) {
    using namespace timbralon;
    OccupyClosedStandardDescriptors();
    MeasureOptions options;
    try {
        options = ParseMeasureOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::fputs(MeasureUsage().c_str(), stdout);
            FlushStandardOutput();
            return 0;
        }
        if (options.version) {
            std::printf("timbralon-measure %s\n", TIMBRALON_VERSION);
            FlushStandardOutput();
            return 0;
        }
        const int status = options.list_devices ? ListDevices()
                           : options.live       ? MeasureLive(options)
                                                : MeasureFile(options);
        FlushStandardOutput();
        return status;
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
