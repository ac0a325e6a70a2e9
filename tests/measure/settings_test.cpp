// The settings file on real files in temporary directories, the sensitivity rule and slider, and
// the calibration.
#include "settings.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "meter_error.h"

namespace timbralon {
namespace {

namespace fs = std::filesystem;

// The settings fixtures are read from the settings subdirectory of the directory the build passes
// in TIMBRALON_TEST_DATA; tests only load from there and save into their own temporary
// directories.
const fs::path kFixtures = fs::path(TIMBRALON_TEST_DATA) / "settings";
// Used in the calibration rows where a reference text parses to infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Fed to the calibration as a raw period to make the factor's arithmetic invalid.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Message for the skips of rows whose failure depends on permission bits that root does not obey.
constexpr const char* kRootSkip = "root ignores permission bits, so the refusal cannot happen";

// Binary mode keeps CR LF pairs and any NUL bytes as they are on disk; a file that cannot be
// opened reads as an empty string.
std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of this statement, so the bytes are on disk before the
// caller's next step; binary mode writes CR LF and other bytes unchanged.
void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Effective user id, the one the kernel checks permissions against.
bool RunningAsRoot() { return ::geteuid() == 0; }

// Counts the entries of /proc/self/fd; the iterator's own descriptor is among them both before and
// after a load, so comparing two counts still shows a descriptor the load left open.
std::size_t OpenDescriptorCount() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// fs::status follows a symlink, so for a link this gives the target's bits; the mask keeps the
// 07777 bits and drops the file type.
fs::perms PermissionsOf(const fs::path& file) {
    return fs::status(file).permissions() & fs::perms::mask;
}

// Every name in a directory with the bytes of the regular files among them (symlinks are not
// followed): equal snapshots mean nothing was changed, added or left behind.
std::map<std::string, std::string> Snapshot(const fs::path& directory) {
    // Sorted by name, so two snapshots compare equal exactly when the same names hold the same
    // bytes.
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        // is_regular_file follows a symlink, hence the extra check: a link, a directory or a
        // device is recorded by its name alone with empty contents, and its target is never read.
        entries[entry.path().filename().string()] =
            entry.is_regular_file() && !entry.is_symlink() ? ReadBytes(entry.path()) : "";
    }
    return entries;
}

// A fresh directory for each test, removed with everything in it afterwards.
class TemporaryDirectory {
public:
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer; it creates
    // the directory with mode 0700 or returns null.
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "settings_test.XXXXXX").string();
        // Without a directory there is nothing for the test to work in, so construction fails
        // instead of handing out a path that does not exist.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // The pattern now holds the name that mkdtemp made.
        path_ = pattern;
    }
    // The root directory gets its owner rights first so it can be listed at all; each subdirectory
    // is then given them back before the iterator descends into it on the next increment.
    ~TemporaryDirectory() {
        // Tests take write or search rights away; give them back so that everything can go.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
        // The recursive iterator opens a subdirectory only when it advances past it, after the
        // body has already made that subdirectory readable and searchable.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path_)) {
            // fs::permissions follows symlinks, so links are skipped to keep targets outside the
            // directory, such as devices, from having their modes changed.
            if (entry.is_directory() && !entry.is_symlink()) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
            }
        }
        // Everything below the path goes, whatever its type.
        fs::remove_all(path_);
    }
    // Copying is deleted so that no two objects ever remove the same directory.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // Valid for the lifetime of this object; the directory is gone once it is destroyed.
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Lowers a resource limit for one test and restores it.
class ScopedLimit {
public:
    // Both limits are saved, but only the soft one is lowered; the hard limit stays where it was,
    // so the saved soft value can be set again without privilege.
    ScopedLimit(int resource, rlim_t soft_limit) : resource_(resource) {
        ::getrlimit(resource_, &saved_);
        // Starts from the saved pair so that the hard limit is passed back unchanged.
        rlimit lowered = saved_;
        lowered.rlim_cur = soft_limit;
        ::setrlimit(resource_, &lowered);
    }
    // Restores both saved limits, on normal exit and when an exception unwinds through the scope.
    ~ScopedLimit() { ::setrlimit(resource_, &saved_); }
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;

private:
    // One of the RLIMIT_ constants, passed unchanged to getrlimit and setrlimit.
    int resource_;
    // Filled by getrlimit in the constructor and given back to setrlimit in the destructor.
    rlimit saved_{};
};

// Writes past RLIMIT_FSIZE fail with EFBIG instead of killing the process.
class ScopedFileSizeLimit {
public:
    // Members are built in declaration order, so SIGXFSZ is already ignored when the file-size
    // limit drops; a write past the limit then returns EFBIG to the save.
    explicit ScopedFileSizeLimit(rlim_t bytes)
        : saved_handler_(std::signal(SIGXFSZ, SIG_IGN)), limit_(RLIMIT_FSIZE, bytes) {}
    // The body restores the handler; the limit_ member is destroyed afterwards and lifts the
    // limit.
    ~ScopedFileSizeLimit() { std::signal(SIGXFSZ, saved_handler_); }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    // Whatever std::signal returned for SIGXFSZ, put back by the destructor.
    void (*saved_handler_)(int);
    // Declared after saved_handler_ so that it is constructed after the signal is ignored.
    ScopedLimit limit_;
};

// Sets the process umask for one scope; files created meanwhile get their requested mode with the
// mask's bits cleared.
class ScopedUmask {
public:
    // umask returns the previous mask, which is kept for the destructor.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    // The umask in force before this object, restored when it goes.
    mode_t saved_;
};

// A load as the main window runs it, with a window-less slider, recording what reached the
// controls and the error it ended with.
struct LoadRun {
    // Begins as a default MeterState, so anything left unset by a load still equals a fresh state.
    MeterState state;
    // Bound to state and declared after it, so state already exists when the slider is
    // constructed.
    SensitivitySlider slider{state};
    // Every text the load passed to the rate callback, in order.
    std::vector<std::string> shown_rate_texts;
    // The raw positions the load asked for, before the slider clamps them.
    std::vector<std::int32_t> slider_requests;
    // The failing load's message; empty when the load succeeded.
    std::string error;

    // For tests that call LoadOrThrow themselves, inside a scope of their own such as a lowered
    // descriptor limit.
    LoadRun() = default;
    // Only MeterError is caught here; any other exception escapes and fails the test.
    explicit LoadRun(const fs::path& file) {
        try {
            LoadOrThrow(file);
        } catch (const MeterError& failure) {
            // Kept as text so rows can compare the exact message.
            error = failure.what();
        }
    }

    // The second callback records the request before moving the slider, so a row can expect 150 in
    // slider_requests while the slider itself shows 100.
    void LoadOrThrow(const fs::path& file) {
        LoadSettings(
            state, file, [this](const std::string& text) { shown_rate_texts.push_back(text); },
            [this](std::int32_t position) {
                slider_requests.push_back(position);
                slider.SetPosition(position);
            });
    }
};

// Compares against a freshly constructed state, so a field counts as unset when it still equals
// that state's default; RawPeriod is not checked because loading never reads it.
void ExpectNothingSet(const LoadRun& run) {
    const MeterState start;
    EXPECT_EQ(run.state.SampleRate, start.SampleRate);
    EXPECT_EQ(run.state.Sensitivity, start.Sensitivity);
    EXPECT_EQ(run.state.AmplitudeThreshold, start.AmplitudeThreshold);
    EXPECT_EQ(run.state.ReferenceHz, start.ReferenceHz);
    EXPECT_EQ(run.state.CorrectionFactor, start.CorrectionFactor);
    // Neither control was touched.
    EXPECT_TRUE(run.shown_rate_texts.empty());
    EXPECT_TRUE(run.slider_requests.empty());
}

// Turns a MeterError into its message and success into an empty string, so rows compare one
// string; other exceptions still propagate.
std::string SaveError(MeterState& state, const fs::path& file, std::string_view rate_text,
                      std::int32_t slider_position) {
    try {
        SaveSettings(state, file, rate_text, slider_position);
    } catch (const MeterError& failure) {
        return failure.what();
    }
    return "";
}

// The 61-byte settings file for rate 48000, sensitivity 35, reference 1000 and the calibrated
// factor, with CR LF line ends.
std::string ExampleFile() { return ReadBytes(kFixtures / "example_crlf.dat"); }

