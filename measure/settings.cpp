#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "meter_error.h"
#include "number_text.h"

namespace timbralon {

namespace {

constexpr long double kFullScaleThreshold = 32168;
constexpr const char* kLineEnd = "\r\n";
constexpr std::size_t kTemporarySuffixLetters = 6;
// A temporary file whose save has not touched it for this long, and whose lock nobody holds, is
// left over from a save that was killed.
constexpr std::time_t kStaleTemporarySeconds = 1;

// Owns one file descriptor, so that no path out of a load or a save leaves a file open.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { Reset(); }

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // Closes and reports what close reports: on some file systems a failed write shows only here.
    void Close() {
        const int fd = std::exchange(fd_, -1);
        // After EINTR Linux has released the descriptor already; retrying could close another.
        if (::close(fd) != 0 && errno != EINTR) {
            ThrowFileError(errno);
        }
    }

private:
    void Reset() {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

    int fd_ = -1;
};

FileHandle OpenOrThrow(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ThrowFileError(errno);
    }
    return FileHandle(fd);
}

// Reads the settings file line by line through its own buffer. A line ends at LF or CR LF;
// only its first 255 bytes are kept. Past the end of the file every line is empty.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    std::string ReadLine() {
        std::string line;
        std::size_t line_bytes = 0;  // the whole line, also the part that is skipped
        bool ends_in_cr = false;
        int byte;
        while ((byte = NextByte()) >= 0 && byte != '\n') {
            if (line.size() < kMaxTextBytes) {
                line.push_back(static_cast<char>(byte));
            }
            ++line_bytes;
            ends_in_cr = byte == '\r';
        }
        // The CR of a CR LF is no part of the text. A file that stops after the CR of its last
        // line end is read as if the LF were there.
        const std::size_t text_bytes = ends_in_cr ? line_bytes - 1 : line_bytes;
        line.resize(std::min(text_bytes, kMaxTextBytes));
        return line;
    }

