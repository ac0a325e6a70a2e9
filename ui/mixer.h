// The recording mixer that the mixer button starts: the first of the sound server's volume
// controls that is installed.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace timbralon {

// A program and its arguments, started as one command without a shell.
struct MixerCommand {
    QString program;
    QStringList arguments;
};

// The volume controls in the order they are tried, each with the arguments that open it on its
// input side: PulseAudio's (GTK and Qt) on the input-devices tab, then PipeWire's.
const QList<MixerCommand>& MixerCommands();

// The first of MixerCommands() whose program is an executable file in one of the folders of
// `search_path` (a PATH text), with the program as found there; nothing when none is.
std::optional<MixerCommand> FindMixer(const QString& search_path);

// Starts the mixer found on the PATH without waiting for it. When none is found, or it does not
// start, the window shows nothing: one line on standard error names the packages.
void StartMixer();

}  // namespace timbralon