// 250 blanks plus "48000" make 255 bytes, the longest rate line that loading and saving keep.
const std::string kBlanks250(250, ' ');

// Shows a table row by its name in test listings and failures.
template <class Row>
requires requires(const Row& row) { row.name; }
// gtest finds this overload by argument-dependent lookup in this namespace and prints a row by its
// name in failure messages; the requires clause keeps it to types with a name member.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Names each row of a table after its `name`.
struct RowName {
    // gtest accepts only letters, digits and underscores in parameter names, which is why every
    // row name in the tables below is written with underscores.
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

// ---------------------------------------------------------------------------------------------
// Sensitivity rule and slider

struct RuleCase {
    // Row name, also used as the gtest parameter name.
    const char* name;
    // Written straight into MeterState, so it may lie outside the slider's 0 to 100, as values
    // read from a file can.
    std::int32_t sensitivity;
    // Expected AmplitudeThreshold after the rule runs.
    std::int32_t threshold;
};

class SensitivityRuleTest : public testing::TestWithParam<RuleCase> {};

// The rule reads Sensitivity and writes AmplitudeThreshold; the slider is not involved.
TEST_P(SensitivityRuleTest, GivesThreshold) {
    MeterState state;
    state.Sensitivity = GetParam().sensitivity;
    ApplySensitivityRule(state);
    EXPECT_EQ(state.AmplitudeThreshold, GetParam().threshold);
}

// Every row is sensitivity × 321.68 rounded to nearest and held to the int32 range: 35 × 321.68 =
// 11258.8 gives 11259, −5 gives −1608.4 and so −1608, 6675838 gives 2147483567.84 and so
// 2147483568, and one step further gives 2147483889.52, which saturates at INT32_MAX.
INSTANTIATE_TEST_SUITE_P(
    Positions, SensitivityRuleTest,
    testing::Values(RuleCase{"zero", 0, 0}, RuleCase{"one", 1, 322}, RuleCase{"five", 5, 1608},
                    RuleCase{"ten", 10, 3217}, RuleCase{"thirty_five", 35, 11259},
                    RuleCase{"fifty", 50, 16084}, RuleCase{"ninety_nine", 99, 31846},
                    RuleCase{"hundred", 100, 32168}, RuleCase{"above_slider_150", 150, 48252},
                    RuleCase{"negative_from_file", -5, -1608},
                    RuleCase{"lowest_in_range", -6675838, -2147483568},
                    RuleCase{"first_below_range", -6675839, INT32_MIN},
                    RuleCase{"int32_min", INT32_MIN, INT32_MIN},
                    RuleCase{"highest_in_range", 6675838, 2147483568},
                    RuleCase{"first_above_range", 6675839, INT32_MAX},
                    RuleCase{"int32_max", INT32_MAX, INT32_MAX}),
    RowName());

// A slider at start_position asked to move to requested.
struct SliderCase {
    const char* name;
    std::int32_t start_position;
    // Position asked for, possibly outside the slider's range.
    std::int32_t requested;
    // Position after the move, clamped to 0 through 100.
    std::int32_t position;
    // Whether the change handler ran; it runs only when the clamped position differs from the
    // current one.
    bool handler_runs;
    std::int32_t sensitivity;  // when the handler runs
    std::int32_t threshold;    // when the handler runs
};

// Each row starts from a fresh state and slider.
class SensitivitySliderTest : public testing::TestWithParam<SliderCase> {};

// The start position is set before the sentinel values are written, so whatever that first move's
// handler stored is overwritten and cannot be mistaken for output of the move under test.
TEST_P(SensitivitySliderTest, ClampsAndRunsHandlerOnlyOnChange) {
    const SliderCase& c = GetParam();
    MeterState state;
    SensitivitySlider slider(state);
    slider.SetPosition(c.start_position);
    ASSERT_EQ(slider.Position(), c.start_position);
    // A value that none of the rows' handler runs would write to either field, so finding it
    // afterwards means the handler did not run.
    constexpr std::int32_t kUntouched = 777;
    state.Sensitivity = kUntouched;
    state.AmplitudeThreshold = kUntouched;

    // The move under test; its handler, if any, overwrites both sentinel fields.
    slider.SetPosition(c.requested);

    EXPECT_EQ(slider.Position(), c.position);
    EXPECT_EQ(state.Sensitivity, c.handler_runs ? c.sensitivity : kUntouched);
    EXPECT_EQ(state.AmplitudeThreshold, c.handler_runs ? c.threshold : kUntouched);
}

// A request of −5 clamps to 0, so from position 0 nothing changes and the handler does not run,
// while from 35 it is a real move and runs with sensitivity 0 and threshold 0.
INSTANTIATE_TEST_SUITE_P(
    Moves, SensitivitySliderTest,
    testing::Values(SliderCase{"above_range_clamps_to_100", 0, 150, 100, true, 100, 32168},
                    SliderCase{"negative_at_0_stays", 0, -5, 0, false, 0, 0},
                    SliderCase{"zero_at_0_stays", 0, 0, 0, false, 0, 0},
                    SliderCase{"same_position_stays", 35, 35, 35, false, 0, 0},
                    SliderCase{"up_to_35", 0, 35, 35, true, 35, 11259},
                    SliderCase{"down_to_0", 35, 0, 0, true, 0, 0},
                    SliderCase{"negative_from_35_clamps_to_0", 35, -5, 0, true, 0, 0}),
    RowName());

// ---------------------------------------------------------------------------------------------
// Loading the fixture files

struct FixtureCase {
    // Row name; it doubles as the gtest parameter name.
    const char* name;
    // Path relative to kFixtures.
    const char* file;
    // Exact message the load must end with; nullptr stands for success and is compared as an empty
    // string.
    const char* error = nullptr;  // nullptr when the load succeeds
    std::vector<std::string> shown_rate_texts = {};
    std::vector<std::int32_t> slider_requests = {};
    // The zero defaults describe a load that set nothing, matching a fresh MeterState.
    std::int32_t sample_rate = 0;
    std::int32_t sensitivity = 0;
    std::int32_t slider_position = 0;
    std::int32_t threshold = 0;
    double reference_hz = 0;
    // Defaults to 1 because rows that fail before the fourth line leave the state's factor as
    // constructed, and these rows expect that to be 1.
    double correction_factor = 1;
};

// The factor as the example file stores it, 15 significant digits of 1 / (1000 × 0.00099975) =
// 1.000250062515629.
constexpr double kExampleFactor = 1.00025006251563;

class LoadFixtureTest : public testing::TestWithParam<FixtureCase> {};

// Values from lines before a failing one stay set; the descriptor check shows the file was closed
// on every path, failure included.
TEST_P(LoadFixtureTest, SetsWhatTheFileSaysUpToTheFirstFailure) {
    const FixtureCase& c = GetParam();
    // Taken before the load so that the comparison afterwards includes only what the load opened.
    const std::size_t descriptors_before = OpenDescriptorCount();

    const LoadRun run(kFixtures / c.file);

    // A null error in the row means the load must end with no message at all.
    EXPECT_EQ(run.error, c.error ? c.error : "");
    EXPECT_EQ(run.shown_rate_texts, c.shown_rate_texts);
    EXPECT_EQ(run.slider_requests, c.slider_requests);
    EXPECT_EQ(run.state.SampleRate, c.sample_rate);
    EXPECT_EQ(run.state.Sensitivity, c.sensitivity);
    // Checked apart from state.Sensitivity: a negative sensitivity from a file stays in the state
    // while the slider still shows 0.
    EXPECT_EQ(run.slider.Position(), c.slider_position);
    EXPECT_EQ(run.state.AmplitudeThreshold, c.threshold);
    EXPECT_DOUBLE_EQ(run.state.ReferenceHz, c.reference_hz);
    EXPECT_DOUBLE_EQ(run.state.CorrectionFactor, c.correction_factor);
    // A load that returns or throws with the file still open would raise the count.
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "the file was left open";
}

// What a good file sets, for the rows that differ from it in one place only.
FixtureCase Example(const char* name, const char* file) {
    // The shared expectation for rows whose file differs from the example only in ways the load
    // ignores or only in its rate text.
    return {.name = name,
            .file = file,
            .shown_rate_texts = {"48000"},
            .slider_requests = {35},
            .sample_rate = 48000,
            .sensitivity = 35,
            .slider_position = 35,
            .threshold = 11259,
            .reference_hz = 1000,
            .correction_factor = kExampleFactor};
}

// Takes the row by value so the Example defaults stay untouched for other rows.
FixtureCase WithRateText(FixtureCase c, std::string rate_text) {
    c.shown_rate_texts = {std::move(rate_text)};
    return c;
}

// A file whose first line is refused: nothing is set.
FixtureCase RateRefused(const char* name, const char* file, const char* error) {
    // The first line fails, so all expected values keep their defaults and no callback runs.
    return {.name = name, .file = file, .error = error};
}

// A file whose second line is refused after a good first line.
FixtureCase SensitivityRefused(const char* name, const char* file, const char* error) {
    // The rate was shown and set before the second line failed; no slider request is expected,
    // since the slider is moved only after the sensitivity parses.
    return {.name = name,
            .file = file,
            .error = error,
            .shown_rate_texts = {"48000"},
            .sample_rate = 48000};
}

// The three long rate lines show the same 255-byte text, so both longer lines are cut at 255
// bytes. With sensitivity −5 the slider clamps to 0, which equals its start, so its handler never
// runs and the state keeps −5 with threshold −1608; with 150 the slider moves to 100 and its
// handler resets sensitivity and threshold. Real lines the parser refuses still give its value, so
// the reference stays 1000 while the factor becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadFixtureTest,
    testing::Values(
        Example("example_with_crlf", "example_crlf.dat"),
        Example("example_with_lf_only", "example_lf.dat"),
        Example("lines_after_fourth_ignored", "lines_after_fourth.dat"),
        Example("last_line_end_cut_after_cr", "last_line_end_cut_after_cr.dat"),
        WithRateText(Example("rate_line_of_300_bytes_cut_to_255", "rate_line_300_bytes.dat"),
                     kBlanks250 + "48000"),
        WithRateText(Example("rate_line_of_256_bytes_cut_to_255", "rate_line_256_bytes.dat"),
                     kBlanks250 + "48000"),
        WithRateText(Example("rate_line_of_255_bytes_kept_whole", "rate_line_255_bytes.dat"),
                     kBlanks250 + "48000"),
        WithRateText(Example("rate_leading_blank_accepted_and_shown", "rate_leading_blank.dat"),
                     " 48000"),
        FixtureCase{.name = "two_lines_give_zero_reference_and_factor",
                    .file = "two_lines.dat",
                    .shown_rate_texts = {"48000"},
                    .slider_requests = {35},
                    .sample_rate = 48000,
                    .sensitivity = 35,
                    .slider_position = 35,
                    .threshold = 11259,
                    .reference_hz = 0,
                    .correction_factor = 0},
        FixtureCase{.name = "sensitivity_150_moves_slider_to_100",
                    .file = "sensitivity_150.dat",
                    .shown_rate_texts = {"48000"},
                    .slider_requests = {150},
                    .sample_rate = 48000,
                    .sensitivity = 100,
                    .slider_position = 100,
                    .threshold = 32168,
                    .reference_hz = 1000,
                    .correction_factor = kExampleFactor},
        FixtureCase{.name = "sensitivity_negative_stays_with_negative_threshold",
                    .file = "sensitivity_negative.dat",
                    .shown_rate_texts = {"48000"},
                    .slider_requests = {-5},
                    .sample_rate = 48000,
                    .sensitivity = -5,
                    .slider_position = 0,
                    .threshold = -1608,
                    .reference_hz = 1000,
                    .correction_factor = kExampleFactor},
        FixtureCase{.name = "sensitivity_zero",
                    .file = "sensitivity_zero.dat",
                    .shown_rate_texts = {"96000"},
                    .slider_requests = {0},
                    .sample_rate = 96000,
                    .sensitivity = 0,
                    .slider_position = 0,
                    .threshold = 0,
                    .reference_hz = 1000,
                    .correction_factor = kExampleFactor},
        FixtureCase{.name = "sensitivity_below_int32_threshold_takes_lowest",
                    .file = "sensitivity_below_int32_threshold.dat",
                    .shown_rate_texts = {"48000"},
                    .slider_requests = {-7000000},
                    .sample_rate = 48000,
                    .sensitivity = -7000000,
                    .slider_position = 0,
                    .threshold = INT32_MIN,
                    .reference_hz = 1000,
                    .correction_factor = kExampleFactor},
        FixtureCase{.name = "real_lines_take_parser_value_whatever_the_code",
                    .file = "real_lines_rejected_by_parser.dat",
                    .shown_rate_texts = {"48000"},
                    .slider_requests = {35},
                    .sample_rate = 48000,
                    .sensitivity = 35,
                    .slider_position = 35,
                    .threshold = 11259,
                    .reference_hz = 1000,
                    .correction_factor = 0},
        RateRefused("empty_file", "empty.dat", "'' is not a valid integer value"),
        FixtureCase{.name = "one_line_then_end_of_file",
                    .file = "one_line_without_end.dat",
                    .error = "'' is not a valid integer value",
                    .shown_rate_texts = {"48000"},
                    .sample_rate = 48000},
        RateRefused("rate_trailing_blank", "rate_trailing_blank.dat",
                    "'48000 ' is not a valid integer value"),
        RateRefused("rate_start_text_of_rate_list", "rate_start_text.dat",
                    "'ComboBox1' is not a valid integer value"),
        RateRefused("lone_cr_does_not_end_a_line", "lone_cr_inside_line.dat",
                    "'48000\\x0d35' is not a valid integer value"),
        RateRefused("nul_in_rate_shown_and_not_cutting_the_message", "rate_with_nul.dat",
                    "'48\\x00000' is not a valid integer value"),
        RateRefused("terminal_escapes_shown_not_obeyed", "rate_with_terminal_escapes.dat",
                    "'\\x1b]0;pwned\\x07\\x1b[2J' is not a valid integer value"),
        RateRefused("byte_order_mark_named", "rate_after_byte_order_mark.dat",
                    "'\xEF\xBB\xBF"
                    "48000' is not a valid integer value; it starts with the "
                    "byte order mark U+FEFF"),
        FixtureCase{.name = "sensitivity_not_a_number_keeps_rate",
                    .file = "sensitivity_not_a_number.dat",
                    .error = "'35x' is not a valid integer value",
                    .shown_rate_texts = {"192000"},
                    .sample_rate = 192000},
        SensitivityRefused("cyrillic_shown_as_it_is", "sensitivity_cyrillic.dat",
                           "'35 Гц' is not a valid integer value"),
        SensitivityRefused("invalid_utf8_shown_as_hex", "sensitivity_invalid_utf8.dat",
                           "'35\\xff\\xd0' is not a valid integer value"),
        FixtureCase{.name = "reference_overflow_keeps_first_lines",
                    .file = "reference_overflow.dat",
                    .error = "Floating point overflow",
                    .shown_rate_texts = {"48000"},
                    .slider_requests = {35},
                    .sample_rate = 48000,
                    .sensitivity = 35,
                    .slider_position = 35,
                    .threshold = 11259,
                    .reference_hz = 0},
        FixtureCase{.name = "factor_overflow_keeps_reference",
                    .file = "factor_overflow.dat",
                    .error = "Floating point overflow",
                    .shown_rate_texts = {"48000"},
                    .slider_requests = {35},
                    .sample_rate = 48000,
                    .sensitivity = 35,
                    .slider_position = 35,
                    .threshold = 11259,
                    .reference_hz = 1000}),
    RowName());