private:
    // The next byte, or -1 at the end of the file.
    int NextByte() {
        if (next_ == end_) {
            if (at_end_) {
                return -1;
            }
            ssize_t got;
            do {
                got = ::read(fd_, buffer_, sizeof buffer_);
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                ThrowFileError(errno);
            }
            if (got == 0) {
                at_end_ = true;
                return -1;
            }
            next_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        return static_cast<unsigned char>(buffer_[next_++]);
    }

    int fd_;
    char buffer_[4096];
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

double ReadRealLine(std::string_view line) { return StoreDouble(ParseReal(line).value); }

// The scientific text of a saved real. FormatScientific rounds half away from zero, which
// takes values from 1.797693134862315E+308 on to 1.79769313486232E+0308, beyond what a double
// holds, so that the next load would fail; those are written rounded towards zero instead.
std::string SavedRealText(double value) {
    std::string text = FormatScientific(value);
    if (std::isfinite(value) && std::fabs(ParseReal(text).value) > DBL_MAX) {
        text = FormatScientific(std::copysign(1.79769313486231e308L, value));
    }
    return text;
}

[[noreturn]] void ThrowFloatError(std::string_view message) {
    throw MeterError(std::string(message));
}

// a / b as the meter's floating point does it: in the wide intermediate, then stored into a
// 64-bit float. Division by zero and overflow raise errors; so do 0/0, inf/inf and any NaN
// operand, which can only mean that nothing valid was measured or typed. Quotients that are
// exactly infinite (inf / x) or vanish (x / inf) are results like any other.
double CheckedDivide(long double dividend, long double divisor) {
    if (std::isnan(dividend) || std::isnan(divisor) ||
        (std::isinf(dividend) && std::isinf(divisor))) {
        ThrowFloatError(kFloatInvalid);
    }
    if (divisor == 0) {
        if (dividend == 0) {
            ThrowFloatError(kFloatInvalid);
        }
        if (!std::isinf(dividend)) {
            ThrowFloatError(kFloatDivisionByZero);
        }
    }
    return StoreDouble(dividend / divisor);
}

// Where a save writes: the file that the name finally refers to after following symlinks, so
// that a linked velk.dat keeps its link and the linked file gets the new contents.
std::filesystem::path ResolveSymlinks(const std::filesystem::path& file) {
    std::filesystem::path target = file;
    for (int hops = 0;; ++hops) {
        struct stat link_status {};
        if (::lstat(target.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) {
            return target;
        }
        if (hops == 40) {
            ThrowFileError(ELOOP);
        }
        std::error_code error;
        std::filesystem::path next = std::filesystem::read_symlink(target, error);
        if (error) {
            ThrowFileError(error.value());
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
}

// Writes all of `bytes`: at `offset` on without moving the file position when one is given (a
// regular file), else at the file position (any file, a FIFO or a device too).
void WriteAll(int fd, std::string_view bytes, std::optional<off_t> offset = std::nullopt) {
    while (!bytes.empty()) {
        const ssize_t written = offset ? ::pwrite(fd, bytes.data(), bytes.size(), *offset)
                                       : ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError(errno);
        }
        if (written == 0) {
            ThrowFileError(EIO);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        if (offset) {
            *offset += written;
        }
    }
}

// A new file beside `target`, named after it with a random suffix, created exclusively so that
// it can never be another process's file, and locked for as long as it is open, so that a later
// save can tell it from one left behind by a killed save. Returns the errno value when none can
// be created.
struct TemporaryCreation {
    FileHandle file;
    std::filesystem::path path;
    int error = 0;
};

TemporaryCreation CreateTemporaryBeside(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0;; ++attempt) {
        std::string suffix = ".";
        for (std::size_t i = 0; i < kTemporarySuffixLetters; ++i) {
            suffix += kLetters[random() % (sizeof kLetters - 1)];
        }
        std::filesystem::path name = target;
        name += suffix;
        // 0666 through the umask: the mode any newly created settings file gets.
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            return {FileHandle(fd), std::move(name), 0};
        }
        if (errno == EINTR || (errno == EEXIST && attempt < 100)) {
            continue;
        }
        return {FileHandle(), {}, errno};
    }
}

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    void Release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

void SyncOrThrow(int fd) {
    if (::fsync(fd) != 0) {
        ThrowFileError(errno);
    }
}

// After a rename the new name lives in the directory; without this a crash could bring back the
// old file or none.
void SyncDirectoryOf(const std::filesystem::path& file) {
    std::filesystem::path directory = file.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Whether `name` is what CreateTemporaryBeside names a temporary for `target_name`.
bool IsTemporaryName(const std::string& name, const std::string& target_name) {
    if (name.size() != target_name.size() + 1 + kTemporarySuffixLetters ||
        !name.starts_with(target_name) || name[target_name.size()] != '.') {
        return false;
    }
    return std::all_of(
        name.begin() + static_cast<std::ptrdiff_t>(target_name.size()) + 1, name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        });
}

// Deletes the temporaries that killed saves left beside `target`: ours, untouched for a while,
// and unlocked, which means that the save that made them is gone. Best effort: a temporary that
// cannot be checked stays.
void RemoveStaleTemporaries(const std::filesystem::path& target) {
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    const std::string target_name = target.filename().string();
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    const std::time_t now = std::time(nullptr);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::filesystem::path candidate = entries->path();
        if (!IsTemporaryName(candidate.filename().string(), target_name)) {
            continue;
        }
        struct stat named {};
        if (::lstat(candidate.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != ::geteuid() || now - named.st_ctime <= kStaleTemporarySeconds) {
            continue;
        }
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            ::unlink(candidate.c_str());
        }
        ::close(fd);
    }
}

// The four lines of the settings file.
std::string SettingsText(const MeterState& state, std::string_view rate_text) {
    std::string contents(rate_text.substr(0, std::min(rate_text.size(), kMaxTextBytes)));
    contents += kLineEnd;
    contents += FormatInteger(state.Sensitivity);
    contents += kLineEnd;
    contents += SavedRealText(state.ReferenceHz);
    contents += kLineEnd;
    contents += SavedRealText(state.CorrectionFactor);
    contents += kLineEnd;
    return contents;
}

// Overwrites a regular file without emptying it first: the room for the new text is taken
// before the first byte changes (so a full disk changes nothing), the text goes in with one
// write from the start, and only then is the rest cut off. Killed at any point, the file holds
// the old four lines or the new ones, and the loader ignores whatever follows them.
void OverwriteRegularFile(int fd, std::string_view text) {
    const auto length = static_cast<off_t>(text.size());
    if (::fallocate(fd, 0, 0, length) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        ThrowFileError(errno);
    }
    WriteAll(fd, text, 0);
    if (::ftruncate(fd, length) != 0) {
        ThrowFileError(errno);
    }
    SyncOrThrow(fd);
}

bool RefusedByDirectory(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

void ApplySensitivityRule(MeterState& state) {
    // Division first, in the wide type: the product of an integer position never lies near a
    // half, so rounding mode does not matter.
    const long double threshold = std::nearbyint(static_cast<long double>(state.Sensitivity) /
                                                 kSliderMax * kFullScaleThreshold);
    // Positions beyond about ±6.7 million would leave the 32-bit range; they get its ends.
    if (threshold < static_cast<long double>(INT32_MIN)) {
        state.AmplitudeThreshold = INT32_MIN;
    } else if (threshold > static_cast<long double>(INT32_MAX)) {
        state.AmplitudeThreshold = INT32_MAX;
    } else {
        state.AmplitudeThreshold = static_cast<std::int32_t>(threshold);
    }
}

void TrackBar1Change(MeterState& state, std::int32_t position) {
    state.Sensitivity = position;
    ApplySensitivityRule(state);
}

void SensitivitySlider::SetPosition(std::int32_t position) {
    const std::int32_t clamped = ClampSliderPosition(position);
    if (clamped != position_) {
        position_ = clamped;
        TrackBar1Change(state_, clamped);
    }
}

void LoadSettings(MeterState& state, const std::filesystem::path& file,
                  const ShowRateText& show_rate_text,
                  const SetSliderPosition& set_slider_position) {
    // Unix has no share modes, and no lock is taken: a save by another instance renames a new
    // file into place, so this descriptor keeps reading the complete old one.
    // Opened without waiting, so that a FIFO cannot hold up the start; only a regular file is
    // read, since a device such as /dev/zero would never end.
    FileHandle handle = OpenOrThrow(file, O_RDONLY | O_NONBLOCK);
    struct stat status {};
    if (::fstat(handle.Get(), &status) != 0) {
        ThrowFileError(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        ThrowFileError(EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        throw MeterError(std::string(kNotRegularFile));
    }
    LineReader reader(handle.Get());

    const std::string rate_line = reader.ReadLine();
    state.SampleRate = ParseInteger(rate_line);
    show_rate_text(rate_line);

    const std::string sensitivity_line = reader.ReadLine();
    state.Sensitivity = ParseInteger(sensitivity_line);
    set_slider_position(state.Sensitivity);
    // The slider clamps and may not move at all: a negative value stays and sets the threshold.
    ApplySensitivityRule(state);

    state.ReferenceHz = ReadRealLine(reader.ReadLine());
    state.CorrectionFactor = ReadRealLine(reader.ReadLine());

    handle.Close();
}

void CheckSettingsWritable(const std::filesystem::path& file) {
    const std::filesystem::path target = ResolveSymlinks(file);
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            ThrowFileError(EISDIR);
        }
        // A file that may be written is enough: where its folder refuses a new file, the save
        // writes it in place.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            ThrowFileError(errno);
        }
        return;
    }
    if (errno != ENOENT) {
        ThrowFileError(errno);
    }
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        ThrowFileError(errno);
    }
}

