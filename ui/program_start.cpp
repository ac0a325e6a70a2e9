/*
 * Settles what the program needs before any window: whether the command line asks to run or for
 * help or the version, the usage text, the settings folder taken from the environment, and the
 * display platform handed to Qt. EnterSettingsFolder first makes the folder through MakeFolder,
 * then writes a default settings file only when none is there, then changes the process's current
 * folder. Each failing step throws a MeterError whose text starts with the path.
 */
#include "program_start.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "meter_error.h"
#include "meter_state.h"
#include "settings.h"

namespace timbralon {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultRateText = "48000";
// The lowest position that shows "<<" for a silent input (threshold 322, a tone's peak at about
// -46 dBFS): at 0 the dither and hiss of an idle input read as tones.
constexpr std::int32_t kDefaultSliderPosition = 1;

[[noreturn]] void ThrowPathError(const fs::path& path, const std::string& message) {
    throw MeterError(path.string() + ": " + message);
}

// Like `mkdir -p -m 700`: only the folders it makes get mode 0700, existing ones keep theirs.
void MakeFolder(const fs::path& folder) {
    // Builds the path one part at a time: for /home/u/.config/timbralon it tries /, /home, /home/u
    // and so on, and each part that already exists just gives EEXIST.
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            ThrowPathError(partial, FileErrorMessage(errno));
        }
    }
    std::error_code error;
    // EEXIST also comes for a name that exists as a plain file, so this last check catches a
    // target that is not a folder; when no error code is set, that case is reported as ENOTDIR.
    if (!fs::is_directory(folder, error)) {
        ThrowPathError(folder, FileErrorMessage(error ? error.value() : ENOTDIR));
    }
}

}  // namespace

StartRequest FirstRequest(const QStringList& arguments) {
    // Starts at 1 to skip the program's own name; an unknown option is passed over here and left
    // to Qt.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QStringLiteral("--")) {
            break;
        }
        if (argument == QStringLiteral("--help") || argument == QStringLiteral("-h")) {
            return StartRequest::Help;
        }
        if (argument == QStringLiteral("--version")) {
            return StartRequest::Version;
        }
    }
    return StartRequest::Run;
}

std::string UsageText() {
    return "Usage: timbralon [--desktop] [QT-OPTIONS]\n"
           "A two-channel frequency meter on the sound card's input: a small window above all\n"
           "others shows the frequency and period of the left and the right channel.\n"
           "\n"
           "  --desktop    start in the settings folder $XDG_CONFIG_HOME/timbralon\n"
           "               (~/.config/timbralon), made with default settings on the first\n"
           "               start; the desktop menu starts the meter so\n"
           "  -h, --help   show this help and exit\n"
           "  --version    show the version and exit\n"
           "\n"
           "Without --desktop the meter reads and writes velk.dat in the current folder.\n"
           "Qt's own options such as -platform NAME and -style NAME are accepted too.\n"
           "\n"
           "Environment:\n"
           "  QT_QPA_PLATFORM  the display platform; by default xcb where DISPLAY is set,\n"
           "                   so that the window's place and stay-on-top hold\n"
           "  PULSE_SOURCE     the sound server's source to record from\n"
           "\n"
           "The help page (F1) tells more; see also timbralon(1).\n";
}

fs::path SettingsFolder(const char* xdg_config_home, const char* home) {
    fs::path base;
    // An empty value is not absolute either, so it falls through to HOME, like an unset or
    // relative one.
    if (xdg_config_home != nullptr && fs::path(xdg_config_home).is_absolute()) {
        base = xdg_config_home;
    } else if (home != nullptr && home[0] != '\0') {
        base = fs::path(home) / ".config";
    } else {
        // Without HOME the folder would land wherever the program was started.
        const passwd* user = ::getpwuid(::getuid());
        // With no password entry either, the base becomes /.config.
        base =
            fs::path(user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "/") / ".config";
    }
    return base / "timbralon";
}

void EnterSettingsFolder(const fs::path& folder) {
    MakeFolder(folder);
    const fs::path file = folder / kSettingsFileName;
    std::error_code error;
    // A dangling link or an unreadable file counts as there: the start reports it as usual.
    if (fs::symlink_status(file, error).type() == fs::file_type::not_found) {
        MeterState defaults;
        defaults.CorrectionFactor = 1;
        try {
            SaveSettings(defaults, file, kDefaultRateText, kDefaultSliderPosition);
        } catch (const MeterError& failure) {
            ThrowPathError(file, failure.what());
        }
    }
    // The error_code overload clears `error` on success, so a code left by the status check above
    // cannot make this test fail.
    fs::current_path(folder, error);
    if (error) {
        ThrowPathError(folder, FileErrorMessage(error.value()));
    }
}

std::optional<QString> ChosenPlatform(const char* qt_qpa_platform, const char* display,
                                      const char* wayland_display, const QStringList& arguments) {
    auto named = [](const char* value) { return value != nullptr && value[0] != '\0'; };
    if (named(qt_qpa_platform)) {
        return std::nullopt;
    }
    // Both the single-dash and the double-dash spelling count, and the value after them is not
    // looked at.
    for (const QString& argument : arguments) {
        if (argument == QStringLiteral("-platform") || argument == QStringLiteral("--platform")) {
            return std::nullopt;
        }
    }
    // DISPLAY wins when both are named: DISPLAY ":0" together with WAYLAND_DISPLAY "wayland-0"
    // gives "xcb;wayland".
    if (named(display)) {
        return QStringLiteral("xcb;wayland");
    }
    if (named(wayland_display)) {
        return QStringLiteral("wayland");
    }
    return std::nullopt;
}

}  // namespace timbralon