// Row name, also the gtest parameter name.
struct LoadFailureCase {
    const char* name;
    // Builds the failing situation inside the test's directory and returns the path to load.
    std::function<fs::path(const fs::path& directory)> make;
    // Exact message expected from the load.
    const char* error;
    // True where the failure relies on permission bits root does not obey; those rows are skipped
    // under root.
    bool root_bypasses;
};

// gtest constructs a new fixture for each row, so each row gets its own empty directory.
class LoadFailureTest : public testing::TestWithParam<LoadFailureCase> {
protected:
    // Constructed before the test body, removed with all it holds afterwards.
    TemporaryDirectory directory_;
};

// A load that fails on the file itself must leave every field and control untouched and close
// whatever it opened.
TEST_P(LoadFailureTest, SetsNothing) {
    const LoadFailureCase& c = GetParam();
    // The refusal would not happen, so the row has nothing to check.
    if (c.root_bypasses && RunningAsRoot()) {
        GTEST_SKIP() << kRootSkip;
    }
    // Made before the descriptor count, so only descriptors the load opens show up in the
    // comparison.
    const fs::path file = c.make(directory_.Path());
    const std::size_t descriptors_before = OpenDescriptorCount();

    // The error is caught inside LoadRun, so all the checks below still run.
    const LoadRun run(file);

    EXPECT_EQ(run.error, c.error);
    ExpectNothingSet(run);
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailureTest,
    testing::Values(LoadFailureCase{"missing_file",
                                    [](const fs::path& directory) {
                                        // Nothing is created, so the path names no file.
                                        return directory / "velk.dat";
                                    },
                                    "File not found", false},
                    LoadFailureCase{"directory_named_velk_dat",
                                    [](const fs::path& directory) {
                                        // A directory where the file should be: opening it for
                                        // reading is refused as access denied.
                                        fs::create_directory(directory / "velk.dat");
                                        return directory / "velk.dat";
                                    },
                                    "File access denied", false},
                    LoadFailureCase{"parent_is_a_file",
                                    [](const fs::path& directory) {
                                        // An empty regular file standing where a directory is
                                        // needed, so the path below it cannot exist.
                                        WriteBytes(directory / "plain", "");
                                        return directory / "plain" / "velk.dat";
                                    },
                                    "Invalid filename", false},
                    LoadFailureCase{"unreadable_file",
                                    [](const fs::path& directory) {
                                        WriteBytes(directory / "velk.dat", ExampleFile());
                                        // No bits at all: opening fails unless the process is
                                        // root.
                                        fs::permissions(directory / "velk.dat", fs::perms::none);
                                        return directory / "velk.dat";
                                    },
                                    "File access denied", true},
                    // A device never ends: read, it would keep the start-up busy for ever.
                    LoadFailureCase{"symlink_to_dev_zero",
                                    [](const fs::path& directory) {
                                        // The link itself is fine; what it points at is a
                                        // character device, not a regular file.
                                        fs::create_symlink("/dev/zero", directory / "velk.dat");
                                        return directory / "velk.dat";
                                    },
                                    "Not a regular file", false},
                    // Opening a FIFO for reading waits for a writer; the load must not.
                    LoadFailureCase{"fifo_without_writer",
                                    [](const fs::path& directory) {
                                        ::mkfifo((directory / "velk.dat").c_str(), 0600);
                                        // Nothing opens the FIFO for writing, so a plain blocking
                                        // open for reading would never return.
                                        return directory / "velk.dat";
                                    },
                                    "Not a regular file", false}),
    RowName());