void SaveSettings(MeterState& state, const std::filesystem::path& file, std::string_view rate_text,
                  std::int32_t slider_position) {
    const std::filesystem::path target = ResolveSymlinks(file);
    struct stat status {};
    const bool exists = ::stat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) {
        ThrowFileError(errno);
    }

    // Once the file is open, Sensitivity holds the slider's position, even when a write fails.
    auto write_in_place = [&] {
        // A FIFO without a reader is refused at once instead of blocking the close.
        FileHandle handle = OpenOrThrow(target, O_WRONLY | O_NONBLOCK);
        ::fcntl(handle.Get(), F_SETFL, ::fcntl(handle.Get(), F_GETFL) & ~O_NONBLOCK);
        state.Sensitivity = slider_position;
        const std::string text = SettingsText(state, rate_text);
        if (S_ISREG(status.st_mode)) {
            OverwriteRegularFile(handle.Get(), text);
        } else {
            WriteAll(handle.Get(), text);
        }
        handle.Close();
    };

    // A device or a FIFO cannot be replaced by a rename; opening a directory fails as it should.
    if (exists && !S_ISREG(status.st_mode)) {
        write_in_place();
        return;
    }
    // A file the user may not write stays refused, although the directory would allow a rename.
    if (exists) {
        OpenOrThrow(target, O_WRONLY).Close();
    }

    RemoveStaleTemporaries(target);
    TemporaryCreation temporary = CreateTemporaryBeside(target);
    if (!temporary.file.IsOpen()) {
        // The user may write the file but not its directory: the old way is the only way.
        if (exists && RefusedByDirectory(temporary.error)) {
            write_in_place();
            return;
        }
        ThrowFileError(temporary.error);
    }
    TemporaryFile cleanup(temporary.path);
    const int fd = temporary.file.Get();
    if (exists) {
        // The replacement keeps the old file's owner where allowed, and its mode; chown first,
        // since it clears set-id bits.
        if (status.st_uid != ::geteuid() || status.st_gid != ::getegid()) {
            static_cast<void>(::fchown(fd, status.st_uid, status.st_gid));
        }
        if (::fchmod(fd, status.st_mode & 07777) != 0) {
            ThrowFileError(errno);
        }
    }
    state.Sensitivity = slider_position;
    WriteAll(fd, SettingsText(state, rate_text));
    SyncOrThrow(fd);
    temporary.file.Close();
    if (::rename(temporary.path.c_str(), target.c_str()) != 0) {
        ThrowFileError(errno);
    }
    cleanup.Release();
    SyncDirectoryOf(target);
}

void ApplyCalibration(MeterState& state, std::string_view text) {
    state.ReferenceHz = ReadRealLine(text.substr(0, std::min(text.size(), kMaxTextBytes)));
    const double reference_period = CheckedDivide(1, state.ReferenceHz);
    state.CorrectionFactor = CheckedDivide(reference_period, state.RawPeriod);
}

std::string CalibrationText(const MeterState& state) {
    return FormatFixed(state.ReferenceHz, 9, 3);
}

}  // namespace timbralon
