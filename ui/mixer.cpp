/*
 * Finds and starts a recording mixer: MixerCommands fixes the candidates and their order,
 * FindMixer looks for each one only in the folders of a given PATH text, and StartMixer gives it
 * the process's PATH and starts the first hit detached, else writes one line on standard error.
 */
#include "mixer.h"

#include <QProcess>
#include <QStandardPaths>
#include <cstdio>

namespace timbralon {

const QList<MixerCommand>& MixerCommands() {
    // A function-local static, built once on the first call; the returned reference stays valid
    // for the rest of the program.
    static const QList<MixerCommand> commands{
        {.program = QStringLiteral("pavucontrol"), .arguments = {QStringLiteral("--tab=4")}},
        {.program = QStringLiteral("pavucontrol-qt"), .arguments = {QStringLiteral("--tab=4")}},
        {.program = QStringLiteral("pwvucontrol"), .arguments = {}},
    };
    return commands;
}

std::optional<MixerCommand> FindMixer(const QString& search_path) {
    // An empty entry would mean the current folder, which a click must never run from.
    const QStringList folders = search_path.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (folders.isEmpty()) {
        return std::nullopt;
    }
    for (const MixerCommand& command : MixerCommands()) {
        const QString found = QStandardPaths::findExecutable(command.program, folders);
        if (!found.isEmpty()) {
            // The full path found replaces the bare name, so the start runs exactly the file that
            // was checked.
            return MixerCommand{.program = found, .arguments = command.arguments};
        }
    }
    return std::nullopt;
}

void StartMixer() {
    const std::optional<MixerCommand> mixer = FindMixer(qEnvironmentVariable("PATH"));
    // startDetached is only reached when a mixer was found; its failure to start ends in the same
    // message as finding none.
    if (!mixer || !QProcess::startDetached(mixer->program, mixer->arguments)) {
        std::fprintf(stderr,
                     "timbralon: no recording mixer started; install pavucontrol, "
                     "pavucontrol-qt or pwvucontrol\n");
    }
}

}  // namespace timbralon