// The load must report the descriptor limit and set nothing.
TEST(LoadSettingsTest, TooManyOpenFiles) {
    // Lives outside the try below so the file stays until the test ends.
    TemporaryDirectory directory;
    WriteBytes(directory.Path() / "velk.dat", ExampleFile());
    // open returns the lowest free descriptor, so every descriptor below probe is in use; with
    // probe 5, descriptors 0 to 4 are taken.
    const int probe = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // Built outside the try so its state and error survive the throw.
    LoadRun run;
    try {
        // The lowest free descriptor is now at the limit, so the next open is refused. The limit
        // is lifted before the handler runs: sanitizers need descriptors to inspect the error.
        const ScopedLimit limit(RLIMIT_NOFILE, static_cast<rlim_t>(probe));
        // Throws instead of catching, so the limit's destructor runs during unwinding, before the
        // catch block.
        run.LoadOrThrow(directory.Path() / "velk.dat");
    } catch (const MeterError& failure) {
        run.error = failure.what();
    }
    // The errno from the refused open, reported as text.
    EXPECT_EQ(run.error, "Too many open files");
    ExpectNothingSet(run);
}

// ---------------------------------------------------------------------------------------------
// Saving

class SaveSettingsTest : public testing::Test {
protected:
    // The settings file every save test writes; it does not exist until a test makes it.
    fs::path File() const { return directory_.Path() / "velk.dat"; }
    // Fresh for each test, so files from one test never meet another.
    TemporaryDirectory directory_;
};

// Calibration and save together must give exactly the bytes of the example fixture.
TEST_F(SaveSettingsTest, WritesTheExampleFileByteForByte) {
    MeterState state;
    // Calibrating against 1000 with this period gives 1 / (1000 × 0.00099975) = 1.000250062515629
    // as the factor.
    state.RawPeriod = 0.00099975;
    // Sets ReferenceHz to 1000 and the factor from the period.
    ApplyCalibration(state, "1000");

    // Rate text and slider position come as arguments; the state supplies only the two real lines.
    SaveSettings(state, File(), "48000", 35);

    // The save writes the factor with 15 significant digits, which is why these bytes can equal
    // the fixture's.
    EXPECT_EQ(ReadBytes(File()), ExampleFile());
    // 7 bytes for "48000" with CR LF, 4 for "35", and 25 for each of the two 23-character real
    // lines with CR LF: 61.
    EXPECT_EQ(ReadBytes(File()).size(), 61u);
    // The save itself copies the slider position into the state's sensitivity.
    EXPECT_EQ(state.Sensitivity, 35);
    // Only the settings file remains, so any temporary the save used has been renamed or removed.
    EXPECT_EQ(Snapshot(directory_.Path()).size(), 1u) << "a temporary file was left behind";
}

// Sixteen digits lose their last on the first save; after that, save and load repeat the same
// text.
TEST_F(SaveSettingsTest, CorrectionFactorComesBackWith15DigitsThenStaysStable) {
    MeterState state;
    state.ReferenceHz = 1000;
    // One digit more than the file keeps.
    state.CorrectionFactor = 1.000250062515629;  // 16 significant digits
    SaveSettings(state, File(), "48000", 35);
    const std::string first_save = ReadBytes(File());

    // The loaded factor is the 15-digit value the file holds.
    LoadRun first_load(File());
    ASSERT_EQ(first_load.error, "");
    EXPECT_DOUBLE_EQ(first_load.state.CorrectionFactor, 1.00025006251563);
    // The sixteenth digit did not survive, which shows the cut happened.
    EXPECT_NE(first_load.state.CorrectionFactor, 1.000250062515629);

    // Saves what the first load put into the controls and state, as a round trip in the program
    // would.
    SaveSettings(first_load.state, File(), first_load.shown_rate_texts.at(0),
                 first_load.slider.Position());
    // A 15-digit value saves to the same 15 digits, so the second file equals the first byte for
    // byte.
    EXPECT_EQ(ReadBytes(File()), first_save);
    const LoadRun second_load(File());
    // Loading that second file gives the very same double, not merely a close one.
    EXPECT_EQ(second_load.state.CorrectionFactor, first_load.state.CorrectionFactor);
}

// A fixture to load, then save through a clean directory.
struct LoadThenSaveCase {
    const char* name;
    const char* file;
    // Expected start of the saved file: rate line and sensitivity line with CR LF.
    const char* first_two_lines;
};

// Each row saves into its own fresh directory, never over the fixtures.
class LoadThenSaveTest : public testing::TestWithParam<LoadThenSaveCase> {
protected:
    TemporaryDirectory directory_;
};

// The save writes the rate text as shown and the slider's position, not what the state holds.
TEST_P(LoadThenSaveTest, WritesWhatTheControlsHold) {
    LoadRun run(kFixtures / GetParam().file);
    ASSERT_EQ(run.error, "");
    const fs::path file = directory_.Path() / "velk.dat";

    // Saving the slider's position turns a loaded 150 into 100 and a loaded −5 into 0.
    SaveSettings(run.state, file, run.shown_rate_texts.at(0), run.slider.Position());

    // Only the first two lines are compared; the real lines are covered by other tests.
    EXPECT_EQ(ReadBytes(file).substr(0, std::string(GetParam().first_two_lines).size()),
              GetParam().first_two_lines);
}

// A leading blank on the rate is kept on the way in and written back on the way out.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadThenSaveTest,
    testing::Values(LoadThenSaveCase{"sensitivity_150_saved_as_100", "sensitivity_150.dat",
                                     "48000\r\n100\r\n"},
                    LoadThenSaveCase{"negative_sensitivity_saved_as_0", "sensitivity_negative.dat",
                                     "48000\r\n0\r\n"},
                    LoadThenSaveCase{"leading_blank_written_back", "rate_leading_blank.dat",
                                     " 48000\r\n35\r\n"}),
    RowName());

