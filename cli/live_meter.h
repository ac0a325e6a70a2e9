// Live measuring for the command-line meter: the default recording source through the buffer
// ring, one line per buffer until interrupted or until the requested number of blocks.
#pragma once

#include "options.h"

namespace timbralon {

// Runs until SIGINT, SIGTERM, SIGHUP, a closed output pipe or options.live_blocks lines, then
// saves the settings; returns the exit status, or ends by SIGPIPE when the pipe closed.
// Throws MeterError and UsageError like the file mode.
int MeasureLive(const MeasureOptions& options);

}  // namespace timbralon
