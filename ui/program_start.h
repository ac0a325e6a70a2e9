// How the window program starts: its command line, the settings folder that a start from the
// desktop menu works in, and the display platform it asks Qt for.
#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <string>

namespace timbralon {

// The option of the desktop entry's command line: start in SettingsFolder() rather than in the
// folder the program was started in.
inline constexpr const char* kDesktopOption = "--desktop";

// What the command line asks for before any window exists.
enum class StartRequest { Run, Help, Version };

// --help (or -h) and --version anywhere before "--" answer on standard output without a display;
// the first of them wins.
StartRequest FirstRequest(const QStringList& arguments);

// The text that --help prints.
std::string UsageText();

// The meter's own settings folder: $XDG_CONFIG_HOME/timbralon, or $HOME/.config/timbralon when
// XDG_CONFIG_HOME is unset, empty or relative (as the base-directory convention says); without
// HOME, the user's home folder from the password database. Either argument may be null.
std::filesystem::path SettingsFolder(const char* xdg_config_home, const char* home);

// Makes `folder` with its missing parents (mode 0700), writes the default settings file into it
// when it holds none, and makes it the current folder, so that the start goes on as a start from
// a shell in that folder. The default file is the one `make run` writes: 48000 frames per second,
// sensitivity 1 (the lowest that shows "<<" for a silent input), no reference frequency and a
// correction factor of 1. An existing settings file is left as it is, readable or not. Throws
// MeterError "<path>: <file error>" when a step fails. Call it before any thread starts.
void EnterSettingsFolder(const std::filesystem::path& folder);

// The platform for Qt's -platform argument: "xcb;wayland" where an X server is named (DISPLAY),
// so that the window's place and its stay-on-top hold under XWayland too, with Wayland as the
// fallback when that server does not answer; "wayland" where only a Wayland compositor is named.
// Nothing when the user has chosen one with QT_QPA_PLATFORM or -platform, or when neither
// display is named (Qt then reports its own error). The environment values may be null.
std::optional<QString> ChosenPlatform(const char* qt_qpa_platform, const char* display,
                                      const char* wayland_display, const QStringList& arguments);

}  // namespace timbralon