// The shown rate text may be longer than the file keeps; the save writes its first 255 bytes.
TEST_F(SaveSettingsTest, RateTextIsCutTo255Bytes) {
    MeterState state;
    // 250 + 5 + 45 = 300 bytes; the 45 nines lie beyond byte 255.
    SaveSettings(state, File(), kBlanks250 + "48000" + std::string(45, '9'), 35);

    const std::string written = ReadBytes(File());
    // The first line, up to its CR LF, holds exactly the first 255 bytes.
    EXPECT_EQ(written.substr(0, written.find("\r\n")), kBlanks250 + "48000");
}

// The new 61 bytes replace all 1000 old ones, and the file keeps its old mode bits.
TEST_F(SaveSettingsTest, ReplacesLongerFileWholeAndKeepsItsMode) {
    // Longer than anything the save writes, so leftover bytes would show if the old file were only
    // overwritten.
    WriteBytes(File(), std::string(1000, 'x'));
    // Mode 0640, different from what a new file gets, so the check below shows it was copied over.
    fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    MeterState state;
    state.ReferenceHz = 1000;
    state.CorrectionFactor = kExampleFactor;

    SaveSettings(state, File(), "48000", 35);

    // No trailing x bytes: the old contents are gone entirely.
    EXPECT_EQ(ReadBytes(File()), ExampleFile());
    EXPECT_EQ(PermissionsOf(File()),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Nothing left beside the file.
    EXPECT_EQ(Snapshot(directory_.Path()).size(), 1u);
}

// A file that did not exist takes the process umask.
TEST_F(SaveSettingsTest, NewFileTakesItsModeFromTheUmask) {
    // A file created with mode 0666 under mask 027 ends up 0640, which is what the check below
    // expects.
    const ScopedUmask mask(027);
    MeterState state;

    SaveSettings(state, File(), "48000", 35);

    EXPECT_EQ(PermissionsOf(File()),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Saving through a symlink must write the file it points to and leave the link as it was.
TEST_F(SaveSettingsTest, SymlinkKeepsPointingAtTheReplacedTarget) {
    const fs::path links = directory_.Path() / "links";
    const fs::path targets = directory_.Path() / "targets";
    fs::create_directory(links);
    fs::create_directory(targets);
    WriteBytes(targets / "real.dat", "old contents\r\n");
    fs::permissions(targets / "real.dat", fs::perms::owner_read | fs::perms::owner_write);
    // Relative, so it is resolved from the links directory.
    fs::create_symlink("../targets/real.dat", links / "velk.dat");
    MeterState state;
    state.ReferenceHz = 1000;
    state.CorrectionFactor = kExampleFactor;

    SaveSettings(state, links / "velk.dat", "48000", 35);

    // The link was not replaced by a regular file.
    ASSERT_TRUE(fs::is_symlink(links / "velk.dat"));
    EXPECT_EQ(fs::read_symlink(links / "velk.dat"), "../targets/real.dat");
    // The target got the new contents in full.
    EXPECT_EQ(ReadBytes(targets / "real.dat"), ExampleFile());
    // The target's mode 0600 survives the replacement.
    EXPECT_EQ(PermissionsOf(targets / "real.dat"), fs::perms::owner_read | fs::perms::owner_write);
    // Neither directory has a stray temporary, in particular not the one holding the target.
    EXPECT_EQ(Snapshot(links).size(), 1u);
    EXPECT_EQ(Snapshot(targets).size(), 1u);
}

// A symlink whose target does not exist yet.
TEST_F(SaveSettingsTest, DanglingSymlinkCreatesItsTarget) {
    // Resolved relative to the test directory.
    fs::create_symlink("real.dat", File());
    MeterState state;

    SaveSettings(state, File(), "48000", 35);

    // The link remains a link after the save.
    EXPECT_TRUE(fs::is_symlink(File()));
    // 11 bytes are the rate line and the sensitivity line with their CR LF pairs.
    EXPECT_EQ(ReadBytes(directory_.Path() / "real.dat").substr(0, 11), "48000\r\n35\r\n");
}

// A directory that refuses new names leaves no room for a temporary beside the file, yet a
// writable file there must still be saved.
TEST_F(SaveSettingsTest, WritableFileInReadOnlyDirectoryIsWrittenInPlace) {
    if (RunningAsRoot()) {
        GTEST_SKIP() << kRootSkip;
    }
    WriteBytes(File(), "old contents\r\n");
    // Read and search only: the file can be opened, but nothing can be created in the directory.
    fs::permissions(directory_.Path(), fs::perms::owner_read | fs::perms::owner_exec);
    MeterState state;
    state.ReferenceHz = 1000;
    state.CorrectionFactor = kExampleFactor;

    SaveSettings(state, File(), "48000", 35);

    // The whole example text, nothing of the old contents.
    EXPECT_EQ(ReadBytes(File()), ExampleFile());
}

// A save that must fail without changing any file in the directory.
struct SaveFailureCase {
    const char* name;
    // Builds the situation in the test's directory and returns the path to save to.
    std::function<fs::path(const fs::path& directory)> make;
    // Exact message the save must end with.
    const char* error;
    // The save copies the slider position into the state only after opening the file, so this
    // tells whether the open had succeeded.
    bool sensitivity_set;  // the failure came after the file was opened
    // True where the failure relies on permission bits, which root does not obey.
    bool root_bypasses;
    // Applied only around the save itself.
    rlim_t file_size_limit_bytes;  // 0: none
    // Extra checks on the path after the save; null where none are needed.
    std::function<void(const fs::path& file)> also_check;
};

// Every row starts in a fresh empty directory.
class SaveFailureTest : public testing::TestWithParam<SaveFailureCase> {
protected:
    TemporaryDirectory directory_;
};

// The directory must look the same after a failed save as before it.
TEST_P(SaveFailureTest, LosesNothing) {
    const SaveFailureCase& c = GetParam();
    // The refusal would not happen as root.
    if (c.root_bypasses && RunningAsRoot()) {
        GTEST_SKIP() << kRootSkip;
    }
    const fs::path file = c.make(directory_.Path());
    // Taken after the row has built its situation, so only what the save changes can differ.
    const auto before = Snapshot(directory_.Path());
    MeterState state;
    // 50 differs from the position 35 passed to the save, so the check below can tell whether the
    // save set it.
    state.Sensitivity = 50;

    std::string error;
    // The limit is scoped to the save alone; rows without one take the other branch.
    if (c.file_size_limit_bytes != 0) {
        const ScopedFileSizeLimit limit(c.file_size_limit_bytes);
        error = SaveError(state, file, "96000", 35);
    } else {
        error = SaveError(state, file, "96000", 35);
    }

    EXPECT_EQ(error, c.error);
    // 35 means the save got as far as opening the file; 50 means it stopped before.
    EXPECT_EQ(state.Sensitivity, c.sensitivity_set ? 35 : 50);
    // Names, contents and links all compare equal, so nothing was written, replaced or left
    // behind.
    EXPECT_EQ(Snapshot(directory_.Path()), before) << "a file was changed or left behind";
    if (c.also_check) {
        c.also_check(file);
    }
}

// Puts the 61-byte example in place, so a row can check that the old contents survive a failed
// save.
fs::path ExampleAt(const fs::path& directory) {
    WriteBytes(directory / "velk.dat", ExampleFile());
    return directory / "velk.dat";
}

// Errno 28 is ENOSPC, which every write to /dev/full returns; errno 27 is EFBIG, which a write
// past RLIMIT_FSIZE returns while SIGXFSZ is ignored. A 16-byte limit lies below the 61 bytes of
// the new text, so the write cannot complete.
INSTANTIATE_TEST_SUITE_P(
    Files, SaveFailureTest,
    testing::Values(SaveFailureCase{
                        "directory_named_velk_dat",
                        [](const fs::path& directory) {
                            // A directory cannot be opened for writing, so the save reports access
                            // denied.
                            fs::create_directory(directory / "velk.dat");
                            return directory / "velk.dat";
                        },
                        "File access denied", false, false, 0,
                        [](const fs::path& file) { EXPECT_TRUE(fs::is_directory(file)); }},
                    SaveFailureCase{"read_only_file",
                                    [](const fs::path& directory) {
                                        // An existing file with contents, so the snapshot has
                                        // bytes to compare.
                                        const fs::path file = ExampleAt(directory);
                                        // Mode 0440: nobody may write it except root.
                                        fs::permissions(
                                            file, fs::perms::owner_read | fs::perms::group_read);
                                        // Returned with write access removed.
                                        return file;
                                    },
                                    "File access denied", false, true, 0, nullptr},
                    SaveFailureCase{"parent_is_a_file",
                                    [](const fs::path& directory) {
                                        // An empty regular file in the place of a directory.
                                        WriteBytes(directory / "plain", "");
                                        return directory / "plain" / "velk.dat";
                                    },
                                    "Invalid filename", false, false, 0, nullptr},
                    SaveFailureCase{"disk_full_behind_symlink",
                                    [](const fs::path& directory) {
                                        // A link to a device where every write reports the disk
                                        // full.
                                        fs::create_symlink("/dev/full", directory / "velk.dat");
                                        return directory / "velk.dat";
                                    },
                                    "I/O error 28", true, false, 0,
                                    [](const fs::path& file) {
                                        // The link was not replaced by a regular file.
                                        EXPECT_TRUE(fs::is_symlink(file));
                                        // The device the link points to is still there as a
                                        // character device.
                                        EXPECT_TRUE(fs::is_character_file("/dev/full"));
                                    }},
                    SaveFailureCase{"file_size_limit_keeps_old_file", ExampleAt, "I/O error 27",
                                    true, false, 16, nullptr}),
    RowName());

// A real written into both real lines of the file.
struct SavedRealCase {
    const char* name;
    // Goes into ReferenceHz and CorrectionFactor alike, so both lines are equal.
    double value;
    // The line without its CR LF: sign or blank, 15 significant digits and an exponent of four
    // digits.
    const char* line;  // as saved
};

// A fresh directory per value.
class SavedRealTest : public testing::TestWithParam<SavedRealCase> {
protected:
    TemporaryDirectory directory_;
};

// 15 digits rounded half away from zero would make the largest doubles a text beyond a double's
// range, and the next load would fail on the file this save wrote.
TEST_P(SavedRealTest, LoadsBackAndSavesTheSameText) {
    // Save, load, save again: both saves must give the same bytes.
    const SavedRealCase& c = GetParam();
    const fs::path file = directory_.Path() / "velk.dat";
    MeterState state;
    // Both real lines hold the same value.
    state.ReferenceHz = c.value;
    state.CorrectionFactor = c.value;

    // The first save, of the value as given.
    SaveSettings(state, file, "48000", 35);
    const std::string first_save = ReadBytes(file);
    // Must load cleanly, which would fail if the saved text lay beyond a double's range.
    LoadRun run(file);
    ASSERT_EQ(run.error, "");
    // Saved from what the load gave back.
    SaveSettings(run.state, file, "48000", 35);

    // The real line with its line end.
    const std::string line = std::string(c.line) + "\r\n";
    // 48000 and 35 come from the arguments, followed by the value's line twice.
    EXPECT_EQ(first_save, "48000\r\n35\r\n" + line + line);
    // The round trip is stable after one save.
    EXPECT_EQ(ReadBytes(file), first_save);
    // The digits are cut towards zero, so the loaded value is never larger in size than the one
    // saved.
    EXPECT_LE(std::fabs(run.state.CorrectionFactor), std::fabs(c.value));
}

// The largest double is 1.7976931348623157e308; its 16th digit is 5, so rounding half away would
// write 1.79769313486232E+0308, which is above it. Each of these rows writes ...231 instead, and
// the last row shows that ordinary values keep their usual 15 digits.
INSTANTIATE_TEST_SUITE_P(
    Values, SavedRealTest,
    testing::Values(SavedRealCase{.name = "largest_double_rounded_towards_zero",
                                  .value = std::numeric_limits<double>::max(),
                                  .line = " 1.79769313486231E+0308"},
                    SavedRealCase{.name = "largest_negative_double_rounded_towards_zero",
                                  .value = -std::numeric_limits<double>::max(),
                                  .line = "-1.79769313486231E+0308"},
                    SavedRealCase{.name = "first_double_that_would_round_up",
                                  .value = 1.797693134862315e308,
                                  .line = " 1.79769313486231E+0308"},
                    SavedRealCase{.name = "last_double_that_rounds_down_as_ever",
                                  .value = 1.797693134862314e308,
                                  .line = " 1.79769313486231E+0308"},
                    SavedRealCase{.name = "ordinary_factor_as_ever",
                                  .value = kExampleFactor,
                                  .line = " 1.00025006251563E+0000"}),
    RowName());

// ---------------------------------------------------------------------------------------------
// Saving in place, and saves cut short

constexpr uid_t kNobody = 65534;

// A child process that runs `body` and exits with its result. Root ignores directory
// permissions, so that a directory it may not write cannot be made for it: with drop_root the
// child runs as the unprivileged user "nobody" instead.
pid_t StartChild(bool drop_root, const std::function<int()>& body) {
    // The child has a copy of the parent's memory, so body can use the parent's objects, but
    // nothing it changes there reaches the parent.
    const pid_t pid = ::fork();
    // Only the child gets 0 back from fork.
    if (pid == 0) {
        // Supplementary groups and the group go first, since once the user id is no longer root
        // the process may no longer change them; exit code 99 marks a child that could not drop
        // root.
        if (drop_root && RunningAsRoot() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    // The parent's view; -1 here means fork failed.
    return pid;
}

// Waits for this one child, retrying when a signal interrupts the wait.
int WaitForChild(pid_t pid) {
    int status = 0;
    // Any other error leaves the loop with status as it was.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The raw status word, to be read with WIFEXITED and WEXITSTATUS.
    return status;
}

// The two states that the save tests write in turn, and their texts, of different lengths so
// that a cut-short overwrite would show.
struct TwoStates {
    // Rate 48000, sensitivity 35, reference 1000 and the example factor: the example file.
    MeterState first;
    MeterState second;
    // The example fixture, which this state saves to.
    std::string first_text;
    // Whatever the save writes for the second state.
    std::string second_text;

    // The second text is made by a real save, so it always matches what later saves write; the
    // scratch file is then removed so snapshots do not count it.
    explicit TwoStates(const fs::path& scratch_file) {
        first.ReferenceHz = 1000;
        first.CorrectionFactor = kExampleFactor;
        // Together with the negative factor this gives real lines that differ from the first
        // state's.
        second.ReferenceHz = 12345.678;
        second.CorrectionFactor = -0.5;
        first_text = ExampleFile();
        SaveSettings(second, scratch_file, "192000", 100);
        second_text = ReadBytes(scratch_file);
        // Gone before the test's own files are made.
        fs::remove(scratch_file);
    }
    // The second state always goes with rate 192000 and position 100, the first with 48000 and 35,
    // so each save writes exactly one of the two texts.
    void Save(bool second_one, const fs::path& file) {
        if (second_one) {
            SaveSettings(second, file, "192000", 100);
        } else {
            SaveSettings(first, file, "48000", 35);
        }
    }
};

// A velk.dat that everyone may write, in a directory where nobody but root may add a file: a
// save there (without root's rights) can only overwrite the file in place.
fs::path WritableFileInReadOnlyDirectory(const fs::path& directory, const std::string& text) {
    // The file is written while the directory still accepts new files.
    const fs::path file = directory / "velk.dat";
    WriteBytes(file, text);
    // Mode 0666, so the child can still write it after it stops being root.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read |
                              fs::perms::others_write);
    // Mode 0555: anyone can list and enter the directory, but only root can add a file, so an
    // unprivileged save cannot create a temporary there.
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    // The TemporaryDirectory destructor gives the owner write access back before removal.
    return file;
}

// An in-place save run by a child that is not root.
struct InPlaceCase {
    // Row name, also the gtest parameter name.
    const char* name;
    bool second_first;             // the file holds the second (longer) text before the save
    // Applied inside the child only.
    rlim_t file_size_limit_bytes;  // 0: none
    // Also picks the expected exit code: 0 when saved, 1 when the save threw.
    bool saved;                    // else the save fails and the old text stays whole
};

// Fresh directory per row.
class InPlaceSaveTest : public testing::TestWithParam<InPlaceCase> {
protected:
    TemporaryDirectory directory_;
};

// The file is rewritten over its old bytes; it is not truncated first, so a failed write leaves
// the old text.
TEST_P(InPlaceSaveTest, OverwritesWithoutEmptyingFirst) {
    const InPlaceCase& c = GetParam();
    // Built before the directory is made read-only, since building it saves and removes a scratch
    // file there.
    TwoStates states(directory_.Path() / "scratch.dat");
    // The text the file holds before the save.
    const std::string& old_text = c.second_first ? states.second_text : states.first_text;
    // The text the save should leave.
    const std::string& new_text = c.second_first ? states.first_text : states.second_text;
    // Writable file, directory closed to new names for anyone but root.
    const fs::path file = WritableFileInReadOnlyDirectory(directory_.Path(), old_text);

    // The child drops root so that the directory permissions bind it; the limit is lowered in the
    // child only, leaving the parent's own writes free.
    const pid_t child = StartChild(true, [&] {
        try {
            if (c.file_size_limit_bytes != 0) {
                const ScopedFileSizeLimit limit(c.file_size_limit_bytes);
                // Writes the other of the two texts.
                states.Save(!c.second_first, file);
            } else {
                states.Save(!c.second_first, file);
            }
        } catch (const MeterError&) {
            // Only MeterError counts as a failed save; exit code 1 tells the parent so.
            return 1;
        }
        return 0;
    });
    // Blocks until the child ends.
    const int status = WaitForChild(child);

    // A child killed by a signal, such as SIGXFSZ, would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 99 from a failed drop of root also fails this check.
    EXPECT_EQ(WEXITSTATUS(status), c.saved ? 0 : 1);
    // Either the whole new text or the old one as it was.
    EXPECT_EQ(ReadBytes(file), c.saved ? new_text : old_text);
    // Nothing could be added to the directory, and nothing was.
    EXPECT_EQ(Snapshot(directory_.Path()).size(), 1u);
}

// Writing the 61-byte first text over the longer second one must cut off the rest. A 62-byte limit
// lets the 61-byte first text fit, but not the second, whose first lines are two bytes longer and
// whose real lines keep the fixed 23-character form.
INSTANTIATE_TEST_SUITE_P(Files, InPlaceSaveTest,
                         testing::Values(InPlaceCase{.name = "longer_text_grows_the_file",
                                                     .second_first = false,
                                                     .file_size_limit_bytes = 0,
                                                     .saved = true},
                                         InPlaceCase{.name = "shorter_text_cuts_the_rest",
                                                     .second_first = true,
                                                     .file_size_limit_bytes = 0,
                                                     .saved = true},
                                         // The disk is full before the new text fits: the old one
                                         // stays, not the new one's first bytes.
                                         InPlaceCase{
                                             .name = "no_room_for_the_longer_text_keeps_the_old",
                                             .second_first = false,
                                             .file_size_limit_bytes = 62,
                                             .saved = false}),
                         RowName());

// Whether the save runs through a temporary and rename or in place.
struct SaveKillCase {
    const char* name;
    // True selects the read-only directory, where only an in-place save is possible.
    bool in_place;
};

// Fresh directory per row.
class SaveKillTest : public testing::TestWithParam<SaveKillCase> {
protected:
    TemporaryDirectory directory_;
};

// A child saves the two texts in turn without pause and is killed at a random moment, again and
// again: each time the file holds one of the texts whole (in place, possibly followed by the
// rest of a longer old text, which the loader ignores), and the temporaries of killed atomic
// saves go on the next save once they are old enough.
TEST_P(SaveKillTest, FileAlwaysHoldsOneWholeText) {
    // Each kill needs a fork and a wait, so the count bounds the test's run time.
    constexpr int kKills = 100;
    const SaveKillCase& c = GetParam();
    // Built before any permission change, for the same reason as in the in-place test.
    TwoStates states(directory_.Path() / "scratch.dat");
    // In place: the writable file in a directory closed to new names; otherwise an ordinary path
    // in a writable directory.
    const fs::path file =
        c.in_place ? WritableFileInReadOnlyDirectory(directory_.Path(), states.first_text)
                   : directory_.Path() / "velk.dat";
    // The atomic row also starts from the first text.
    if (!c.in_place) {
        WriteBytes(file, states.first_text);
    }
    // The kills land from a quarter of one save's time to three times it, the time a child takes
    // to save once (the slowest of three): so they fall before, inside and after saves alike on
    // a fast machine and under a sanitizer on a busy one.
    long save_us = 1;
    // Three timed saves alternate between the second and the first text, each in a child as in the
    // kill loop, so fork and any drop of root are part of the measured time.
    for (int timing = 0; timing < 3; ++timing) {
        const auto started = std::chrono::steady_clock::now();
        WaitForChild(StartChild(c.in_place, [&] {
            states.Save(timing % 2 == 0, file);
            return 0;
        }));
        // The slowest of the three is kept, in microseconds, at least 1.
        save_us = std::max<long>(save_us, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
    }
    // A fixed seed makes the sequence of delays repeat from run to run.
    std::mt19937 random(7);
    // With one save taking 2000 µs, the kills land between 500 and 6000 µs after the fork.
    std::uniform_int_distribution<long> delay_us(save_us / 4, 3 * save_us);
    // How often each text was found after a kill; the figures are printed below.
    int first_seen = 0;
    int second_seen = 0;
    // Each round starts a child, kills it mid-run and checks the file.
    for (int kill = 0; kill < kKills; ++kill) {
        // The child starts with the second text and alternates for ever; only SIGKILL ends it.
        const pid_t child = StartChild(c.in_place, [&] {
            for (bool second = true;; second = !second) {
                states.Save(second, file);
            }
            return 0;
        });
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        // Reaps the killed child before the file is read, so it can no longer write.
        WaitForChild(child);

        // Read after the child is gone, so this is what a reader would find after a crash.
        const std::string bytes = ReadBytes(file);
        // In place, a shorter text over a longer one leaves the longer one's tail, so only the
        // start must match; an atomic replace must give one text exactly.
        const bool first =
            c.in_place ? bytes.starts_with(states.first_text) : bytes == states.first_text;
        const bool second =
            c.in_place ? bytes.starts_with(states.second_text) : bytes == states.second_text;
        // Stops at the first kill that left neither text whole.
        ASSERT_TRUE(first || second) << "after kill " << kill << ": '" << bytes << "'";
        first_seen += first ? 1 : 0;
        second_seen += second ? 1 : 0;
    }
    // Printed in gtest's style for a human reading the log; the count of temporaries leaves out
    // the settings file itself.
    std::cout << "[ figures  ] " << kKills << " kills: first text " << first_seen
              << ", second text " << second_seen << ", temporaries left "
              << Snapshot(directory_.Path()).size() - 1 << "\n";
    // The file starts with the first text, so the second appears only once a save has finished
    // before a kill.
    EXPECT_GT(second_seen, 0) << "no save finished before a kill";

    // Only atomic saves make temporaries.
    if (!c.in_place) {
        ::sleep(2);
        // A save after the wait should clear the temporaries that the killed saves left.
        states.Save(false, file);
        // Only the settings file remains.
        EXPECT_EQ(Snapshot(directory_.Path()).size(), 1u) << "a stale temporary stayed";
    }
}

// One row per way of saving.
INSTANTIATE_TEST_SUITE_P(Paths, SaveKillTest,
                         testing::Values(SaveKillCase{.name = "atomic_replace", .in_place = false},
                                         SaveKillCase{.name = "in_place", .in_place = true}),
                         RowName());

// Which leftovers beside velk.dat a save deletes: only temporaries of its own making that no
// running save holds and that have not been touched for a while.
TEST_F(SaveSettingsTest, DeletesOnlyStaleTemporariesOfItsOwn) {
    // A file placed beside velk.dat before the save.
    struct Leftover {
        const char* name;
        // Whether the save must remove it.
        bool deleted;
    };
    // The deleted name is velk.dat plus a dot and exactly six characters; seven characters,
    // another stem or an ending of other length are kept. Six-character names are kept too when
    // they are locked, owned by another user or new.
    const Leftover old_ones[] = {
        {.name = "velk.dat.Ab12Cd", .deleted = true},
        {.name = "velk.dat.locked", .deleted = false},  // a save still writing it
        {.name = "velk.dat.bak", .deleted = false},
        {.name = "velk.dat.Ab12Cde", .deleted = false},
        {.name = "other.dat.Ab12Cd", .deleted = false},
        {.name = "velk.dat.foreig", .deleted = false},  // someone else's
    };
    // Each leftover is a short start of a settings file.
    for (const Leftover& leftover : old_ones) {
        WriteBytes(directory_.Path() / leftover.name, "48000\r\n");
    }
    // Only root can give the file to another user.
    if (RunningAsRoot()) {
        // Hands the file to the unprivileged user, so it is someone else's.
        ASSERT_EQ(::chown((directory_.Path() / "velk.dat.foreig").c_str(), kNobody, kNobody), 0);
    }
    // flock does not depend on the open mode, so a read-only descriptor can hold the exclusive
    // lock.
    const int lock = ::open((directory_.Path() / "velk.dat.locked").c_str(), O_RDONLY);
    // Held until after the save, as a running save would hold its temporary.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    ::sleep(2);
    // Written after the two-second wait, so at the time of the save it is fresh.
    WriteBytes(directory_.Path() / "velk.dat.New123", "48000\r\n");  // a save just begun

    // The save under test, through the atomic path.
    MeterState state;
    // The lock is released only after this returns.
    SaveSettings(state, File(), "48000", 35);
    ::close(lock);

    // Every leftover must be present or gone exactly as its row says.
    for (const Leftover& leftover : old_ones) {
        // Without chown the file belongs to the user running the test, so the row's expectation
        // does not apply.
        if (std::string_view(leftover.name) == "velk.dat.foreig" && !RunningAsRoot()) {
            continue;  // only root can give a file away
        }
        // Exists differs from deleted exactly when the row's expectation holds.
        EXPECT_NE(fs::exists(directory_.Path() / leftover.name), leftover.deleted) << leftover.name;
    }
    // The fresh six-character temporary survives too.
    EXPECT_TRUE(fs::exists(directory_.Path() / "velk.dat.New123"));
}

// ---------------------------------------------------------------------------------------------
// Calibration

struct CalibrationCase {
    // Row name, also the gtest parameter name.
    const char* name;
    // The text typed into the calibration box.
    std::string text;
    // The measured period the factor is computed from; 0 means nothing measured yet.
    double raw_period;
    // Exact message the calibration must end with.
    const char* error;  // nullptr when the calibration succeeds
    // Reference after the calibration, set before the factor is computed.
    double reference_hz;
    // Factor after the calibration; kOldFactor where the factor step failed.
    double correction_factor;
};

// A previous reference, so a row can tell whether the reference was replaced.
constexpr double kOldReference = 5;
// A previous factor, to tell whether the factor was replaced.
constexpr double kOldFactor = 0.5;
// The period whose calibration at 1000 gives the example factor.
constexpr double kPeriod = 0.00099975;
// 1 / (1000 × 0.00099975) = 1 / 0.99975, in full double precision.
constexpr double kFactorFor1000 = 1.000250062515629;

// Each row starts from a fresh state.
class CalibrationTest : public testing::TestWithParam<CalibrationCase> {};

// The reference is stored first, then the factor is computed from it; a failure in the second step
// keeps the new reference and the old factor.
TEST_P(CalibrationTest, SetsReferenceThenFactor) {
    const CalibrationCase& c = GetParam();
    MeterState state;
    // Old values that no successful row produces.
    state.ReferenceHz = kOldReference;
    state.CorrectionFactor = kOldFactor;
    // The factor's arithmetic reads the period from the state.
    state.RawPeriod = c.raw_period;

    std::string error;
    try {
        // Only MeterError is caught below; any other exception fails the test.
        ApplyCalibration(state, c.text);
    } catch (const MeterError& failure) {
        error = failure.what();
    }

    EXPECT_EQ(error, c.error ? c.error : "");
    // Compared within a few ULP, since it comes from parsing text.
    EXPECT_DOUBLE_EQ(state.ReferenceHz, c.reference_hz);
    // The factor follows from the reference by the meter's own arithmetic: exact.
    EXPECT_EQ(state.CorrectionFactor, c.correction_factor);
}

// Reference 0 with a period gives division by zero, as does reference 1000 with no period. 1e-310
// has the reciprocal 1e310, above the double range, and 1 over a period of 1e-310 overflows too.
// An infinite reference gives 1 / ∞ = 0 and a factor of 0, but 0 / 0 with no period is invalid.
// Parse overflows keep the old reference.
INSTANTIATE_TEST_SUITE_P(
    Texts, CalibrationTest,
    testing::Values(
        CalibrationCase{"reference_1000", "1000", kPeriod, nullptr, 1000, kFactorFor1000},
        CalibrationCase{"negative_reference_gives_negative_factor", "-1000", kPeriod, nullptr,
                        -1000, -kFactorFor1000},
        CalibrationCase{"decimal_comma_takes_integer_part", "1000,5", kPeriod, nullptr, 1000,
                        kFactorFor1000},
        CalibrationCase{"only_first_255_bytes_count",
                        std::string(251, '0') + "1000" + std::string(45, '5'), kPeriod, nullptr,
                        1000, kFactorFor1000},
        CalibrationCase{"zero", "0", kPeriod, "Floating point division by zero", 0, kOldFactor},
        CalibrationCase{"empty_text", "", kPeriod, "Floating point division by zero", 0,
                        kOldFactor},
        CalibrationCase{"letters", "abc", kPeriod, "Floating point division by zero", 0,
                        kOldFactor},
        CalibrationCase{"nothing_measured_yet", "1000", 0, "Floating point division by zero", 1000,
                        kOldFactor},
        CalibrationCase{"parser_overflow_keeps_reference", "1e5000", kPeriod,
                        "Floating point overflow", kOldReference, kOldFactor},
        CalibrationCase{"too_large_for_double_keeps_reference", "1e400", kPeriod,
                        "Floating point overflow", kOldReference, kOldFactor},
        CalibrationCase{"reciprocal_overflows", "1e-310", kPeriod, "Floating point overflow",
                        1e-310, kOldFactor},
        CalibrationCase{"quotient_overflows", "1", 1e-310, "Floating point overflow", 1,
                        kOldFactor},
        CalibrationCase{"infinite_reference_gives_zero_factor", "1e6000", kPeriod, nullptr, kInf,
                        0},
        CalibrationCase{"infinite_reference_with_nothing_measured", "1e6000", 0,
                        "Invalid floating point operation", kInf, kOldFactor},
        CalibrationCase{"period_not_a_number", "1000", kNaN, "Invalid floating point operation",
                        1000, kOldFactor}),
    RowName());

// Width 9 with three decimals, padded with blanks on the left; 123.4567 rounds to 123.457.
TEST(CalibrationTextTest, ShowsReferenceInNineCharactersWithThreeDecimals) {
    // A reference and the text it is expected to show as.
    const struct {
        double reference_hz;
        const char* text;
    } cases[] = {{1000, " 1000.000"}, {0, "    0.000"}, {123.4567, "  123.457"}};
    // A fresh state for each reference.
    for (const auto& c : cases) {
        MeterState state;
        state.ReferenceHz = c.reference_hz;
        // Only ReferenceHz is read for the text.
        EXPECT_EQ(CalibrationText(state), c.text) << c.reference_hz;
    }
}

// Confirming the shown reference unchanged must recompute the factor from the current period.
TEST(CalibrationTextTest, ConfirmingTheShownTextUnchangedRecomputesFactor) {
    MeterState state;
    state.RawPeriod = kPeriod;
    // Sets reference 1000 and the factor for kPeriod.
    ApplyCalibration(state, "1000");
    // A new measurement, half the frequency.
    state.RawPeriod = kPeriod * 2;

    // The text " 1000.000" parses back to 1000, so only the period differs from the first
    // calibration.
    ApplyCalibration(state, CalibrationText(state));

    // The reference survives the round trip through its shown text.
    EXPECT_EQ(state.ReferenceHz, 1000);
    // The factor is (1 / reference) over the period: 0.001 / 0.0019995, about 0.50013.
    EXPECT_DOUBLE_EQ(state.CorrectionFactor, 0.001 / (kPeriod * 2));
}

}  // namespace
}  // namespace timbralon
